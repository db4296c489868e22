// The rejection-sampling kernels on the host executor: rows whose draws follow by hand from the
// round procedure, all rows of a table in one launch, for both vocabulary sizes, with the few
// nonzero probabilities placed near the start, spread over chunks and warps, or at the end (for
// V = 51200 in the partial last chunk).
#include "top_p_kernels.cuh"

#include "simt/executor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace {

using tarnvik::top_p::RowsArg;
using tarnvik::top_p::Shape;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Tokens t_0 < t_1 < ... < t_16 where t_(j+1) lies just above the midpoint of t_j and 1: with a
// uniform of 0 every round draws the smallest token above L, is rejected (only t_16 has no mass
// above it, and the threshold is tiny) and moves L to that midpoint, so round 15 draws t_15.
std::vector<float> ladder() {
  std::vector<float> t{0.5f};
  while (t.size() < 17) {
    float next = (1.0f + t.back()) * 0.5f;
    for (int i = 0; i < 4; ++i) next = std::nextafter(next, 2.0f);
    t.push_back(next);
  }
  return t;
}

struct Case {
  std::string name;
  std::vector<float> tokens;  // probabilities of the tokens, in increasing index order
  float top_p;
  std::vector<float> uniforms;  // the first ones; the rest of the 16 are 0.5
  int expected_token;           // which token is written (-1: index 0 of the row)
};

// Expected draws, by hand from the rounds:
std::vector<Case> cases() {
  return {
      // Round 0: target 0.95 falls on the third token (running sums 0.6, 0.9, 1.0); M0 = 0.9 and
      // M1 = 0.6 (midpoint 0.55) are not below 0.5, so L = 0.55, Q = 0.6; round 1: target 0.12,
      // only 0.6 is above L, M0 = 0: accepted.
      {"two_rounds_lower_bound_to_midpoint", {0.6f, 0.3f, 0.1f}, 0.5f, {0.95f, 0.2f}, 0},
      // As above, but M1 = 0.6 < 0.8: L = 0.1, U = 0.55, Q = 0.9; round 1: target 0.63 over 0.6
      // and 0.3 draws 0.3, M0 = 0.6 < 0.8: accepted.
      {"two_rounds_interval_to_p0_midpoint", {0.6f, 0.3f, 0.1f}, 0.8f, {0.95f, 0.7f}, 1},
      // Threshold 1: M0 = 0.9 < 1, the first draw is accepted.
      {"top_p_one_accepts_first_draw", {0.6f, 0.3f, 0.1f}, 1.0f, {0.95f}, 2},
      // Round 0 draws 0.3 (target 0.2), M0 = 1.5: rejected unless the threshold stayed above
      // 1.5; M1 = 1.5 (midpoint 0.65), L = 0.65, Q = 1.5; round 1 draws 0.8, M0 = 0: accepted.
      {"top_p_above_one_clamped", {0.3f, 0.8f, 0.7f}, 2.0f, {0.2f, 0.1f}, 1},
      {"top_p_nan_is_one", {0.3f, 0.8f, 0.7f}, kNaN, {0.2f, 0.1f}, 1},
      {"top_p_one_unnormalised_row", {0.3f, 0.8f, 0.7f}, 1.0f, {0.2f, 0.1f}, 1},
      // Threshold raised to 1e-6: round 0 draws 0.1, L = 0.55, Q = 0.6; round 1 draws 0.6 with
      // M0 = 0 < 1e-6. A threshold of 0 would never accept.
      {"top_p_zero_raised", {0.3f, 0.6f, 0.1f}, 0.0f, {0.95f, 0.2f}, 1},
      {"top_p_negative_raised", {0.3f, 0.6f, 0.1f}, -1.0f, {0.95f, 0.2f}, 1},
      // A uniform of 0 draws the first element above L.
      {"uniform_zero_first_above_lower", {0.2f, 0.5f, 0.3f}, 1.0f, {0.0f}, 0},
      // A uniform of 1: no running sum exceeds 1; the last index above L is drawn, M0 = 0.
      {"uniform_one_falls_back_to_last", {1.0f}, 0.5f, {1.0f}, 0},
      // Nothing above 0: index 0, with M0 = 0.
      {"all_zero_row", {}, 0.5f, {0.5f}, -1},
      // Equal probabilities are not counted in M0.
      {"equal_probabilities_first", {0.5f, 0.5f}, 0.5f, {0.3f}, 0},
      {"equal_probabilities_second", {0.5f, 0.5f}, 0.5f, {0.7f}, 1},
      // Sixteen rejected rounds: round 15's draw.
      {"sixteen_rounds", ladder(), 1e-6f, std::vector<float>(16, 0.0f), 15},
  };
}

