// The decode-attention kernel on the host SIMT executor: the FP8 decode of every code, the kernel
// bit for bit against a step-by-step model of its order of operations, and a cache written by the
// KV-cache store's FP8 kernel and read back through a page table.
#include "flash_decode_kernels.cuh"
#include "fp8_e4m3.h"
#include "launch_plan.h"
#include "reshape_and_cache_flash_kernel.cuh"
#include "simt/executor.h"

#include "float_bits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <ostream>
#include <random>
#include <vector>

namespace {

using tarnvik::test::bf16_to_float;
using tarnvik::test::float_bits;
using tarnvik::test::float_from_bits;
using tarnvik::test::float_to_bf16;

using attention::PageTableArg;
using attention::SeqUsedArg;
using attention::Tensor4Arg;

// The value of an E4M3 code from its fields; the two NaN codes read as +-480.
float code_value(int code) {
  const int e = (code >> 3) & 15, f = code & 7;
  const double sign = (code & 0x80) ? -1.0 : 1.0;
  if ((code & 0x7F) == 0x7F) return static_cast<float>(sign * 480.0);
  if (e == 0) return static_cast<float>(sign * std::ldexp(static_cast<double>(f), -9));
  return static_cast<float>(sign * std::ldexp(1.0 + f / 8.0, e - 7));
}

TEST(Fp8Decode, EveryCodeExactlyAndFinite) {
  for (int code = 0; code < 256; ++code) {
    const float got = attention::fp8_e4m3_to_float(static_cast<std::uint32_t>(code));
    EXPECT_EQ(float_bits(got), float_bits(code_value(code))) << "code " << code;
    EXPECT_TRUE(std::isfinite(got)) << "code " << code;
  }
}

TEST(Fp8Decode, TellingCodes) {
  struct Case {
    std::uint32_t code;
    std::uint32_t value_bits;
  };
  const Case cases[] = {
      {0x00, 0x00000000u},            // +0
      {0x80, 0x80000000u},            // -0 keeps its sign
      {0x01, float_bits(0.001953125f)},     // smallest subnormal, 2^-9
      {0x07, float_bits(7.0f / 512.0f)},    // largest subnormal
      {0x87, float_bits(-7.0f / 512.0f)},
      {0x08, float_bits(0.015625f)},        // smallest normal
      {0x38, float_bits(1.0f)},
      {0xB8, float_bits(-1.0f)},
      {0x77, float_bits(240.0f)},
      {0x7E, float_bits(448.0f)},
      {0xFE, float_bits(-448.0f)},
      {0x7F, float_bits(480.0f)},           // NaN code read as a number
      {0xFF, float_bits(-480.0f)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(float_bits(attention::fp8_e4m3_to_float(c.code)), c.value_bits) << "code " << c.code;
  }
}

// ---- the kernel against a model of its steps ---------------------------------------------------

// One batch: queries [n0, n1, n2, 64] and outputs alike (bf16 bit patterns, padded strides), a
// cache of n3 rows [n3, 1, n2, 64] of codes shared by keys and values, a page table [n0, n5] with
// a padded row stride and the key counts.
struct Batch {
  int n0, n1, n2, n3, n5;
  std::int64_t q_s0, q_s1, q_s2, kv_s0, kv_s2, pt_s0;
  std::vector<std::uint16_t> q, o;
  std::vector<unsigned char> k_storage, v_storage;
  unsigned char *k, *v;
  std::vector<std::int32_t> pages, used;
  float softmax_scale = 0.125f, k_scale = 1.0f, v_scale = 1.0f;

  Batch(int n0_, int n1_, int n2_, int n3_, int n5_, std::uint32_t seed)
      : n0(n0_), n1(n1_), n2(n2_), n3(n3_), n5(n5_) {
    q_s2 = 72;  // padded heads, rows and sequences
    q_s1 = n2 * q_s2 + 8;
    q_s0 = n1 * q_s1 + 16;
    kv_s2 = 80;
    kv_s0 = n2 * kv_s2 + 16;
    pt_s0 = n5 + 3;
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    q.assign(static_cast<std::size_t>(n0) * q_s0 + 16, 0);
    for (auto& e : q) e = float_to_bf16(normal(rng));
    o.assign(q.size(), 0x7FA1);  // a NaN pattern: anything the kernel does not write stays so
    k_storage.resize(static_cast<std::size_t>(n3) * kv_s0 + 32);
    v_storage.resize(k_storage.size());
    k = align16(k_storage);
    v = align16(v_storage);
    std::uniform_int_distribution<int> byte(0, 255);
    // Keys below 2 in magnitude keep the scores apart; values take every code.
    for (auto& e : k_storage) e = static_cast<unsigned char>(byte(rng) & 0xBF);
    for (auto& e : v_storage) e = static_cast<unsigned char>(byte(rng));
    pages.assign(static_cast<std::size_t>(n0) * pt_s0, -12345);  // padding: never read
    std::uniform_int_distribution<int> row(0, n3 - 1);
    for (int b = 0; b < n0; ++b) {
      for (int j = 0; j < n5; ++j) pages[b * pt_s0 + j] = row(rng);
    }
    used.assign(n0, n5);
  }
  static unsigned char* align16(std::vector<unsigned char>& s) {
    auto p = reinterpret_cast<std::uintptr_t>(s.data());
    return s.data() + ((16 - p % 16) % 16);
  }

  cudaError_t run() {
    // Mode order (1, 2, 0) of each 4-D tensor.
    Tensor4Arg mq{q.data(), {n1, n2, n0}, {q_s1, q_s2, q_s0}};
    Tensor4Arg mk{k, {1, n2, n3}, {kv_s0, kv_s2, kv_s0}};
    Tensor4Arg mv{v, {1, n2, n3}, {kv_s0, kv_s2, kv_s0}};
    Tensor4Arg mo{o.data(), {n1, n2, n0}, {q_s1, q_s2, q_s0}};
    SeqUsedArg mu{used.data(), {n0}};
    PageTableArg mp{pages.data(), {n0, n5}, {pt_s0}};
    return simt::launch(FLASH_DECODE_KERNEL, dim3(n0, n2, 1), dim3(attention::kBlockX, 1, attention::kBlockZ),
                        attention::kDynamicSharedBytes, mq, mk, mv, mo, mu, mp, softmax_scale, k_scale,
                        v_scale);
  }
};

float fma32(float a, float b, float c) { return std::fma(a, b, c); }
float ex2(float x) { return simt::ex2_approx_ftz(x); }

struct State {
  float m = -INFINITY, l = 0.0f, acc[16] = {};
};

// Row [b, 0, h] as the description's steps compute it: per thread (x, z) the grouped dot product,
// the exchange over x, the online softmax per tile, the butterfly over the eight z of each warp and
// the fold over the four warps.
std::vector<std::uint16_t> model_row(const Batch& B, int b, int h) {
  const int L = std::max(0, std::min(B.used[b], B.n5));
  const float c = (B.softmax_scale * 1.44269502f) * B.k_scale;
  float q[64];
  for (int d = 0; d < 64; ++d) q[d] = bf16_to_float(B.q[b * B.q_s0 + h * B.q_s2 + d]);
  auto key = [&](int j, int d) {
    return code_value(B.k[B.pages[b * B.pt_s0 + j] * B.kv_s0 + h * B.kv_s2 + d]);
  };
  auto value = [&](int j, int d) {
    return code_value(B.v[B.pages[b * B.pt_s0 + j] * B.kv_s0 + h * B.kv_s2 + d]);
  };
  State st[4][32];
  const int T = (L + 63) / 64;
  for (int t = 0; t < T; ++t) {
    for (int z = 0; z < 32; ++z) {
      float s[2];
      for (int k = 0; k < 2; ++k) {
        const int j = 64 * t + 2 * z + k;
        if (j >= L) {
          s[k] = -INFINITY;
          continue;
        }
        float partial[4];
        for (int x = 0; x < 4; ++x) {
          float sum = 0.0f;
          for (int g = 0; g < 4; ++g) {
            const int d = 16 * x + 4 * g;
            const float sg = fma32(q[d + 3], key(j, d + 3),
                                   fma32(q[d + 2], key(j, d + 2), fma32(q[d], key(j, d), q[d + 1] * key(j, d + 1))));
            sum = sum + sg;
          }
          partial[x] = sum;
        }
        s[k] = ((partial[0] + partial[1]) + (partial[2] + partial[3])) * c;
      }
      for (int x = 0; x < 4; ++x) {
        State& S = st[x][z];
        const float mn = std::fmax(std::fmax(s[0], S.m), s[1]);
        if (mn == -INFINITY) continue;
        const float corr = ex2(S.m - mn), pa = ex2(s[0] - mn), pb = ex2(s[1] - mn);
        S.l = fma32(S.l, corr, pa) + pb;
        for (float& a : S.acc) a = a * corr;
        S.m = mn;
        for (int k = 0; k < 2; ++k) {
          const int j = 64 * t + 2 * z + k;
          if (j >= L) continue;
          for (int i = 0; i < 16; ++i) S.acc[i] = fma32(k ? pb : pa, value(j, 16 * x + i), S.acc[i]);
        }
      }
    }
  }
  for (int x = 0; x < 4; ++x) {
    for (int bit = 0; bit < 3; ++bit) {
      State next[32];
      for (int z = 0; z < 32; ++z) {
        const State& own = st[x][z];
        const State& p = st[x][z ^ (1 << bit)];
        State n = own;
        if (own.l == 0.0f) {
          n = p;
        } else if (p.l != 0.0f) {
          const float mn = std::fmax(p.m, own.m);
          const float alpha = ex2(p.m - mn), beta = ex2(own.m - mn);
          n.l = fma32(beta, own.l, alpha * p.l);
          for (int i = 0; i < 16; ++i) n.acc[i] = fma32(beta, own.acc[i], alpha * p.acc[i]);
          n.m = mn;
        }
        next[z] = n;
      }
      std::copy(next, next + 32, st[x]);
    }
  }
  std::vector<std::uint16_t> out(64);
  for (int x = 0; x < 4; ++x) {
    State run;
    for (int w = 0; w < 4; ++w) {
      const State& W = st[x][8 * w];
      // The warp's m and l are those of its thread x = 0; all four x agree on them.
      const State& W0 = st[0][8 * w];
      if (!(W0.l > 0.0f)) continue;
      if (run.l == 0.0f) {
        run.m = W0.m;
        run.l = W0.l;
        std::copy(W.acc, W.acc + 16, run.acc);
      } else {
        const float mn = std::fmax(W0.m, run.m);
        const float alpha = ex2(W0.m - mn), beta = ex2(run.m - mn);
        run.l = fma32(run.l, beta, alpha * W0.l);
        for (int i = 0; i < 16; ++i) run.acc[i] = fma32(beta, run.acc[i], alpha * W.acc[i]);
        run.m = mn;
      }
    }
    const float factor = simt::rcp_approx_ftz(run.l + float_from_bits(0x1E3CE508u)) * B.v_scale;
    for (int i = 0; i < 16; ++i) out[16 * x + i] = float_to_bf16(factor * run.acc[i]);
  }
  return out;
}

void expect_model(const Batch& B) {
  for (int b = 0; b < B.n0; ++b) {
    for (int h = 0; h < B.n2; ++h) {
      const std::vector<std::uint16_t> want = model_row(B, b, h);
      for (int d = 0; d < 64; ++d) {
        ASSERT_EQ(B.o[b * B.q_s0 + h * B.q_s2 + d], want[d]) << "b " << b << " h " << h << " d " << d;
      }
    }
  }
  // Every other element (other positions, padding) is untouched.
  for (std::size_t i = 0; i < B.o.size(); ++i) {
    const std::int64_t b = static_cast<std::int64_t>(i) / B.q_s0, rest = static_cast<std::int64_t>(i) % B.q_s0;
    const bool written = b < B.n0 && rest < B.n2 * B.q_s2 && rest % B.q_s2 < 64;
    if (!written) {
      ASSERT_EQ(B.o[i], 0x7FA1) << "element " << i;
    }
  }
}

struct ModelCase {
  const char* name;
  int n0, n1, n2, n3, n5;
  std::vector<int> used;  // per sequence; empty: n5 for all
  float softmax_scale, k_scale, v_scale;
};

void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.name; }

class KernelModel : public ::testing::TestWithParam<ModelCase> {};

TEST_P(KernelModel, BitForBit) {
  const ModelCase& c = GetParam();
  Batch B(c.n0, c.n1, c.n2, c.n3, c.n5, 7);
  if (!c.used.empty()) B.used.assign(c.used.begin(), c.used.end());
  B.softmax_scale = c.softmax_scale;
  B.k_scale = c.k_scale;
  B.v_scale = c.v_scale;
  ASSERT_EQ(B.run(), cudaSuccess) << simt::last_fault();
  expect_model(B);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KernelModel,
    ::testing::Values(
        ModelCase{"one_key", 1, 1, 1, 7, 1, {}, 0.125f, 1.0f, 1.0f},
        ModelCase{"partial_tiles", 2, 1, 2, 40, 130, {65, 130}, 0.125f, 0.75f, 1.5f},
        ModelCase{"window_refill", 1, 2, 1, 97, 300, {}, 0.125f, 0.05f, 0.25f},
        ModelCase{"empty_and_negative", 3, 1, 1, 5, 20, {0, -4, 20}, 0.125f, 1.0f, 2.0f},
        ModelCase{"count_above_width", 1, 1, 3, 33, 70, {1000}, 0.3f, 1.0f, 1.0f}),
    [](const ::testing::TestParamInfo<ModelCase>& i) { return i.param.name; });

// ---- a cache written by the KV-cache store, read through a page table ---------------------------

TEST(StoreThenAttend, Fp8CacheThroughPageTable) {
  // Cache [blocks, block_size, H, 64], NHD, blocks back to back: slot s is row s of the view
  // [blocks * block_size, 1, H, 64] with strides [H * 64, -, 64, 1].
  const int blocks = 8, bs = 16, H = 2, D = 64, seqs = 2;
  const int lengths[seqs] = {37, 70};
  const int T = lengths[0] + lengths[1];
  const float k_scale = 0.02f, v_scale = 0.5f, softmax_scale = 0.125f;
  std::mt19937 rng(3);
  std::normal_distribution<float> normal(0.0f, 1.0f);

  std::vector<__nv_bfloat16> key(T * H * D), value(T * H * D);
  for (auto& e : key) e = __float2bfloat16_rn(normal(rng));
  for (auto& e : value) e = __float2bfloat16_rn(4.0f * normal(rng));
  std::vector<std::int64_t> slots(blocks * bs);
  std::iota(slots.begin(), slots.end(), 0);
  std::shuffle(slots.begin(), slots.end(), rng);
  slots.resize(T);

  alignas(16) static unsigned char key_cache[blocks * bs * H * D], value_cache[blocks * bs * H * D];
  std::memset(key_cache, 0, sizeof key_cache);
  std::memset(value_cache, 0, sizeof value_cache);
  const std::int64_t s0 = bs * H * D, s1 = H * D, s2 = D;
  const auto plan = tarnvik::kv_cache::plan_launch(T, H, D, bs, true, true, 16);
  ASSERT_EQ(simt::launch(tarnvik::kv_cache::reshape_and_cache_flash_kernel<__nv_bfloat16, unsigned char, true>,
                         dim3(plan.grid_x, plan.head_splits, plan.dim_splits), dim3(plan.threads), 0,
                         key.data(), value.data(), key_cache, value_cache, slots.data(), s0, s1, s2,
                         std::int64_t{H * D}, std::int64_t{H * D}, H, D, bs, plan.heads_per_block,
                         plan.dims_per_split, plan.threads_per_head, &k_scale, &v_scale),
            cudaSuccess)
      << simt::last_fault();

  // Sequence b's keys are tokens first[b] .. first[b] + length - 1, in that order.
  const int n5 = 80;
  std::vector<std::int32_t> pages(seqs * n5, 0), used(lengths, lengths + seqs);
  for (int b = 0, first = 0; b < seqs; first += lengths[b], ++b) {
    for (int j = 0; j < lengths[b]; ++j) pages[b * n5 + j] = static_cast<std::int32_t>(slots[first + j]);
  }
  alignas(16) std::uint16_t q[seqs * H * D], o[seqs * H * D];
  for (auto& e : q) e = float_to_bf16(normal(rng));
  Tensor4Arg mq{q, {1, H, seqs}, {H * D, D, H * D}};
  Tensor4Arg mk{key_cache, {1, H, blocks * bs}, {s1, s2, s1}};
  Tensor4Arg mv{value_cache, {1, H, blocks * bs}, {s1, s2, s1}};
  Tensor4Arg mo{o, {1, H, seqs}, {H * D, D, H * D}};
  SeqUsedArg mu{used.data(), {seqs}};
  PageTableArg mp{pages.data(), {seqs, n5}, {n5}};
  ASSERT_EQ(simt::launch(FLASH_DECODE_KERNEL, dim3(seqs, H, 1), dim3(4, 1, 32), attention::kDynamicSharedBytes,
                         mq, mk, mv, mo, mu, mp, softmax_scale, k_scale, v_scale),
            cudaSuccess)
      << simt::last_fault();

  // The reference: the closed form in double over the codes the store's encoder gives for the
  // tokens' keys and values; bf16 output within one unit in its last place plus the rounding of
  // the float accumulation.
  for (int b = 0, first = 0; b < seqs; first += lengths[b], ++b) {
    for (int h = 0; h < H; ++h) {
      std::vector<double> score(lengths[b]);
      double top = -INFINITY;
      for (int j = 0; j < lengths[b]; ++j) {
        double dot = 0;
        for (int d = 0; d < D; ++d) {
          const float x = __bfloat162float(key[((first + j) * H + h) * D + d]);
          const auto code = tarnvik::kv_cache::float_to_fp8_e4m3fn_bits(x / k_scale);
          dot += static_cast<double>(bf16_to_float(q[(b * H + h) * D + d])) * code_value(code);
        }
        score[j] = dot * softmax_scale * k_scale;
        top = std::max(top, score[j]);
      }
      double sum = 0;
      std::vector<double> out(D, 0.0), magnitude(D, 0.0);
      for (int j = 0; j < lengths[b]; ++j) {
        const double p = std::exp(score[j] - top);
        sum += p;
        for (int d = 0; d < D; ++d) {
          const float x = __bfloat162float(value[((first + j) * H + h) * D + d]);
          const double v = code_value(tarnvik::kv_cache::float_to_fp8_e4m3fn_bits(x / v_scale));
          out[d] += p * v;
          magnitude[d] += p * std::fabs(v);
        }
      }
      for (int d = 0; d < D; ++d) {
        const double want = v_scale * out[d] / sum;
        const double got = bf16_to_float(o[(b * H + h) * D + d]);
        const double tolerance = std::ldexp(std::fabs(want), -8) + 1e-5 * v_scale * magnitude[d] / sum;
        EXPECT_NEAR(got, want, tolerance) << "b " << b << " h " << h << " d " << d;
      }
    }
  }
}

}  // namespace
