// The kernels' tanh against the reference built from the documented formula, over a dense sweep of
// float32 inputs: every fp16 and every bf16 value (the only inputs the kernels ever pass it), every
// float near the two branch points, and every 61st float32 bit pattern.
//
// Tolerance: 0 (bit-identical) wherever the polynomial or the saturation gives the result. Where
// the fast exp2 and reciprocal are used (0.6 <= |x| < 9.01091385) the GPU's instructions may differ
// from their exact values in the last bit, which moves the result by at most kApproxUlps = 2 ulp;
// on the host executor both instructions are emulated by the exactly rounded value, as the
// reference's stand-ins are, so there the result must be bit-identical too.
#include "brenvoc/brenvoc_kernels.cuh"
#include "qv_reference.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

constexpr std::int64_t kApproxUlps = 2;

// Distance in units in the last place between two non-NaN floats (0 between +0 and -0 counts 1).
std::int64_t ulps(float a, float b) {
  auto ordered = [](float f) {
    const auto bits = static_cast<std::int64_t>(std::bit_cast<std::uint32_t>(f));
    return bits & 0x80000000 ? -(bits & 0x7FFFFFFF) : bits;  // both zeros map to 0
  };
  const std::int64_t d = ordered(a) - ordered(b);
  if (d == 0 && std::signbit(a) != std::signbit(b)) return 1;
  return d < 0 ? -d : d;
}

struct Sweep {
  std::int64_t inputs = 0, exp2_branch_differences = 0, worst_exp2_branch_ulps = 0, failures = 0;

  void check(float x) {
    ++inputs;
    const float got = tarnvik::exact_tanhf(x);
    const float want = qv_ref::tanh(x);
    if (std::isnan(want)) {
      if (!std::isnan(got)) fail(x, got, want);
      return;
    }
    if (std::bit_cast<std::uint32_t>(got) == std::bit_cast<std::uint32_t>(want)) return;
    if (qv_ref::tanh_uses_exp2(x) && !std::isnan(got)) {
      const std::int64_t d = ulps(got, want);
      ++exp2_branch_differences;
      worst_exp2_branch_ulps = std::max(worst_exp2_branch_ulps, d);
      if (d <= kApproxUlps) return;
    }
    fail(x, got, want);
  }

  void fail(float x, float got, float want) {
    if (++failures <= 10) {
      ADD_FAILURE() << std::hexfloat << "tanh(" << x << ") = " << got << ", reference " << want << " (0x"
                    << std::hex << std::bit_cast<std::uint32_t>(got) << " vs 0x"
                    << std::bit_cast<std::uint32_t>(want) << ")";
    }
  }

  void expect_clean() const {
    EXPECT_EQ(failures, 0) << "of " << inputs << " inputs";
    // Exact stand-ins on both sides here: not even the approximate branch may differ.
    EXPECT_EQ(exp2_branch_differences, 0) << "worst " << worst_exp2_branch_ulps << " ulp";
  }
};

float from_bits(std::uint32_t b) { return std::bit_cast<float>(b); }

TEST(TanhSweep, EveryFp16AndBf16Value) {
  Sweep sweep;
  for (std::uint32_t b = 0; b <= 0xFFFF; ++b) {
    sweep.check(static_cast<float>(qv_ref::decode(static_cast<std::uint16_t>(b), qv_ref::Format::fp16)));
    sweep.check(from_bits(b << 16));  // a bf16 widened to float
  }
  sweep.expect_clean();
}

TEST(TanhSweep, EveryFloatNearTheBranchPoints) {
  Sweep sweep;
  // The threshold 0.6 between polynomial and exp2, and the saturation at 9.01091385.
  for (const std::uint32_t centre : {0x3F19999Au, 0x41102CB4u}) {
    for (std::uint32_t b = centre - (1u << 17); b <= centre + (1u << 17); ++b) {
      sweep.check(from_bits(b));
      sweep.check(from_bits(b | 0x80000000u));
    }
  }
  sweep.expect_clean();
}

TEST(TanhSweep, EveryFloat32StrideOf61) {
  Sweep sweep;
  for (std::uint64_t b = 0; b <= 0xFFFFFFFFull; b += 61) sweep.check(from_bits(static_cast<std::uint32_t>(b)));
  sweep.expect_clean();
  EXPECT_GT(sweep.inputs, 70'000'000);
}

// The documented values at the edges, spelled out rather than taken from the reference.
TEST(TanhSweep, EdgeValues) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float x;
    std::uint32_t bits;
  };
  const Case cases[] = {
      {9.5f, 0x3F800000u},   {-9.5f, 0xBF800000u}, {9.01091385f, 0x3F800000u}, {1e30f, 0x3F800000u},
      {inf, 0x3F800000u},    {-inf, 0xBF800000u},  {0.0f, 0x00000000u},        {-0.0f, 0x80000000u},
      {0x1p-140f, 0x00000200u} /* a subnormal passes through the polynomial unchanged */,
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(tarnvik::exact_tanhf(c.x)), c.bits) << std::hexfloat << c.x;
  }
  EXPECT_TRUE(std::isnan(tarnvik::exact_tanhf(std::numeric_limits<float>::quiet_NaN())));
  EXPECT_TRUE(std::isnan(tarnvik::exact_tanhf(-std::numeric_limits<float>::quiet_NaN())));
  // Just below the cut-off the exp2 branch already rounds to 1 - 2^-24 or 1.
  EXPECT_GE(tarnvik::exact_tanhf(std::nextafter(9.01091385f, 0.0f)), 1.0f - 0x1p-23f);
}

// The documented formula is the math library's tanhf: within 2 ulp of the true tanh everywhere,
// which shows the constants (kernel's and reference's alike) are the right ones.
TEST(TanhSweep, FormulaIsWithinTwoUlpOfTheTrueTanh) {
  std::int64_t worst = 0;
  float worst_x = 0;
  for (std::uint64_t b = 0; b <= 0x7F800000ull; b += 997) {
    const float x = from_bits(static_cast<std::uint32_t>(b));
    const float truth = static_cast<float>(std::tanh(static_cast<double>(x)));
    const std::int64_t d = ulps(tarnvik::exact_tanhf(x), truth);
    if (d > worst) worst = d, worst_x = x;
  }
  EXPECT_LE(worst, 2) << std::hexfloat << "at " << worst_x;
}

}  // namespace
