// The eight kernels compiled for the GPU on their own, as the module compiles them, so that the
// resource check can read ptxas's report for each of them.
#include "layernorm_kernels.cuh"

// Naming every kernel instantiates all eight.
tarnvik::LayerNormKernelFn layernorm_kernel_for_resources(int k) {
  return tarnvik::layernorm_kernel_fn(static_cast<tarnvik::LayerNormKernel>(k));
}
