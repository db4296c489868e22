// Variant and grid of the Q/V scaling launch, for a table of sizes.
#include "brenvoc/brenvoc_launch_plan.h"
#include "simt/executor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>

namespace {

using tarnvik::BrenvocVariant;

const char* name(BrenvocVariant v) {
  switch (v) {
    case BrenvocVariant::vec16: return "vec16";
    case BrenvocVariant::halfwarp: return "halfwarp";
    case BrenvocVariant::plain: return "plain";
  }
  return "?";
}

struct Case {
  std::int64_t head_dim, tokens, n_heads;
  BrenvocVariant variant;
  std::uint32_t grid_y;
};

std::ostream& operator<<(std::ostream& os, const Case& c) {
  return os << "head_dim " << c.head_dim << ", " << c.tokens << " tokens, " << c.n_heads << " heads";
}

TEST(BrenvocLaunchPlan, VariantAndGridForATableOfSizes) {
  const Case cases[] = {
      // head_dim a multiple of 64: vec16 (32 heads per block) for every token count.
      {64, 1, 1, BrenvocVariant::vec16, 1},
      {64, 255, 32, BrenvocVariant::vec16, 1},
      {64, 256, 32, BrenvocVariant::vec16, 1},
      {64, 100000, 32, BrenvocVariant::vec16, 1},
      {128, 1, 8, BrenvocVariant::vec16, 1},
      {128, 4096, 40, BrenvocVariant::vec16, 2},
      {192, 17, 64, BrenvocVariant::vec16, 2},
      {64, 7, 33, BrenvocVariant::vec16, 2},  // the second block row holds one head
      {64, 300, 65, BrenvocVariant::vec16, 3},
      // Any other head_dim: plain (8 heads per block) below 256 tokens, halfwarp (16) from 256 on.
      {96, 255, 4, BrenvocVariant::plain, 1},
      {96, 256, 4, BrenvocVariant::halfwarp, 1},
      {96, 1, 8, BrenvocVariant::plain, 1},
      {96, 1, 9, BrenvocVariant::plain, 2},
      {96, 256, 16, BrenvocVariant::halfwarp, 1},
      {96, 256, 17, BrenvocVariant::halfwarp, 2},
      {80, 300, 33, BrenvocVariant::halfwarp, 3},
      {80, 255, 33, BrenvocVariant::plain, 5},
      {32, 1000, 12, BrenvocVariant::halfwarp, 1},  // a divisor of 64 is not a multiple of it
      {2, 1, 1, BrenvocVariant::plain, 1},
      {2, 256, 1, BrenvocVariant::halfwarp, 1},
      {320, 10, 3, BrenvocVariant::vec16, 1},
      {66, 10, 3, BrenvocVariant::plain, 1},
  };
  for (const Case& c : cases) {
    const tarnvik::BrenvocLaunchPlan plan = tarnvik::plan_brenvoc_launch(c.head_dim, c.tokens, c.n_heads);
    EXPECT_EQ(plan.variant, c.variant) << c << ": got " << name(plan.variant);
    EXPECT_EQ(plan.grid_x, static_cast<std::uint32_t>(c.tokens)) << c;
    EXPECT_EQ(plan.grid_y, c.grid_y) << c;
    EXPECT_EQ(plan.block_x, 256u) << c;
  }
}

// The grid x extent is the token count; from 2^31 tokens on the runtime refuses the launch, so the
// operation's launch check reports it.
TEST(BrenvocLaunchPlan, TooManyTokensForTheGridIsRefused) {
  struct Limit {
    std::int64_t tokens;
    cudaError_t expected;
  };
  for (const Limit& l : {Limit{2147483647ll, cudaSuccess}, Limit{2147483648ll, cudaErrorInvalidConfiguration},
                         Limit{4294967295ll, cudaErrorInvalidConfiguration}}) {
    const tarnvik::BrenvocLaunchPlan plan = tarnvik::plan_brenvoc_launch(96, l.tokens, 40);
    simt::LaunchConfig config;
    config.grid = dim3(plan.grid_x, plan.grid_y, 1);
    config.block = dim3(plan.block_x, 1, 1);
    EXPECT_EQ(simt::check_launch(config), l.expected) << l.tokens << " tokens";
  }
}

}  // namespace
