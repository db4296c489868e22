// FP8 E4M3 (finite variant, "e4m3fn") code of the paged KV cache, as the cache writer stores it.
//
// Byte layout: bit 7 sign, bits 6..3 exponent (bias 7), bits 2..0 mantissa. Exponent 0 holds the
// subnormals m * 2^-9; 0x7F and 0xFF are NaN; there is no infinity; the largest finite value is
// 448 (0x7E). A code stands for its value times the per-tensor scale (k_scale or v_scale).
//
// The encoder rounds the float once to the nearest E4M3 value, ties to the even code, saturates
// magnitudes above 464 (the midpoint between 448 and the unrepresentable 480) to 448 and maps every
// NaN to 0x7F. It never produces 0xFF. This equals the CUDA toolkit's __nv_cvt_float_to_fp8 with
// __NV_E4M3 and __NV_SATFINITE, worked out in integer arithmetic so that it costs the same on any
// GPU and on the host.
//
// Plain header: usable from CUDA device code, from host code and from other kernel libraries that
// read or write this format.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__CUDACC__)
#define TARNVIK_FP8_E4M3_FN __host__ __device__ __forceinline__
#else
#define TARNVIK_FP8_E4M3_FN inline
#endif

namespace tarnvik {
namespace kv_cache {

namespace fp8_e4m3_detail {

// Round-to-nearest-even of q + rem / 2^shift, where rem < 2^shift.
TARNVIK_FP8_E4M3_FN std::uint32_t round_half_even(std::uint32_t q, std::uint32_t rem, int shift) {
  const std::uint32_t half = 1u << (shift - 1);
  if (rem > half || (rem == half && (q & 1u) != 0)) return q + 1;
  return q;
}

}  // namespace fp8_e4m3_detail

TARNVIK_FP8_E4M3_FN std::uint8_t float_to_fp8_e4m3fn_bits(float y) {
#if defined(__CUDA_ARCH__)
  const std::uint32_t bits = __float_as_uint(y);
#else
  std::uint32_t bits;
  std::memcpy(&bits, &y, sizeof(bits));
#endif
  const std::uint32_t sign = (bits >> 24) & 0x80u;
  const std::uint32_t abs_bits = bits & 0x7FFFFFFFu;

  constexpr std::uint32_t kInfBits = 0x7F800000u;
  constexpr std::uint32_t kUnderflowBits = 0x3A800000u;  // 2^-10: half the smallest subnormal
  constexpr std::uint32_t kSaturateBits = 0x43E80000u;   // 464
  constexpr std::uint32_t kMinNormalBits = 0x3C800000u;  // 2^-6

  if (abs_bits > kInfBits) return 0x7Fu;  // NaN of either sign, any payload
  std::uint32_t magnitude;
  if (abs_bits <= kUnderflowBits) {
    magnitude = 0;
  } else if (abs_bits > kSaturateBits) {
    magnitude = 0x7Eu;
  } else {
    const int exponent = static_cast<int>(abs_bits >> 23) - 127;  // -10 .. 8, a normal float
    const std::uint32_t mantissa = abs_bits & 0x7FFFFFu;
    if (abs_bits >= kMinNormalBits) {
      // Keep three fraction bits; a carry out of them raises the exponent field, which is exactly
      // the next code. Up to 464 the result stays at or below 0x7E (464 is a tie that goes even).
      const std::uint32_t q = (static_cast<std::uint32_t>(exponent + 7) << 3) | (mantissa >> 20);
      magnitude = fp8_e4m3_detail::round_half_even(q, mantissa & 0xFFFFFu, 20);
    } else {
      // Subnormal range: the code is a * 2^9 rounded, a = significand * 2^(exponent - 23).
      const std::uint32_t significand = mantissa | 0x800000u;
      const int shift = 14 - exponent;  // 21 .. 24
      const std::uint32_t q = significand >> shift;
      const std::uint32_t rem = significand & ((1u << shift) - 1u);
      magnitude = fp8_e4m3_detail::round_half_even(q, rem, shift);
    }
  }
  return static_cast<std::uint8_t>(sign | magnitude);
}

}  // namespace kv_cache
}  // namespace tarnvik
