// Block alignment: the constants of one build, the kernel-parameter records and the GPU names of
// the kernels, shared by the host entry, the kernels and their host image.
//
// A build is chosen by
//   MOE_ALIGN_CLASS      1 MoeAlignBlockSizeCuTe, 2 MoeAlignBlockSizeCuTeLarge,
//                        3 MoeAlignBlockSizeCuTeLora, 4 MoeAlignBlockSizeCuTeLargeLora
//   MOE_ALIGN_IDS_INT64  1 for int64 `topk_ids`, 0 for int32
//   MOE_ALIGN_K, MOE_ALIGN_E, MOE_ALIGN_B  top-k, expert count, block size
// (the kernel templates themselves take these as a configuration type and need none of them).
#pragma once

#include "kernel_library_frame/kernel_tensor_arg.h"

#include <cstdint>

#define MOE_ALIGN_PLAIN 1
#define MOE_ALIGN_LARGE 2
#define MOE_ALIGN_LORA 3
#define MOE_ALIGN_LARGE_LORA 4

namespace tarnvik::moe_align {

// A tensor with one dynamic extent passes {data, extent}; a fully fixed one its data alone.
using DynamicArg = frame::KernelTensorArg<1, 0>;
using FixedArg = frame::KernelTensorArg<0, 0>;

// Threads per block of each kernel.
inline constexpr unsigned kCountingThreads = 1024;  // `align_kernel`
inline constexpr unsigned kBlockThreads = 256;      // `kernel` and `scatter_kernel`

// One build's constants. `Id` is the element type of `topk_ids`.
template <class IdType, int TopK, int Experts, int Block>
struct Config {
  using Id = IdType;
  static constexpr int K = TopK;
  static constexpr int E = Experts;
  static constexpr int B = Block;
  static_assert(K >= 1 && E >= 1 && E <= 64 && B >= 1);
};

// Shared arrays of a counting block, each on a 16-byte boundary: `counts` [E], `starts` [E + 1],
// and `fill` [E] in the one-kernel classes.
constexpr unsigned round16(unsigned bytes) { return (bytes + 15u) / 16u * 16u; }
constexpr unsigned counts_offset() { return 0; }
constexpr unsigned starts_offset(int experts) { return round16(4u * experts); }
constexpr unsigned fill_offset(int experts) {
  return starts_offset(experts) + round16(4u * (experts + 1));
}
// Dynamic shared memory of the counting kernels: 528 bytes for E = 64 (32 for E = 1) without
// `fill`, 784 with it.
constexpr unsigned counting_shared_bytes(int experts) { return fill_offset(experts); }
constexpr unsigned one_kernel_shared_bytes(int experts) {
  return fill_offset(experts) + round16(4u * experts);
}

static_assert(counting_shared_bytes(64) == 528 && counting_shared_bytes(1) == 32);
static_assert(one_kernel_shared_bytes(64) == 784);

}  // namespace tarnvik::moe_align

// ---- the GPU names of this build's kernels ------------------------------------------------------
#if defined(MOE_ALIGN_CLASS)

#define MOE_ALIGN_CAT_(a, b, c) a##b##c
#define MOE_ALIGN_CAT(a, b, c) MOE_ALIGN_CAT_(a, b, c)

// How the kernel names and the launcher symbols spell `topk_ids`.
#if MOE_ALIGN_IDS_INT64
#define MOE_ALIGN_IDS_NAME tensorptri64_gmem_o_881
#define MOE_ALIGN_IDS_FAKE FakeTensorInt64_i32_div1_8_8_1
#elif MOE_ALIGN_K == 8
#define MOE_ALIGN_IDS_NAME tensorptri32_gmem_o_881
#define MOE_ALIGN_IDS_FAKE FakeTensorInt32_i32_div1_8_8_1
#else
#define MOE_ALIGN_IDS_NAME tensorptri32_gmem_o_111
#define MOE_ALIGN_IDS_FAKE FakeTensorInt32_i32_div1_1_1_1
#endif

#if MOE_ALIGN_CLASS == MOE_ALIGN_PLAIN
#define MOE_ALIGN_KERNEL                                                                        \
  MOE_ALIGN_CAT(kernel_cutlass_kernel_tarnvik_kernelsmoe_alignkernel_MoeAlignBlockSizeCuTe_object_at__, \
                MOE_ALIGN_IDS_NAME,                                                             \
                _tensorptri32_gmem_o_1_tensorptri32_gmem_o_1_tensorptri32_gmem_o_11_tensorptri_0)
