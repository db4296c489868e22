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
  set(_flags "")
  foreach(_d ${ARG_DEFINES})
    list(APPEND _flags "-D${_d}")
  endforeach()
  foreach(_i ${ARG_INCLUDES} ${TARNVIK_DEVICE_INCLUDE_DIRS})
    list(APPEND _flags "-I${_i}")
  endforeach()
  # One ELF image per architecture, then the fat binary around them: uncompressed, each entry
  # named "kernels" (which gives it the 72-byte entry header).
  set(_commands "")
  set(_images "")
  foreach(_arch ${TARNVIK_CUDA_ARCHITECTURES})
    set(_cubin "${CMAKE_CURRENT_BINARY_DIR}/${target}.sm_${_arch}.cubin")
    set(_dep "")
    if(NOT _images)
      set(_dep -MD -MF "${_depfile}")
    endif()
    list(APPEND _commands COMMAND "${CMAKE_CUDA_COMPILER}" -cubin -std=c++20 --fmad=false
         --expt-relaxed-constexpr -gencode=arch=compute_${_arch},code=sm_${_arch} ${_flags} ${_dep}
         -o "${_cubin}" "${_src}")
    list(APPEND _images "--image3=kind=elf,sm=${_arch},file=${_cubin}")
  endforeach()
  get_filename_component(_cuda_bin "${CMAKE_CUDA_COMPILER}" DIRECTORY)
  add_custom_command(
    OUTPUT "${_fatbin}"
    ${_commands}
    COMMAND "${_cuda_bin}/fatbinary" --64 --compress=false --ident=kernels ${_images}
            "--create=${_fatbin}"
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

# tarnvik_kernel_library(<name> DEVICE_SOURCE <file.cu> HOST_SOURCES <files...>
#                        [HOST_IMAGE_SOURCES <files...>] [DEFINES <d...>] [INCLUDES <dirs...>]
#                        [OUTPUT_DIR <dir>])
#
# One kernel library, <name>.so (by default in build/deliverables/): the host entry code
# (HOST_SOURCES, which include kernel_library_frame/library.h, compiled with the configuration
# DEFINES and TARNVIK_LIBRARY_NAME=<name>) and its GPU code, DEVICE_SOURCE built with the same
# DEFINES and embedded as `kernels_binary`. It links TVM FFI (which the caller's process has loaded)
# and the CUDA dialect runtime, found beside itself: its only run path is $ORIGIN. It exports exactly
# its entry, its three loaders and its launcher with the launcher's twin.
#
# HOST_IMAGE_SOURCES build the library's host image, <name>.host.so in the host runtime's folder:
# the same kernels compiled for the host executor and registered under their GPU names.
function(tarnvik_kernel_library name)
  cmake_parse_arguments(ARG "" "DEVICE_SOURCE;OUTPUT_DIR" "HOST_SOURCES;HOST_IMAGE_SOURCES;DEFINES;INCLUDES"
                        ${ARGN})
  if(NOT ARG_OUTPUT_DIR)
    set(ARG_OUTPUT_DIR "${TARNVIK_DELIVERABLES_DIR}")
  endif()
  set(_frame_includes "${PROJECT_SOURCE_DIR}/kernel_library_frame/include")
  tarnvik_embedded_fatbin(${name}_kernels_binary SOURCE "${ARG_DEVICE_SOURCE}" SYMBOL kernels_binary
                          DEFINES ${ARG_DEFINES} TARNVIK_LIBRARY_NAME=${name}
                          INCLUDES ${ARG_INCLUDES} ${_frame_includes})
  set(${name}_FATBIN "${${name}_kernels_binary_FATBIN}" PARENT_SCOPE)

  set(_exports "${CMAKE_CURRENT_BINARY_DIR}/${name}.exports")
  file(WRITE "${_exports}.in"
"{
  global:
    __tvm_ffi_${name};
    __cute_internal_${name}_cuda_init;
    __cute_internal_${name}_cuda_load_to_device;
    __cute_internal_${name}_cuda_load;
    __cute_internal_${name}_cutlass___call___*;
    __cute_internal_${name}__mlir_ciface_cutlass___call___*;
  local: *;
};
")
  configure_file("${_exports}.in" "${_exports}" COPYONLY)

  add_library(${name} SHARED ${ARG_HOST_SOURCES} $<TARGET_OBJECTS:${name}_kernels_binary>)
  target_compile_definitions(${name} PRIVATE ${ARG_DEFINES} TARNVIK_LIBRARY_NAME=${name})
  target_include_directories(${name} PRIVATE ${ARG_INCLUDES})
  target_compile_options(${name} PRIVATE -Wall -Wextra)
  target_link_libraries(${name} PRIVATE kernel_library_frame_checks cuda_dialect_runtime
                        cuda_dialect_runtime_headers tarnvik_tvm_ffi simt_device_header)
  target_link_options(${name} PRIVATE "-Wl,--version-script=${_exports}" "-Wl,--no-undefined")
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS "${_exports}"
    BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "$ORIGIN"
    LIBRARY_OUTPUT_DIRECTORY "${ARG_OUTPUT_DIR}")

  if(ARG_HOST_IMAGE_SOURCES)
    add_library(${name}_host_image SHARED ${ARG_HOST_IMAGE_SOURCES})
    target_compile_definitions(${name}_host_image PRIVATE ${ARG_DEFINES} TARNVIK_LIBRARY_NAME=${name})
    target_include_directories(${name}_host_image PRIVATE ${ARG_INCLUDES} ${_frame_includes})
    target_link_libraries(${name}_host_image PRIVATE cuda_dialect_runtime_host)
    tarnvik_host_kernel_code(${name}_host_image)
    set_target_properties(${name}_host_image PROPERTIES
      PREFIX ""
      OUTPUT_NAME "${name}.host"
      CXX_VISIBILITY_PRESET hidden
      LIBRARY_OUTPUT_DIRECTORY "${TARNVIK_HOST_DEVICE_DIR}")
  endif()
endfunction()
