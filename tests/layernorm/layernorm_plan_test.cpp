// The kernel choice of quistel: which kernel, grid, block, dynamic shared memory and int parameter
// each (M, N, variant) gets, band edges included.
#include "layernorm_plan.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using tarnvik::choose_layernorm_launch;
using tarnvik::layernorm_kernel_name;
using K = tarnvik::LayerNormKernel;

struct Case {
  std::int64_t m, n;
  bool reload_x;
  K kernel;
  unsigned grid, block;
  std::size_t shared;
  int int_param;
};

const Case kCases[] = {
    // Up to 32 rows: one warp per row, whatever the width or variant.
    {1, 8, false, K::warp32, 1, 32, 0, 8},
    {32, 1152, false, K::warp32, 32, 32, 0, 1152},
    {32, 1152, true, K::warp32, 32, 32, 0, 1152},
    {32, 2048, true, K::warp32, 32, 32, 0, 2048},
    {17, 8192, false, K::warp32, 17, 32, 0, 8192},
    {32, 1024, false, K::warp32, 32, 32, 0, 1024},
    {32, 8192, true, K::warp32, 32, 32, 0, 8192},
    // N = 1152 from 33 rows: four rows per block, (M + 3) / 4 blocks, the variant decides.
    {33, 1152, false, K::rows4_1152, 9, 128, 0, 33},
    {33, 1152, true, K::rows4_reloadx_1152, 9, 128, 0, 33},
    {36, 1152, false, K::rows4_1152, 9, 128, 0, 36},
    {37, 1152, true, K::rows4_reloadx_1152, 10, 128, 0, 37},
    // Other widths up to 1536: 128 threads per row, one bf16 row of shared memory.
    {33, 8, false, K::vec8_128, 33, 128, 16, 8},
    {33, 8, true, K::vec8_128, 33, 128, 16, 8},
    {33, 1024, false, K::vec8_128, 33, 128, 2048, 1024},
    {100, 1024, false, K::vec8_128, 100, 128, 2048, 1024},
    {100, 1144, false, K::vec8_128, 100, 128, 2288, 1144},
    {100, 1160, true, K::vec8_128, 100, 128, 2320, 1160},
    {40, 1536, false, K::vec8_128, 40, 128, 3072, 1536},
    // 1544 starts the second band; N = 2048 lies inside it.
    {40, 1544, false, K::vec8_256, 40, 256, 3088, 1544},
    {33, 2048, false, K::rows4_2048, 9, 128, 0, 33},
    {33, 2048, true, K::rows4_reloadx_2048, 9, 128, 0, 33},
    {8192, 2048, false, K::rows4_2048, 2048, 128, 0, 8192},
    {40, 2040, false, K::vec8_256, 40, 256, 4080, 2040},
    {40, 2056, true, K::vec8_256, 40, 256, 4112, 2056},
    {40, 3072, false, K::vec8_256, 40, 256, 6144, 3072},
    // Above 3072: 512 threads per row, up to 16 KB of shared memory.
    {40, 3080, false, K::vec8_512, 40, 512, 6160, 3080},
    {40, 4096, true, K::vec8_512, 40, 512, 8192, 4096},
    {8192, 8192, false, K::vec8_512, 8192, 512, 16384, 8192},
    // M and N reach the kernels truncated to 32 bits; the grid is counted in 64 bits first.
    {(std::int64_t{1} << 31) - 1, 1152, false, K::rows4_1152, 536870912, 128, 0, 2147483647},
};

TEST(LayerNormPlan, TableOfCases) {
  for (const Case& c : kCases) {
    const auto plan = choose_layernorm_launch(c.m, c.n, c.reload_x);
    const std::string where = "M=" + std::to_string(c.m) + " N=" + std::to_string(c.n) +
                              (c.reload_x ? " reload" : "");
    EXPECT_EQ(plan.kernel, c.kernel) << where << ": got " << layernorm_kernel_name(plan.kernel)
                                     << ", want " << layernorm_kernel_name(c.kernel);
    EXPECT_EQ(plan.grid, c.grid) << where;
    EXPECT_EQ(plan.block, c.block) << where;
    EXPECT_EQ(plan.dynamic_shared_bytes, c.shared) << where;
    EXPECT_EQ(plan.int_param, c.int_param) << where;
  }
}

// Apart from N = 1152 and 2048 with more than 32 rows, both functions launch the same thing.
TEST(LayerNormPlan, VariantMattersOnlyForTheFourRowsKernels) {
  for (std::int64_t m : {1, 31, 32, 33, 64, 1000}) {
    for (std::int64_t n = 8; n <= 8192; n += 8) {
      const auto a = choose_layernorm_launch(m, n, false);
      const auto b = choose_layernorm_launch(m, n, true);
      const bool rows4 = m > 32 && (n == 1152 || n == 2048);
      EXPECT_EQ(a.kernel != b.kernel, rows4) << "M=" << m << " N=" << n;
      EXPECT_EQ(a.grid, b.grid);
      EXPECT_EQ(a.block, b.block);
      EXPECT_EQ(a.dynamic_shared_bytes, b.dynamic_shared_bytes);
      EXPECT_EQ(a.int_param, b.int_param);
    }
  }
}

}  // namespace
