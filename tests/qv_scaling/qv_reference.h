// Reference of the Q/V scaling, written from the operator's description alone: its own decoding
// and round-to-nearest-even of the 16-bit formats, its own tanh from the documented constants, and
// its own stand-ins for the GPU's fast exp2 and reciprocal (the exact value rounded to float, with
// the flush of subnormal results that the instructions do).
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace qv_ref {

enum class Format { fp16, bf16 };

inline const char* name(Format f) { return f == Format::fp16 ? "fp16" : "bf16"; }

struct Layout {
  int mantissa_bits, exponent_bits, bias;
};
inline Layout layout(Format f) { return f == Format::fp16 ? Layout{10, 5, 15} : Layout{7, 8, 127}; }

inline double decode(std::uint16_t bits, Format f) {
  const Layout l = layout(f);
  const bool negative = bits >> 15;
  const int exponent = (bits >> l.mantissa_bits) & ((1 << l.exponent_bits) - 1);
  const int mantissa = bits & ((1 << l.mantissa_bits) - 1);
  double magnitude;
  if (exponent == (1 << l.exponent_bits) - 1) {
    magnitude = mantissa ? NAN : INFINITY;
  } else if (exponent == 0) {
    magnitude = std::ldexp(mantissa, 1 - l.bias - l.mantissa_bits);
  } else {
    magnitude = std::ldexp(mantissa + (1 << l.mantissa_bits), exponent - l.bias - l.mantissa_bits);
  }
  return negative ? -magnitude : magnitude;
}

inline bool is_nan(std::uint16_t bits, Format f) { return std::isnan(decode(bits, f)); }

// v rounded once to the format, to nearest even; beyond the largest finite value to infinity.
inline std::uint16_t encode(double v, Format f) {
  const Layout l = layout(f);
  const std::uint16_t exponent_all_ones = static_cast<std::uint16_t>(((1 << l.exponent_bits) - 1)
                                                                     << l.mantissa_bits);
  if (std::isnan(v)) return static_cast<std::uint16_t>(exponent_all_ones | (1 << (l.mantissa_bits - 1)));
  const std::uint16_t sign = std::signbit(v) ? 0x8000 : 0;
  const double a = std::fabs(v);
  if (a == 0) return sign;
  const int emin = 1 - l.bias;
  const int emax = (1 << l.exponent_bits) - 2 - l.bias;
  if (std::isinf(a)) return sign | exponent_all_ones;
  const int e = std::max(std::ilogb(a), emin);
  const double quantum = std::ldexp(1.0, e - l.mantissa_bits);
  const double r = std::nearbyint(a / quantum) * quantum;  // the default rounding: nearest even
  if (r >= std::ldexp(1.0, emax + 1)) return sign | exponent_all_ones;
  if (r < std::ldexp(1.0, emin)) {
    return sign | static_cast<std::uint16_t>(r / std::ldexp(1.0, emin - l.mantissa_bits));
  }
  const int re = std::ilogb(r);
  const auto mantissa = static_cast<std::uint16_t>(r / std::ldexp(1.0, re - l.mantissa_bits) -
                                                   (1 << l.mantissa_bits));
  return sign | static_cast<std::uint16_t>((re + l.bias) << l.mantissa_bits) | mantissa;
}

inline float bits_float(std::uint32_t b) { return std::bit_cast<float>(b); }

inline float flush(float x) { return std::fpclassify(x) == FP_SUBNORMAL ? std::copysign(0.0f, x) : x; }
// Stand-ins for ex2.approx.ftz.f32 and rcp.approx.ftz.f32: the GPU may differ in the last bit.
inline float approx_exp2(float x) { return flush(static_cast<float>(std::exp2(static_cast<double>(flush(x))))); }
inline float approx_rcp(float x) { return flush(static_cast<float>(1.0 / static_cast<double>(flush(x)))); }

// Which half of the documented tanh handles x (NaN takes the polynomial).
inline bool tanh_uses_exp2(float x) { return std::fabs(x) >= bits_float(0x3F19999Au); }

inline float tanh(float x) {
  const float threshold = bits_float(0x3F19999Au);
  const float two_log2e = bits_float(0x4038AA3Bu);
  const float saturation = bits_float(0x41102CB4u);
  const float c0 = bits_float(0x3C80F082u), c1 = bits_float(0xBD563CAEu);
  const float c2 = bits_float(0x3E085941u), c3 = bits_float(0xBEAAA9EDu);
  const float magnitude = std::fabs(x);
  if (magnitude >= threshold) {
    const float e = approx_exp2(magnitude * two_log2e);
    const float r = magnitude >= saturation ? 1.0f : std::fma(-2.0f, approx_rcp(e + 1.0f), 1.0f);
    return std::signbit(x) ? -r : r;
  }
  const float s = x * x;
  const float p = std::fma(std::fma(std::fma(std::fma(c0, s, c1), s, c2), s, c3), s, 0.0f);
  return std::fma(p, x, x);
}

// q_head_scale or v_head_scale: the float sum rounded once to the format.
inline std::uint16_t factor(std::uint16_t tau, std::uint16_t x, Format f) {
  const float sum = static_cast<float>(decode(tau, f)) + tanh(static_cast<float>(decode(x, f)));
  return encode(sum, f);
}

// Product of two 16-bit values, exact in double, rounded once.
inline std::uint16_t product(std::uint16_t a, std::uint16_t b, Format f) {
  return encode(decode(a, f) * decode(b, f), f);
}

}  // namespace qv_ref
