// The six Q/V scaling kernels on the host SIMT executor against the reference of qv_reference.h:
// every Q and V element bit-identical to the reference (any NaN where it gives NaN), the K part
// and everything past the tensor untouched, and the variants bit-identical to each other.
#include "brenvoc/brenvoc_kernels.cuh"
#include "qv_reference.h"
#include "simt/executor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using qv_ref::Format;

template <class T>
using Kernel = void (*)(T*, const T*, const T*, const std::int64_t*, std::int64_t, std::int64_t, std::int64_t);

// The three variants with the heads one block of 256 threads handles (32, 16 or 8 threads a head).
struct Variant {
  const char* name;
  unsigned heads_per_block;
  bool needs_multiple_of_64;
  Kernel<__half> fp16;
  Kernel<__nv_bfloat16> bf16;
};
const Variant kPlain{"plain", 8, false, tarnvik::brenvoc_apply_fp16_kernel, tarnvik::brenvoc_apply_bf16_kernel};
const Variant kHalfwarp{"halfwarp", 16, false, tarnvik::brenvoc_apply_fp16_halfwarp_kernel,
                        tarnvik::brenvoc_apply_bf16_halfwarp_kernel};
const Variant kVec16{"vec16", 32, true, tarnvik::brenvoc_apply_fp16_vec16_kernel,
                     tarnvik::brenvoc_apply_bf16_vec16_kernel};
const Variant* const kVariants[] = {&kPlain, &kHalfwarp, &kVec16};

constexpr std::uint16_t kKSentinel = 0x5A5A;     // finite in both formats
constexpr std::uint16_t kGuardSentinel = 0xA5A5;

// One call's arguments as 16-bit patterns; qkv_out lives in a 16-byte aligned buffer followed by
// a guard that any stray write of an idle head slot would reach, the read-only inputs in vectors of their exact size (so AddressSanitizer sees a read
// beyond them).
struct Problem {
  Format format;
  std::int64_t tokens, n_heads, head_dim, positions;
  std::vector<std::uint16_t> qkv;  // the values before the call
  std::vector<std::uint16_t> lin, tau;
  std::vector<std::int64_t> pos;

  std::int64_t q_dim() const { return n_heads * head_dim; }
  std::int64_t C() const { return 3 * q_dim(); }
  // Up to 31 head slots of a block row lie beyond n_heads; the last token's V part would spill
  // at most that many heads past the end.
  std::size_t guard_elements() const { return static_cast<std::size_t>(32 * head_dim); }
};

struct alignas(16) Chunk {
  std::uint16_t e[8];
};

struct QkvBuffer {
  std::vector<Chunk> storage;
  std::size_t elements;

  QkvBuffer(const std::vector<std::uint16_t>& values, std::size_t guard)
      : storage((values.size() + guard + 7) / 8), elements(values.size()) {
    std::uint16_t* d = data();
    for (std::size_t i = 0; i < storage.size() * 8; ++i) d[i] = i < elements ? values[i] : kGuardSentinel;
  }
  std::uint16_t* data() { return storage.front().e; }
  const std::uint16_t* data() const { return storage.front().e; }
};

template <class T>
cudaError_t run_typed(Kernel<T> kernel, const Variant& v, const Problem& p, QkvBuffer& out) {
  const dim3 grid(static_cast<unsigned>(p.tokens),
                  static_cast<unsigned>((p.n_heads + v.heads_per_block - 1) / v.heads_per_block), 1);
  return simt::launch(kernel, grid, dim3(256), 0, reinterpret_cast<T*>(out.data()),
                      reinterpret_cast<const T*>(p.lin.data()), reinterpret_cast<const T*>(p.tau.data()),
                      p.pos.data(), p.C(), p.n_heads, p.head_dim);
}

QkvBuffer run(const Variant& v, const Problem& p) {
  QkvBuffer out(p.qkv, p.guard_elements());
  const cudaError_t status =
      p.format == Format::fp16 ? run_typed(v.fp16, v, p, out) : run_typed(v.bf16, v, p, out);
  EXPECT_EQ(status, cudaSuccess) << v.name << ": " << simt::last_fault();
  return out;
}

