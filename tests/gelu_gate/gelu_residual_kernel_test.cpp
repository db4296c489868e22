// The GELU residual kernel on the host SIMT executor, launched as the library launches it (one
// block of 128 threads per row, no shared memory), against a reference written from the
// operation's description: widen, scale by 1/sqrt(2), one of two degree-6 polynomials by Horner's
// rule with fused multiply-adds, the GELU and gate steps with one rounding each, and bf16 rounding
// to nearest even.
//
// The reference computes 2^q of the far branch in double precision. The kernel uses the GPU's fast
// approximate exponential there, whose last bit is the hardware's, so a far-branch element may
// take the result of either float neighbour of 2^q; every near-branch element is bit-exact.
#include "gelu_residual_kernels.cuh"
#include "gelu_residual_table.h"
#include "simt/executor.h"

#include "float_bits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using tarnvik::test::bf16_to_float;
using tarnvik::test::float_bits;
using tarnvik::test::float_from_bits;
using tarnvik::test::float_to_bf16;

using gelu_residual::RowsArg;

// ---- bf16 and float bits by hand -----------------------------------------------------------

// Nearest, ties to even; NaN stays a NaN (quiet, sign kept).
std::uint16_t to_bf16(float f) {
  if (std::isnan(f)) return static_cast<std::uint16_t>((float_bits(f) >> 16) | 0x0040u);
  return float_to_bf16(f);
}

bool is_nan_bf16(std::uint16_t h) { return (h & 0x7F80u) == 0x7F80u && (h & 0x007Fu) != 0; }

// ---- the reference -------------------------------------------------------------------------

// The coefficients as the description writes them in decimal, c6 first; each must be the float
// whose bits the description gives beside it.
struct Coefficient {
  float value;
  std::uint32_t bits;
};
constexpr Coefficient kFar[7] = {{1.12198715e-4f, 0x38EB4C3A}, {-1.32752524e-3f, 0xBAAE005B},
                                 {8.39653518e-3f, 0x3C09919F}, {-4.02465835e-2f, 0xBD24D99A},
                                 {1.59504309e-1f, 0x3E235519}, {9.12917674e-1f, 0x3F69B4F9},
                                 {6.29060030e-1f, 0x3F210A14}};
constexpr Coefficient kNear[7] = {{8.48349446e-5f, 0x38B1E96A}, {-8.21309164e-4f, 0xBA574D20},
                                  {5.21348882e-3f, 0x3BAAD5EA}, {-2.68687736e-2f, 0xBCDC1BE7},
                                  {1.12840049e-1f, 0x3DE718AF}, {-3.76126647e-1f, 0xBEC093AC},
                                  {1.28379151e-1f, 0x3E0375D3}};
constexpr float kInvSqrt2 = 0.70710677f;
constexpr float kSplit = 1.00295997f;

TEST(GeluResidualReference, DecimalConstantsAreTheGivenFloats) {
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(float_bits(kFar[i].value), kFar[i].bits) << "far c" << 6 - i;
    EXPECT_EQ(float_bits(kNear[i].value), kNear[i].bits) << "near c" << 6 - i;
  }
  EXPECT_EQ(float_bits(kInvSqrt2), 0x3F3504F3u);
  EXPECT_EQ(float_bits(kSplit), 0x3F8060FEu);
}

struct Reference {
  bool far;
  // The outputs the kernel may give: one in the near branch; in the far branch one per float
  // neighbour of 2^q (below, nearest, above).
  std::vector<std::uint16_t> allowed;
};

// Output from x, y and a given 2^q of the far branch.
std::uint16_t reference_output(float x, float y, bool far, float q, float two_to_q) {
  float e;
  if (far) {
    const float s = x * kInvSqrt2;
    e = 1.0f - two_to_q;  // never negative here: 2^q < 1
    if (std::signbit(s)) e = -e;
  } else {
    e = q;
  }
  const float half_e = e * 0.5f;
  const float half_x = x * 0.5f;
  const float g = std::fma(x, half_e, half_x);
  return to_bf16(std::fma(y, g, g));
}

