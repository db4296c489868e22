// cadrune's GPU code admits every block its plan launches: each kernel's limit in the module's
// sm_87 code (its registers; the kernel has no launch bound) against the largest block the plan
// gives a copy or an FP8 write over token, head and head-size counts, both cache layouts, block
// sizes and multiprocessor counts.
#include "launch_plan.h"
#include "module_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

using tarnvik::kv_cache::LaunchPlan;
using tarnvik::kv_cache::plan_launch;

TEST(CadruneGpuCode, EveryKernelAdmitsTheLargestBlockItsPlanChooses) {
  std::vector<int> heads;
  for (int h = 1; h <= 40; ++h) heads.push_back(h);
  for (int h : {64, 128, 256, 1024}) heads.push_back(h);
  unsigned largest[2] = {0, 0};  // copy, FP8
  for (int tokens : {1, 2, 3, 5, 16, 100, 255, 256, 4096}) {
    for (int num_heads : heads) {
      for (int head_size : {1, 8, 16, 31, 32, 64, 80, 96, 128, 256, 512}) {
        for (int block_size : {1, 16}) {
          for (bool nhd : {false, true}) {
            for (bool fp8 : {false, true}) {
              for (int sms : {0, 1, 14, 16, 132}) {
                const LaunchPlan plan = plan_launch(tokens, num_heads, head_size, block_size, nhd, fp8, sms);
                largest[fp8] = std::max(largest[fp8], static_cast<unsigned>(plan.threads));
              }
            }
          }
        }
      }
    }
  }
  // The kernel's last template argument is the FP8 flag.
  tarnvik_test::expect_plans_admitted(tarnvik_test::read_module_kernels(TARNVIK_MODULE_PATH),
                                      {{"::reshape_and_cache_flash_kernel<[^()]*, false>\\(", largest[0]},
                                       {"::reshape_and_cache_flash_kernel<[^()]*, true>\\(", largest[1]}});
}

}  // namespace