// Every element of qkv_out as the description has it after the call.
std::vector<std::uint16_t> expected_qkv(const Problem& p) {
  std::vector<std::uint16_t> want = p.qkv;
  const std::int64_t C = p.C(), n = p.n_heads, q_dim = p.q_dim();
  for (std::int64_t t = 0; t < p.tokens; ++t) {
    for (std::int64_t h = 0; h < n; ++h) {
      const std::uint16_t tau = p.tau[p.pos[t] * n + h];
      const std::uint16_t fq = qv_ref::factor(tau, p.lin[t * 2 * n + h], p.format);
      const std::uint16_t fv = qv_ref::factor(tau, p.lin[t * 2 * n + n + h], p.format);
      for (std::int64_t d = 0; d < p.head_dim; ++d) {
        std::uint16_t& q = want[t * C + h * p.head_dim + d];
        std::uint16_t& v = want[t * C + 2 * q_dim + h * p.head_dim + d];
        q = qv_ref::product(q, fq, p.format);
        v = qv_ref::product(v, fv, p.format);
      }
    }
  }
  return want;
}

std::string where(const Problem& p, std::size_t i) {
  if (i >= p.qkv.size()) return "guard element " + std::to_string(i - p.qkv.size());
  const std::int64_t C = p.C(), q_dim = p.q_dim();
  const std::int64_t t = static_cast<std::int64_t>(i) / C, e = static_cast<std::int64_t>(i) % C;
  const char* part = e < q_dim ? "Q" : e < 2 * q_dim ? "K" : "V";
  const std::int64_t in_part = e % q_dim;
  return "token " + std::to_string(t) + " " + part + " head " + std::to_string(in_part / p.head_dim) +
         " element " + std::to_string(in_part % p.head_dim);
}

// Q and V as the reference has them (NaN for NaN), K and the guard bit for bit.
void expect_matches_reference(const Problem& p, const QkvBuffer& got, const std::string& label) {
  const std::vector<std::uint16_t> want = expected_qkv(p);
  int reported = 0;
  for (std::size_t i = 0; i < got.storage.size() * 8; ++i) {
    const std::uint16_t g = got.data()[i];
    const std::uint16_t w = i < want.size() ? want[i] : kGuardSentinel;
    const bool ok = g == w || (i < want.size() && qv_ref::is_nan(w, p.format) && qv_ref::is_nan(g, p.format));
    if (!ok && ++reported <= 8) {
      ADD_FAILURE() << label << ": " << where(p, i) << " is 0x" << std::hex << g << ", expected 0x" << w;
    }
  }
}

std::uint16_t random_element(std::mt19937_64& rng, Format f) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const double kind = unit(rng);
  const double sign = unit(rng) < 0.5 ? -1.0 : 1.0;
  if (kind < 0.04) return qv_ref::encode(sign * 0.0, f);
  if (kind < 0.08) {  // a subnormal of the format
    const std::uint16_t mantissa_mask = f == Format::fp16 ? 0x3FF : 0x7F;
    return static_cast<std::uint16_t>((sign < 0 ? 0x8000 : 0) | (1 + rng() % mantissa_mask));
  }
  return qv_ref::encode(sign * std::exp2(-8.0 + 16.0 * unit(rng)), f);
}

// Random values in every argument, drawn from ranges that reach both halves of the tanh; the
// last token reads the last row of the position table.
Problem random_problem(Format f, std::int64_t tokens, std::int64_t n_heads, std::int64_t head_dim,
                       std::uint64_t seed) {
  Problem p{f, tokens, n_heads, head_dim, 7, {}, {}, {}, {}};
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> x_range(-5.0, 5.0), small(-0.7, 0.7), tau_range(-2.0, 2.0);
  const std::int64_t C = p.C(), q_dim = p.q_dim();
  p.qkv.resize(static_cast<std::size_t>(tokens * C));
  for (std::int64_t i = 0; i < tokens * C; ++i) {
    const std::int64_t e = i % C;
    p.qkv[i] = e >= q_dim && e < 2 * q_dim ? kKSentinel : random_element(rng, f);
  }
  for (std::int64_t i = 0; i < tokens * 2 * n_heads; ++i) {
    p.lin.push_back(qv_ref::encode(rng() % 4 == 0 ? small(rng) : x_range(rng), f));
  }
  for (std::int64_t i = 0; i < p.positions * n_heads; ++i) p.tau.push_back(qv_ref::encode(tau_range(rng), f));
  for (std::int64_t t = 0; t < tokens; ++t) {
    p.pos.push_back(t == tokens - 1 ? p.positions - 1 : static_cast<std::int64_t>(rng() % p.positions));
  }
  return p;
}

