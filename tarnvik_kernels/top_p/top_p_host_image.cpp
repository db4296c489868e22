// One top-p sampling library's kernel for the host executor.
#include "kernel_library_frame/host_image.h"
#include "top_p_kernels.cuh"

#if TOP_P_VOCAB == 1024
TARNVIK_HOST_KERNEL(TOP_P_KERNEL_V1024);
#elif TOP_P_VOCAB == 51200
TARNVIK_HOST_KERNEL(TOP_P_KERNEL_V51200);
#else
#error "TOP_P_VOCAB is 1024 or 51200"
#endif
