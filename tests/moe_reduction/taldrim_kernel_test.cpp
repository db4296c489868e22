// taldrim_bf16x8_kernel on the host SIMT executor against a reference written from the operation's
// description: per element, a float sum from +0.0 over k = 0..7 in that order, each addition rounded
// to nearest even, then one rounding to bf16 (nearest even, NaN as 0x7FFF). Bit-exact.
#include "taldrim_kernel.cuh"
#include "taldrim_plan.h"

#include "simt/executor.h"

#include "float_bits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

using tarnvik::moe::taldrim_bf16x8_kernel;
using tarnvik::test::bf16_to_float;
using tarnvik::test::float_to_bf16;

// ---- reference, on raw bits: no CUDA conversion helper involved ------------------------------
std::uint16_t float_to_bf16_bits_rne(float f) { return std::isnan(f) ? 0x7fff : float_to_bf16(f); }

// input: [tokens, 8, hidden] bf16 bits; result: [tokens, hidden].
std::vector<std::uint16_t> reference_sum(const std::vector<std::uint16_t>& input, int tokens, int hidden) {
  std::vector<std::uint16_t> out(static_cast<std::size_t>(tokens) * hidden);
  for (int t = 0; t < tokens; ++t) {
    for (int h = 0; h < hidden; ++h) {
      volatile float acc = 0.0f;  // one rounding per addition, in this order
      for (int k = 0; k < 8; ++k) {
        acc = acc + bf16_to_float(input[(static_cast<std::size_t>(t) * 8 + k) * hidden + h]);
      }
      out[static_cast<std::size_t>(t) * hidden + h] = float_to_bf16_bits_rne(acc);
    }
  }
  return out;
}

// ---- device-side buffers: 16-byte aligned, with guard elements after the data -----------------
constexpr std::uint16_t kGuard = 0x5a5a;

struct AlignedBuffer {
  explicit AlignedBuffer(std::size_t elements, std::size_t guard)
      : size(elements), total(elements + guard) {
    data = static_cast<std::uint16_t*>(::operator new(total * 2 + 16, std::align_val_t{16}));
    for (std::size_t i = 0; i < total; ++i) data[i] = kGuard;
  }
  ~AlignedBuffer() { ::operator delete(data, std::align_val_t{16}); }
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;
  __nv_bfloat16* bf16() { return reinterpret_cast<__nv_bfloat16*>(data); }
  std::size_t size, total;
  std::uint16_t* data;
};

// Runs the kernel on the executor and returns the output row contents; checks the guard after it.
std::vector<std::uint16_t> run_kernel(const std::vector<std::uint16_t>& input, int tokens, int hidden,
                                      unsigned block) {
  AlignedBuffer in(input.size(), 0);
  std::memcpy(in.data, input.data(), input.size() * 2);
  AlignedBuffer out(static_cast<std::size_t>(tokens) * hidden, 64);
  const cudaError_t rc = simt::launch(taldrim_bf16x8_kernel, dim3(tokens), dim3(block), 0, out.bf16(),
                                      static_cast<const __nv_bfloat16*>(in.bf16()), hidden);
  EXPECT_EQ(rc, cudaSuccess) << simt::last_fault();
  for (std::size_t i = out.size; i < out.total; ++i) {
    EXPECT_EQ(out.data[i], kGuard) << "written past the output at element " << i;
  }
  return {out.data, out.data + out.size};
}

void expect_bits_equal(const std::vector<std::uint16_t>& got, const std::vector<std::uint16_t>& want,
                       int hidden) {
  ASSERT_EQ(got.size(), want.size());
  int shown = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i] != want[i] && shown++ < 8) {
      ADD_FAILURE() << "token " << i / hidden << " element " << i % hidden << ": got 0x" << std::hex
                    << got[i] << ", want 0x" << want[i];
    }
  }
}

// Random finite bf16 values over 33 binades around 1: wider than a float significand holds, so the
// float sums cancel and round and their order shows.
std::vector<std::uint16_t> random_rows(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> sign(0, 1), exponent(111, 143), mantissa(0, 127);
  std::vector<std::uint16_t> v(n);
  for (auto& x : v) {
    x = static_cast<std::uint16_t>((sign(gen) << 15) | (exponent(gen) << 7) | mantissa(gen));
  }
  return v;
}

