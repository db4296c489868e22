// quistel's GPU code admits every block its kernel choice launches: each kernel's limit in the
// module's sm_87 code (its launch bound, its registers) against the largest block the plan gives it
// over every width and both sides of the row-count threshold.
#include "layernorm_plan.h"
#include "module_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>

namespace {

using namespace tarnvik;

TEST(QuistelGpuCode, EveryKernelAdmitsTheLargestBlockItsPlanChooses) {
  std::map<LayerNormKernel, unsigned> largest;
  for (std::int64_t m : {std::int64_t{1}, std::int64_t{31}, std::int64_t{32}, std::int64_t{33},
                         std::int64_t{4096}, std::int64_t{2147483647}}) {
    for (std::int64_t n = 1; n <= 8192; ++n) {
      for (bool reload_x : {false, true}) {
        const LayerNormLaunch plan = choose_layernorm_launch(m, n, reload_x);
        largest[plan.kernel] = std::max(largest[plan.kernel], plan.block);
      }
    }
  }
  ASSERT_EQ(largest.size(), 8u) << "every kernel of the plan is chosen";
  std::vector<tarnvik_test::PlannedKernel> planned;
  for (const auto& [kernel, block] : largest) {
    planned.push_back({"::" + tarnvik_test::literal(layernorm_kernel_name(kernel)) + "\\(", block});
  }
  tarnvik_test::expect_plans_admitted(tarnvik_test::read_module_kernels(TARNVIK_MODULE_PATH), planned);
}

}  // namespace
