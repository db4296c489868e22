# PyTorch, TVM FFI and Python 3.10 as installed in the project's venv (scripts/setup).
if(NOT TARNVIK_PYTHON)
  message(FATAL_ERROR "Configure with -DTARNVIK_PYTHON=<venv python>; scripts/build does this.")
endif()
execute_process(
  COMMAND "${TARNVIK_PYTHON}" "${CMAKE_CURRENT_LIST_DIR}/python_deps.py"
  OUTPUT_FILE "${CMAKE_BINARY_DIR}/python_deps_found.cmake"
  ERROR_VARIABLE _python_deps_err
  RESULT_VARIABLE _python_deps_rc)
if(NOT _python_deps_rc EQUAL 0)
  message(FATAL_ERROR "Cannot read the venv's PyTorch and TVM FFI: ${_python_deps_err}")
endif()
include("${CMAKE_BINARY_DIR}/python_deps_found.cmake")

string(REGEX MATCH "^[0-9]+" _torch_cuda_major "${TARNVIK_TORCH_CUDA_VERSION}")
if(NOT _torch_cuda_major STREQUAL CUDAToolkit_VERSION_MAJOR)
  message(FATAL_ERROR "PyTorch is built for CUDA ${TARNVIK_TORCH_CUDA_VERSION}, nvcc is ${CUDAToolkit_VERSION}")
endif()
message(STATUS "PyTorch ${TARNVIK_TORCH_VERSION} (CUDA ${TARNVIK_TORCH_CUDA_VERSION}), TVM FFI ${TARNVIK_TVM_FFI_LIBRARY}")

add_library(tarnvik_torch INTERFACE)
target_include_directories(tarnvik_torch SYSTEM INTERFACE ${TARNVIK_TORCH_INCLUDE_DIRS} ${TARNVIK_PYTHON_INCLUDE_DIR})
target_compile_definitions(tarnvik_torch INTERFACE
  TORCH_API_INCLUDE_EXTENSION_H _GLIBCXX_USE_CXX11_ABI=${TARNVIK_TORCH_CXX11_ABI})
foreach(_lib c10 torch torch_cpu torch_python c10_cuda torch_cuda)
  target_link_libraries(tarnvik_torch INTERFACE "${TARNVIK_TORCH_LIBRARY_DIR}/lib${_lib}.so")
endforeach()
target_link_libraries(tarnvik_torch INTERFACE CUDA::cudart)

add_library(tarnvik_tvm_ffi INTERFACE)
target_include_directories(tarnvik_tvm_ffi SYSTEM INTERFACE ${TARNVIK_TVM_FFI_INCLUDE_DIRS})
target_link_libraries(tarnvik_tvm_ffi INTERFACE "${TARNVIK_TVM_FFI_LIBRARY}")