// ---- shapes -------------------------------------------------------------------------------------
struct ShapeCase {
  const char* name;
  int tokens, hidden;
  unsigned block;  // 0: the launch shape the operation chooses
};
std::ostream& operator<<(std::ostream& os, const ShapeCase& c) { return os << c.name; }

const ShapeCase kShapes[] = {
    {"h4096_256_threads_two_vectors_each", 3, 4096, 0},
    {"h2040_255_threads", 4, 2040, 0},
    {"h8_one_thread", 5, 8, 0},
    {"h2056_257_vectors_over_256_threads", 2, 2056, 0},
    {"h2048_one_vector_each", 2, 2048, 0},
    {"h1024", 6, 1024, 0},
    {"h64_block_of_3_loops", 3, 64, 3},
    {"h64_block_wider_than_the_row", 2, 64, 32},
};

class KernelShapes : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(KernelShapes, BitExactAgainstOrderedFloatSum) {
  const ShapeCase& c = GetParam();
  const unsigned block =
      c.block ? c.block
              : tarnvik::moe::plan_taldrim(tarnvik::moe::TaldrimDtype::kBFloat16, c.tokens, 8, c.hidden).block_x;
  const auto input = random_rows(static_cast<std::size_t>(c.tokens) * 8 * c.hidden, 1234u + c.hidden);
  expect_bits_equal(run_kernel(input, c.tokens, c.hidden, block), reference_sum(input, c.tokens, c.hidden),
                    c.hidden);
}

