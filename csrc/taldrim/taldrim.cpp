#include "taldrim.h"

#include "taldrim_launch.h"

#include <ATen/cuda/CUDAContext.h>
#include <ATen/ops/sum_ops.h>
#include <c10/cuda/CUDAException.h>
#include <c10/cuda/CUDAGuard.h>
#include <c10/util/Exception.h>

#include <cuda_runtime_api.h>

#include <optional>

namespace tarnvik::moe {

void check_inputs(const at::Tensor& input, const at::Tensor& output) {
  TORCH_CHECK(input.is_cuda(), "input must be CUDA");
  TORCH_CHECK(output.is_cuda(), "output must be CUDA");
  TORCH_CHECK(input.is_contiguous(), "input must be contiguous");
  TORCH_CHECK(output.is_contiguous(), "output must be contiguous");
  TORCH_CHECK(input.scalar_type() == output.scalar_type(), "input and output must have the same dtype");
  const auto dtype = input.scalar_type();
  TORCH_CHECK(dtype == at::kHalf || dtype == at::kFloat || dtype == at::kBFloat16, "unsupported dtype");
  TORCH_CHECK(input.dim() == 3, "input must have shape [num_tokens, top_k, hidden]");
  TORCH_CHECK(output.dim() == 2, "output must have shape [num_tokens, hidden]");
  TORCH_CHECK(output.size(0) == input.size(0), "output num_tokens must match input");
  TORCH_CHECK(output.size(-1) == input.size(-1), "output hidden must match input hidden");
}

void sum_expert_rows(const at::Tensor& input, at::Tensor& output) {
  const std::int64_t expert_dim[] = {1};
  at::_ops::sum_IntList_out::call(input, at::IntArrayRef(expert_dim), /*keepdim=*/false,
                                  /*dtype=*/std::nullopt, output);
}

void run_taldrim_kernel(const TaldrimPlan& plan, cudaStream_t stream, __nv_bfloat16* output,
                        const __nv_bfloat16* input, std::int32_t hidden) {
  launch_taldrim_bf16x8_kernel(dim3(plan.grid_x), dim3(plan.block_x), stream, output, input, hidden);
  // A refused launch would otherwise leave `output` unwritten while the call reports success.
  c10::cuda::c10_cuda_check_implementation(static_cast<std::int32_t>(cudaGetLastError()), __FILE__,
                                           "taldrim", __LINE__, /*include_device_assertions=*/true);
}

namespace {

TaldrimDtype taldrim_dtype(at::ScalarType type) {
  switch (type) {
    case at::kHalf: return TaldrimDtype::kHalf;
    case at::kBFloat16: return TaldrimDtype::kBFloat16;
    default: return TaldrimDtype::kFloat;  // check_inputs admits no other type
  }
}

}  // namespace

void taldrim(at::Tensor& input, at::Tensor& output) {
  check_inputs(input, output);
  // Nothing to sum; `output` is left as it is (with top_k == 0 it still has elements).
  if (input.numel() == 0) return;

  const auto num_tokens = static_cast<std::int32_t>(input.size(0));
  const auto top_k = static_cast<std::int32_t>(input.size(1));
  const auto hidden = static_cast<std::int32_t>(input.size(-1));

  const c10::cuda::CUDAGuard device_guard(input.device());
  const cudaStream_t stream = at::cuda::getCurrentCUDAStream();

  const TaldrimPlan plan = plan_taldrim(taldrim_dtype(input.scalar_type()), num_tokens, top_k, hidden);
  if (plan.path == TaldrimPath::kKernel) {
    run_taldrim_kernel(plan, stream, reinterpret_cast<__nv_bfloat16*>(output.data_ptr<at::BFloat16>()),
                       reinterpret_cast<const __nv_bfloat16*>(input.const_data_ptr<at::BFloat16>()),
                       hidden);
  } else {
    sum_expert_rows(input, output);
  }
}

}  // namespace tarnvik::moe
