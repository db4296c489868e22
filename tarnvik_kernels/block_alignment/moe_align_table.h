// The argument table of one block-alignment build (MOE_ALIGN_CLASS and its constants): positions,
// data types, extents, alignments and strides the entry checks.
#pragma once

#include "kernel_library_frame/argument_table.h"
#include "moe_align_params.h"

namespace tarnvik::moe_align {

namespace f = tarnvik::frame;

#if MOE_ALIGN_IDS_INT64
// A row-major [n0, K] matrix, strides (K, 1), 8-byte aligned for int64 ids. Its first extent binds
// symbol n0.
inline constexpr f::Param kTopkIds =
    f::tensor("topk_ids", f::DataType::int64, {f::n(0), MOE_ALIGN_K}, 8, {f::stride(MOE_ALIGN_K), f::stride(1)});
#else
// The int32 form of the same matrix, 4-byte aligned.
inline constexpr f::Param kTopkIds =
    f::tensor("topk_ids", f::DataType::int32, {f::n(0), MOE_ALIGN_K}, 4, {f::stride(MOE_ALIGN_K), f::stride(1)});
#endif

// A contiguous, 4-byte aligned int32 vector of the given extent, either a symbol or a fixed count.
constexpr f::Param int32_vector(const char* name, f::Extent extent) {
  return f::tensor(name, f::DataType::int32, {extent}, 4, {f::stride(1)});
}

#if MOE_ALIGN_CLASS == MOE_ALIGN_LORA || MOE_ALIGN_CLASS == MOE_ALIGN_LARGE_LORA
// The entry's tensor positions follow this order. `token_lora_mapping` shares n0, so its length
// must equal the rows of `topk_ids`. Both strides are one-element tensors.
inline constexpr f::Param kParams[] = {
    kTopkIds,
    int32_vector("token_lora_mapping", f::n(0)),
    int32_vector("sorted_token_ids", f::n(1)),
    int32_vector("expert_ids", f::n(2)),
    int32_vector("num_tokens_post_pad", f::n(3)),
    int32_vector("sorted_stride", 1),
    int32_vector("expert_stride", 1),
    int32_vector("expert_map", MOE_ALIGN_E),
#if MOE_ALIGN_CLASS == MOE_ALIGN_LARGE_LORA
    int32_vector("cumsum_buffer", f::n(4)),
#endif
};
#else
// Without LoRA, `num_tokens_post_pad` holds a single element and `cumsum_buffer` exactly 64.
inline constexpr f::Param kParams[] = {
    kTopkIds,
    int32_vector("sorted_token_ids", f::n(1)),
    int32_vector("expert_ids", f::n(2)),
    int32_vector("num_tokens_post_pad", 1),
    int32_vector("expert_map", MOE_ALIGN_E),
#if MOE_ALIGN_CLASS == MOE_ALIGN_LARGE
    int32_vector("cumsum_buffer", 64),
#endif
};
#endif

inline constexpr f::ArgumentTable kTable = f::argument_table<kParams>();

}  // namespace tarnvik::moe_align
