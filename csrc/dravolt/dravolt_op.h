// The MLP block: fc1 with bias and GELU into `hidden`, then fc2 with bias plus `residual` into
// `out`, both through this module's own cuBLASLt runner. Included by the module and by the test
// build that puts a recording backend behind the runner and the device calls.
#pragma once

#include <torch/extension.h>

#include "lt_runner.h"

#ifndef TARNVIK_MODULE_DEVICE
#include "cuda_device.h"
#define TARNVIK_MODULE_DEVICE ::tarnvik::lt_backend::CudaDevice
#endif

namespace tarnvik {
namespace {

using ModuleDevice = TARNVIK_MODULE_DEVICE;

void check_inputs(const at::Tensor& out, const at::Tensor& hidden, const at::Tensor& x, const at::Tensor& w1,
                  const at::Tensor& b1, const at::Tensor& w2, const at::Tensor& b2, const at::Tensor& residual) {
  TORCH_CHECK(x.device().is_cuda(), "x must be CUDA");
  TORCH_CHECK(w1.device().is_cuda(), "w1 must be CUDA");
  TORCH_CHECK(w2.device().is_cuda(), "w2 must be CUDA");
  TORCH_CHECK(b1.device().is_cuda(), "b1 must be CUDA");
  TORCH_CHECK(b2.device().is_cuda(), "b2 must be CUDA");
  TORCH_CHECK(residual.device().is_cuda(), "residual must be CUDA");
  TORCH_CHECK(out.device().is_cuda(), "out must be CUDA");
  TORCH_CHECK(hidden.device().is_cuda(), "hidden must be CUDA");

  TORCH_CHECK(x.dim() == 2, "x must be 2D (M, in_dim)");
  TORCH_CHECK(w1.dim() == 2, "w1 must be 2D (hidden_dim, in_dim)");
  TORCH_CHECK(w2.dim() == 2, "w2 must be 2D (out_dim, hidden_dim)");
  TORCH_CHECK(b1.dim() == 1, "b1 must be 1D (hidden_dim,)");
  TORCH_CHECK(b2.dim() == 1, "b2 must be 1D (out_dim,)");
  TORCH_CHECK(out.dim() == 2, "out must be 2D (M, out_dim)");
  TORCH_CHECK(hidden.dim() == 2, "hidden must be 2D (M, hidden_dim)");
  TORCH_CHECK(residual.dim() == 2, "residual must be 2D (M, out_dim)");

  TORCH_CHECK(x.is_contiguous(), "x must be contiguous");
  TORCH_CHECK(w1.is_contiguous(), "w1 must be contiguous");
  TORCH_CHECK(w2.is_contiguous(), "w2 must be contiguous");
  TORCH_CHECK(b1.is_contiguous(), "b1 must be contiguous");
  TORCH_CHECK(b2.is_contiguous(), "b2 must be contiguous");
  TORCH_CHECK(out.is_contiguous(), "out must be contiguous");
  TORCH_CHECK(hidden.is_contiguous(), "hidden must be contiguous");
  TORCH_CHECK(residual.is_contiguous(), "residual must be contiguous");

  const auto dtype = x.scalar_type();
  TORCH_CHECK(w1.scalar_type() == dtype, "x and w1 must have same dtype");
  TORCH_CHECK(w2.scalar_type() == dtype, "x and w2 must have same dtype");
  TORCH_CHECK(b1.scalar_type() == dtype, "x and b1 must have same dtype");
  TORCH_CHECK(b2.scalar_type() == dtype, "x and b2 must have same dtype");
  TORCH_CHECK(out.scalar_type() == dtype, "x and out must have same dtype");
  TORCH_CHECK(hidden.scalar_type() == dtype, "x and hidden must have same dtype");
  TORCH_CHECK(residual.scalar_type() == dtype, "x and residual must have same dtype");
  TORCH_CHECK(dtype == at::kHalf || dtype == at::kBFloat16, "Only float16/bfloat16 are supported");

  const int64_t M = x.size(0), in_dim = x.size(1), hidden_dim = w1.size(0), out_dim = w2.size(0);
  TORCH_CHECK(w1.size(1) == in_dim, "w1 must have shape (hidden_dim, in_dim)");
  TORCH_CHECK(b1.size(0) == hidden_dim, "b1 must have shape (hidden_dim,)");
  TORCH_CHECK(hidden.size(0) == M && hidden.size(1) == hidden_dim, "hidden must have shape (M, hidden_dim)");
  TORCH_CHECK(w2.size(1) == hidden_dim, "w2 must have shape (out_dim, hidden_dim)");
  TORCH_CHECK(b2.size(0) == out_dim, "b2 must have shape (out_dim,)");
  TORCH_CHECK(out.size(0) == M && out.size(1) == out_dim, "out must have shape (M, out_dim)");
  TORCH_CHECK(residual.size(0) == M && residual.size(1) == out_dim, "residual must have shape (M, out_dim)");
}

}  // namespace

void dravolt_gelu_bias_residual_cuda(at::Tensor& out, at::Tensor& hidden, at::Tensor& x, at::Tensor& w1,
                                     at::Tensor& b1, at::Tensor& w2, at::Tensor& b2, at::Tensor& residual) {
  check_inputs(out, hidden, x, w1, b1, w2, b2, residual);
  const ModuleDevice::Guard guard(x.device());
  int device = -1;
  TORCH_CHECK(ModuleDevice::cudaGetDevice(&device) == cudaSuccess, "cudaGetDevice failed");
  const cudaStream_t stream = ModuleDevice::current_stream(device);

  // Sizes go to cuBLASLt as 32-bit integers, unchecked.
  const int M = static_cast<int>(x.size(0));
  const int in_dim = static_cast<int>(x.size(1));
  const int hidden_dim = static_cast<int>(w1.size(0));
  const int out_dim = static_cast<int>(w2.size(0));
  const cudaDataType_t dtype = x.scalar_type() == at::kBFloat16 ? CUDA_R_16BF : CUDA_R_16F;

  // fc1: hidden = GELU(x . w1^T + b1); beta 0, so hidden's old contents are not read.
  lt_matmul(w1.const_data_ptr(), x.const_data_ptr(), hidden.const_data_ptr(), hidden.data_ptr(), hidden_dim, M, in_dim, dtype,
            CUBLASLT_EPILOGUE_GELU_BIAS, b1.const_data_ptr(), 1.0f, 0.0f, stream, device);
  // fc2: out = hidden . w2^T + b2 + residual, on the same stream, so after fc1.
  lt_matmul(w2.const_data_ptr(), hidden.const_data_ptr(), residual.const_data_ptr(), out.data_ptr(), out_dim, M, hidden_dim, dtype,
            CUBLASLT_EPILOGUE_BIAS, b2.const_data_ptr(), 1.0f, 1.0f, stream, device);
}

namespace {

// The module's one function, as the module and its test build both register it.
void define_dravolt(pybind11::module_& m) {
  m.def("dravolt_gelu_bias_residual_cuda", &dravolt_gelu_bias_residual_cuda,
        "Dravolt: fc1+gelu+bias then fc2+bias+residual (CUDA)");
}

}  // namespace
}  // namespace tarnvik
