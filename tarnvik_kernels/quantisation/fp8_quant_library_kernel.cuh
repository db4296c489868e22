// The one kernel of a build, under the name its loader looks up, for exactly its block size.
#pragma once

#include "fp8_quant_config.h"
#include "fp8_quant_kernels.cuh"

extern "C" __global__ void __launch_bounds__(32 * FP8_QUANT_W)
    FP8_QUANT_KERNEL(tarnvik::fp8_quant::OutArg mOut, tarnvik::fp8_quant::ScaleArg mScale,
                     tarnvik::fp8_quant::InArg mIn, int32_t num_rows) {
  tarnvik::fp8_quant::quantise_row<FP8_QUANT_H, FP8_QUANT_W>(mOut, mScale, mIn, num_rows);
}
