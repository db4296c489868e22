// The decode-attention kernel's GPU name, launch shape and by-value parameter records, shared by
// the library's host code and the kernel so that neither can drift from the other.
#pragma once

#include "kernel_library_frame/kernel_tensor_arg.h"

#include <cstddef>

// The GPU image's symbol of the kernel, the name the loader looks up.
#define FLASH_DECODE_KERNEL                                                                         \
  kernel_cutlass_kernel_tarnvik_kernelsdecode_attncuteflash_decode_sm90FlashAttentionDecodeSm90_object_at__tensorptrbf16gmemalign16o64i64div81i64div8i64div8_tensorptri8gmemalign16o64i64div16_0

// The kernel-class path that the launcher's and its twin's symbols carry.
#define FLASH_DECODE_PATH                                                                           \
  tarnvik_kernelsdecode_attncuteflash_decode_sm90FlashAttentionDecodeSm90_object_at__FakeTensorBFloat16i32div1i32div1i32div164i64div8i64div8i64div81_FakeTensorUint8i3

namespace attention {

using tarnvik::frame::KernelTensorArg;

// A 4-D tensor [d0, d1, d2, 64] in the kernel's mode order (1, 2, 0): extents d1, d2, d0 and
// strides [1], [2], [0]; the extent 64 and the unit innermost stride are compiled in.
using Tensor4Arg = KernelTensorArg<3, 3>;
// mSeqUsedK [n0]: its extent; the unit stride is compiled in.
using SeqUsedArg = KernelTensorArg<1, 0>;
// mPageTable [n0, n5]: both extents and the row stride.
using PageTableArg = KernelTensorArg<2, 1>;

// Indices into a Tensor4Arg's extents and strides.
inline constexpr int kMode1 = 0, kMode2 = 1, kMode0 = 2;

inline constexpr int kHeadDim = 64;
inline constexpr int kDimsPerThread = 16;  // thread x owns dimensions 16x .. 16x+15
inline constexpr int kTileKeys = 64;       // two keys per thread z
inline constexpr int kWindowKeys = 256;    // key positions whose cache offsets are held at once

// Block (4, 1, 32); one block per (sequence, head).
inline constexpr unsigned kBlockX = 4, kBlockZ = 32;

// Dynamic shared memory: two key and two value tile buffers, then the page-offset table.
inline constexpr std::size_t kTileBytes = kTileKeys * kHeadDim;  // 4096
inline constexpr std::size_t kKeyBuffer0 = 0;
inline constexpr std::size_t kValueBuffer0 = 2 * kTileBytes;       // 8192
inline constexpr std::size_t kOffsetTable = 4 * kTileBytes;        // 16384
inline constexpr std::size_t kOffsetTableBytes = kWindowKeys / 4 * 6 * 4;  // groups of four, six words apart
inline constexpr std::size_t kDynamicSharedBytes = kOffsetTable + kOffsetTableBytes;
static_assert(kDynamicSharedBytes == 17920);

// The final reduction's place in the same memory: per-warp accumulators, maxima and sums.
inline constexpr std::size_t kWarpAccumulators = 0;
inline constexpr std::size_t kWarpMaxima = 8192;
inline constexpr std::size_t kWarpSums = 8320;

}  // namespace attention
