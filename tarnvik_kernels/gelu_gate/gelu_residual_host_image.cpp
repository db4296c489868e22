// The GELU residual kernel for the host executor.
#include "gelu_residual_kernels.cuh"
#include "kernel_library_frame/host_image.h"

TARNVIK_HOST_KERNEL(GELU_RESIDUAL_KERNEL);
