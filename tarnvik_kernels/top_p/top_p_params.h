// The top-p sampling libraries' kernel names, launch shapes and kernel parameter records, shared by
// the host code and the kernels.
#pragma once

#include "kernel_library_frame/kernel_tensor_arg.h"

#include <cstdint>

// GPU symbols of the two builds' kernels.
#define TOP_P_KERNEL_V1024                                                                         \
  kernel_cutlass_kernel_tarnvik_kernelssamplingkernelTopPSamplingRejection_object_at__tensorptri64_gmem_o_1_tensorptrf32_gmem_o_102410241_tensorptrf32_gmem_o_1_tensorptrf32_gmem_o_16161_0
#define TOP_P_KERNEL_V51200                                                                        \
  kernel_cutlass_kernel_tarnvik_kernelssamplingkernelTopPSamplingRejection_object_at__tensorptri64_gmem_o_1_tensorptrf32_gmem_o_51200512001_tensorptrf32_gmem_o_1_tensorptrf32_gmem_o_16161_0

namespace tarnvik::top_p {

// Each of the four tensors travels as its data pointer and the row count n0; V, the 16 uniforms
// per row and every stride are compiled in.
using RowsArg = tarnvik::frame::KernelTensorArg<1, 0>;

inline constexpr int kRounds = 16;

// Per vocabulary size: threads per block, and the block state in dynamic shared memory (three
// per-warp arrays of 32-bit slots, then 48 bytes of block scalars).
template <int V>
struct Build;
template <>
struct Build<1024> {
  static constexpr int threads = 128;
};
template <>
struct Build<51200> {
  static constexpr int threads = 768;
};

template <int V>
struct Shape {
  static constexpr int vocab = V;
  static constexpr int threads = Build<V>::threads;
  static constexpr int warps = threads / 32;
  static constexpr int chunk = 4 * threads;          // elements per chunk, 4 per thread
  static constexpr int full_chunks = V / chunk;
  static constexpr int tail = V - full_chunks * chunk;  // elements of a last, partial chunk
  static constexpr int chunks = full_chunks + (tail > 0 ? 1 : 0);
  static constexpr unsigned shared_bytes = 12 * warps + 48;
};

static_assert(Shape<1024>::chunks == 2 && Shape<1024>::tail == 0 && Shape<1024>::shared_bytes == 96);
static_assert(Shape<51200>::full_chunks == 16 && Shape<51200>::tail == 2048 &&
              Shape<51200>::shared_bytes == 336);

}  // namespace tarnvik::top_p
