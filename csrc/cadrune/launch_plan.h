// Launch plan of the KV-cache write: grid, block size and the head and head-dimension ranges of
// each thread block, from the sizes, the cache layout, the mode and the multiprocessor count.
// Plain C++ so that it is tested without a GPU and without PyTorch.
#pragma once

#include <algorithm>
#include <cstdint>

namespace tarnvik {
namespace kv_cache {

struct LaunchPlan {
  int threads_per_head = 32;
  int head_splits = 1;      // grid y
  int heads_per_block = 0;
  int dim_splits = 1;       // grid z
  int dims_per_split = 0;
  int threads = 32;         // one-dimensional thread block
  // Grid (T, head_splits, dim_splits).
  int grid_x = 0;
};

namespace launch_plan_detail {
inline std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }
inline std::int64_t roundup32(std::int64_t n) { return (n + 31) / 32 * 32; }
}  // namespace launch_plan_detail

// num_tokens >= 1 (the operation returns before planning when there are none). sms <= 0 stands for
// device properties that are not available: then one block per token covers every head.
// Intermediate products are 64-bit so that large head counts cannot wrap the comparisons.
inline LaunchPlan plan_launch(int num_tokens, int num_heads, int head_size, int block_size,
                              bool nhd, bool is_fp8, int sms) {
  using launch_plan_detail::ceil_div;
  using launch_plan_detail::roundup32;
  const std::int64_t T = num_tokens, H = num_heads, D = head_size;
  LaunchPlan plan;
  plan.grid_x = num_tokens;
  plan.threads_per_head = (!nhd && head_size >= 64) ? 16 : 32;
  const std::int64_t tph = plan.threads_per_head;

  std::int64_t head_splits = 1, dim_splits = 1, dims_per_split = D, heads_per_block = H;
  if (sms > 0) {
    // Few tokens: cut the heads so that the grid still holds about sms blocks.
    if (H > 1) {
      const std::int64_t q = ceil_div(sms, T);
      const std::int64_t spread = q > 1 ? std::min(H, q) : 1;
      if (is_fp8) {
        head_splits = spread;
      } else {
        const std::int64_t base = T >= (sms >> 2) ? 1 : spread;
        // Keeps threads_per_head * heads_per_block at or below 256 for HND.
        const std::int64_t min_splits = nhd ? 1 : ceil_div(H, 256 / tph);
        head_splits = std::max(min_splits, base);
      }
    }
    heads_per_block = ceil_div(H, head_splits);

    // Still too few blocks for HND: cut the head dimension as well, in chunks of 16 or 32.
    const std::int64_t work = head_splits * T;
    if (!nhd && sms > work) {
      const std::int64_t chunk = sms > 2 * work ? 16 : 32;
      dim_splits = std::min(std::max(ceil_div(sms, work), std::int64_t{1}), ceil_div(D, chunk));
      // A head size of 0 leaves nothing to split; one split keeps the grid valid.
      dim_splits = std::max(dim_splits, std::int64_t{1});
      dims_per_split = ceil_div(D, dim_splits);
    }
  }

  std::int64_t threads;
  if (is_fp8) {
    const std::int64_t t = tph * heads_per_block;
    threads = t <= 32 ? 32 : std::min(roundup32(t), std::int64_t{512});
  } else if (nhd) {
    std::int64_t n = std::min(heads_per_block * D, std::int64_t{512});
    if (T > 255 && block_size == 1) n = std::min(n, std::int64_t{256});
    threads = std::max(roundup32(n), std::int64_t{32});
  } else {
    threads = std::max(roundup32(std::min(tph * heads_per_block, std::int64_t{512})), std::int64_t{32});
  }

  plan.head_splits = static_cast<int>(head_splits);
  plan.heads_per_block = static_cast<int>(heads_per_block);
  plan.dim_splits = static_cast<int>(dim_splits);
  plan.dims_per_split = static_cast<int>(dims_per_split);
  plan.threads = static_cast<int>(threads);
  return plan;
}

}  // namespace kv_cache
}  // namespace tarnvik
