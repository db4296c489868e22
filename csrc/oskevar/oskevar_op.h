// The linear layer: out = x . w^T + b + residual in one cuBLASLt product through this module's own
// runner. Included by the module and by the test build that puts a recording backend behind the
// runner and the device calls.
#pragma once

#include <torch/extension.h>

// This module only ever uses the bias epilogue, so its plan key leaves the epilogue out.
#define TARNVIK_LT_KEY_WITHOUT_EPILOGUE
#include "lt_runner.h"

#ifndef TARNVIK_MODULE_DEVICE
#include "cuda_device.h"
#define TARNVIK_MODULE_DEVICE ::tarnvik::lt_backend::CudaDevice
#endif

namespace tarnvik {
namespace {

using ModuleDevice = TARNVIK_MODULE_DEVICE;

// The dimension checks take residual before out, the shape checks out before residual.
void check_inputs(const at::Tensor& out, const at::Tensor& x, const at::Tensor& w, const at::Tensor& b,
                  const at::Tensor& residual) {
  TORCH_CHECK(x.device().is_cuda(), "x must be CUDA");
  TORCH_CHECK(w.device().is_cuda(), "w must be CUDA");
  TORCH_CHECK(b.device().is_cuda(), "b must be CUDA");
  TORCH_CHECK(residual.device().is_cuda(), "residual must be CUDA");
  TORCH_CHECK(out.device().is_cuda(), "out must be CUDA");

  TORCH_CHECK(x.dim() == 2, "x must be 2D (M, in_dim)");
  TORCH_CHECK(w.dim() == 2, "w must be 2D (out_dim, in_dim)");
  TORCH_CHECK(b.dim() == 1, "b must be 1D (out_dim,)");
  TORCH_CHECK(residual.dim() == 2, "residual must be 2D (M, out_dim)");
  TORCH_CHECK(out.dim() == 2, "out must be 2D (M, out_dim)");

  TORCH_CHECK(x.is_contiguous(), "x must be contiguous");
  TORCH_CHECK(w.is_contiguous(), "w must be contiguous");
  TORCH_CHECK(b.is_contiguous(), "b must be contiguous");
  TORCH_CHECK(residual.is_contiguous(), "residual must be contiguous");
  TORCH_CHECK(out.is_contiguous(), "out must be contiguous");

  const auto dtype = x.scalar_type();
  TORCH_CHECK(w.scalar_type() == dtype, "x and w must have same dtype");
  TORCH_CHECK(b.scalar_type() == dtype, "x and b must have same dtype");
  TORCH_CHECK(residual.scalar_type() == dtype, "x and residual must have same dtype");
  TORCH_CHECK(out.scalar_type() == dtype, "x and out must have same dtype");
  TORCH_CHECK(dtype == at::kHalf || dtype == at::kBFloat16, "Only float16/bfloat16 are supported");

  const int64_t M = x.size(0), in_dim = x.size(1), out_dim = w.size(0);
  TORCH_CHECK(w.size(1) == in_dim, "w must have shape (out_dim, in_dim)");
  TORCH_CHECK(b.size(0) == out_dim, "b must have shape (out_dim,)");
  TORCH_CHECK(out.size(0) == M && out.size(1) == out_dim, "out must have shape (M, out_dim)");
  TORCH_CHECK(residual.size(0) == M && residual.size(1) == out_dim, "residual must have shape (M, out_dim)");
}

}  // namespace

void fused_linear_bias_residual_cuda(at::Tensor& out, at::Tensor& x, at::Tensor& w, at::Tensor& b,
                                     at::Tensor& residual) {
  check_inputs(out, x, w, b, residual);
  const ModuleDevice::Guard guard(x.device());
  int device = -1;
  TORCH_CHECK(ModuleDevice::cudaGetDevice(&device) == cudaSuccess, "cudaGetDevice failed");
  const cudaStream_t stream = ModuleDevice::current_stream(device);

  // Sizes go to cuBLASLt as 32-bit integers, unchecked.
  const int M = static_cast<int>(x.size(0));
  const int in_dim = static_cast<int>(x.size(1));
  const int out_dim = static_cast<int>(w.size(0));
  const cudaDataType_t dtype = x.scalar_type() == at::kBFloat16 ? CUDA_R_16BF : CUDA_R_16F;

  lt_matmul(w.const_data_ptr(), x.const_data_ptr(), residual.const_data_ptr(), out.data_ptr(), out_dim, M, in_dim, dtype,
            CUBLASLT_EPILOGUE_BIAS, b.const_data_ptr(), 1.0f, 1.0f, stream, device);
}

namespace {

// The module's one function, as the module and its test build both register it.
void define_oskevar(pybind11::module_& m) {
  m.def("fused_linear_bias_residual_cuda", &fused_linear_bias_residual_cuda, "Fused linear+bias+residual add (CUDA)");
}

}  // namespace
}  // namespace tarnvik
