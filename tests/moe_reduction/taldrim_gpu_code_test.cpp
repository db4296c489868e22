// taldrim's GPU code admits every block its plan launches: the kernel's limit in the module's
// sm_87 code (its launch bound, its registers) against the largest block of any row width.
#include "module_kernels.h"
#include "taldrim_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

namespace {

using namespace tarnvik::moe;

TEST(TaldrimGpuCode, TheKernelAdmitsTheLargestBlockItsPlanChooses) {
  unsigned largest = 0;
  for (TaldrimDtype dtype : {TaldrimDtype::kHalf, TaldrimDtype::kFloat, TaldrimDtype::kBFloat16}) {
    for (std::int32_t top_k = 1; top_k <= 16; ++top_k) {
      for (std::int32_t hidden = 1; hidden <= 65536; ++hidden) {
        const TaldrimPlan plan = plan_taldrim(dtype, 1, top_k, hidden);
        if (plan.path == TaldrimPath::kKernel) largest = std::max(largest, plan.block_x);
      }
    }
  }
  ASSERT_GT(largest, 0u);
  tarnvik_test::expect_plans_admitted(tarnvik_test::read_module_kernels(TARNVIK_MODULE_PATH),
                                      {{"::taldrim_bf16x8_kernel\\(", largest}});
}

}  // namespace
