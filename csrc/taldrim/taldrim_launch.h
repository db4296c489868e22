// Host-side launch stub of taldrim_bf16x8_kernel, built by nvcc and called from the operation.
#pragma once

#include <cuda_bf16.h>
#include <cuda_runtime_api.h>

#include <cstdint>

namespace tarnvik::moe {

// Enqueues the kernel with these parameters on `stream`; reports nothing (the caller reads the
// runtime's last error).
void launch_taldrim_bf16x8_kernel(dim3 grid, dim3 block, cudaStream_t stream, __nv_bfloat16* output,
                                  const __nv_bfloat16* input, std::int32_t hidden);

}  // namespace tarnvik::moe