// Where the tokens of a row go: consecutive from the start, spread, or at the very end.
std::vector<int> positions(int vocab, int count, int layout) {
  std::vector<int> at;
  for (int k = 0; k < count; ++k) {
    switch (layout) {
      case 0: at.push_back(k); break;
      case 1: at.push_back(5 + k * ((vocab - 10) / 17)); break;
      default: at.push_back(vocab - count + k); break;
    }
  }
  return at;
}

// 16-byte aligned storage, optionally shifted by `shift` floats.
struct Buffer {
  std::vector<float> raw;
  float* data;
  Buffer(std::size_t count, std::size_t shift) : raw(count + 8 + shift, 0.0f) {
    auto address = reinterpret_cast<std::uintptr_t>(raw.data());
    data = reinterpret_cast<float*>((address + 15) & ~std::uintptr_t{15}) + shift;
  }
};

template <int V>
void run_table(void (*kernel)(RowsArg, RowsArg, RowsArg, RowsArg), int layout, std::size_t shift) {
  const std::vector<Case> table = cases();
  const int n = static_cast<int>(table.size());
  Buffer probs(static_cast<std::size_t>(n) * V, shift);
  std::vector<float> top_p(n);
  std::vector<float> uniforms(static_cast<std::size_t>(n) * 16, 0.5f);
  std::vector<std::int64_t> sampled(n, -7);
  std::vector<int> expected(n);
  for (int i = 0; i < n; ++i) {
    const Case& c = table[i];
    const std::vector<int> at = positions(V, static_cast<int>(c.tokens.size()), layout);
    for (std::size_t k = 0; k < c.tokens.size(); ++k) probs.data[static_cast<std::size_t>(i) * V + at[k]] = c.tokens[k];
    top_p[i] = c.top_p;
    for (std::size_t r = 0; r < c.uniforms.size(); ++r) uniforms[i * 16 + r] = c.uniforms[r];
    expected[i] = c.expected_token < 0 ? 0 : at[c.expected_token];
  }
  const cudaError_t status =
      simt::launch(kernel, dim3(n), dim3(Shape<V>::threads), Shape<V>::shared_bytes,
                   RowsArg{sampled.data(), {n}}, RowsArg{probs.data, {n}}, RowsArg{top_p.data(), {n}},
                   RowsArg{uniforms.data(), {n}});
  ASSERT_EQ(status, cudaSuccess) << simt::last_fault();
  for (int i = 0; i < n; ++i) EXPECT_EQ(sampled[i], expected[i]) << table[i].name;
}

struct Placement {
  const char* name;
  int layout;
  std::size_t shift;  // floats past a 16-byte boundary: 1 leaves `probs` only 4-byte aligned
};

void PrintTo(const Placement& p, std::ostream* os) { *os << p.name; }

class TopPKernel : public ::testing::TestWithParam<Placement> {};

TEST_P(TopPKernel, Vocab1024) { run_table<1024>(TOP_P_KERNEL_V1024, GetParam().layout, GetParam().shift); }

TEST_P(TopPKernel, Vocab51200) {
  run_table<51200>(TOP_P_KERNEL_V51200, GetParam().layout, GetParam().shift);
}

INSTANTIATE_TEST_SUITE_P(Rows, TopPKernel,
                         ::testing::Values(Placement{"start", 0, 0}, Placement{"spread", 1, 0},
                                           Placement{"end", 2, 0},
                                           Placement{"spread_4_byte_aligned", 1, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
