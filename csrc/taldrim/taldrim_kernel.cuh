// The MoE reduction kernel: each token's eight expert rows summed into its output row.
// Device code only (no PyTorch): the module builds it for the GPU and the host tests run the same
// source on the SIMT executor.
#pragma once

#include "simt/device.h"

#include <cstdint>

namespace tarnvik::moe {

// One block per token t = blockIdx.x. Thread v takes the 16-byte vectors v, v + blockDim.x, ... of
// the row; for each it adds the eight expert rows in float, in the order k = 0..7 starting from
// +0.0 (so eight -0.0 give +0.0 and the result does not depend on the launch shape), and rounds the
// sums to bf16 once. The rows of token t are input[(t * 8 + k) * hidden ...], its output row
// output[t * hidden ...]; both must start on 16-byte boundaries.
__global__ void __launch_bounds__(256)
    taldrim_bf16x8_kernel(__nv_bfloat16* output, const __nv_bfloat16* input, std::int32_t hidden) {
  constexpr int kExperts = 8;
  constexpr int kVec = 8;
  const std::int64_t token = blockIdx.x;
  const std::int64_t row = hidden;
  const int vecs = hidden / kVec;
  const __nv_bfloat16* token_rows = input + token * kExperts * row;
  __nv_bfloat16* out_row = output + token * row;

  for (int v = static_cast<int>(threadIdx.x); v < vecs; v += static_cast<int>(blockDim.x)) {
    float acc[kVec];
    for (int i = 0; i < kVec; ++i) acc[i] = 0.0f;
    for (int k = 0; k < kExperts; ++k) {
      const uint4 raw =
          __ldg(reinterpret_cast<const uint4*>(token_rows + k * row + static_cast<std::int64_t>(v) * kVec));
      const __nv_bfloat162* pairs = reinterpret_cast<const __nv_bfloat162*>(&raw);
      for (int p = 0; p < kVec / 2; ++p) {
        const float2 x = __bfloat1622float2(pairs[p]);
        acc[2 * p] = __fadd_rn(acc[2 * p], x.x);
        acc[2 * p + 1] = __fadd_rn(acc[2 * p + 1], x.y);
      }
    }
    uint4 packed;
    __nv_bfloat162* out_pairs = reinterpret_cast<__nv_bfloat162*>(&packed);
    for (int p = 0; p < kVec / 2; ++p) {
      out_pairs[p] = __float22bfloat162_rn(make_float2(acc[2 * p], acc[2 * p + 1]));
    }
    simt::store_vec16(out_row + static_cast<std::int64_t>(v) * kVec, packed);
  }
}

}  // namespace tarnvik::moe
