// The arguments of the GELU residual library nelvadi_bfloat16_h1024_sm87 and its launch shape.
// mOut [n0, 1024] and mIn [n0, 2048], bf16 rows whose row strides may be padded to any multiple
// of 8 elements (16 bytes), so every row start stays 16-byte aligned for the vector accesses.
#pragma once

#include "kernel_library_frame/argument_table.h"

namespace gelu_residual {

namespace f = tarnvik::frame;

inline constexpr int kOutWidth = 1024;
inline constexpr int kInWidth = 2 * kOutWidth;

inline constexpr f::Param kParams[] = {
    f::tensor("mOut", f::DataType::bfloat16, {f::n(0), kOutWidth}, 16, {f::div8, f::stride(1)}),
    f::tensor("mIn", f::DataType::bfloat16, {f::n(0), kInWidth}, 16, {f::div8, f::stride(1)}),
};

inline constexpr f::ArgumentTable kTable = f::argument_table<kParams>();

// One block per row, eight columns per thread: 128 threads cover the 1024 output columns.
inline constexpr unsigned kThreads = 128;
inline constexpr int kColumnsPerThread = 8;
static_assert(kThreads * kColumnsPerThread == kOutWidth);
inline constexpr unsigned kDynamicSharedBytes = 0;

}  // namespace gelu_residual