Reference reference(std::uint16_t x_bits, std::uint16_t y_bits) {
  const float x = bf16_to_float(x_bits);
  const float y = bf16_to_float(y_bits);
  const float s = x * kInvSqrt2;
  const float a = std::fabs(s);
  const bool far = a >= kSplit;
  const Coefficient* c = far ? kFar : kNear;
  const float z = far ? a : s * s;
  float p = c[0].value;
  for (int i = 1; i < 7; ++i) p = std::fma(p, z, c[i].value);
  const float w = far ? -a : s;
  const float q = std::fma(p, w, w);
  Reference r{far, {}};
  if (!far) {
    r.allowed.push_back(reference_output(x, y, false, q, 0.0f));
    return r;
  }
  const float nearest = static_cast<float>(std::exp2(static_cast<double>(q)));
  for (float t : {std::nextafter(nearest, 0.0f), nearest, std::nextafter(nearest, 1.0f)}) {
    r.allowed.push_back(reference_output(x, y, true, q, t));
  }
  return r;
}

bool allowed(const Reference& r, std::uint16_t got) {
  for (std::uint16_t a : r.allowed) {
    if (a == got || (is_nan_bf16(a) && is_nan_bf16(got))) return true;
  }
  return false;
}

// ---- rows in host memory, launched as the library does --------------------------------------

constexpr std::uint16_t kSentinel = 0x7FBF;  // a NaN pattern the kernel never writes

struct Rows {
  int n0;
  std::int64_t out_stride, in_stride;
  std::vector<uint4> out_storage, in_storage;  // 16-byte aligned
  std::uint16_t* out;
  std::uint16_t* in;

  Rows(int rows, std::int64_t out_stride_, std::int64_t in_stride_)
      : n0(rows), out_stride(out_stride_), in_stride(in_stride_) {
    const std::size_t out_elems = static_cast<std::size_t>(std::max<std::int64_t>(rows - 1, 0) *
                                                           std::llabs(out_stride) + 1024);
    const std::size_t in_elems = static_cast<std::size_t>(std::max<std::int64_t>(rows - 1, 0) *
                                                          std::llabs(in_stride) + 2048);
    out_storage.resize((out_elems + 7) / 8);
    in_storage.resize((in_elems + 7) / 8);
    out = reinterpret_cast<std::uint16_t*>(out_storage.data());
    in = reinterpret_cast<std::uint16_t*>(in_storage.data());
    std::fill(out, out + out_storage.size() * 8, kSentinel);
    std::fill(in, in + in_storage.size() * 8, kSentinel);
  }
  std::size_t out_size() const { return out_storage.size() * 8; }
  // Element offsets of row r: a negative stride starts the first row at the end of the storage.
  std::int64_t out_row(int r) const {
    return (out_stride < 0 ? (n0 - 1) * -out_stride : 0) + r * out_stride;
  }
  std::int64_t in_row(int r) const { return (in_stride < 0 ? (n0 - 1) * -in_stride : 0) + r * in_stride; }
  std::uint16_t& x(int r, int j) { return in[in_row(r) + j]; }
  std::uint16_t& y(int r, int j) { return in[in_row(r) + 1024 + j]; }
  std::uint16_t result(int r, int j) const { return out[out_row(r) + j]; }

  cudaError_t launch() {
    const RowsArg out_arg{out + out_row(0), {n0}, {out_stride}};
    const RowsArg in_arg{in + in_row(0), {n0}, {in_stride}};
    return simt::launch(GELU_RESIDUAL_KERNEL, dim3(static_cast<unsigned>(n0)),
                        dim3(gelu_residual::kThreads), gelu_residual::kDynamicSharedBytes, out_arg,
                        in_arg);
  }
};

std::uint16_t bf16_of(float v) { return to_bf16(v); }

// ---- the values the description names --------------------------------------------------------

struct Edge {
  const char* what;
  float x, y;
  float expected;  // NaN: any NaN
};

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

