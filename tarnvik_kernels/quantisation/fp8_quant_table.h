// The argument table of the FP8 quantisation libraries, per row width H, and the text of the one
// refusal the entry adds to the table's checks.
#pragma once

#include "kernel_library_frame/argument_table.h"

namespace tarnvik::fp8_quant {

namespace f = tarnvik::frame;

template <int H>
inline constexpr f::Param kParams[] = {
    f::tensor("mOut", f::DataType::uint8, {f::n(0), H}, 8, {f::div8, f::stride(1)}),
    f::tensor("mScale", f::DataType::float32, {f::n(0)}, 4, {f::stride(1)}),
    f::tensor("mIn", f::DataType::bfloat16, {f::n(0), H}, 16, {f::div8, f::stride(1)}),
    f::int32("num_rows"),
};

template <int H>
inline constexpr f::ArgumentTable kTable = f::argument_table<kParams<H>>();

// Positions of the parameters.
inline constexpr int kOut = 0, kScale = 1, kIn = 2, kNumRows = 3;

// num_rows above n0 would have the kernel read and write past both matrices. Refused as
// "Out of bound ", "value ", "on argument ", "#3", the signature, then this expectation.
inline constexpr const char* kNumRowsExpectation = ", expected to be at most mOut.shape[0]";

}  // namespace tarnvik::fp8_quant