struct Shape {
  std::int64_t tokens, n_heads, head_dim;
};

// Shapes where n_heads is not a multiple of any variant's heads per block, so every launch has
// idle threads whose stray writes would land in K, in the next token or in the guard.
const Shape kShapes[] = {
    {3, 33, 64},   // vec16: grid y 2, the second block row has one head
    {2, 1, 64},    // one head, 31 idle head slots in the block
    {4, 5, 96},    // halfwarp: three runs of 16 pairs per thread; plain: 48 pairs over 32 lanes
    {2, 3, 128},
    {2, 17, 80},
    {3, 9, 2},     // a single pair per head: one lane (plain) or two (halfwarp) per warp work
    {2, 3, 34},    // 17 pairs: halfwarp's second pair j + 16 only for l == 0
    {2, 3, 66},    // 33 pairs: plain's lane 0 takes two
    {2, 2, 192},   // vec16: three runs per thread
};

TEST(BrenvocKernels, EveryVariantMatchesTheReference) {
  std::uint64_t seed = 1;
  for (const Format f : {Format::fp16, Format::bf16}) {
    for (const Shape& s : kShapes) {
      const Problem p = random_problem(f, s.tokens, s.n_heads, s.head_dim, seed++);
      std::vector<std::uint16_t> first;
      for (const Variant* v : kVariants) {
        if (v->needs_multiple_of_64 && s.head_dim % 64 != 0) continue;
        const std::string label = std::string(qv_ref::name(f)) + " " + v->name + " tokens " +
                                  std::to_string(s.tokens) + " heads " + std::to_string(s.n_heads) +
                                  " head_dim " + std::to_string(s.head_dim);
        const QkvBuffer out = run(*v, p);
        expect_matches_reference(p, out, label);
        // The variants agree bit for bit, NaN payloads included.
        std::vector<std::uint16_t> result(out.data(), out.data() + out.elements);
        if (first.empty()) {
          first = result;
        } else {
          EXPECT_TRUE(result == first) << label << " differs from " << kPlain.name;
        }
      }
    }
  }
}

// Inputs of every kind the description singles out, in one token's heads; a second token with
// ordinary values reads another table row.
struct SpecialHead {
  double xq, xv, tau;
};

double max_finite(Format f) { return f == Format::fp16 ? 65504.0 : qv_ref::decode(0x7F7F, f); }

Problem special_problem(Format f) {
  const double inf = INFINITY, nan = NAN;
  const SpecialHead heads[] = {
      {9.5, -9.5, 0.5},           // h0: tanh exactly +1 and -1: factors 1.5 and -0.5
      {-0.0, 0.0, -0.0},          // h1: -0 + tanh(-0) is -0; -0 + tanh(+0) is +0
      {nan, 0.5, 1.0},            // h2: NaN Q input: Q NaN, V its own factor
      {0.25, -0.25, nan},         // h3: NaN table entry: Q and V NaN
      {0.0, -9.5, inf},           // h4: an infinite factor: 0 times it is NaN
      {9.5, 0.0, max_finite(f)},  // h5: max + 1 rounds back to max; 2 x max overflows
      {0.0, 20.0, 0.3},           // h6: factor T(tau) exactly, and T(tau + 1)
      {inf, -inf, 0.0},           // h7: tanh(+-inf) is +-1
  };
  constexpr std::int64_t n = 8, head_dim = 64;
  Problem p{f, 2, n, head_dim, 2, {}, {}, {}, {1, 0}};
  const double elements[] = {0.0, -0.0, 1.0, 2.0, -1.0, 0.5, 3.0, -7.25};
  const std::int64_t C = p.C(), q_dim = p.q_dim();
  for (std::int64_t t = 0; t < 2; ++t) {
    for (std::int64_t e = 0; e < C; ++e) {
      const bool k = e >= q_dim && e < 2 * q_dim;
      p.qkv.push_back(k ? kKSentinel : qv_ref::encode(elements[e % 8] * (t + 1), f));
    }
  }
  for (std::int64_t h = 0; h < n; ++h) p.lin.push_back(qv_ref::encode(heads[h].xq, f));
  for (std::int64_t h = 0; h < n; ++h) p.lin.push_back(qv_ref::encode(heads[h].xv, f));
  for (std::int64_t h = 0; h < n; ++h) p.lin.push_back(qv_ref::encode(0.1 * h - 0.3, f));
  for (std::int64_t h = 0; h < n; ++h) p.lin.push_back(qv_ref::encode(-0.2 * h + 0.7, f));
  for (std::int64_t h = 0; h < n; ++h) p.tau.push_back(qv_ref::encode(0.25 * h - 1.0, f));  // row 0
  for (std::int64_t h = 0; h < n; ++h) p.tau.push_back(qv_ref::encode(heads[h].tau, f));    // row 1
  return p;
}

