// The GPU code of one block-alignment library.
#include "moe_align_build_kernels.cuh"
