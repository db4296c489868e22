// The probe library's kernel names and parameter records, shared by its host code and kernels.
#pragma once

#include "kernel_library_frame/kernel_tensor_arg.h"

// GPU symbols of the kernels, in launch order.
#define PROBE_ROWS_KERNEL probe_rows_kernel_sm87_0
#define PROBE_DOUBLE_KERNEL probe_double_kernel_sm87_0

namespace probe {

using tarnvik::frame::KernelTensorArg;
using XArg = KernelTensorArg<2, 2>;      // mode order (1, 0): extents n1, n0; strides [1], [0]
using WArg = KernelTensorArg<2, 1>;      // n0, n1; stride [0]
using IdxArg = KernelTensorArg<1, 0>;    // n2
using TabArg = KernelTensorArg<1, 1>;    // n0; stride [0]
using BytesArg = KernelTensorArg<1, 0>;  // n1 (row stride 16 is fixed)
using OutArg = KernelTensorArg<2, 1>;    // n0, n1; stride [0]

}  // namespace probe
