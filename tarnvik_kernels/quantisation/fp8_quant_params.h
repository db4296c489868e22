// Fp8QuantSinglePass: the kernel names each build's loader looks up, the kernel parameter records
// and the launch shape, shared by the host entry, the kernels and the tests. No CUDA runtime, no
// TVM FFI.
#pragma once

#include "kernel_library_frame/kernel_tensor_arg.h"

#include <cstdint>

// GPU symbols of the kernel, one per row width (both H = 1024 builds carry the same name).
#define FP8_QUANT_KERNEL_H1024 \
  kernel_cutlass_kernel_tarnvik_kernelsfp8_quant_cutekernelFp8QuantSinglePass_object_at__tensorptri8gmemalign8o1024i64div81_tensorptrf32gmemo1_tensorptrbf16gmemalign16o1024i64div81__False_0
#define FP8_QUANT_KERNEL_H2048 \
  kernel_cutlass_kernel_tarnvik_kernelsfp8_quant_cutekernelFp8QuantSinglePass_object_at__tensorptri8gmemalign8o2048i64div81_tensorptrf32gmemo1_tensorptrbf16gmemalign16o2048i64div81__False_0

// The kernel-class path of the launcher symbols, per row width.
#define FP8_QUANT_LAUNCHER_PATH_H1024 \
  tarnvik_kernelsfp8_quant_cutekernelFp8QuantSinglePass_object_at__FakeTensorUint8i32div11024i64div81_FakeTensorFloat32i32div11_FakeTensorBFloat16i32div11024i64div81
#define FP8_QUANT_LAUNCHER_PATH_H2048 \
  tarnvik_kernelsfp8_quant_cutekernelFp8QuantSinglePass_object_at__FakeTensorUint8i32div12048i64div81_FakeTensorFloat32i32div11_FakeTensorBFloat16i32div12048i64div81

namespace tarnvik::fp8_quant {

using frame::KernelTensorArg;
using OutArg = KernelTensorArg<1, 1>;    // mOut: n0; row stride (the last stride is fixed at 1)
using ScaleArg = KernelTensorArg<1, 0>;  // mScale: n0 (its stride is fixed at 1)
using InArg = KernelTensorArg<1, 1>;     // mIn: n0; row stride

// The largest finite E4M3 magnitude; amax / kFp8Max is the row scale.
inline constexpr float kFp8Max = 448.0f;
// The smallest scale a row gets (the float32 nearest to 1e-6), so an all-zero row divides safely.
inline constexpr float kMinScale = 1e-6f;

// One warp per row, w rows per block.
constexpr unsigned block_threads(int rows_per_block) { return 32u * static_cast<unsigned>(rows_per_block); }

// Blocks of the grid: num_rows for w = 1; for w = 8 the floor of (num_rows + 7) / 8 in 32-bit
// signed arithmetic (wrapping as the 32-bit sum does). A count of zero or below reaches the launch
// as it is, which the runtime refuses (a negative count is an out-of-range unsigned extent).
template <int RowsPerBlock>
constexpr std::uint32_t grid_blocks(std::int32_t num_rows) {
  static_assert(RowsPerBlock == 1 || RowsPerBlock == 8, "built for one or eight rows per block");
  if constexpr (RowsPerBlock == 1) {
    return static_cast<std::uint32_t>(num_rows);
  } else {
    const auto sum = static_cast<std::int32_t>(static_cast<std::uint32_t>(num_rows) + 7u);
    return static_cast<std::uint32_t>(sum >> 3);  // arithmetic shift: the floor of sum / 8
  }
}

}  // namespace tarnvik::fp8_quant
