// The GPU code of a build.
#include "fp8_quant_library_kernel.cuh"
