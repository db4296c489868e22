// The routing library's launch shape, a pure function of the token count.
#pragma once

#include "topk_params.h"

#include <cstdint>

namespace tarnvik::routing {

// ceil(n0 / 128) in 32-bit signed arithmetic. For n0 <= 0 truncating division is the ceiling, so
// an empty batch gives a zero grid, which the launch refuses (a negative count gives a grid the
// launch refuses too).
constexpr std::int32_t topk_grid(std::int32_t n0) {
  return n0 > 0 ? (n0 - 1) / kThreads + 1 : n0 / kThreads;
}

// Dynamic shared memory of the launch: none, and the kernel declares no static shared memory.
inline constexpr unsigned kDynamicSharedBytes = 0;

}  // namespace tarnvik::routing
