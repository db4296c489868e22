// The eight LayerNorm kernels on the host SIMT executor, launched as the module's launch plan says,
// against a reference written from the operation's description.
//
// The reference follows the documented order of operations step by step (per-thread sums in
// vector order, the warp or block reduction tree, the variance formula of each kernel, the clamp,
// the second pass) in float arithmetic of its own. Its one borrowed piece is the approximate
// reciprocal square root: it calls the same emulated instruction (simt::rsqrt_approx) on its own
// value of var + eps, so the comparison is bit-exact, zero tolerance, on every output. (On a GPU
// the instruction's last bit is the hardware's; the GPU tests compare against PyTorch instead.)
#include "layernorm_kernels.cuh"
#include "layernorm_plan.h"
#include "simt/executor.h"

#include "float_bits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using tarnvik::test::bf16_to_float;
using tarnvik::test::float_bits;
using tarnvik::test::float_to_bf16;

using K = tarnvik::LayerNormKernel;
using tarnvik::choose_layernorm_launch;
using tarnvik::layernorm_kernel_name;

// ---- bf16 by hand --------------------------------------------------------------------------

// Round to nearest, ties to even; every NaN becomes the canonical 0x7FFF.
std::uint16_t to_bf16(float f) { return std::isnan(f) ? 0x7FFF : float_to_bf16(f); }

constexpr std::uint16_t kSentinel = 0x7FBF;  // a NaN no kernel writes (they write 0x7FFF)

// ---- the reference -------------------------------------------------------------------------

struct RefKind {
  int threads;         // threads (or lanes) sharing one row's vectors, v = t, t + threads, ...
  bool block_reduce;   // block tree (warps with offsets 1..16, then warps in order) or warp tree
  bool scaled_2048;    // N = 2048 four-rows formula: mean^2 rounded on its own
};

RefKind ref_kind(K k) {
  switch (k) {
    case K::warp32:
    case K::rows4_1152:
    case K::rows4_reloadx_1152: return {32, false, false};
    case K::rows4_2048:
    case K::rows4_reloadx_2048: return {32, false, true};
    case K::vec8_128: return {128, true, false};
    case K::vec8_256: return {256, true, false};
    case K::vec8_512: return {512, true, false};
  }
  return {0, false, false};
}

struct Pair {
  float s, q;
};

// Lane 0 after shuffles down by 16, 8, 4, 2, 1: lane i takes lane i + offset.
Pair warp_tree_down(std::vector<Pair> p) {
  for (int offset = 16; offset >= 1; offset /= 2) {
    for (int i = 0; i < offset; ++i) {
      p[i].s = p[i].s + p[i + offset].s;
      p[i].q = p[i].q + p[i + offset].q;
    }
  }
  return p[0];
}

// Each warp with offsets 1, 2, 4, 8, 16 (lane i adds lane i + offset when i + offset <= 31),
// then the warp aggregates added in warp order.
Pair block_tree(const std::vector<Pair>& p) {
  std::vector<Pair> aggregates;
  for (std::size_t w = 0; w < p.size() / 32; ++w) {
    std::vector<Pair> lanes(p.begin() + 32 * w, p.begin() + 32 * (w + 1));
    for (int offset = 1; offset <= 16; offset *= 2) {
      const std::vector<Pair> before = lanes;
      for (int i = 0; i + offset <= 31; ++i) {
        lanes[i].s = before[i].s + before[i + offset].s;
        lanes[i].q = before[i].q + before[i + offset].q;
      }
    }
    aggregates.push_back(lanes[0]);
  }
  Pair total = aggregates[0];
  for (std::size_t w = 1; w < aggregates.size(); ++w) {
    total.s = total.s + aggregates[w].s;
    total.q = total.q + aggregates[w].q;
  }
  return total;
}

