// The KV-cache write's launch plan: grid, threads and the head and dimension ranges per block.
#include "launch_plan.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

using tarnvik::kv_cache::LaunchPlan;
using tarnvik::kv_cache::plan_launch;

struct PlanCase {
  const char* name;
  int T, H, D, block_size;
  bool nhd, fp8;
  int sms;
  // Expected: grid (T, y, z), threads, heads_per_block, dims_per_split, threads_per_head.
  int grid_y, grid_z, threads, heads_per_block, dims_per_split, threads_per_head;
};

std::ostream& operator<<(std::ostream& os, const PlanCase& c) { return os << c.name; }

class LaunchPlanTable : public ::testing::TestWithParam<PlanCase> {};

TEST_P(LaunchPlanTable, GivesTheExpectedShape) {
  const PlanCase& c = GetParam();
  const LaunchPlan p = plan_launch(c.T, c.H, c.D, c.block_size, c.nhd, c.fp8, c.sms);
  EXPECT_EQ(p.grid_x, c.T);
  EXPECT_EQ(p.head_splits, c.grid_y);
  EXPECT_EQ(p.dim_splits, c.grid_z);
  EXPECT_EQ(p.threads, c.threads);
  EXPECT_EQ(p.heads_per_block, c.heads_per_block);
  EXPECT_EQ(p.dims_per_split, c.dims_per_split);
  EXPECT_EQ(p.threads_per_head, c.threads_per_head);
}

constexpr bool NHD = true, HND = false, FP8 = true, AUTO = false;

INSTANTIATE_TEST_SUITE_P(
    Sms16, LaunchPlanTable,
    ::testing::Values(
        PlanCase{"T1_H16_D64_NHD_fp8", 1, 16, 64, 16, NHD, FP8, 16, 16, 1, 32, 1, 64, 32},
        PlanCase{"T1_H16_D64_NHD_auto", 1, 16, 64, 16, NHD, AUTO, 16, 16, 1, 64, 1, 64, 32},
        PlanCase{"T300_H16_D64_NHD_bs1_auto", 300, 16, 64, 1, NHD, AUTO, 16, 1, 1, 256, 16, 64, 32},
        PlanCase{"T300_H16_D64_NHD_bs16_auto", 300, 16, 64, 16, NHD, AUTO, 16, 1, 1, 512, 16, 64, 32},
        PlanCase{"T3_H32_D128_HND_auto", 3, 32, 128, 16, HND, AUTO, 16, 6, 1, 96, 6, 128, 16},
        PlanCase{"T1_H2_D128_HND_auto", 1, 2, 128, 16, HND, AUTO, 16, 2, 8, 32, 1, 16, 16},
        PlanCase{"T1_H8_D64_HND_fp8", 1, 8, 64, 16, HND, FP8, 16, 8, 2, 32, 1, 32, 16},
        PlanCase{"T64_H32_D128_HND_fp8", 64, 32, 128, 16, HND, FP8, 16, 1, 1, 512, 32, 128, 16},
        PlanCase{"T1_H1_D256_HND_fp8", 1, 1, 256, 16, HND, FP8, 16, 1, 16, 32, 1, 16, 16}));

INSTANTIATE_TEST_SUITE_P(
    Edges, LaunchPlanTable,
    ::testing::Values(
        // No heads: one head split of no heads; the launch writes nothing.
        PlanCase{"H0_NHD_auto", 5, 0, 64, 16, NHD, AUTO, 16, 1, 1, 32, 0, 64, 32},
        PlanCase{"H0_NHD_fp8", 1, 0, 64, 16, NHD, FP8, 16, 1, 1, 32, 0, 64, 32},
        PlanCase{"H0_HND_fp8", 1, 0, 128, 16, HND, FP8, 16, 1, 8, 32, 0, 16, 16},
        // Head size 0 (HND, FP8 only): the dimension split must not divide by zero splits.
        PlanCase{"D0_HND_fp8", 1, 4, 0, 16, HND, FP8, 16, 4, 1, 32, 1, 0, 32},
        PlanCase{"D0_HND_fp8_many_tokens", 40, 4, 0, 16, HND, FP8, 16, 1, 1, 128, 4, 0, 32},
        // No device properties: one block per token over all heads.
        PlanCase{"no_properties_HND_auto", 2, 8, 128, 16, HND, AUTO, 0, 1, 1, 128, 8, 128, 16},
        PlanCase{"no_properties_NHD_fp8", 2, 40, 128, 16, NHD, FP8, -1, 1, 1, 512, 40, 128, 32},
        // "auto" HND: the floor on head splits keeps threads_per_head * heads_per_block <= 256
        // even with many tokens; 32 lanes for heads below 64 elements.
        PlanCase{"HND_auto_floor_16_lanes", 500, 64, 128, 16, HND, AUTO, 16, 4, 1, 256, 16, 128, 16},
        PlanCase{"HND_auto_floor_32_lanes", 500, 20, 32, 16, HND, AUTO, 16, 3, 1, 224, 7, 32, 32},
        // Tokens at sms / 4 in "auto" mode no longer split the heads; in FP8 mode they still do.
        PlanCase{"NHD_auto_T_at_quarter", 4, 8, 64, 16, NHD, AUTO, 16, 1, 1, 512, 8, 64, 32},
        PlanCase{"NHD_fp8_T4", 4, 8, 64, 16, NHD, FP8, 16, 4, 1, 64, 2, 64, 32},
        // The 256-thread cap needs block_size 1 and more than 255 tokens.
        PlanCase{"NHD_auto_bs1_T255", 255, 16, 64, 1, NHD, AUTO, 16, 1, 1, 512, 16, 64, 32},
        // Dimension split in chunks of 32 (work < sms <= 2 * work): 10 tokens, one head range.
        PlanCase{"HND_auto_chunk32", 10, 2, 128, 16, HND, AUTO, 16, 1, 2, 32, 2, 64, 16},
        // FP8 thread count caps at 512.
        PlanCase{"HND_fp8_cap512", 100, 64, 128, 16, HND, FP8, 16, 1, 1, 512, 64, 128, 16}));

TEST(LaunchPlan, LargeSizesDoNotWrapTheComparisons) {
  // 2^20 heads of 1 element in HND: head splits from the floor, 32 lanes.
  const LaunchPlan p = plan_launch(3000, 1 << 20, 1, 16, false, false, 132);
  EXPECT_EQ(p.head_splits, (1 << 20) / 8);
  EXPECT_EQ(p.heads_per_block, 8);
  EXPECT_EQ(p.dim_splits, 1);
  EXPECT_EQ(p.threads, 256);
  // Very many tokens: the head-split quotient stays 1 without overflowing.
  const LaunchPlan q = plan_launch(2147483647, 8, 128, 16, false, true, 132);
  EXPECT_EQ(q.grid_x, 2147483647);
  EXPECT_EQ(q.head_splits, 1);
  EXPECT_EQ(q.dim_splits, 1);
  EXPECT_EQ(q.threads, 128);
}

}  // namespace
