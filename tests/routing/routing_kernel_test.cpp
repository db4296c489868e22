// The routing kernel and its pieces on the host SIMT executor, against references written from the
// operation's description: the key of every finite logit, the sorting network and the folds by the
// 0-1 principle, the selection against a full sort, and whole launches against an independent
// top-8 with the tie rule and two softmax references.
//
// The bit-exact softmax reference follows the documented order of operations in its own float
// arithmetic; its one borrowed piece is the pair of approximate instructions (simt::ex2_approx,
// simt::rcp_approx), called on its own values. The second reference is the softmax in double
// precision, which the weights must match within one bf16 unit in the last place.
#include "topk_kernels.cuh"
#include "topk_plan.h"
#include "simt/executor.h"

#include "float_bits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

namespace {

using tarnvik::test::bf16_to_float;
using tarnvik::test::float_bits;
using tarnvik::test::float_from_bits;
using tarnvik::test::float_to_bf16;

using tarnvik::routing::RowsArg;

// ---- bf16 by hand --------------------------------------------------------------------------

bool finite_bf16(std::uint16_t h) { return (h & 0x7F80u) != 0x7F80u; }

// ---- references ----------------------------------------------------------------------------

// Experts of the eight largest logits, descending, equal logits by ascending expert; compared as
// floats, so -0.0 equals +0.0.
std::array<int, 8> reference_experts(const std::uint16_t* logits) {
  std::array<int, 64> order;
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return bf16_to_float(logits[a]) > bf16_to_float(logits[b]); });
  std::array<int, 8> top;
  std::copy_n(order.begin(), 8, top.begin());
  return top;
}

// The documented softmax, step by step: the shift from the largest key with its index code, the
// exponent of fma(logit, log2e, -shift), the sum in order, the approximate reciprocal, the product
// rounded to bf16.
std::array<std::uint16_t, 8> documented_weights(const std::uint16_t* logits, const std::array<int, 8>& experts) {
  const float log2e = float_from_bits(0x3FB8AA3Bu);
  std::array<float, 8> logit;
  for (int i = 0; i < 8; ++i) logit[i] = bf16_to_float(logits[experts[i]]);
  // The largest key: the first logit's bits (a zero as +0.0) with its index code in bits 0-5.
  const int j = experts[0];
  const float x = logit[0];
  const std::uint32_t code = x < 0.0f ? static_cast<std::uint32_t>(j) : static_cast<std::uint32_t>(63 - j);
  const float largest = float_from_bits(((x == 0.0f ? 0u : float_bits(x)) & ~63u) | code);
  const float shift = largest * log2e;
  std::array<float, 8> e;
  for (int i = 0; i < 8; ++i) e[i] = simt::ex2_approx(std::fma(logit[i] == 0.0f ? 0.0f : logit[i], log2e, -shift));
  float sum = 0.0f;
  for (int i = 0; i < 8; ++i) sum = sum + e[i];
  const float q = simt::rcp_approx(sum);
  std::array<std::uint16_t, 8> w;
  for (int i = 0; i < 8; ++i) w[i] = float_to_bf16(e[i] * q);
  return w;
}

std::array<double, 8> exact_softmax(const std::uint16_t* logits, const std::array<int, 8>& experts) {
  std::array<double, 8> w;
  const double top = bf16_to_float(logits[experts[0]]);
  double sum = 0.0;
  for (int i = 0; i < 8; ++i) sum += (w[i] = std::exp(static_cast<double>(bf16_to_float(logits[experts[i]])) - top));
  for (double& v : w) v /= sum;
  return w;
}

// One bf16 unit in the last place at the magnitude of v (the spacing below the next power of two).
double bf16_ulp(double v) {
  if (v == 0.0) return std::ldexp(1.0, -133);
  int exponent;
  std::frexp(v, &exponent);  // v = m * 2^exponent, 0.5 <= m < 1
  return std::ldexp(1.0, std::max(exponent - 8, -133));
}

