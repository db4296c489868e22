// The launch of the chosen Q/V scaling kernel on a stream (nvcc only): one block of 256 threads per
// token and group of heads, no dynamic shared memory. Shared by the module and its GPU benchmark.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <type_traits>

#include "brenvoc_kernels.cuh"
#include "brenvoc_launch_plan.h"

namespace tarnvik {
namespace {

template <class T>
void launch_brenvoc(const BrenvocLaunchPlan& plan, cudaStream_t stream, T* qkv_out, const T* tok_qv_lin,
                    const T* tau_pos_table, const std::int64_t* position_ids, std::int64_t C,
                    std::int64_t n_heads, std::int64_t head_dim) {
  constexpr bool fp16 = std::is_same_v<T, __half>;
  const dim3 grid(plan.grid_x, plan.grid_y, 1);
  const dim3 block(plan.block_x, 1, 1);
  switch (plan.variant) {
    case BrenvocVariant::vec16:
      if constexpr (fp16) {
        brenvoc_apply_fp16_vec16_kernel<<<grid, block, 0, stream>>>(qkv_out, tok_qv_lin, tau_pos_table,
                                                                    position_ids, C, n_heads, head_dim);
      } else {
        brenvoc_apply_bf16_vec16_kernel<<<grid, block, 0, stream>>>(qkv_out, tok_qv_lin, tau_pos_table,
                                                                    position_ids, C, n_heads, head_dim);
      }
      break;
    case BrenvocVariant::halfwarp:
      if constexpr (fp16) {
        brenvoc_apply_fp16_halfwarp_kernel<<<grid, block, 0, stream>>>(
            qkv_out, tok_qv_lin, tau_pos_table, position_ids, C, n_heads, head_dim);
      } else {
        brenvoc_apply_bf16_halfwarp_kernel<<<grid, block, 0, stream>>>(
            qkv_out, tok_qv_lin, tau_pos_table, position_ids, C, n_heads, head_dim);
      }
      break;
    case BrenvocVariant::plain:
      if constexpr (fp16) {
        brenvoc_apply_fp16_kernel<<<grid, block, 0, stream>>>(qkv_out, tok_qv_lin, tau_pos_table,
                                                              position_ids, C, n_heads, head_dim);
      } else {
        brenvoc_apply_bf16_kernel<<<grid, block, 0, stream>>>(qkv_out, tok_qv_lin, tau_pos_table,
                                                              position_ids, C, n_heads, head_dim);
      }
      break;
  }
}

}  // namespace
}  // namespace tarnvik
