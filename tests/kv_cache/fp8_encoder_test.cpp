// The cache writer's FP8 E4M3 encoder against the stated codes, the CUDA toolkit's own host
// conversion and a nearest-value search over the decoded code table.
#include "fp8_e4m3.h"

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_fp8.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace {

using tarnvik::kv_cache::float_to_fp8_e4m3fn_bits;

std::uint8_t toolkit(float x) {
  return static_cast<std::uint8_t>(__nv_cvt_float_to_fp8(x, __NV_SATFINITE, __NV_E4M3));
}

// Value of a code with the format's own rule (bias 7, subnormals m * 2^-9).
double decode(std::uint8_t code) {
  const int e = (code >> 3) & 0xF, m = code & 7;
  const double magnitude = e == 0 ? m * std::ldexp(1.0, -9) : std::ldexp(1.0 + m / 8.0, e - 7);
  return (code & 0x80) ? -magnitude : magnitude;
}

// Independent reference: the nearest of the 127 finite non-negative values (ties to the even
// code), magnitudes above 464 clamped to 448, NaN to 0x7F.
std::uint8_t nearest(float y) {
  if (std::isnan(y)) return 0x7F;
  const double a = std::fabs(static_cast<double>(y));
  const std::uint8_t sign = std::signbit(y) ? 0x80 : 0x00;
  std::uint8_t best = 0;
  if (a > 464.0) {
    best = 0x7E;
  } else {
    for (int c = 1; c <= 0x7E; ++c) {
      const double dc = std::fabs(decode(static_cast<std::uint8_t>(c)) - a);
      const double db = std::fabs(decode(best) - a);
      if (dc < db || (dc == db && (c & 1) == 0)) best = static_cast<std::uint8_t>(c);
    }
  }
  return sign | best;
}

float bits_to_float(std::uint32_t b) { return std::bit_cast<float>(b); }

TEST(Fp8E4M3Encoder, StatedCodes) {
  const float two_m10 = std::ldexp(1.0f, -10);
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float x;
    std::uint8_t code;
  } cases[] = {
      {0.0f, 0x00},
      {-0.0f, 0x80},
      {1.0f, 0x38},
      {-1.0f, 0xB8},
      {0.5f, 0x30},
      {-3.0f, 0xC4},
      {240.0f, 0x77},
      {0.1f, 0x1D},
      {0.99f, 0x38},                                // carry out of the mantissa
      {1.0625f, 0x38},                              // tie between 0x38 and 0x39 goes even
      {1.1875f, 0x3A},                              // tie between 0x39 and 0x3A goes even
      {3.0f * two_m10, 0x02},                       // subnormal tie goes even
      {two_m10, 0x00},                              // underflow edge
      {-two_m10, 0x80},
      {std::nextafter(two_m10, inf), 0x01},
      {std::ldexp(1.0f, -9), 0x01},                 // smallest subnormal
      {7.0f * std::ldexp(1.0f, -9), 0x07},          // largest subnormal
      {1.5f * std::ldexp(1.0f, -7), 0x06},
      {std::ldexp(1.0f, -6), 0x08},                 // smallest normal
      {std::nextafter(std::ldexp(1.0f, -6), 0.0f), 0x08},
      {448.0f, 0x7E},
      {-448.0f, 0xFE},
      {460.0f, 0x7E},
      {464.0f, 0x7E},
      {std::nextafter(464.0f, inf), 0x7E},
      {500.0f, 0x7E},
      {1e30f, 0x7E},
      {std::numeric_limits<float>::max(), 0x7E},
      {inf, 0x7E},
      {-inf, 0xFE},
      {-1e30f, 0xFE},
      {-std::ldexp(1.0f, -12), 0x80},               // a negative quotient that rounds to zero
      {std::numeric_limits<float>::denorm_min(), 0x00},
      {-std::numeric_limits<float>::denorm_min(), 0x80},
      {std::numeric_limits<float>::quiet_NaN(), 0x7F},
      {-std::numeric_limits<float>::quiet_NaN(), 0x7F},
      {bits_to_float(0x7F800001u), 0x7F},           // signalling NaN payload
      {bits_to_float(0xFFC12345u), 0x7F},           // negative NaN with payload
  };
  for (const auto& c : cases) {
    EXPECT_EQ(float_to_fp8_e4m3fn_bits(c.x), c.code) << "x = " << c.x << " (bits 0x" << std::hex
                                                     << std::bit_cast<std::uint32_t>(c.x) << ")";
  }
}

TEST(Fp8E4M3Encoder, EveryCodeValueEncodesToItself) {
  for (int c = 0; c < 256; ++c) {
    if ((c & 0x7F) == 0x7F) continue;  // NaN codes
    const float v = static_cast<float>(decode(static_cast<std::uint8_t>(c)));
    EXPECT_EQ(float_to_fp8_e4m3fn_bits(v), c) << "code 0x" << std::hex << c;
  }
}