// ---- the key -------------------------------------------------------------------------------

TEST(RoutingKey, EveryFiniteLogitAndExpertComesBack) {
  using tarnvik::routing::key_expert;
  using tarnvik::routing::key_logit;
  using tarnvik::routing::routing_key;
  int failures = 0;
  for (std::uint32_t h = 0; h < 0x10000u; ++h) {
    if (!finite_bf16(static_cast<std::uint16_t>(h))) continue;
    const float x = bf16_to_float(static_cast<std::uint16_t>(h));
    for (unsigned j = 0; j < 64; ++j) {
      const float key = routing_key(x, j);
      const float logit = key_logit(key);
      // -0.0 is keyed as +0.0.
      const bool same_logit = float_bits(logit) == (x == 0.0f ? 0u : float_bits(x));
      if ((key_expert(key) != static_cast<int>(j) || !same_logit) && ++failures < 5) {
        ADD_FAILURE() << "logit bits 0x" << std::hex << h << std::dec << " expert " << j;
      }
    }
  }
  EXPECT_EQ(failures, 0);
}

TEST(RoutingKey, KeysOrderAsLogitsWithTiesToTheLowerExpert) {
  using tarnvik::routing::routing_key;
  // Signed zeros, the smallest subnormal and normal bf16 of each sign, neighbours, extremes, and
  // random finite patterns.
  std::vector<std::uint16_t> values = {0x0000, 0x8000, 0x0001, 0x8001, 0x0080, 0x8080, 0x3F80,
                                       0x3F81, 0xBF80, 0xBF81, 0xBF00, 0x41A0, 0x7F7F, 0xFF7F};
  std::mt19937 rng(7);
  while (values.size() < 200) {
    const auto h = static_cast<std::uint16_t>(rng());
    if (finite_bf16(h)) values.push_back(h);
  }
  const unsigned experts[] = {0, 1, 31, 62, 63};
  int failures = 0;
  for (std::uint16_t a : values) {
    for (std::uint16_t b : values) {
      for (unsigned ja : experts) {
        for (unsigned jb : experts) {
          if (ja == jb) continue;
          const float xa = bf16_to_float(a), xb = bf16_to_float(b);
          const bool a_first = xa > xb || (xa == xb && ja < jb);
          const bool key_first = routing_key(xa, ja) > routing_key(xb, jb);
          if (a_first != key_first && ++failures < 5) {
            ADD_FAILURE() << std::hex << "0x" << a << "/" << std::dec << ja << " vs " << std::hex << "0x" << b
                          << "/" << std::dec << jb;
          }
        }
      }
    }
  }
  EXPECT_EQ(failures, 0);
}

// ---- the network ---------------------------------------------------------------------------

std::array<float, 8> zero_one(unsigned pattern) {
  std::array<float, 8> w;
  for (int i = 0; i < 8; ++i) w[i] = static_cast<float>((pattern >> i) & 1u);
  return w;
}

TEST(RoutingNetwork, SortsEveryZeroOneInputDescending) {
  // A comparator network that sorts every 0-1 input sorts every input.
  for (unsigned pattern = 0; pattern < 256; ++pattern) {
    auto a = zero_one(pattern);
    float w[8];
    std::copy(a.begin(), a.end(), w);
    tarnvik::routing::sort8_descending(w);
    std::sort(a.begin(), a.end(), std::greater<float>());
    EXPECT_TRUE(std::equal(a.begin(), a.end(), w)) << "pattern " << pattern;
  }
}

TEST(RoutingNetwork, FoldKeepsTheEightLargestOfTwoSortedLists) {
  // Every pair of descending 0-1 lists: the fold leaves the top eight of the sixteen, descending.
  for (int ones_r = 0; ones_r <= 8; ++ones_r) {
    for (int ones_g = 0; ones_g <= 8; ++ones_g) {
      float r[8], g[8];
      for (int i = 0; i < 8; ++i) {
        r[i] = i < ones_r ? 1.0f : 0.0f;
        g[i] = i < ones_g ? 1.0f : 0.0f;
      }
      tarnvik::routing::fold_group(r, g);
      const int ones = std::min(8, ones_r + ones_g);
      for (int i = 0; i < 8; ++i) EXPECT_EQ(r[i], i < ones ? 1.0f : 0.0f) << ones_r << "+" << ones_g << " at " << i;
    }
  }
}

