# Host code that runs kernel source on the SIMT executor. Floating-point results must follow the
# source's order of operations exactly, as the device code does (built with --fmad=false), so no
# contraction into fused multiply-adds and no fast-math; kernels cast between pointer types freely.
set(TARNVIK_HOST_KERNEL_OPTIONS -ffp-contract=off -fno-fast-math -fno-strict-aliasing)

function(tarnvik_host_kernel_code target)
  target_compile_options(${target} PRIVATE ${TARNVIK_HOST_KERNEL_OPTIONS})
  target_link_libraries(${target} PRIVATE simt)
endfunction()
