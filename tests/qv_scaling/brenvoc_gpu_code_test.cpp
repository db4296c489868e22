// brenvoc's GPU code admits every block its plan launches: each kernel's limit in the module's
// sm_87 code (its registers; the kernels have no launch bound) against the largest block the plan
// gives its variant over head sizes, token and head counts.
#include "brenvoc/brenvoc_launch_plan.h"
#include "module_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>

namespace {

using namespace tarnvik;

TEST(BrenvocGpuCode, EveryKernelAdmitsTheLargestBlockItsPlanChooses) {
  std::map<BrenvocVariant, unsigned> largest;
  for (std::int64_t head_dim = 1; head_dim <= 1024; ++head_dim) {
    for (std::int64_t tokens : {1, 255, 256, 1 << 20}) {
      for (std::int64_t n_heads : {1, 7, 64, 1000}) {
        const BrenvocLaunchPlan plan = plan_brenvoc_launch(head_dim, tokens, n_heads);
        largest[plan.variant] = std::max(largest[plan.variant], plan.block_x);
      }
    }
  }
  ASSERT_EQ(largest.size(), 3u) << "every variant is chosen";
  // Each variant's kernel for either element type.
  const std::map<BrenvocVariant, std::string> suffix = {
      {BrenvocVariant::plain, ""}, {BrenvocVariant::vec16, "_vec16"}, {BrenvocVariant::halfwarp, "_halfwarp"}};
  std::vector<tarnvik_test::PlannedKernel> planned;
  for (const auto& [variant, block] : largest) {
    planned.push_back({"::brenvoc_apply_(fp16|bf16)" + suffix.at(variant) + "_kernel\\(", block});
  }
  tarnvik_test::expect_plans_admitted(tarnvik_test::read_module_kernels(TARNVIK_MODULE_PATH), planned);
}

}  // namespace
