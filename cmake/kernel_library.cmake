# Device code as a CUDA fat binary embedded in a host object, and the kernel-library rule built on it.

# tarnvik_embedded_fatbin(<target> SOURCE <file.cu> SYMBOL <name> [DEFINES <d...>] [INCLUDES <dirs...>])
#
# Compiles SOURCE for TARNVIK_CUDA_ARCHITECTURES into one fat binary (an ELF image per architecture,
# no PTX) and makes <target>, an object library whose read-only, 8-byte aligned array <SYMBOL>
# holds it, uncompressed. <target>_FATBIN (a variable set in the caller's scope) names the fat binary file, for
# tests that inspect it.
function(tarnvik_embedded_fatbin target)
  cmake_parse_arguments(ARG "" "SOURCE;SYMBOL" "DEFINES;INCLUDES" ${ARGN})
  get_filename_component(_src "${ARG_SOURCE}" ABSOLUTE)
  set(_fatbin "${CMAKE_CURRENT_BINARY_DIR}/${target}.fatbin")
  set(_asm "${CMAKE_CURRENT_BINARY_DIR}/${target}_embed.S")
  set(_depfile "${CMAKE_CURRENT_BINARY_DIR}/${target}.fatbin.d")
  set(_gencode "")
  foreach(_arch ${TARNVIK_CUDA_ARCHITECTURES})
    list(APPEND _gencode "-gencode=arch=compute_${_arch},code=sm_${_arch}")
  endforeach()
  set(_flags "")
  foreach(_d ${ARG_DEFINES})
    list(APPEND _flags "-D${_d}")
  endforeach()
  foreach(_i ${ARG_INCLUDES} ${TARNVIK_DEVICE_INCLUDE_DIRS})
    list(APPEND _flags "-I${_i}")
  endforeach()
  add_custom_command(
    OUTPUT "${_fatbin}"
    COMMAND "${CMAKE_CUDA_COMPILER}" -fatbin --no-compress -std=c++20 --fmad=false --expt-relaxed-constexpr
            ${_gencode} ${_flags} -MD -MF "${_depfile}" -o "${_fatbin}" "${_src}"
    DEPENDS "${_src}"
    DEPFILE "${_depfile}"
    COMMENT "Fat binary ${target}"
    VERBATIM)
  file(WRITE "${_asm}.in"
"    .section .rodata
    .balign 8
    .globl ${ARG_SYMBOL}
    .hidden ${ARG_SYMBOL}
    .type ${ARG_SYMBOL}, @object
${ARG_SYMBOL}:
    .incbin \"${_fatbin}\"
    .size ${ARG_SYMBOL}, . - ${ARG_SYMBOL}
    .section .note.GNU-stack,\"\",@progbits
")
  configure_file("${_asm}.in" "${_asm}" COPYONLY)
  set_source_files_properties("${_asm}" PROPERTIES LANGUAGE ASM OBJECT_DEPENDS "${_fatbin}")
  add_library(${target} OBJECT "${_asm}")
  set(${target}_FATBIN "${_fatbin}" PARENT_SCOPE)
endfunction()

# tarnvik_kernel_library(<name> DEVICE_SOURCE <file.cu> HOST_SOURCES <files...> [DEFINES <d...>])
#
# One kernel library, <name>.so in build/deliverables/: the host entry code (HOST_SOURCES, with the
# configuration DEFINES and TARNVIK_LIBRARY_NAME=<name>) and its GPU code, DEVICE_SOURCE built with
# the same DEFINES and embedded as `kernels_binary`. It links TVM FFI (which the caller's process has
# loaded) and finds the CUDA dialect runtime beside itself: its only run path is $ORIGIN.
function(tarnvik_kernel_library name)
  cmake_parse_arguments(ARG "" "DEVICE_SOURCE" "HOST_SOURCES;DEFINES;LIBRARIES" ${ARGN})
  tarnvik_embedded_fatbin(${name}_kernels_binary SOURCE "${ARG_DEVICE_SOURCE}" SYMBOL kernels_binary
                          DEFINES ${ARG_DEFINES} TARNVIK_LIBRARY_NAME=${name})
  add_library(${name} SHARED ${ARG_HOST_SOURCES} $<TARGET_OBJECTS:${name}_kernels_binary>)
  target_compile_definitions(${name} PRIVATE ${ARG_DEFINES} TARNVIK_LIBRARY_NAME=${name})
  target_link_libraries(${name} PRIVATE tarnvik_tvm_ffi ${ARG_LIBRARIES})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    CXX_VISIBILITY_PRESET hidden
    BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "$ORIGIN"
    LIBRARY_OUTPUT_DIRECTORY "${TARNVIK_DELIVERABLES_DIR}")
endfunction()
