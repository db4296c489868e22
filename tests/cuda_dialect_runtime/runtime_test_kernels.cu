// The runtime tests' kernels for the GPU.
#include "runtime_test_kernels.cuh"
