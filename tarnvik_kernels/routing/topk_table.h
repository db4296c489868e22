// The routing library's parameters: bf16 logits [n0, 64] in, bf16 weights and int32 experts
// [n0, 8] out, every row stride a multiple of 8 elements.
#pragma once

#include "kernel_library_frame/argument_table.h"

namespace tarnvik::routing {

namespace f = tarnvik::frame;

inline constexpr f::Param kParams[] = {
    f::tensor("mX", f::DataType::bfloat16, {f::n(0), 64}, 16, {f::div8, f::stride(1)}),
    f::tensor("mValues", f::DataType::bfloat16, {f::n(0), 8}, 16, {f::div8, f::stride(1)}),
    // 32-byte rows: each row of eight indices leaves with two 16-byte stores.
    f::tensor("mIndices", f::DataType::int32, {f::n(0), 8}, 32, {f::div8, f::stride(1)}),
};

inline constexpr f::ArgumentTable kTable = f::argument_table<kParams>();

}  // namespace tarnvik::routing
