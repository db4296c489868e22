// Bit patterns of float and bf16 values for the C++ kernel tests: the float's bits and back, a
// bf16 pattern widened exactly, and a float rounded to bf16 by hand (nearest, ties to even), each
// test choosing its own treatment of NaN.
#pragma once

#include <bit>
#include <cstdint>

namespace tarnvik::test {

inline std::uint32_t float_bits(float f) { return std::bit_cast<std::uint32_t>(f); }
inline float float_from_bits(std::uint32_t u) { return std::bit_cast<float>(u); }

inline float bf16_to_float(std::uint16_t h) { return float_from_bits(std::uint32_t{h} << 16); }

// Nearest, ties to even, for finite and infinite values; a NaN's result is not a rule (callers
// that meet NaN decide what it becomes).
inline std::uint16_t float_to_bf16(float f) {
  const std::uint32_t u = float_bits(f);
  return static_cast<std::uint16_t>((u + 0x7FFFu + ((u >> 16) & 1u)) >> 16);
}

}  // namespace tarnvik::test
