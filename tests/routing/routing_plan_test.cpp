// The routing library's launch shape and the texts its argument table yields.
#include "topk_plan.h"
#include "topk_table.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using tarnvik::routing::topk_grid;

struct GridCase {
  std::int32_t n0;
  std::int32_t grid;
};

// ceil(n0 / 128) in int32: 0 for an empty batch (the launch refuses it), and for a negative count
// the rounded-up quotient, which is 0 above -128 and negative (a refused launch) below.
constexpr GridCase kGridCases[] = {
    {1, 1},         {127, 1},       {128, 1},           {129, 2},          {130, 2},
    {256, 2},       {257, 3},       {65536, 512},       {2147483647, 16777216},
    {0, 0},         {-1, 0},        {-127, 0},          {-128, -1},        {-200, -1},
    {-2147483647 - 1, -16777216},
};

TEST(RoutingPlan, GridIsTheRoundedUpQuotientOfTheTokenCount) {
  for (const GridCase& c : kGridCases) {
    EXPECT_EQ(topk_grid(c.n0), c.grid) << "n0 = " << c.n0;
  }
}

TEST(RoutingPlan, LastBlockCoversTheLastTokenWithoutOverflow) {
  // The last thread of the last block handles token 128 * (G - 1) + 127, which must reach n0 - 1
  // and stay in int32 for the largest n0.
  for (std::int32_t n0 : {1, 127, 128, 129, 1000, 2147483647}) {
    const std::int64_t last = 128 * static_cast<std::int64_t>(topk_grid(n0) - 1) + 127;
    EXPECT_GE(last, n0 - 1) << n0;
    EXPECT_LT(last - 127, n0) << "no block beyond the tokens, n0 = " << n0;
    EXPECT_LE(last, 2147483647) << n0;
  }
}

TEST(RoutingTable, SignatureAndCountMessage) {
  const auto& texts = *tarnvik::routing::kTable.texts;
  EXPECT_STREQ(texts.signature,
               " when calling: `__call__(mX: Tensor([n0, 64], bfloat16), mValues: Tensor([n0, 8], "
            "bfloat16), mIndices: Tensor([n0, 8], int32))`");
  EXPECT_STREQ(texts.count, "Expects 3 parameters");
  EXPECT_STREQ(texts.device, ", expected to match mX.device.index");
  EXPECT_STREQ(texts.params[2].alignment, ", expected data alignment=32 bytes");
  EXPECT_STREQ(texts.params[1].extent[0], ", expected to match mX.shape[0]");
  EXPECT_EQ(tarnvik::routing::kTable.count, 3);
}

}  // namespace
