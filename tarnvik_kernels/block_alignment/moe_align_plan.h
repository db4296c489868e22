// Launch shapes of the block-alignment kernels, from the checked extents alone.
#pragma once

#include "moe_align_params.h"

#include <cstdint>

namespace tarnvik::moe_align {

struct Shape {
  unsigned grid[3];
  unsigned block;
  unsigned dynamic_shared_bytes;
};

// P = ceil(n0 * K / 256): n0 * K wraps in 32 bits and the quotient rounds towards plus infinity,
// so no pairs (or a wrapped, negative count) give P < 1 and no `scatter_kernel` launch.
constexpr std::int32_t scatter_columns(std::int32_t n0, int k) {
  const auto pairs = static_cast<std::int32_t>(static_cast<std::uint32_t>(n0) * static_cast<std::uint32_t>(k));
  const std::int32_t threads = static_cast<std::int32_t>(kBlockThreads);
  return pairs / threads + (pairs % threads > 0 ? 1 : 0);
}

// MoeAlignBlockSizeCuTe `kernel` and the per-slot MoeAlignBlockSizeCuTeLora `kernel` (n3 slots).
constexpr Shape one_kernel_shape(int experts, std::uint32_t blocks) {
  return {{blocks, 1, 1}, kBlockThreads, one_kernel_shared_bytes(experts)};
}

// `align_kernel`: a counting and a filling block per problem (or per slot).
constexpr Shape align_shape(int experts, std::uint32_t problems) {
  return {{2u * problems, 1, 1}, kCountingThreads, counting_shared_bytes(experts)};
}

// `scatter_kernel`: P blocks, in a column per slot in the LoRA class.
constexpr Shape large_scatter_shape(std::int32_t p) {
  return {{static_cast<unsigned>(p), 1, 1}, kBlockThreads, 0};
}
constexpr Shape large_lora_scatter_shape(std::uint32_t slots, std::int32_t p) {
  return {{slots, static_cast<unsigned>(p), 1}, kBlockThreads, 0};
}

}  // namespace tarnvik::moe_align
