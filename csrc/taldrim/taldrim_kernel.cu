// GPU code of taldrim and its launch stub.
#include "taldrim_kernel.cuh"
#include "taldrim_launch.h"

namespace tarnvik::moe {

void launch_taldrim_bf16x8_kernel(dim3 grid, dim3 block, cudaStream_t stream, __nv_bfloat16* output,
                                  const __nv_bfloat16* input, std::int32_t hidden) {
  taldrim_bf16x8_kernel<<<grid, block, 0, stream>>>(output, input, hidden);
}

}  // namespace tarnvik::moe