void reference_row(const std::uint16_t* x, const std::uint16_t* w, const std::uint16_t* b, int n,
                   float eps, RefKind kind, std::uint16_t* out, float* unclamped_var = nullptr) {
  std::vector<Pair> partial(kind.threads, Pair{0.0f, 0.0f});
  for (int v = 0; v < n / 8; ++v) {  // thread v % threads sees its vectors in increasing order
    Pair& p = partial[v % kind.threads];
    for (int k = 0; k < 8; ++k) {
      const float a = bf16_to_float(x[8 * v + k]);
      p.s = p.s + a;
      p.q = std::fma(a, a, p.q);
    }
  }
  const Pair total = kind.block_reduce ? block_tree(partial) : warp_tree_down(partial);
  float mean, var;
  if (kind.scaled_2048) {
    mean = total.s * 0x1p-11f;
    const float m2 = mean * mean;
    var = std::fma(total.q, 0x1p-11f, -m2);
  } else {
    const float fn = static_cast<float>(n);
    mean = total.s / fn;
    var = std::fma(-mean, mean, total.q / fn);
  }
  if (unclamped_var) *unclamped_var = var;
  if (std::isnan(var) || var < 0.0f) var = 0.0f;
  const float inv_std = simt::rsqrt_approx(var + eps);
  for (int j = 0; j < n; ++j) {
    const float t = bf16_to_float(x[j]) - mean;
    const float u = t * inv_std;
    out[j] = to_bf16(std::fma(u, bf16_to_float(w[j]), bf16_to_float(b[j])));
  }
}

// ---- buffers and launches ------------------------------------------------------------------

// bf16 storage on a 16-byte boundary, with a guard region after the data.
class Bf16Buffer {
 public:
  static constexpr std::size_t kGuard = 64;
  explicit Bf16Buffer(std::size_t count, std::uint16_t fill = 0)
      : count_(count), vectors_(new uint4[(count + kGuard + 7) / 8]) {
    for (std::size_t i = 0; i < count + kGuard; ++i) data()[i] = fill;
  }
  std::uint16_t* data() { return reinterpret_cast<std::uint16_t*>(vectors_.get()); }
  const std::uint16_t* data() const { return reinterpret_cast<const std::uint16_t*>(vectors_.get()); }
  std::uint16_t& operator[](std::size_t i) { return data()[i]; }
  std::uint16_t operator[](std::size_t i) const { return data()[i]; }
  tarnvik::bf16* bf16_data() { return reinterpret_cast<tarnvik::bf16*>(data()); }
  bool guard_untouched(std::uint16_t fill) const {
    for (std::size_t i = count_; i < count_ + kGuard; ++i) {
      if (data()[i] != fill) return false;
    }
    return true;
  }

 private:
  std::size_t count_;
  std::unique_ptr<uint4[]> vectors_;
};

struct Batch {
  int m, n;
  Bf16Buffer x, w, b;
  Batch(int rows, int width) : m(rows), n(width), x(std::size_t(rows) * width), w(width), b(width) {}
};

