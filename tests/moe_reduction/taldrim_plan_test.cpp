// The choice between taldrim's kernel and PyTorch's sum, and the kernel's launch shape.
#include "taldrim_plan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

namespace {

using tarnvik::moe::plan_taldrim;
using tarnvik::moe::TaldrimDtype;
using tarnvik::moe::TaldrimPath;

struct PlanCase {
  const char* name;
  TaldrimDtype dtype;
  std::int32_t tokens, top_k, hidden;
  TaldrimPath path;
  std::uint32_t block;  // kernel path only
};

std::ostream& operator<<(std::ostream& os, const PlanCase& c) { return os << c.name; }

constexpr TaldrimDtype kBf16 = TaldrimDtype::kBFloat16;
constexpr TaldrimDtype kHalf = TaldrimDtype::kHalf;
constexpr TaldrimDtype kFloat = TaldrimDtype::kFloat;
constexpr TaldrimPath kKernel = TaldrimPath::kKernel;
constexpr TaldrimPath kLibrary = TaldrimPath::kLibrary;

const PlanCase kCases[] = {
    // Kernel path: one thread per vector up to 2047 elements, 256 threads (looping) above.
    {"bf16_8x4096_two_vectors_per_thread", kBf16, 5, 8, 4096, kKernel, 256},
    {"bf16_8x2040_255_threads", kBf16, 3, 8, 2040, kKernel, 255},
    {"bf16_8x8_one_thread", kBf16, 7, 8, 8, kKernel, 1},
    {"bf16_8x2048_exactly_256", kBf16, 1, 8, 2048, kKernel, 256},
    {"bf16_8x2056_loops", kBf16, 2, 8, 2056, kKernel, 256},
    {"bf16_8x1024", kBf16, 8192, 8, 1024, kKernel, 128},
    {"bf16_8x16_one_token", kBf16, 1, 8, 16, kKernel, 2},
    // Library path: hidden not a multiple of 8, another top_k, or another type.
    {"bf16_8x12_not_whole_vectors", kBf16, 5, 8, 12, kLibrary, 0},
    {"bf16_8x4_half_vector", kBf16, 5, 8, 4, kLibrary, 0},
    {"bf16_8x2044", kBf16, 5, 8, 2044, kLibrary, 0},
    {"bf16_4x4096", kBf16, 5, 4, 4096, kLibrary, 0},
    {"bf16_1x4096_copy", kBf16, 5, 1, 4096, kLibrary, 0},
    {"bf16_16x4096", kBf16, 5, 16, 4096, kLibrary, 0},
    {"bf16_9x4096", kBf16, 5, 9, 4096, kLibrary, 0},
    {"fp16_8x4096", kHalf, 5, 8, 4096, kLibrary, 0},
    {"fp16_8x8", kHalf, 5, 8, 8, kLibrary, 0},
    {"fp32_8x4096", kFloat, 5, 8, 4096, kLibrary, 0},
    {"fp32_8x2040", kFloat, 5, 8, 2040, kLibrary, 0},
    {"fp32_4x12", kFloat, 5, 4, 12, kLibrary, 0},
};

class PlanTable : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanTable, PathAndLaunchShape) {
  const PlanCase& c = GetParam();
  const auto plan = plan_taldrim(c.dtype, c.tokens, c.top_k, c.hidden);
  ASSERT_EQ(plan.path, c.path);
  if (c.path == kKernel) {
    EXPECT_EQ(plan.grid_x, static_cast<std::uint32_t>(c.tokens)) << "one block per token";
    EXPECT_EQ(plan.block_x, c.block);
    // Every vector of the row has a thread: one each up to 2047 elements, a loop above.
    const std::uint32_t vecs = static_cast<std::uint32_t>(c.hidden) / 8;
    EXPECT_LE(plan.block_x, 256u);
    EXPECT_GE(plan.block_x * ((vecs + plan.block_x - 1) / plan.block_x), vecs);
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, PlanTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Plan, LargestTokenCountIsOneGridRow) {
  const auto plan = plan_taldrim(kBf16, 2147483647, 8, 8);
  EXPECT_EQ(plan.path, kKernel);
  EXPECT_EQ(plan.grid_x, 2147483647u);
  EXPECT_EQ(plan.block_x, 1u);
}

}  // namespace