TEST(RoutingNetwork, SelectsTheEightLargestOfSixtyFourDistinctKeys) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<std::uint32_t> any_bits(0, 0xFFFFFFFFu);
  for (int row = 0; row < 3000; ++row) {
    float keys[64];
    std::vector<float> sorted;
    while (sorted.size() < 64) {
      // Every exponent, subnormals included (zero logits give subnormal keys).
      std::uint32_t u = any_bits(rng);
      if (row % 3 == 0) u &= 0x803FFFFFu;  // small magnitudes: subnormals and near-subnormals
      const float f = float_from_bits(u);
      if (!std::isfinite(f) || f == 0.0f || std::find(sorted.begin(), sorted.end(), f) != sorted.end()) continue;
      keys[sorted.size()] = f;
      sorted.push_back(f);
    }
    float top[8];
    tarnvik::routing::select_top8(keys, top);
    std::sort(sorted.begin(), sorted.end(), std::greater<float>());
    for (int i = 0; i < 8; ++i) ASSERT_EQ(float_bits(top[i]), float_bits(sorted[i])) << "row " << row << " at " << i;
  }
}

// ---- whole launches ------------------------------------------------------------------------

constexpr std::uint16_t kWeightSentinel = 0x7FBF;  // a NaN the kernel never writes
constexpr std::int32_t kIndexSentinel = -77;

// Rows with many ties: logits on a coarse grid for some rows, Gaussian for others, zeros of both
// signs, and a few rows whose largest logit leaves the others far below (subnormal exponents).
std::vector<std::uint16_t> random_logits(int rows, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 2.0f);
  std::uniform_int_distribution<int> grid(-8, 8);
  std::vector<std::uint16_t> out(static_cast<std::size_t>(rows) * 64);
  for (int t = 0; t < rows; ++t) {
    for (int j = 0; j < 64; ++j) {
      float v;
      switch (t % 4) {
        case 0: v = normal(rng); break;
        case 1: v = 0.25f * static_cast<float>(grid(rng)); break;
        case 2: v = grid(rng) == 0 ? -0.0f : 0.5f * normal(rng); break;
        default: v = j == t % 64 ? 92.0f : normal(rng); break;
      }
      out[static_cast<std::size_t>(t) * 64 + j] = float_to_bf16(v);
    }
  }
  return out;
}

struct Layout {
  const char* name;
  int rows;
  std::int64_t x_stride, v_stride, i_stride;  // in elements; negative walks backwards
};

constexpr Layout kLayouts[] = {
    {"compact", 300, 64, 8, 8},
    {"padded", 257, 72, 16, 16},
    {"reversed", 130, -64, -8, -16},
    {"one_row_any_stride", 1, 3, 5, 7},
};

// A buffer of exactly the rows a stride reaches, with a pointer to row 0 (the last row in memory
// for a negative stride).
template <class T>
struct Strided {
  std::vector<T> storage;
  T* row0;
  std::int64_t stride;
  Strided(int rows, std::int64_t row_stride, int width, T fill) : stride(row_stride) {
    const std::int64_t span = static_cast<std::int64_t>(rows - 1) * std::llabs(row_stride) + width;
    storage.assign(static_cast<std::size_t>(span) + 16, fill);  // room to align the start
    T* base = storage.data();
    while (reinterpret_cast<std::uintptr_t>(base) % 32 != 0) ++base;
    row0 = row_stride < 0 ? base + static_cast<std::int64_t>(rows - 1) * -row_stride : base;
  }
  T* row(int t) { return row0 + static_cast<std::int64_t>(t) * stride; }
};