INSTANTIATE_TEST_SUITE_P(Shapes, KernelShapes, ::testing::ValuesIn(kShapes),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- values whose sum depends on the order or on the starting value ------------------------------
constexpr std::uint16_t kPlusZero = 0x0000, kMinusZero = 0x8000;
constexpr std::uint16_t kOne = 0x3f80, kTwo24 = 0x4b80, kMinusTwo24 = 0xcb80;
constexpr std::uint16_t kInf = 0x7f80, kMinusInf = 0xff80, kMaxFinite = 0x7f7f, kQuietNan = 0x7fc1;
constexpr std::uint16_t kMinSubnormal = 0x0001, kMinusMinSubnormal = 0x8001;

struct ValueCase {
  const char* name;
  std::uint16_t rows[8];  // the value of every element of row k
  std::uint16_t expected;
};
std::ostream& operator<<(std::ostream& os, const ValueCase& c) { return os << c.name; }

const ValueCase kValues[] = {
    // Accumulators start at +0.0, so eight -0.0 give +0.0.
    {"minus_zeros_sum_to_plus_zero",
     {kMinusZero, kMinusZero, kMinusZero, kMinusZero, kMinusZero, kMinusZero, kMinusZero, kMinusZero},
     kPlusZero},
    {"plus_and_minus_zeros", {kMinusZero, kPlusZero, kMinusZero, kMinusZero, kMinusZero, kMinusZero, kMinusZero, kMinusZero},
     kPlusZero},
    // In the order k = 0..7, 2^24 swallows each 1 and then cancels: 0. Any other order (reversed,
    // pairwise) keeps some of the ones.
    {"order_k0_to_k7", {kTwo24, kOne, kOne, kOne, kOne, kOne, kOne, kMinusTwo24}, kPlusZero},
    {"order_cancel_first", {kTwo24, kMinusTwo24, kOne, kOne, kOne, kOne, kOne, kOne}, 0x40c0 /* 6 */},
    // Two largest finite values overflow the float sum.
    {"float_overflow_to_inf", {kMaxFinite, kMaxFinite, kPlusZero, kPlusZero, kPlusZero, kPlusZero, kPlusZero, kPlusZero},
     kInf},
    {"inf_minus_inf_is_nan", {kInf, kOne, kMinusInf, kOne, kOne, kOne, kOne, kOne}, 0x7fff},
    {"nan_propagates", {kOne, kQuietNan, kOne, kOne, kOne, kOne, kOne, kOne}, 0x7fff},
    {"minus_inf", {kOne, kMinusInf, kOne, kOne, kOne, kOne, kOne, kOne}, kMinusInf},
    // Subnormals are kept: 8 x 2^-133 = 2^-130, still subnormal in float and in bf16.
    {"subnormals_kept",
     {kMinSubnormal, kMinSubnormal, kMinSubnormal, kMinSubnormal, kMinSubnormal, kMinSubnormal, kMinSubnormal, kMinSubnormal},
     0x0008},
    {"subnormals_cancel_to_plus_zero",
     {kMinSubnormal, kMinusMinSubnormal, kMinSubnormal, kMinusMinSubnormal, kMinSubnormal, kMinusMinSubnormal,
      kMinSubnormal, kMinusMinSubnormal},
     kPlusZero},
    // 1 + 2^-8 is halfway between bf16 neighbours: ties go to the even one, 1.0.
    {"bf16_tie_to_even_down", {kOne, 0x3b80 /* 2^-8 */, kPlusZero, kPlusZero, kPlusZero, kPlusZero, kPlusZero, kPlusZero},
     kOne},
    // 1 + 2^-7 + 2^-8 is halfway above an odd mantissa: rounds up to 1 + 2^-6.
    {"bf16_tie_to_even_up", {0x3f81, 0x3b80, kPlusZero, kPlusZero, kPlusZero, kPlusZero, kPlusZero, kPlusZero},
     0x3f82},
};

class KernelValues : public ::testing::TestWithParam<ValueCase> {};

TEST_P(KernelValues, EveryElementOfEveryToken) {
  const ValueCase& c = GetParam();
  constexpr int kTokens = 2, kHidden = 24;  // three vectors, three threads
  std::vector<std::uint16_t> input(static_cast<std::size_t>(kTokens) * 8 * kHidden);
  for (int t = 0; t < kTokens; ++t) {
    for (int k = 0; k < 8; ++k) {
      for (int h = 0; h < kHidden; ++h) input[(static_cast<std::size_t>(t) * 8 + k) * kHidden + h] = c.rows[k];
    }
  }
  const auto want = reference_sum(input, kTokens, kHidden);
  for (auto w : want) ASSERT_EQ(w, c.expected) << "the reference disagrees with the case's value";
  expect_bits_equal(run_kernel(input, kTokens, kHidden, 3), want, kHidden);
}

INSTANTIATE_TEST_SUITE_P(Values, KernelValues, ::testing::ValuesIn(kValues),
                         [](const auto& info) { return std::string(info.param.name); });

// Each output element comes from its own token and column: rows are told apart by their position.
TEST(Kernel, RowsAndColumnsAreNotMixed) {
  constexpr int kTokens = 3, kHidden = 16;
  std::vector<std::uint16_t> input(static_cast<std::size_t>(kTokens) * 8 * kHidden, kPlusZero);
  // Only row k = t + 2 of token t is non-zero, holding the small integer 1 + h + 16 * t.
  for (int t = 0; t < kTokens; ++t) {
    for (int h = 0; h < kHidden; ++h) {
      const float value = static_cast<float>(1 + h + 16 * t);
      input[(static_cast<std::size_t>(t) * 8 + t + 2) * kHidden + h] = float_to_bf16_bits_rne(value);
    }
  }
  const auto got = run_kernel(input, kTokens, kHidden, 2);
  for (int t = 0; t < kTokens; ++t) {
    for (int h = 0; h < kHidden; ++h) {
      EXPECT_EQ(bf16_to_float(got[static_cast<std::size_t>(t) * kHidden + h]), 1.0f + h + 16 * t)
          << "token " << t << " element " << h;
    }
  }
}

// The kernel moves 16-byte vectors: an output that is not 16-byte aligned faults.
TEST(Kernel, MisalignedDataFaults) {
  AlignedBuffer in(8 * 8 + 8, 0);
  AlignedBuffer out(16, 0);
  const cudaError_t rc = simt::launch(taldrim_bf16x8_kernel, dim3(1), dim3(1), 0, out.bf16() + 1,
                                      static_cast<const __nv_bfloat16*>(in.bf16()), 8);
  EXPECT_EQ(rc, cudaErrorMisalignedAddress);
}

}  // namespace
