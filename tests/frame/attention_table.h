// The decode-attention library's argument table: 18 parameters and a signature text fixed to the
// character. The generated texts must reproduce it, and it is the 18-argument call that the check
// benchmark measures.
#pragma once

#include "kernel_library_frame/argument_table.h"

namespace attention {

namespace f = tarnvik::frame;
using f::DataType;

inline constexpr f::Param kParams[] = {
    f::tensor("mQ", DataType::bfloat16, {f::n(0), f::n(1), f::n(2), 64}, 16,
              {f::div8, f::div8, f::div8, f::stride(1)}),
    f::tensor("mK", DataType::uint8, {f::n(3), f::n(4), f::n(2), 64}, 16,
              {f::div8, f::div8, f::div8, f::stride(1)}),
    f::tensor("mV", DataType::uint8, {f::n(3), f::n(4), f::n(2), 64}, 16,
              {f::div8, f::div8, f::div8, f::stride(1)}),
    f::tensor("mO", DataType::bfloat16, {f::n(0), f::n(1), f::n(2), 64}, 16,
              {f::div8, f::div8, f::div8, f::stride(1)}),
    f::none("mLSE"),
    f::float32("softmax_scale"),
    f::float32("k_scale"),
    f::float32("v_scale"),
    f::none("mCuSeqlensQ"),
    f::none("mCuSeqlensK"),
    f::none("mSeqUsedQ"),
    f::tensor("mSeqUsedK", DataType::int32, {f::n(0)}, 4, {f::stride(1)}),
    f::tensor("mPageTable", DataType::int32, {f::n(0), f::n(5)}, 4, {f::free_stride, f::stride(1)}),
    f::none("window_size_left"),
    f::none("window_size_right"),
    f::none("learnable_sink"),
    f::none("blocksparse_tensors"),
    f::none("aux_tensors"),
};

}  // namespace attention
