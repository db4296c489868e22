// The routing library's kernel for the host executor.
#include "kernel_library_frame/host_image.h"
#include "topk_kernels.cuh"

TARNVIK_HOST_KERNEL(TOPK_KERNEL);
