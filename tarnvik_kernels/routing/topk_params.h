// The routing library's kernel name, launcher path and kernel parameter records, shared by its host
// code and its kernel.
#pragma once

#include "kernel_library_frame/kernel_tensor_arg.h"

// GPU symbol of the one kernel: the name the loader looks up.
#define TOPK_KERNEL                                                                                  \
  kernel_cutlass_kernel_tarnvik_kernelstopkkernelTopK_object_at__tensorptrbf16gmemalign16o64i64div81_tensorptrbf16gmemalign16o8i64div81_tensorptri32gmemalign32o8i64div81_128_64_TiledCopy_Ti_0

// Kernel-class path carried by the launcher and its twin.
#define TOPK_LAUNCHER_PATH                                                                           \
  tarnvik_kernelstopkkernelTopK_object_at__FakeTensorBFloat16i32div164i64div81_FakeTensorBFloat16i32div18i64div81_FakeTensorInt32i32div18i64div81_FakeStream

namespace tarnvik::routing {

inline constexpr int kExperts = 64;  // logits per token
inline constexpr int kTopK = 8;      // experts chosen per token
inline constexpr int kThreads = 128; // one thread per token

// Each tensor travels as {data, n0, row stride}; widths, column strides and types are compiled in.
using RowsArg = frame::KernelTensorArg<1, 1>;

}  // namespace tarnvik::routing
