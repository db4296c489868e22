// Which way a taldrim call sums its expert rows, and the kernel's launch shape. Plain C++ of sizes
// and element type, so that the choice is tested without PyTorch or a GPU.
#pragma once

#include <cstdint>

namespace tarnvik::moe {

// The element types the operation accepts.
enum class TaldrimDtype { kHalf, kFloat, kBFloat16 };

enum class TaldrimPath {
  kKernel,   // taldrim_bf16x8_kernel: eight bf16 rows per token, rows of whole 16-byte vectors
  kLibrary,  // PyTorch's sum over the expert dimension, for every other case
};

// Experts per token that the kernel has built in (the router's top-8).
inline constexpr std::int32_t kTaldrimKernelExperts = 8;
// bf16 elements per 16-byte vector.
inline constexpr std::int32_t kTaldrimVectorElements = 8;
// Up to this many vectors per row a block has one thread per vector; wider rows loop.
inline constexpr std::uint32_t kTaldrimMaxThreads = 256;

struct TaldrimPlan {
  TaldrimPath path;
  // Kernel path only (0 on the library path): one block per token.
  std::uint32_t grid_x;
  std::uint32_t block_x;
};

// For a valid, non-empty input [num_tokens, top_k, hidden] of the given type.
constexpr TaldrimPlan plan_taldrim(TaldrimDtype dtype, std::int32_t num_tokens, std::int32_t top_k,
                                   std::int32_t hidden) {
  const bool kernel = top_k == kTaldrimKernelExperts && dtype == TaldrimDtype::kBFloat16 &&
                      hidden % kTaldrimVectorElements == 0;
  if (!kernel) return {TaldrimPath::kLibrary, 0, 0};
  const std::uint32_t block = hidden > 2047 ? kTaldrimMaxThreads
                                            : static_cast<std::uint32_t>(hidden / kTaldrimVectorElements);
  return {TaldrimPath::kKernel, static_cast<std::uint32_t>(num_tokens), block};
}

}  // namespace tarnvik::moe
