// The kernels of one build (MOE_ALIGN_CLASS and its constants), under their GPU names: the same
// text becomes the fat binary and the host image.
#pragma once

#include "moe_align_kernels.cuh"

namespace tarnvik::moe_align::build {
using C = BuildConfig;
}

#if MOE_ALIGN_CLASS == MOE_ALIGN_PLAIN
extern "C" __global__ void __launch_bounds__(256)
    MOE_ALIGN_KERNEL(tarnvik::moe_align::DynamicArg topk_ids, tarnvik::moe_align::DynamicArg sorted_token_ids,
                     tarnvik::moe_align::DynamicArg expert_ids, tarnvik::moe_align::FixedArg num_tokens_post_pad,
                     tarnvik::moe_align::FixedArg expert_map) {
  tarnvik::moe_align::plain_kernel<tarnvik::moe_align::build::C>(topk_ids, sorted_token_ids, expert_ids,
                                                                 num_tokens_post_pad, expert_map);
}
#elif MOE_ALIGN_CLASS == MOE_ALIGN_LORA
extern "C" __global__ void __launch_bounds__(256)
    MOE_ALIGN_KERNEL(tarnvik::moe_align::DynamicArg topk_ids, tarnvik::moe_align::DynamicArg token_lora_mapping,
                     tarnvik::moe_align::DynamicArg sorted_token_ids, tarnvik::moe_align::DynamicArg expert_ids,
                     tarnvik::moe_align::DynamicArg num_tokens_post_pad, tarnvik::moe_align::FixedArg sorted_stride,
                     tarnvik::moe_align::FixedArg expert_stride, tarnvik::moe_align::FixedArg expert_map) {
  tarnvik::moe_align::lora_kernel<tarnvik::moe_align::build::C>(topk_ids, token_lora_mapping, sorted_token_ids,
                                                                expert_ids, num_tokens_post_pad, sorted_stride,
                                                                expert_stride, expert_map);
}
#elif MOE_ALIGN_CLASS == MOE_ALIGN_LARGE
// 1024 threads at no more than 64 registers each.
extern "C" __global__ void __launch_bounds__(1024)
    MOE_ALIGN_ALIGN_KERNEL(tarnvik::moe_align::DynamicArg topk_ids, tarnvik::moe_align::DynamicArg sorted_token_ids,
                           tarnvik::moe_align::DynamicArg expert_ids, tarnvik::moe_align::FixedArg num_tokens_post_pad,
                           tarnvik::moe_align::FixedArg expert_map, tarnvik::moe_align::FixedArg cumsum_buffer) {
  tarnvik::moe_align::large_align_kernel<tarnvik::moe_align::build::C>(topk_ids, sorted_token_ids, expert_ids,
                                                                       num_tokens_post_pad, expert_map,
                                                                       cumsum_buffer);
}
extern "C" __global__ void __launch_bounds__(256)
    MOE_ALIGN_SCATTER_KERNEL(tarnvik::moe_align::DynamicArg topk_ids, tarnvik::moe_align::DynamicArg sorted_token_ids,
                             tarnvik::moe_align::FixedArg expert_map, tarnvik::moe_align::FixedArg cumsum_buffer) {
  tarnvik::moe_align::large_scatter_kernel<tarnvik::moe_align::build::C>(topk_ids, sorted_token_ids, expert_map,
                                                                         cumsum_buffer);
}
#elif MOE_ALIGN_CLASS == MOE_ALIGN_LARGE_LORA
// 1024 threads at no more than 64 registers each.
extern "C" __global__ void __launch_bounds__(1024)
    MOE_ALIGN_ALIGN_KERNEL(tarnvik::moe_align::DynamicArg topk_ids, tarnvik::moe_align::DynamicArg token_lora_mapping,
                           tarnvik::moe_align::DynamicArg sorted_token_ids, tarnvik::moe_align::DynamicArg expert_ids,
                           tarnvik::moe_align::DynamicArg num_tokens_post_pad,
                           tarnvik::moe_align::FixedArg sorted_stride, tarnvik::moe_align::FixedArg expert_stride,
                           tarnvik::moe_align::FixedArg expert_map, tarnvik::moe_align::DynamicArg cumsum_buffer) {
  tarnvik::moe_align::large_lora_align_kernel<tarnvik::moe_align::build::C>(
      topk_ids, token_lora_mapping, sorted_token_ids, expert_ids, num_tokens_post_pad, sorted_stride,
      expert_stride, expert_map, cumsum_buffer);
}
extern "C" __global__ void __launch_bounds__(256)
    MOE_ALIGN_SCATTER_KERNEL(tarnvik::moe_align::DynamicArg topk_ids, tarnvik::moe_align::DynamicArg token_lora_mapping,
                             tarnvik::moe_align::DynamicArg sorted_token_ids, tarnvik::moe_align::FixedArg sorted_stride,
                             tarnvik::moe_align::DynamicArg num_tokens_post_pad,
                             tarnvik::moe_align::FixedArg expert_map, tarnvik::moe_align::DynamicArg cumsum_buffer) {
  tarnvik::moe_align::large_lora_scatter_kernel<tarnvik::moe_align::build::C>(
      topk_ids, token_lora_mapping, sorted_token_ids, sorted_stride, num_tokens_post_pad, expert_map,
      cumsum_buffer);
}
#endif
