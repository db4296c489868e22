# tarnvik_kernel_resource_test(<name> SOURCE <file.cu> KERNELS <count> [MAX_REGISTERS <n>]
#                              [NO_STATIC_SHARED] [DEFINES <d...>] [INCLUDES <dirs...>])
#
# A ctest test, labelled with the test group (the folder under tests/), that compiles SOURCE for
# every TARNVIK_CUDA_ARCHITECTURES entry with ptxas's resource report and fails on a kernel count
# other than KERNELS, any stack frame or spill, more than MAX_REGISTERS registers, or (with
# NO_STATIC_SHARED) static shared memory. The report, register counts included, is in the log.
set(_tarnvik_resource_script "${CMAKE_CURRENT_LIST_DIR}/check_kernel_resources.cmake")
function(tarnvik_kernel_resource_test name)
  cmake_parse_arguments(ARG "NO_STATIC_SHARED" "SOURCE;KERNELS;MAX_REGISTERS" "DEFINES;INCLUDES" ${ARGN})
  get_filename_component(_src "${ARG_SOURCE}" ABSOLUTE)
  get_filename_component(group "${CMAKE_CURRENT_SOURCE_DIR}" NAME)
  # Lists travel as "|"-separated words: a ";" would split the test's command line.
  string(REPLACE ";" "|" _includes "${ARG_INCLUDES};${TARNVIK_DEVICE_INCLUDE_DIRS}")
  string(REPLACE ";" "|" _defines "${ARG_DEFINES}")
  string(REPLACE ";" "|" _archs "${TARNVIK_CUDA_ARCHITECTURES}")
  set(_args "-DNVCC=${CMAKE_CUDA_COMPILER}" "-DSOURCE=${_src}"
            "-DINCLUDES=${_includes}" "-DDEFINES=${_defines}"
            "-DARCHS=${_archs}" "-DWORK=${CMAKE_CURRENT_BINARY_DIR}"
            "-DNAME=${name}" "-DKERNELS=${ARG_KERNELS}")
  if(DEFINED ARG_MAX_REGISTERS)
    list(APPEND _args "-DMAX_REGISTERS=${ARG_MAX_REGISTERS}")
  endif()
  if(ARG_NO_STATIC_SHARED)
    list(APPEND _args "-DNO_STATIC_SHARED=ON")
  endif()
  add_test(NAME ${name} COMMAND "${CMAKE_COMMAND}" ${_args} -P "${_tarnvik_resource_script}")
  set_tests_properties(${name} PROPERTIES LABELS ${group} TIMEOUT ${TARNVIK_TEST_TIME_LIMIT})
endfunction()
