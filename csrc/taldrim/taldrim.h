// MoE reduction: output[t, :] = input[t, 0, :] + ... + input[t, top_k - 1, :].
#pragma once

#include "taldrim_plan.h"

#include <ATen/core/Tensor.h>
#include <cuda_bf16.h>
#include <cuda_runtime_api.h>

#include <cstdint>

namespace tarnvik::moe {

// Throws PyTorch's error with the message of the first argument rule broken.
void check_inputs(const at::Tensor& input, const at::Tensor& output);

// Sums each token's top_k expert rows of `input` [num_tokens, top_k, hidden] into `output`
// [num_tokens, hidden] on the current stream of input's device.
void taldrim(at::Tensor& input, at::Tensor& output);

// The library path: PyTorch's sum over the expert dimension, written into `output`.
void sum_expert_rows(const at::Tensor& input, at::Tensor& output);

// The kernel path: launches taldrim_bf16x8_kernel as `plan` says and raises PyTorch's CUDA error
// if the runtime refused the launch.
void run_taldrim_kernel(const TaldrimPlan& plan, cudaStream_t stream, __nv_bfloat16* output,
                        const __nv_bfloat16* input, std::int32_t hidden);

}  // namespace tarnvik::moe