const Edge kEdges[] = {
    {"x=1,y=0", 1.0f, 0.0f, 0.83984375f},
    {"x=1,y=1", 1.0f, 1.0f, 1.6796875f},
    {"x=-1,y=0", -1.0f, 0.0f, -0.158203125f},
    {"x=2,y=0", 2.0f, 0.0f, 1.953125f},
    {"x=0,y=3.5", 0.0f, 3.5f, 0.0f},
    {"x=0,y=-200", 0.0f, -200.0f, 0.0f},
    {"x=3,y=-1", 3.0f, -1.0f, 0.0f},
    {"x=-0.75,y=-1", -0.75f, -1.0f, 0.0f},
    {"x=1e30,y=-1", 1.0e30f, -1.0f, 0.0f},
    {"x=10,y=0", 10.0f, 0.0f, 10.0f},
    {"x=10,y=0.5", 10.0f, 0.5f, 15.0f},
    {"x=10,y=-3", 10.0f, -3.0f, -20.0f},
    {"x=-10,y=0", -10.0f, 0.0f, 0.0f},
    {"x=-10,y=7", -10.0f, 7.0f, 0.0f},
    {"x=inf,y=1", kInf, 1.0f, kInf},
    {"x=inf,y=0", kInf, 0.0f, kNaN},
    {"x=inf,y=-2", kInf, -2.0f, kNaN},
    {"x=-inf,y=1", -kInf, 1.0f, kNaN},
    {"x=-inf,y=0", -kInf, 0.0f, kNaN},
    {"x=nan,y=1", kNaN, 1.0f, kNaN},
    {"x=1,y=nan", 1.0f, kNaN, kNaN},
};

TEST(GeluResidualKernel, NamedValues) {
  Rows rows(1, 1024, 2048);
  for (int j = 0; j < 1024; ++j) rows.x(0, j) = rows.y(0, j) = 0;
  int j = 0;
  for (const Edge& e : kEdges) {
    rows.x(0, j) = bf16_of(e.x);
    rows.y(0, j) = bf16_of(e.y);
    ++j;
  }
  ASSERT_EQ(rows.launch(), cudaSuccess) << simt::last_fault();
  j = 0;
  for (const Edge& e : kEdges) {
    const std::uint16_t got = rows.result(0, j++);
    if (std::isnan(e.expected)) {
      EXPECT_TRUE(is_nan_bf16(got)) << e.what << ": 0x" << std::hex << got;
    } else {
      EXPECT_EQ(bf16_to_float(got), e.expected) << e.what;
    }
  }
  // Zero in, zero out, over the rest of the row.
  for (; j < 1024; ++j) ASSERT_EQ(bf16_to_float(rows.result(0, j)), 0.0f) << j;
}

// Every bf16 pattern as x (NaNs, infinities and subnormals included), each with a y drawn from a
// wide spread of magnitudes, over 64 rows of 1024 columns.
TEST(GeluResidualKernel, EveryInputPatternAgainstTheReference) {
  Rows rows(64, 1024, 2048);
  std::mt19937 rng(20261215);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_int_distribution<int> pick(0, 9);
  for (int r = 0; r < 64; ++r) {
    for (int j = 0; j < 1024; ++j) {
      rows.x(r, j) = static_cast<std::uint16_t>(r * 1024 + j);
      const int k = pick(rng);
      const float y = k == 0 ? -1.0f : k == 1 ? 0.0f : k < 7 ? normal(rng) : normal(rng) * 1000.0f;
      rows.y(r, j) = bf16_of(y);
    }
  }
  ASSERT_EQ(rows.launch(), cudaSuccess) << simt::last_fault();
  int near = 0, far = 0, far_not_nearest = 0, failures = 0;
  for (int r = 0; r < 64; ++r) {
    for (int j = 0; j < 1024; ++j) {
      const Reference ref = reference(rows.x(r, j), rows.y(r, j));
      const std::uint16_t got = rows.result(r, j);
      (ref.far ? far : near) += 1;
      if (ref.far && got != ref.allowed[1] && !(is_nan_bf16(got) && is_nan_bf16(ref.allowed[1]))) {
        ++far_not_nearest;
      }
      if (!allowed(ref, got) && failures++ < 10) {
        ADD_FAILURE() << "x=0x" << std::hex << rows.x(r, j) << " y=0x" << rows.y(r, j) << " got 0x"
                      << got << " expected 0x" << ref.allowed[ref.far ? 1 : 0];
      }
    }
  }
  EXPECT_EQ(failures, 0);
  // Both branches are exercised; the last-bit freedom of the exponential is rarely needed.
  EXPECT_GT(near, 20000);
  EXPECT_GT(far, 20000);
  EXPECT_LT(far_not_nearest, far / 100);
}

