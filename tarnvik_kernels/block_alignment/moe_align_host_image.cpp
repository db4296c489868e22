// One block-alignment library's kernels for the host executor.
#include "kernel_library_frame/host_image.h"
#include "moe_align_build_kernels.cuh"

#if MOE_ALIGN_CLASS == MOE_ALIGN_PLAIN || MOE_ALIGN_CLASS == MOE_ALIGN_LORA
TARNVIK_HOST_KERNEL(MOE_ALIGN_KERNEL);
#else
TARNVIK_HOST_KERNEL(MOE_ALIGN_ALIGN_KERNEL);
TARNVIK_HOST_KERNEL(MOE_ALIGN_SCATTER_KERNEL);
#endif
