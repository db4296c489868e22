// The decode-attention library's argument table: its 18 parameters, from which the frame derives
// the checks, every failure message and the `call_signature`. The frame's own tests and the check
// benchmark use it too, as the one 18-argument table of a shipped library.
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

inline constexpr f::ArgumentTable kTable = f::argument_table<kParams>();

// Positions of the parameters the launch reads.
enum Param : int {
  kQ = 0,
  kK = 1,
  kV = 2,
  kO = 3,
  kSoftmaxScale = 5,
  kKScale = 6,
  kVScale = 7,
  kSeqUsedK = 11,
  kPageTable = 12,
};

// Symbols: n0 sequences, n1 query positions, n2 heads, n3 cache rows, n4 second cache extent,
// n5 page-table width.
enum Symbol : int { kN0 = 0, kN1 = 1, kN2 = 2, kN3 = 3, kN4 = 4, kN5 = 5 };

}  // namespace attention