// The polynomial pair tracks erf itself closely over the whole line, across the branch split:
// a sweep over normal floats of both signs up to |s| = 6, where erf rounds to 1.
TEST(GeluResidualKernel, ErfWithinTwoUlpsOfErf) {
  double worst = 0.0;
  float worst_at = 0.0f;
  for (std::uint32_t u = 0x00800000u; u <= 0x40C00000u; u += 241) {
    for (float s : {float_from_bits(u), -float_from_bits(u)}) {
      const double exact = std::erf(static_cast<double>(s));
      const double ulp = std::ldexp(1.0, std::ilogb(static_cast<float>(exact)) - 23);
      const double err = std::fabs(gelu_residual::erf_approx(s) - exact) / ulp;
      if (err > worst) {
        worst = err;
        worst_at = s;
      }
    }
  }
  EXPECT_LE(worst, 2.0) << "at s = " << worst_at;
  EXPECT_EQ(gelu_residual::erf_approx(kInf), 1.0f);
  EXPECT_EQ(gelu_residual::erf_approx(-kInf), -1.0f);
  EXPECT_TRUE(std::isnan(gelu_residual::erf_approx(kNaN)));
  EXPECT_TRUE(std::signbit(gelu_residual::erf_approx(-0.0f)));
}

// Rows at their own strides, padded or walked backwards, and a single row at any stride: each
// row is read and written where its stride puts it and nothing else is touched.
struct Layout {
  const char* what;
  int n0;
  std::int64_t out_stride, in_stride;
};

class GeluResidualLayout : public ::testing::TestWithParam<Layout> {};

TEST_P(GeluResidualLayout, RowsAtTheirStrides) {
  const Layout layout = GetParam();
  Rows rows(layout.n0, layout.out_stride, layout.in_stride);
  std::mt19937 rng(7);
  std::normal_distribution<float> normal(0.0f, 2.0f);
  for (int r = 0; r < layout.n0; ++r) {
    for (int j = 0; j < 1024; ++j) {
      rows.x(r, j) = bf16_of(normal(rng));
      rows.y(r, j) = bf16_of(normal(rng));
    }
  }
  const std::vector<std::uint16_t> in_before(rows.in, rows.in + rows.in_storage.size() * 8);
  ASSERT_EQ(rows.launch(), cudaSuccess) << simt::last_fault();
  std::vector<bool> written(rows.out_size(), false);
  for (int r = 0; r < layout.n0; ++r) {
    for (int j = 0; j < 1024; ++j) {
      ASSERT_TRUE(allowed(reference(rows.x(r, j), rows.y(r, j)), rows.result(r, j)))
          << "row " << r << " column " << j;
      written[rows.out_row(r) + j] = true;
    }
  }
  for (std::size_t i = 0; i < rows.out_size(); ++i) {
    if (!written[i]) {
      ASSERT_EQ(rows.out[i], kSentinel) << "padding element " << i << " written";
    }
  }
  EXPECT_TRUE(std::equal(in_before.begin(), in_before.end(), rows.in)) << "mIn was written";
}

INSTANTIATE_TEST_SUITE_P(
    Strides, GeluResidualLayout,
    ::testing::Values(Layout{"compact", 5, 1024, 2048}, Layout{"padded", 5, 1032, 2056},
                      Layout{"wide_padding", 3, 4096, 2048 + 512},
                      Layout{"backwards", 4, -1024, -2048}, Layout{"backwards_padded", 3, -1040, 2056},
                      Layout{"single_row_odd_strides", 1, 3, 2052}),
    [](const ::testing::TestParamInfo<Layout>& info) { return std::string(info.param.what); });

}  // namespace