TEST(RoutingKernel, RandomRowsAtEveryLayout) {
  for (const Layout& layout : kLayouts) {
    SCOPED_TRACE(layout.name);
    const int n0 = layout.rows;
    const auto logits = random_logits(n0, 3 + n0);
    Strided<std::uint16_t> x(n0, layout.x_stride, 64, 0x7FC1);
    Strided<std::uint16_t> v(n0, layout.v_stride, 8, kWeightSentinel);
    Strided<std::int32_t> ix(n0, layout.i_stride, 8, kIndexSentinel);
    for (int t = 0; t < n0; ++t) std::copy_n(&logits[static_cast<std::size_t>(t) * 64], 64, x.row(t));
    const auto v_before = v.storage;
    const auto ix_before = ix.storage;

    const RowsArg xa{x.row0, {n0}, {layout.x_stride}};
    const RowsArg va{v.row0, {n0}, {layout.v_stride}};
    const RowsArg ia{ix.row0, {n0}, {layout.i_stride}};
    const dim3 grid(static_cast<unsigned>(tarnvik::routing::topk_grid(n0)));
    ASSERT_EQ(simt::launch(TOPK_KERNEL, grid, dim3(128), 0, xa, va, ia), cudaSuccess) << simt::last_fault();

    for (int t = 0; t < n0; ++t) {
      const std::uint16_t* row = &logits[static_cast<std::size_t>(t) * 64];
      const auto experts = reference_experts(row);
      const auto documented = documented_weights(row, experts);
      const auto exact = exact_softmax(row, experts);
      for (int k = 0; k < 8; ++k) {
        ASSERT_EQ(ix.row(t)[k], experts[k]) << "row " << t << " k " << k;
        ASSERT_EQ(v.row(t)[k], documented[k]) << "row " << t << " k " << k;
        const double off = std::fabs(bf16_to_float(v.row(t)[k]) - exact[k]) / bf16_ulp(exact[k]);
        ASSERT_LE(off, 1.0) << "row " << t << " k " << k;
      }
      // Clear what the row owns, so that anything else written shows below.
      std::fill_n(v.row(t), 8, kWeightSentinel);
      std::fill_n(ix.row(t), 8, kIndexSentinel);
    }
    EXPECT_EQ(v.storage, v_before) << "bytes between rows untouched";
    EXPECT_EQ(ix.storage, ix_before) << "bytes between rows untouched";
  }
}

TEST(RoutingKernel, ThreadsPastTheLastTokenWriteNothing) {
  // 130 tokens in two blocks: threads 2 to 127 of the second block have no row. The outputs have
  // room for 256 rows, all but the first 130 must keep their sentinels.
  const int n0 = 130;
  const auto logits = random_logits(256, 5);
  std::vector<std::uint16_t> x(logits);
  alignas(32) static std::int32_t indices[256 * 8];
  alignas(16) static std::uint16_t values[256 * 8];
  std::fill(std::begin(indices), std::end(indices), kIndexSentinel);
  std::fill(std::begin(values), std::end(values), kWeightSentinel);
  ASSERT_EQ(simt::launch(TOPK_KERNEL, dim3(2), dim3(128), 0, RowsArg{x.data(), {n0}, {64}},
                         RowsArg{values, {n0}, {8}}, RowsArg{indices, {n0}, {8}}),
            cudaSuccess);
  for (int t = 0; t < 256; ++t) {
    const auto experts = reference_experts(&logits[static_cast<std::size_t>(t) * 64]);
    for (int k = 0; k < 8; ++k) {
      if (t < n0) {
        ASSERT_EQ(indices[t * 8 + k], experts[k]) << t;
        ASSERT_NE(values[t * 8 + k], kWeightSentinel) << t;
      } else {
        ASSERT_EQ(indices[t * 8 + k], kIndexSentinel) << t;
        ASSERT_EQ(values[t * 8 + k], kWeightSentinel) << t;
      }
    }
  }
}

}  // namespace
