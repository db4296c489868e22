# tarnvik_extension_module(<name> SOURCES <files...> [LIBRARIES <targets...>] [OUTPUT_DIR <dir>])
#
# A Python 3.10 extension module built against the venv's PyTorch and the pybind11 it bundles:
# <name><EXT_SUFFIX> (for example cadrune.cpython-310-x86_64-linux-gnu.so), by default in
# build/deliverables/. CUDA sources compile for TARNVIK_CUDA_ARCHITECTURES. The module expects
# `import torch` to have loaded PyTorch's libraries, as every PyTorch extension does.
function(tarnvik_extension_module name)
  cmake_parse_arguments(ARG "" "OUTPUT_DIR" "SOURCES;LIBRARIES" ${ARGN})
  if(NOT ARG_OUTPUT_DIR)
    set(ARG_OUTPUT_DIR "${TARNVIK_DELIVERABLES_DIR}")
  endif()
  add_library(${name} MODULE ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE tarnvik_torch ${ARG_LIBRARIES})
  target_compile_definitions(${name} PRIVATE TORCH_EXTENSION_NAME=${name})
  target_compile_options(${name} PRIVATE
    $<$<COMPILE_LANGUAGE:CUDA>:--fmad=false --expt-relaxed-constexpr>)
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    SUFFIX "${TARNVIK_PYTHON_EXT_SUFFIX}"
    CUDA_ARCHITECTURES "${TARNVIK_CUDA_ARCHITECTURES}"
    CXX_VISIBILITY_PRESET hidden
    CUDA_VISIBILITY_PRESET hidden
    LIBRARY_OUTPUT_DIRECTORY "${ARG_OUTPUT_DIR}")
endfunction()
