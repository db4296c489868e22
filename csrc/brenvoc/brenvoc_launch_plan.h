// Variant and launch shape of the Q/V scaling kernels: a function of the sizes alone, so it is
// tested without a GPU and without PyTorch.
#pragma once

#include <cstdint>

namespace tarnvik {
namespace {

enum class BrenvocVariant { plain, vec16, halfwarp };

// Every launch uses blocks of 256 threads (8 warps).
constexpr std::uint32_t kBrenvocBlockThreads = 256;

// Threads per head: a warp (plain), half a warp (halfwarp) or 8 with 16-byte vectors (vec16).
constexpr std::int64_t brenvoc_heads_per_block(BrenvocVariant variant) {
  switch (variant) {
    case BrenvocVariant::vec16: return kBrenvocBlockThreads / 8;
    case BrenvocVariant::halfwarp: return kBrenvocBlockThreads / 16;
    case BrenvocVariant::plain: break;
  }
  return kBrenvocBlockThreads / 32;
}

// vec16 whenever 16-byte runs tile the head exactly; otherwise half-warps once there are enough
// tokens to fill the GPU with them, and a whole warp per head below that.
constexpr BrenvocVariant choose_brenvoc_variant(std::int64_t head_dim, std::int64_t tokens) {
  if (head_dim % 64 == 0) return BrenvocVariant::vec16;
  if (tokens >= 256) return BrenvocVariant::halfwarp;
  return BrenvocVariant::plain;
}

struct BrenvocLaunchPlan {
  BrenvocVariant variant;
  std::uint32_t grid_x;  // one block per token
  std::uint32_t grid_y;  // one block per group of heads
  std::uint32_t block_x;
};

// For a non-empty call (n_heads >= 1). The token count becomes the 32-bit grid x extent; one that
// reaches 2^31 is beyond the grid's limit and the runtime refuses the launch.
constexpr BrenvocLaunchPlan plan_brenvoc_launch(std::int64_t head_dim, std::int64_t tokens,
                                                std::int64_t n_heads) {
  const BrenvocVariant variant = choose_brenvoc_variant(head_dim, tokens);
  const std::int64_t per_block = brenvoc_heads_per_block(variant);
  return {variant, static_cast<std::uint32_t>(tokens),
          static_cast<std::uint32_t>((n_heads + per_block - 1) / per_block), kBrenvocBlockThreads};
}

}  // namespace
}  // namespace tarnvik
