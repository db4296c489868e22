// The GELU residual kernel's GPU symbol and parameter records, shared by the library's host code,
// its kernel and the tests.
#pragma once

#include "kernel_library_frame/kernel_tensor_arg.h"

// The one kernel of the library, under the name its loader looks up.
#define GELU_RESIDUAL_KERNEL                                                                   \
  kernel_cutlass_kernel_tarnvik_kernelsgelu_residualkernelGeluResidualHighOccupancy_object_at__tensorptrbf16gmemalign16o1024i64div81_tensorptrbf16gmemalign16o2048i64div81_0

namespace gelu_residual {

// {data, n0, row stride in elements}: widths, column strides and element type are compiled in.
using RowsArg = tarnvik::frame::KernelTensorArg<1, 1>;
static_assert(sizeof(RowsArg) == 24);

}  // namespace gelu_residual
