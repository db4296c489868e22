// The decode-attention library's kernel for the host executor.
#include "flash_decode_kernels.cuh"
#include "kernel_library_frame/host_image.h"

TARNVIK_HOST_KERNEL(FLASH_DECODE_KERNEL);
