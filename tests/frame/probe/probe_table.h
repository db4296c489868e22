// The probe kernel library's parameters: a table that uses every kind, data type, alignment,
// extent and stride rule of the frame, so that its tests reach every check and message.
#pragma once

#include "kernel_library_frame/argument_table.h"

namespace probe {

namespace f = tarnvik::frame;
using f::DataType;

inline constexpr f::Param kParams[] = {
    f::tensor("mX", DataType::bfloat16, {f::n(0), f::n(1), 8}, 16, {f::div8, f::div8, f::stride(1)}),
    f::tensor("mW", DataType::float32, {f::n(0), f::n(1)}, 32, {f::free_stride, f::stride(1)}),
    f::none("mLSE"),
    f::float32("scale"),
    f::int32("bias"),
    f::tensor("mIdx", DataType::int32, {f::n(2)}, 4, {f::stride(1)}),
    f::tensor("mTab", DataType::int64, {f::n(0), 2}, 8, {f::div8, f::stride(1)}),
    f::tensor("mBytes", DataType::uint8, {f::n(1), 16}, 16, {f::stride(16), f::stride(1)}),
    f::tensor("mOut", DataType::float32, {f::n(0), f::n(1)}, 16, {f::free_stride, f::stride(1)}),
};

inline constexpr f::ArgumentTable kTable = f::argument_table<kParams>();

// Launch shape: one block of 32 threads per row of mX, with more dynamic shared memory than a
// kernel gets without opting in, so a launch only succeeds on a device the loader prepared.
inline constexpr unsigned kThreads = 32;
inline constexpr unsigned kDynamicSharedBytes = 64 * 1024;

}  // namespace probe