// Rows with a different mean and spread each (including large means, where the variance formula
// matters), weights and biases of both signs.
Batch random_batch(int m, int n, unsigned seed) {
  Batch batch(m, n);
  std::mt19937 gen(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  struct Shape {
    float mean, scale;
  };
  const Shape shapes[] = {{0.0f, 1.0f},  {0.5f, 2.0f},  {10.0f, 0.1f},  {-3.0f, 5.0f},
                          {100.0f, 1.0f}, {0.0f, 1e-3f}, {1e4f, 100.0f}, {-7.0f, 0.05f}};
  for (int r = 0; r < m; ++r) {
    const Shape s = shapes[r % 8];
    for (int j = 0; j < n; ++j) batch.x[std::size_t(r) * n + j] = to_bf16(s.mean + s.scale * normal(gen));
  }
  for (int j = 0; j < n; ++j) {
    batch.w[j] = to_bf16(1.0f + 0.5f * normal(gen));
    batch.b[j] = to_bf16(0.25f * normal(gen));
  }
  return batch;
}

// Runs the kernel the launch plan picks for (M, N, reload_x), after checking that it is `expected`.
Bf16Buffer run_planned(Batch& batch, bool reload_x, float eps, K expected) {
  const auto plan = choose_layernorm_launch(batch.m, batch.n, reload_x);
  EXPECT_EQ(plan.kernel, expected) << layernorm_kernel_name(plan.kernel);
  Bf16Buffer out(std::size_t(batch.m) * batch.n, kSentinel);
  const cudaError_t err = simt::launch(
      tarnvik::layernorm_kernel_fn(plan.kernel), dim3(plan.grid), dim3(plan.block),
      plan.dynamic_shared_bytes, out.bf16_data(), batch.x.bf16_data(), batch.w.bf16_data(),
      batch.b.bf16_data(), plan.int_param, eps);
  EXPECT_EQ(err, cudaSuccess) << simt::last_fault();
  EXPECT_TRUE(out.guard_untouched(kSentinel)) << "written beyond the last row";
  return out;
}

// Number of outputs that differ from the reference (the first few reported).
int compare_with_reference(const Batch& batch, const Bf16Buffer& out, float eps, RefKind kind,
                           const std::string& where) {
  std::vector<std::uint16_t> ref(batch.n);
  int mismatches = 0;
  for (int r = 0; r < batch.m; ++r) {
    const std::size_t row = std::size_t(r) * batch.n;
    reference_row(batch.x.data() + row, batch.w.data(), batch.b.data(), batch.n, eps, kind, ref.data());
    for (int j = 0; j < batch.n; ++j) {
      if (out[row + j] != ref[j] && ++mismatches <= 5) {
        ADD_FAILURE() << where << " row " << r << " col " << j << ": kernel 0x" << std::hex
                      << out[row + j] << ", reference 0x" << ref[j] << std::dec;
      }
    }
  }
  return mismatches;
}

struct KernelCase {
  int m, n;
  bool reload_x;
  K kernel;
};

// Every kernel at more than one width or row count: partial last vector rounds (V not a multiple
// of the threads), threads without vectors, the last four-rows block partly empty.
const KernelCase kKernelCases[] = {
    {5, 1024, false, K::warp32},   {3, 8, true, K::warp32},
    {32, 264, false, K::warp32},   {32, 8192, false, K::warp32},
    {4, 1152, false, K::warp32},   {6, 2048, true, K::warp32},
    {33, 1152, false, K::rows4_1152}, {100, 1152, false, K::rows4_1152},
    {33, 1152, true, K::rows4_reloadx_1152}, {70, 1152, true, K::rows4_reloadx_1152},
    {40, 8, false, K::vec8_128},   {33, 264, false, K::vec8_128},
    {33, 1160, true, K::vec8_128}, {34, 1536, false, K::vec8_128},
    {35, 2048, false, K::rows4_2048}, {64, 2048, false, K::rows4_2048},
    {35, 2048, true, K::rows4_reloadx_2048}, {41, 2048, true, K::rows4_reloadx_2048},
    {33, 1544, false, K::vec8_256}, {33, 2056, true, K::vec8_256},
    {33, 3072, false, K::vec8_256},
    {33, 3080, false, K::vec8_512}, {33, 4096, true, K::vec8_512},
    {34, 8192, false, K::vec8_512},
};

std::string describe(const KernelCase& c) {
  return std::string(layernorm_kernel_name(c.kernel)) + " M=" + std::to_string(c.m) +
         " N=" + std::to_string(c.n);
}

TEST(LayerNormKernels, EachKernelMatchesTheReferenceBitForBit) {
  for (const KernelCase& c : kKernelCases) {
    for (const float eps : {1e-5f, 0.5f}) {
      Batch batch = random_batch(c.m, c.n, static_cast<unsigned>(c.m * 7919 + c.n));
      const Bf16Buffer out = run_planned(batch, c.reload_x, eps, c.kernel);
      EXPECT_EQ(compare_with_reference(batch, out, eps, ref_kind(c.kernel), describe(c)), 0)
          << describe(c) << " eps " << eps;
    }
  }
}

// A row with a NaN is NaN throughout; a row with an infinity gives infinities or NaN; the rows
// around them are normalised as usual.
TEST(LayerNormKernels, NanAndInfinityRowsStayInTheirRows) {
  const float inf = std::numeric_limits<float>::infinity();
  for (const KernelCase& c : kKernelCases) {
    Batch batch = random_batch(c.m, c.n, 99u + c.n);
    const auto row = [&](int r) { return batch.x.data() + std::size_t(r) * c.n; };
    row(0)[c.n / 2] = to_bf16(std::nanf(""));
    row(1)[c.n - 1] = to_bf16(inf);
    row(2)[0] = to_bf16(inf);
    row(2)[1] = to_bf16(-inf);
    const float eps = 1e-5f;
    const Bf16Buffer out = run_planned(batch, c.reload_x, eps, c.kernel);
    EXPECT_EQ(compare_with_reference(batch, out, eps, ref_kind(c.kernel), describe(c)), 0);
    for (int j = 0; j < c.n; ++j) {
      ASSERT_TRUE(std::isnan(bf16_to_float(out[j]))) << describe(c) << " NaN row, col " << j;
      const float v1 = bf16_to_float(out[std::size_t(c.n) + j]);
      ASSERT_TRUE(std::isnan(v1) || std::isinf(v1)) << describe(c) << " infinity row, col " << j;
      ASSERT_TRUE(std::isnan(bf16_to_float(out[2 * std::size_t(c.n) + j])))
          << describe(c) << " +inf and -inf row, col " << j;
    }
    for (int j = 0; c.m > 3 && j < c.n; ++j) {
      ASSERT_TRUE(std::isfinite(bf16_to_float(out[3 * std::size_t(c.n) + j]))) << describe(c);
    }
  }
}

// All 1.0 with weight 2.0 and bias 0.5: var is exactly 0, so eps > 0 gives the bias and eps = 0
// gives 0 * infinity = NaN everywhere.
TEST(LayerNormKernels, AllEqualRows) {
  for (const KernelCase& c : kKernelCases) {
    for (const float eps : {1e-5f, 0.0f}) {
      Batch batch(c.m, c.n);
      for (std::size_t i = 0; i < std::size_t(c.m) * c.n; ++i) batch.x[i] = 0x3F80;  // 1.0
      for (int j = 0; j < c.n; ++j) {
        batch.w[j] = 0x4000;  // 2.0
        batch.b[j] = 0x3F00;  // 0.5
      }
      const Bf16Buffer out = run_planned(batch, c.reload_x, eps, c.kernel);
      const std::uint16_t expected = eps > 0.0f ? 0x3F00 : 0x7FFF;
      int wrong = 0;
      for (std::size_t i = 0; i < std::size_t(c.m) * c.n; ++i) wrong += out[i] != expected;
      EXPECT_EQ(wrong, 0) << describe(c) << " eps " << eps;
    }
  }
}

// Nearly equal rows (all 1.0 but one 1.0078125) whose variance formula rounds below zero: the
// clamp to 0 comes before eps is added, so with eps = 0 the outputs are infinities, not NaN.
TEST(LayerNormKernels, VarianceRoundedBelowZeroIsClampedBeforeEps) {
  int negative_rows = 0;
  for (const KernelCase& c : kKernelCases) {
    for (const float eps : {0.0f, 1e-5f}) {
      Batch batch(c.m, c.n);
      for (std::size_t i = 0; i < std::size_t(c.m) * c.n; ++i) batch.x[i] = 0x3F80;  // 1.0
      for (int r = 0; r < c.m; ++r) batch.x[std::size_t(r) * c.n + (r * 37) % c.n] = 0x3F81;
      for (int j = 0; j < c.n; ++j) {
        batch.w[j] = 0x3F80;
        batch.b[j] = 0;
      }
      const Bf16Buffer out = run_planned(batch, c.reload_x, eps, c.kernel);
      EXPECT_EQ(compare_with_reference(batch, out, eps, ref_kind(c.kernel), describe(c)), 0)
          << describe(c) << " eps " << eps;
      std::vector<std::uint16_t> ref(c.n);
      for (int r = 0; r < c.m && eps == 0.0f; ++r) {
        float var = 0;
        reference_row(batch.x.data() + std::size_t(r) * c.n, batch.w.data(), batch.b.data(), c.n, eps,
                      ref_kind(c.kernel), ref.data(), &var);
        negative_rows += var < 0.0f;
      }
    }
  }
  EXPECT_GT(negative_rows, 0) << "no row rounded its variance below zero: the case is not exercised";
}

// ---- bitwise relations between kernels ----------------------------------------------------

// `rows` rows of `batch` as a batch of their own.
Batch first_rows(const Batch& batch, int rows) {
  Batch part(rows, batch.n);
  std::memcpy(part.x.data(), batch.x.data(), std::size_t(rows) * batch.n * 2);
  std::memcpy(part.w.data(), batch.w.data(), std::size_t(batch.n) * 2);
  std::memcpy(part.b.data(), batch.b.data(), std::size_t(batch.n) * 2);
  return part;
}

bool same_rows(const Bf16Buffer& a, const Bf16Buffer& b, int rows, int n) {
  return std::memcmp(a.data(), b.data(), std::size_t(rows) * n * 2) == 0;
}

// At 1152 the result depends neither on the batch size nor on the variant.
TEST(LayerNormKernelRelations, Width1152IsTheSameInEveryKernel) {
  Batch batch = random_batch(100, 1152, 1152);
  Batch ten = first_rows(batch, 10);
  Batch thirty_two = first_rows(batch, 32);
  const Bf16Buffer rows4 = run_planned(batch, false, 1e-5f, K::rows4_1152);
  const Bf16Buffer reload = run_planned(batch, true, 1e-5f, K::rows4_reloadx_1152);
  const Bf16Buffer warp10 = run_planned(ten, false, 1e-5f, K::warp32);
  const Bf16Buffer warp32 = run_planned(thirty_two, true, 1e-5f, K::warp32);
  EXPECT_TRUE(same_rows(rows4, reload, 100, 1152));
  EXPECT_TRUE(same_rows(rows4, warp10, 10, 1152));
  EXPECT_TRUE(same_rows(rows4, warp32, 32, 1152));
}

TEST(LayerNormKernelRelations, Width2048FourRowsVariantsAgree) {
  Batch batch = random_batch(64, 2048, 2048);
  const Bf16Buffer rows4 = run_planned(batch, false, 1e-5f, K::rows4_2048);
  const Bf16Buffer reload = run_planned(batch, true, 1e-5f, K::rows4_reloadx_2048);
  EXPECT_TRUE(same_rows(rows4, reload, 64, 2048));
}

// The warp kernel rounds mean^2 inside its fused multiply-add and the 2048 four-rows kernels do
// not; rows with a large mean and a small spread show the difference in the outputs.
TEST(LayerNormKernelRelations, Width2048WarpKernelMayDifferInTheLastPlace) {
  Batch batch(32, 2048);
  std::mt19937 gen(7);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (int r = 0; r < 32; ++r) {
    for (int j = 0; j < 2048; ++j) {
      batch.x[std::size_t(r) * 2048 + j] = to_bf16(30.0f + r + 0.05f * normal(gen));
    }
  }
  for (int j = 0; j < 2048; ++j) {
    batch.w[j] = to_bf16(1.0f + 0.5f * normal(gen));
    batch.b[j] = to_bf16(0.25f * normal(gen));
  }
  Batch padded(33, 2048);  // one more row sends the batch to the four-rows kernel
  std::memcpy(padded.x.data(), batch.x.data(), 32 * 2048 * 2);
  std::memcpy(padded.w.data(), batch.w.data(), 2048 * 2);
  std::memcpy(padded.b.data(), batch.b.data(), 2048 * 2);
  const Bf16Buffer warp = run_planned(batch, false, 1e-5f, K::warp32);
  const Bf16Buffer rows4 = run_planned(padded, false, 1e-5f, K::rows4_2048);
  EXPECT_EQ(compare_with_reference(batch, warp, 1e-5f, ref_kind(K::warp32), "warp"), 0);
  EXPECT_EQ(compare_with_reference(first_rows(padded, 32), rows4, 1e-5f, ref_kind(K::rows4_2048),
                                   "rows4"),
            0);
  EXPECT_FALSE(same_rows(warp, rows4, 32, 2048)) << "the two variance formulas should part here";
}

// With N = 8 only thread 0 of the 128-thread block has data; the others add zeros, so the result
// is the warp kernel's.
TEST(LayerNormKernelRelations, Width8BlockKernelEqualsWarpKernel) {
  Batch batch = random_batch(40, 8, 8);
  Batch few = first_rows(batch, 8);
  const Bf16Buffer block = run_planned(batch, false, 1e-5f, K::vec8_128);
  const Bf16Buffer warp = run_planned(few, false, 1e-5f, K::warp32);
  EXPECT_TRUE(same_rows(block, warp, 8, 8));
}

// A four-rows block whose warps have no row leaves their memory alone (the guard region after
// the 33rd row is checked by run_planned); the one row of the last block is written in full.
TEST(LayerNormKernelRelations, Width1152LastBlockWithOneRow) {
  Batch batch = random_batch(33, 1152, 33);
  for (const bool reload : {false, true}) {
    const Bf16Buffer out =
        run_planned(batch, reload, 1e-5f, reload ? K::rows4_reloadx_1152 : K::rows4_1152);
    const auto plan = choose_layernorm_launch(33, 1152, reload);
    EXPECT_EQ(plan.grid, 9u);
    for (int j = 0; j < 1152; ++j) ASSERT_NE(out[32 * 1152 + j], kSentinel) << "col " << j;
    EXPECT_EQ(compare_with_reference(batch, out, 1e-5f, ref_kind(K::rows4_1152), "M=33"), 0);
  }
}

// Two kernels that give the same bits can still be mixed up; each name maps to its own kernel.
TEST(LayerNormKernelTable, EachNameLaunchesItsKernel) {
  using namespace tarnvik;
  EXPECT_EQ(layernorm_kernel_fn(K::warp32), &layernorm_bias_bf16_vec8_warp_kernel<32>);
  EXPECT_EQ(layernorm_kernel_fn(K::rows4_1152), &layernorm_bias_bf16_vec8_rows4_kernel<1152>);
  EXPECT_EQ(layernorm_kernel_fn(K::rows4_reloadx_1152),
            &layernorm_bias_bf16_vec8_rows4_reloadx_kernel<1152>);
  EXPECT_EQ(layernorm_kernel_fn(K::vec8_128), &layernorm_bias_bf16_vec8_kernel<128>);
  EXPECT_EQ(layernorm_kernel_fn(K::rows4_2048), &layernorm_bias_bf16_vec8_rows4_kernel<2048>);
  EXPECT_EQ(layernorm_kernel_fn(K::rows4_reloadx_2048),
            &layernorm_bias_bf16_vec8_rows4_reloadx_kernel<2048>);
  EXPECT_EQ(layernorm_kernel_fn(K::vec8_256), &layernorm_bias_bf16_vec8_kernel<256>);
  EXPECT_EQ(layernorm_kernel_fn(K::vec8_512), &layernorm_bias_bf16_vec8_kernel<512>);
}

}  // namespace
