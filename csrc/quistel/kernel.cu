// quistel: LayerNorm with weight and bias over bf16 rows, for the engine's activations.
//
// The host side: the binding, the argument checks in their fixed order, the kernel choice
// (layernorm_plan.h) and the launch on the caller's current stream. The kernels are in
// layernorm_kernels.cuh, which the host tests also run on the SIMT executor.
#include <ATen/cuda/CUDAContext.h>
#include <c10/cuda/CUDAException.h>
#include <c10/cuda/CUDAGuard.h>
#include <torch/extension.h>

#include <cuda_runtime.h>

#include <cstdint>

#include "layernorm_kernels.cuh"
#include "layernorm_plan.h"

namespace tarnvik {
namespace {

constexpr std::int64_t kMaxWidth = 8192;

bool aligned16(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % 16 == 0; }

// Within each group x comes first, then out, weight, bias. An empty x is checked like any other.
void check_inputs(const at::Tensor& out, const at::Tensor& x, const at::Tensor& weight,
                  const at::Tensor& bias) {
  TORCH_CHECK(x.is_cuda(), "x must be a CUDA tensor");
  TORCH_CHECK(out.is_cuda(), "out must be a CUDA tensor");
  TORCH_CHECK(weight.is_cuda(), "weight must be a CUDA tensor");
  TORCH_CHECK(bias.is_cuda(), "bias must be a CUDA tensor");
  TORCH_CHECK(x.scalar_type() == at::ScalarType::BFloat16, "x must be bf16");
  TORCH_CHECK(out.scalar_type() == at::ScalarType::BFloat16, "out must be bf16");
  TORCH_CHECK(weight.scalar_type() == at::ScalarType::BFloat16, "weight must be bf16");
  TORCH_CHECK(bias.scalar_type() == at::ScalarType::BFloat16, "bias must be bf16");
  TORCH_CHECK(x.is_contiguous(), "x must be contiguous");
  TORCH_CHECK(out.is_contiguous(), "out must be contiguous");
  TORCH_CHECK(weight.is_contiguous(), "weight must be contiguous");
  TORCH_CHECK(bias.is_contiguous(), "bias must be contiguous");
  TORCH_CHECK(x.dim() == 2, "x must be 2D (M,N)");
  TORCH_CHECK(out.dim() == 2, "out must be 2D (M,N)");
  TORCH_CHECK(weight.dim() == 1, "weight must be 1D (N,)");
  TORCH_CHECK(bias.dim() == 1, "bias must be 1D (N,)");
  const std::int64_t n = x.size(1);
  TORCH_CHECK(out.sizes() == x.sizes(), "out must match x shape");
  TORCH_CHECK(weight.size(0) == n, "weight must have shape (N,)");
  TORCH_CHECK(bias.size(0) == n, "bias must have shape (N,)");
  TORCH_CHECK(n % 8 == 0, "N must be a multiple of 8 for vec8");
  // The kernels move 16-byte vectors; the pointers include the storage offset.
  const void* x_ptr = x.data_ptr<at::BFloat16>();
  const void* out_ptr = out.data_ptr<at::BFloat16>();
  const void* weight_ptr = weight.data_ptr<at::BFloat16>();
  const void* bias_ptr = bias.data_ptr<at::BFloat16>();
  TORCH_CHECK(aligned16(x_ptr), "x must be 16-byte aligned");
  TORCH_CHECK(aligned16(out_ptr), "out must be 16-byte aligned");
  TORCH_CHECK(aligned16(weight_ptr), "weight must be 16-byte aligned");
  TORCH_CHECK(aligned16(bias_ptr), "bias must be 16-byte aligned");
}

}  // namespace

void layernorm_bias_cuda_impl(at::Tensor& out, at::Tensor& x, at::Tensor& weight, at::Tensor& bias,
                              double eps, bool reload_x) {
  check_inputs(out, x, weight, bias);
  if (x.numel() == 0) return;  // nothing to launch, and the device is left alone
  const std::int64_t m = x.size(0);
  const std::int64_t n = x.size(1);
  TORCH_CHECK(n <= kMaxWidth, "N too large for this kernel: ", n);

  const c10::cuda::CUDAGuard device_guard(x.device());
  const cudaStream_t stream = c10::cuda::getCurrentCUDAStream(-1).stream();
  auto* out_ptr = reinterpret_cast<bf16*>(out.data_ptr<at::BFloat16>());
  const auto* x_ptr = reinterpret_cast<const bf16*>(x.data_ptr<at::BFloat16>());
  const auto* weight_ptr = reinterpret_cast<const bf16*>(weight.data_ptr<at::BFloat16>());
  const auto* bias_ptr = reinterpret_cast<const bf16*>(bias.data_ptr<at::BFloat16>());

  const LayerNormLaunch plan = choose_layernorm_launch(m, n, reload_x);
  const LayerNormKernelFn kernel = layernorm_kernel_fn(plan.kernel);
  kernel<<<dim3(plan.grid), dim3(plan.block), plan.dynamic_shared_bytes, stream>>>(
      out_ptr, x_ptr, weight_ptr, bias_ptr, plan.int_param, static_cast<float>(eps));
  c10::cuda::c10_cuda_check_implementation(static_cast<std::int32_t>(cudaGetLastError()), __FILE__,
                                           "layernorm_bias_cuda_impl",
                                           static_cast<std::uint32_t>(__LINE__), true);
}

void layernorm_bias_cuda(at::Tensor& out, at::Tensor& x, at::Tensor& weight, at::Tensor& bias,
                         double eps) {
  layernorm_bias_cuda_impl(out, x, weight, bias, eps, false);
}

void layernorm_bias_reload_cuda(at::Tensor& out, at::Tensor& x, at::Tensor& weight,
                                at::Tensor& bias, double eps) {
  layernorm_bias_cuda_impl(out, x, weight, bias, eps, true);
}

}  // namespace tarnvik

PYBIND11_MODULE(TORCH_EXTENSION_NAME, m) {
  m.def("layernorm_bias_cuda", &tarnvik::layernorm_bias_cuda,
        "LayerNorm forward (bf16) with weight+bias (CUDA)");
  m.def("layernorm_bias_reload_cuda", &tarnvik::layernorm_bias_reload_cuda,
        "LayerNorm forward (bf16) with weight+bias (CUDA, reload-x rows4 variant)");
}
