// The GELU residual library's GPU code.
#include "gelu_residual_kernels.cuh"