TEST(BrenvocKernels, SpecialValues) {
  for (const Format f : {Format::fp16, Format::bf16}) {
    const Problem p = special_problem(f);
    const bool h16 = f == Format::fp16;
    const std::uint16_t inf = h16 ? 0x7C00 : 0x7F80, max = h16 ? 0x7BFF : 0x7F7F;
    for (const Variant* v : kVariants) {
      const std::string label = std::string(qv_ref::name(f)) + " " + v->name;
      const QkvBuffer out = run(*v, p);
      expect_matches_reference(p, out, label);
      // The same outcomes spelled out for token 0, element d of head h: Q(h, d) and V(h, d).
      const std::uint16_t* row = out.data();
      auto Q = [&](int h, int d) { return row[h * 64 + d]; };
      auto V = [&](int h, int d) { return row[2 * p.q_dim() + h * 64 + d]; };
      auto nan = [&](std::uint16_t b) { return qv_ref::is_nan(b, f); };
      // Element d holds 0, -0, 1, 2, -1, 0.5, 3, -7.25 (d mod 8).
      EXPECT_EQ(Q(0, 2), h16 ? 0x3E00 : 0x3FC0) << label;  // 1 x 1.5
      EXPECT_EQ(V(0, 2), h16 ? 0xB800 : 0xBF00) << label;  // 1 x -0.5
      EXPECT_EQ(Q(1, 2), 0x8000) << label;                 // 1 x -0
      EXPECT_EQ(Q(1, 4), 0x0000) << label;                 // -1 x -0
      EXPECT_EQ(V(1, 2), 0x0000) << label;                 // 1 x +0
      for (int d = 0; d < 64; ++d) {
        EXPECT_TRUE(nan(Q(2, d))) << label << " d " << d;
        EXPECT_TRUE(nan(Q(3, d)) && nan(V(3, d))) << label << " d " << d;
      }
      EXPECT_EQ(V(2, 2), qv_ref::encode(1.0 + std::tanh(qv_ref::decode(qv_ref::encode(0.5, f), f)), f))
          << label;  // 1 x T(1 + tanh(0.5)), not NaN
      EXPECT_TRUE(nan(Q(4, 0)) && nan(Q(4, 1))) << label;  // +-0 x inf
      EXPECT_EQ(Q(4, 2), inf) << label;
      EXPECT_EQ(Q(4, 4), inf | 0x8000) << label;
      EXPECT_EQ(Q(5, 2), max) << label;                    // 1 x T(max + 1) = max
      EXPECT_EQ(Q(5, 3), inf) << label;                    // 2 x max
      EXPECT_EQ(Q(6, 2), qv_ref::encode(0.3, f)) << label;  // 1 x T(tau + tanh(0))
      EXPECT_EQ(V(6, 2), qv_ref::encode(qv_ref::decode(qv_ref::encode(0.3, f), f) + 1.0, f)) << label;
      EXPECT_EQ(Q(7, 6), qv_ref::encode(3.0, f)) << label;
      EXPECT_EQ(V(7, 6), qv_ref::encode(-3.0, f)) << label;
    }
  }
}

}  // namespace