TEST(Fp8E4M3Encoder, MatchesToolkitOnEveryHalf) {
  int mismatches = 0;
  for (std::uint32_t b = 0; b < 0x10000u; ++b) {
    __half_raw raw;
    raw.x = static_cast<unsigned short>(b);
    const float x = __half2float(__half(raw));
    const std::uint8_t got = float_to_fp8_e4m3fn_bits(x);
    if (got != toolkit(x) && ++mismatches < 10) {
      ADD_FAILURE() << "half 0x" << std::hex << b << ": 0x" << int(got) << " vs toolkit 0x"
                    << int(toolkit(x));
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(Fp8E4M3Encoder, MatchesToolkitOnEveryBfloat16) {
  int mismatches = 0;
  for (std::uint32_t b = 0; b < 0x10000u; ++b) {
    const float x = bits_to_float(b << 16);
    const std::uint8_t got = float_to_fp8_e4m3fn_bits(x);
    if (got != toolkit(x) && ++mismatches < 10) {
      ADD_FAILURE() << "bfloat16 0x" << std::hex << b << ": 0x" << int(got) << " vs toolkit 0x"
                    << int(toolkit(x));
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// Around every midpoint between neighbouring codes (and the saturation point 464, the midpoint
// between 448 and 480), a few floats on each side, both signs: where rounding decides.
TEST(Fp8E4M3Encoder, MatchesToolkitAndNearestAroundEveryRoundingBoundary) {
  std::vector<float> boundaries;
  for (int c = 0; c < 0x7E; ++c) {
    boundaries.push_back(static_cast<float>((decode(c) + decode(c + 1)) / 2));
    boundaries.push_back(static_cast<float>(decode(c)));
  }
  boundaries.push_back(448.0f);
  boundaries.push_back(464.0f);
  int checked = 0;
  for (const float b : boundaries) {
    for (const float sign : {1.0f, -1.0f}) {
      float lo = sign * b, hi = sign * b;
      std::vector<float> xs{sign * b};
      for (int k = 0; k < 4; ++k) {
        lo = std::nextafter(lo, -std::numeric_limits<float>::infinity());
        hi = std::nextafter(hi, std::numeric_limits<float>::infinity());
        xs.push_back(lo);
        xs.push_back(hi);
      }
      for (const float x : xs) {
        const std::uint8_t got = float_to_fp8_e4m3fn_bits(x);
        ASSERT_EQ(got, toolkit(x)) << "x = " << x << " bits 0x" << std::hex
                                   << std::bit_cast<std::uint32_t>(x);
        ASSERT_EQ(got, nearest(x)) << "x = " << x;
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 2000);
}

TEST(Fp8E4M3Encoder, MatchesToolkitOnRandomFloats) {
  std::mt19937 rng(20261215);
  std::uniform_int_distribution<std::uint32_t> any_bits;
  std::uniform_real_distribution<float> in_range(-520.0f, 520.0f);
  std::uniform_real_distribution<float> exponent(-16.0f, 10.0f);
  int mismatches = 0;
  constexpr int kSamples = 1 << 21;
  for (int i = 0; i < kSamples; ++i) {
    // Arbitrary patterns (NaNs, infinities, huge and tiny values), values in the finite range and
    // values spread evenly over the exponents the format covers.
    const float xs[] = {bits_to_float(any_bits(rng)), in_range(rng),
                        (i & 1 ? -1.0f : 1.0f) * std::exp2(exponent(rng))};
    for (const float x : xs) {
      const std::uint8_t got = float_to_fp8_e4m3fn_bits(x);
      if (got != toolkit(x) && ++mismatches < 10) {
        ADD_FAILURE() << "bits 0x" << std::hex << std::bit_cast<std::uint32_t>(x) << ": 0x"
                      << int(got) << " vs toolkit 0x" << int(toolkit(x));
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(Fp8E4M3Encoder, MatchesNearestValueOnRandomFloats) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> exponent(-12.0f, 9.5f);
  for (int i = 0; i < 20000; ++i) {
    const float x = (i & 1 ? -1.0f : 1.0f) * std::exp2(exponent(rng));
    ASSERT_EQ(float_to_fp8_e4m3fn_bits(x), nearest(x)) << "x = " << x;
  }
}

TEST(Fp8E4M3Encoder, NeverWritesNegativeNaN) {
  // 0xFF is never produced, whatever the input; 0x7F only from NaN.
  for (std::uint64_t b = 0; b < (1ull << 32); b += 9973) {
    const float x = bits_to_float(static_cast<std::uint32_t>(b));
    const std::uint8_t code = float_to_fp8_e4m3fn_bits(x);
    ASSERT_NE(code, 0xFF);
    if (code == 0x7F) ASSERT_TRUE(std::isnan(x)) << std::hex << b;
  }
}

}  // namespace
