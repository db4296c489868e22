// Test-only module: taldrim's two paths entered below the device guard, which on a machine without a
// GPU stops every call that passes the checks. The library path runs on CPU tensors; the kernel
// launch runs with a launch shape of the test's choosing, so that a refused launch can be provoked.
#include "taldrim.h"

#include <torch/extension.h>

#include <cstdint>

namespace {

void sum_expert_rows(const at::Tensor& input, at::Tensor& output) {
  tarnvik::moe::sum_expert_rows(input, output);
}

// No tensors: a launch refused for its shape never touches memory.
void run_kernel(std::int64_t grid_x, std::int64_t block_x, std::int64_t hidden) {
  const tarnvik::moe::TaldrimPlan plan{tarnvik::moe::TaldrimPath::kKernel,
                                       static_cast<std::uint32_t>(grid_x),
                                       static_cast<std::uint32_t>(block_x)};
  tarnvik::moe::run_taldrim_kernel(plan, nullptr, nullptr, nullptr, static_cast<std::int32_t>(hidden));
}

}  // namespace

PYBIND11_MODULE(TORCH_EXTENSION_NAME, m) {
  m.def("sum_expert_rows", &sum_expert_rows, "taldrim's library path on any tensors");
  m.def("run_kernel", &run_kernel, "taldrim's kernel launch and launch check, without tensors");
}
