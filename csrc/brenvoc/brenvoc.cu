// Python extension module brenvoc: the fused tanh, gather and Q/V scaling of the packed QKV
// projection output, in place on the caller's current CUDA stream.
#include <ATen/cuda/CUDAContext.h>
#include <c10/cuda/CUDAException.h>
#include <c10/cuda/CUDAGuard.h>
#include <cuda_runtime.h>
#include <torch/extension.h>

#include <cstdint>

#include "brenvoc_launch.cuh"
#include "brenvoc_launch_plan.h"

namespace tarnvik {
namespace {

void check_inputs(const at::Tensor& qkv_out, const at::Tensor& tok_qv_lin, const at::Tensor& tau_pos_table,
                  const at::Tensor& position_ids) {
  TORCH_CHECK(qkv_out.is_cuda(), "qkv_out must be CUDA");
  TORCH_CHECK(tok_qv_lin.is_cuda(), "tok_qv_lin must be CUDA");
  TORCH_CHECK(tau_pos_table.is_cuda(), "tau_pos_table must be CUDA");
  TORCH_CHECK(position_ids.is_cuda(), "position_ids must be CUDA");
  TORCH_CHECK(qkv_out.is_contiguous(), "qkv_out must be contiguous");
  TORCH_CHECK(tok_qv_lin.is_contiguous(), "tok_qv_lin must be contiguous");
  TORCH_CHECK(tau_pos_table.is_contiguous(), "tau_pos_table must be contiguous");
  TORCH_CHECK(position_ids.is_contiguous(), "position_ids must be contiguous");
  TORCH_CHECK(qkv_out.dim() == 3, "qkv_out must be rank-3 (B,S,C)");
  TORCH_CHECK(tok_qv_lin.dim() == 3, "tok_qv_lin must be rank-3 (B,S,2H)");
  TORCH_CHECK(tau_pos_table.dim() == 2, "tau_pos_table must be rank-2 (P,H)");
  TORCH_CHECK(position_ids.dim() == 2, "position_ids must be rank-2 (B,S)");
  TORCH_CHECK(qkv_out.size(0) == tok_qv_lin.size(0) && qkv_out.size(1) == tok_qv_lin.size(1),
              "qkv_out and tok_qv_lin must match in (B,S)");
  TORCH_CHECK(qkv_out.size(0) == position_ids.size(0) && qkv_out.size(1) == position_ids.size(1),
              "qkv_out and position_ids must match in (B,S)");
  TORCH_CHECK(qkv_out.scalar_type() == tok_qv_lin.scalar_type() &&
                  tok_qv_lin.scalar_type() == tau_pos_table.scalar_type(),
              "qkv_out/tok_qv_lin/tau_pos_table must have the same dtype");
  TORCH_CHECK(qkv_out.scalar_type() == at::kHalf || qkv_out.scalar_type() == at::kBFloat16,
              "qkv_out must be fp16 or bf16");
  TORCH_CHECK(position_ids.scalar_type() == at::kLong, "position_ids must be int64");
  const std::int64_t C = qkv_out.size(-1);
  TORCH_CHECK(C % 3 == 0, "qkv_out last dim must be divisible by 3 (no GQA)");
  TORCH_CHECK(tok_qv_lin.size(-1) % 2 == 0, "tok_qv_lin last dim must be divisible by 2");
  const std::int64_t q_dim = C / 3;
  const std::int64_t n_heads = tok_qv_lin.size(-1) / 2;
  // No heads is well-formed only when there is nothing to scale either; never divide by zero.
  const std::int64_t head_dim = n_heads > 0 ? q_dim / n_heads : 0;
  TORCH_CHECK((n_heads > 0 && q_dim % n_heads == 0) || (n_heads == 0 && q_dim == 0),
              "q_dim must be divisible by n_heads");
  TORCH_CHECK(head_dim % 2 == 0, "head_dim must be even");
  TORCH_CHECK(tau_pos_table.size(1) == n_heads, "tau_pos_table second dim must match n_heads");
}

template <class T, class Scalar>
void launch_typed(const BrenvocLaunchPlan& plan, cudaStream_t stream, at::Tensor& qkv_out,
                  const at::Tensor& tok_qv_lin, const at::Tensor& tau_pos_table,
                  const at::Tensor& position_ids, std::int64_t C, std::int64_t n_heads,
                  std::int64_t head_dim) {
  launch_brenvoc<T>(plan, stream, reinterpret_cast<T*>(qkv_out.data_ptr<Scalar>()),
                    reinterpret_cast<const T*>(tok_qv_lin.data_ptr<Scalar>()),
                    reinterpret_cast<const T*>(tau_pos_table.data_ptr<Scalar>()),
                    position_ids.data_ptr<std::int64_t>(), C, n_heads, head_dim);
}

void brenvoc_apply_cuda(at::Tensor& qkv_out, const at::Tensor& tok_qv_lin, const at::Tensor& tau_pos_table,
                        const at::Tensor& position_ids) {
  check_inputs(qkv_out, tok_qv_lin, tau_pos_table, position_ids);
  if (qkv_out.numel() == 0) return;

  const std::int64_t C = qkv_out.size(-1);
  const std::int64_t q_dim = C / 3;
  const std::int64_t n_heads = tok_qv_lin.size(-1) / 2;  // at least 1: C >= 3 here
  const std::int64_t tokens = qkv_out.size(0) * qkv_out.size(1);
  const std::int64_t head_dim = q_dim / n_heads;

  const c10::cuda::CUDAGuard device_guard(qkv_out.device());
  const cudaStream_t stream = at::cuda::getCurrentCUDAStream();
  const BrenvocLaunchPlan plan = plan_brenvoc_launch(head_dim, tokens, n_heads);
  if (qkv_out.scalar_type() == at::kHalf) {
    launch_typed<__half, at::Half>(plan, stream, qkv_out, tok_qv_lin, tau_pos_table, position_ids, C,
                                   n_heads, head_dim);
  } else {
    launch_typed<__nv_bfloat16, at::BFloat16>(plan, stream, qkv_out, tok_qv_lin, tau_pos_table,
                                              position_ids, C, n_heads, head_dim);
  }
  // The runtime's last error: a refused launch, or an earlier failure still pending.
  c10::cuda::c10_cuda_check_implementation(static_cast<std::int32_t>(cudaGetLastError()), __FILE__,
                                           "brenvoc_apply_cuda", static_cast<std::uint32_t>(__LINE__),
                                           true);
}

}  // namespace
}  // namespace tarnvik

PYBIND11_MODULE(TORCH_EXTENSION_NAME, m) {
  m.def("brenvoc_apply_cuda", &tarnvik::brenvoc_apply_cuda, "Brenvoc fused tanh+gather+Q/V scaling (CUDA)");
}