#define MOE_ALIGN_PATH                                                                          \
  MOE_ALIGN_CAT(tarnvik_kernelsmoe_alignkernel_MoeAlignBlockSizeCuTe_object_at__, MOE_ALIGN_IDS_FAKE, \
                _FakeTensorInt32_i32_div1_1_FakeTensorInt32_i32_div1_1_FakeTensorInt3)
#elif MOE_ALIGN_CLASS == MOE_ALIGN_LARGE
#define MOE_ALIGN_ALIGN_KERNEL                                                                  \
  MOE_ALIGN_CAT(                                                                                \
      kernel_cutlass_align_kernel_tarnvik_kernelsmoe_alignkernel_MoeAlignBlockSizeCuTeLarge_object_at__, \
      MOE_ALIGN_IDS_NAME, _tensorptri32_gmem_o_1_tensorptri32_gmem_o_1_tensorptri32_gmem_o_11_0)
#define MOE_ALIGN_SCATTER_KERNEL                                                                \
  MOE_ALIGN_CAT(                                                                                \
      kernel_cutlass_scatter_kernel_tarnvik_kernelsmoe_alignkernel_MoeAlignBlockSizeCuTeLarge_object_at__, \
      MOE_ALIGN_IDS_NAME, _tensorptri32_gmem_o_1_tensorptri32_gmem_o_641_tensorptri32_gmem__1)
#define MOE_ALIGN_PATH                                                                          \
  MOE_ALIGN_CAT(tarnvik_kernelsmoe_alignkernel_MoeAlignBlockSizeCuTeLarge_object_at__,          \
                MOE_ALIGN_IDS_FAKE, _FakeTensorInt32_i32_div1_1_FakeTensorInt32_i32_div1_1_FakeTenso)
#elif MOE_ALIGN_CLASS == MOE_ALIGN_LORA
#define MOE_ALIGN_KERNEL                                                                        \
  MOE_ALIGN_CAT(                                                                                \
      kernel_cutlass_kernel_tarnvik_kernelsmoe_alignkernel_MoeAlignBlockSizeCuTeLora_object_at__, \
      MOE_ALIGN_IDS_NAME,                                                                       \
      _tensorptri32_gmem_o_1_tensorptri32_gmem_o_1_tensorptri32_gmem_o_1_tensorp_0)
#define MOE_ALIGN_PATH                                                                          \
  MOE_ALIGN_CAT(tarnvik_kernelsmoe_alignkernel_MoeAlignBlockSizeCuTeLora_object_at__,           \
                MOE_ALIGN_IDS_FAKE, _FakeTensorInt32_i32_div1_1_FakeTensorInt32_i32_div1_1_FakeTensor)
#elif MOE_ALIGN_CLASS == MOE_ALIGN_LARGE_LORA
#define MOE_ALIGN_ALIGN_KERNEL                                                                  \
  MOE_ALIGN_CAT(                                                                                \
      kernel_cutlass_align_kernel_tarnvik_kernelsmoe_alignkernel_MoeAlignBlockSizeCuTeLargeLora_object_at__, \
      MOE_ALIGN_IDS_NAME,                                                                       \
      _tensorptri32_gmem_o_1_tensorptri32_gmem_o_1_tensorptri32_gmem__0)
#define MOE_ALIGN_SCATTER_KERNEL                                                                \
  MOE_ALIGN_CAT(                                                                                \
      kernel_cutlass_scatter_kernel_tarnvik_kernelsmoe_alignkernel_MoeAlignBlockSizeCuTeLargeLora_object_at__, \
      MOE_ALIGN_IDS_NAME, _tensorptri32_gmem_o_1_tensorptri32_gmem_o_1_tensorptri32_gme_1)
#define MOE_ALIGN_PATH                                                                          \
  MOE_ALIGN_CAT(tarnvik_kernelsmoe_alignkernel_MoeAlignBlockSizeCuTeLargeLora_object_at__,      \
                MOE_ALIGN_IDS_FAKE, _FakeTensorInt32_i32_div1_1_FakeTensorInt32_i32_div1_1_FakeT)
#else
#error "MOE_ALIGN_CLASS names one of the four kernel classes"
#endif

namespace tarnvik::moe_align {
#if MOE_ALIGN_IDS_INT64
using BuildConfig = Config<std::int64_t, MOE_ALIGN_K, MOE_ALIGN_E, MOE_ALIGN_B>;
#else
using BuildConfig = Config<std::int32_t, MOE_ALIGN_K, MOE_ALIGN_E, MOE_ALIGN_B>;
#endif
}  // namespace tarnvik::moe_align

#endif  // MOE_ALIGN_CLASS
