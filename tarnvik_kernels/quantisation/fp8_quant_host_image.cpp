// A build's kernel for the host executor.
#include "fp8_quant_library_kernel.cuh"
#include "kernel_library_frame/host_image.h"

TARNVIK_HOST_KERNEL(FP8_QUANT_KERNEL);
