// The routing library's GPU code.
#include "topk_kernels.cuh"
