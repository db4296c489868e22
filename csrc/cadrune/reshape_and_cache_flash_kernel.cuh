// The KV-cache write kernel: stores the key and value rows of new tokens in their slots of the paged
// cache, as bit copies or as FP8 E4M3 codes under per-tensor scales. Device code only (no PyTorch):
// the module's .cu launches it on the GPU and the host tests run the same source on the SIMT
// executor.
#pragma once

#include "fp8_e4m3.h"
#include "simt/device.h"

#include <cstdint>
#include <type_traits>

namespace tarnvik {
namespace kv_cache {

// ---- element conversions ----------------------------------------------------------------------

__device__ __forceinline__ float to_float(__half x) { return __half2float(x); }
__device__ __forceinline__ float to_float(__nv_bfloat16 x) {
  // A bfloat16 is the high half of a float: widening is a shift, exact for every pattern.
  const __nv_bfloat16_raw raw = x;
  return __uint_as_float(static_cast<unsigned>(raw.x) << 16);
}

template <class Dst, class Src>
struct CopyNoScaleOp {
  static_assert(std::is_same_v<Dst, Src>, "a copy stores the source type unchanged");
  __device__ __forceinline__ void operator()(Dst& dst, Src src) const { dst = src; }
};

template <class Dst, class Src>
struct CopyFp8E4M3Op {
  static_assert(std::is_same_v<Dst, unsigned char>, "FP8 codes are bytes");
  float scale;
  __device__ __forceinline__ void operator()(Dst& dst, Src src) const {
    // Correctly rounded division: the code must not depend on an approximate reciprocal.
    dst = float_to_fp8_e4m3fn_bits(__fdiv_rn(to_float(src), scale));
  }
};

// ---- vector access ----------------------------------------------------------------------------

namespace detail {

template <int Bytes>
struct Bits;
template <>
struct Bits<16> { using type = uint4; };
template <>
struct Bits<8> { using type = uint2; };
template <>
struct Bits<4> { using type = unsigned int; };
template <>
struct Bits<2> { using type = unsigned short; };

// One load or store of Bytes bytes; on the host the executor refuses a misaligned address as the
// GPU would.
template <int Bytes>
__device__ __forceinline__ typename Bits<Bytes>::type load_bits(const void* p) {
  using V = typename Bits<Bytes>::type;
  simt::detail::check_aligned(p, Bytes);
  return __ldg(static_cast<const V*>(p));
}
template <int Bytes>
__device__ __forceinline__ void store_bits(void* p, typename Bits<Bytes>::type v) {
  using V = typename Bits<Bytes>::type;
  simt::detail::check_aligned(p, Bytes);
  *static_cast<V*>(p) = v;
}

// Loads W source elements as one access, converts them one by one in registers and stores the W
// results as one access (element j of the vector is element j of the run, codes in ascending
// byte order).
template <int W, class T, class CacheT, class Op>
__device__ __forceinline__ void convert_vector(const T* src, CacheT* dst, Op op) {
  constexpr int kSrcBytes = W * static_cast<int>(sizeof(T));
  constexpr int kDstBytes = W * static_cast<int>(sizeof(CacheT));
  const auto in_bits = load_bits<kSrcBytes>(src);
  T in[W];
  memcpy(static_cast<void*>(in), &in_bits, sizeof(in));
  CacheT out[W];
  for (int j = 0; j < W; ++j) op(out[j], in[j]);
  typename Bits<kDstBytes>::type out_bits;
  memcpy(&out_bits, static_cast<const void*>(out), sizeof(out));
  store_bits<kDstBytes>(dst, out_bits);
}

__device__ __forceinline__ int min_int(int a, int b) { return a < b ? a : b; }

__device__ __forceinline__ bool aligned_to(const void* p, unsigned bytes) {
  return reinterpret_cast<std::uintptr_t>(p) % bytes == 0;
}

}  // namespace detail

// One stream at vector width W. Thread `first` of `step` threads takes elements (or vectors)
// first, first + step, ... . Only the source address decides the alignment: the caller keeps the
// destination at the same alignment.
template <int W, class T, class CacheT, class Op>
__device__ __forceinline__ void vectorize_with_alignment(const T* src, CacheT* dst, int count,
                                                         int first, int step, Op op) {
  if constexpr (W == 1) {
    for (int i = first; i < count; i += step) op(dst[i], __ldg(src + i));
  } else {
    constexpr unsigned kVecBytes = W * sizeof(T);
    if (detail::aligned_to(src, kVecBytes) && count % W == 0) {
      const int vectors = count / W;
      for (int v = first; v < vectors; v += step) {
        detail::convert_vector<W>(src + W * v, dst + W * v, op);
      }
      return;
    }
    // Elements up to the next vector boundary of the source, then whole vectors, then the tail.
    const unsigned misalign = static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(src) % kVecBytes);
    int prefix = misalign == 0 ? 0 : static_cast<int>((kVecBytes - misalign) / sizeof(T));
    if (prefix > count) prefix = count;
    for (int i = first; i < prefix; i += step) op(dst[i], __ldg(src + i));
    const T* body_src = src + prefix;
    CacheT* body_dst = dst + prefix;
    const int rest = count - prefix;
    const int vectors = rest / W;
    for (int v = first; v < vectors; v += step) {
      detail::convert_vector<W>(body_src + W * v, body_dst + W * v, op);
    }
    for (int i = vectors * W + first; i < rest; i += step) op(body_dst[i], __ldg(body_src + i));
  }
}

// One stream: the widest vector the per-thread share allows; alignment is handled inside.
template <class T, class CacheT, class Op>
__device__ __forceinline__ void vectorize_best_effort(const T* src, CacheT* dst, int count, int first,
                                                      int step, Op op) {
  const int per = count / step;
  if (per > 7) {
    vectorize_with_alignment<8>(src, dst, count, first, step, op);
  } else if (per > 3) {
    vectorize_with_alignment<4>(src, dst, count, first, step, op);
  } else if (per > 1) {
    vectorize_with_alignment<2>(src, dst, count, first, step, op);
  } else {
    vectorize_with_alignment<1>(src, dst, count, first, step, op);
  }
}

// The key run and the value run in one loop, both at width W (their alignment already checked).
template <int W, class T, class CacheT, class KeyOp, class ValueOp>
__device__ __forceinline__ bool vectorize_with_alignment_pair(const T* src_key, const T* src_value,
                                                              CacheT* dst_key, CacheT* dst_value,
                                                              int count, int first, int step,
                                                              KeyOp op_key, ValueOp op_value) {
  const int vectors = count / W;
  for (int v = first; v < vectors; v += step) {
    detail::convert_vector<W>(src_key + W * v, dst_key + W * v, op_key);
    detail::convert_vector<W>(src_value + W * v, dst_value + W * v, op_value);
  }
  return true;
}

// Picks one width that suits both runs, or an element loop over both; declines (writing nothing)
// when a source address is odd, so that the caller writes the runs one after the other.
template <class T, class CacheT, class KeyOp, class ValueOp>
__device__ __forceinline__ bool vectorize_best_effort_pair(const T* src_key, const T* src_value,
                                                           CacheT* dst_key, CacheT* dst_value,
                                                           int count, int first, int step,
                                                           KeyOp op_key, ValueOp op_value) {
  using detail::aligned_to;
  const int per = count / step;
  if (per >= 8 && aligned_to(src_key, 16) && aligned_to(src_value, 16) && count % 8 == 0) {
    return vectorize_with_alignment_pair<8>(src_key, src_value, dst_key, dst_value, count, first,
                                            step, op_key, op_value);
  }
  if (per >= 4 && aligned_to(src_key, 8) && aligned_to(src_value, 8) && count % 4 == 0) {
    return vectorize_with_alignment_pair<4>(src_key, src_value, dst_key, dst_value, count, first,
                                            step, op_key, op_value);
  }
  if (per >= 2 && aligned_to(src_key, 4) && aligned_to(src_value, 4) && count % 2 == 0) {
    return vectorize_with_alignment_pair<2>(src_key, src_value, dst_key, dst_value, count, first,
                                            step, op_key, op_value);
  }
  if (!aligned_to(src_key, 2) || !aligned_to(src_value, 2)) return false;
  for (int i = first; i < count; i += step) {
    op_key(dst_key[i], __ldg(src_key + i));
    op_value(dst_value[i], __ldg(src_value + i));
  }
  return true;
}

// ---- the kernel -------------------------------------------------------------------------------

// Grid (tokens, head ranges, head-dimension ranges); one-dimensional blocks of at most 512 threads.
// key_cache and value_cache share key_cache's strides; dimension 3 has unit stride.
template <class T, class CacheT, bool fp8>
__global__ void reshape_and_cache_flash_kernel(
    const T* __restrict__ key, const T* __restrict__ value, CacheT* __restrict__ key_cache,
    CacheT* __restrict__ value_cache, const std::int64_t* __restrict__ slot_mapping,
    std::int64_t block_stride, std::int64_t slot_stride, std::int64_t head_stride,
    std::int64_t key_stride, std::int64_t value_stride, int num_heads, int head_size,
    int block_size, int heads_per_block, int dims_per_split, int threads_per_head,
    const float* __restrict__ k_scale, const float* __restrict__ v_scale) {
  const std::int64_t token = blockIdx.x;
  const std::int64_t slot = __ldg(slot_mapping + token);
  if (slot < 0) return;  // padding token: nothing of it is stored
  const std::int64_t blk = slot / block_size;
  const std::int64_t off = slot % block_size;

  const int head_start = static_cast<int>(blockIdx.y) * heads_per_block;
  const int head_end = detail::min_int(head_start + heads_per_block, num_heads);
  if (head_end <= head_start) return;
  const int dim_start = static_cast<int>(blockIdx.z) * dims_per_split;
  if (dim_start >= head_size) return;
  const int dim_len = detail::min_int(head_size - dim_start, dims_per_split);

  using Op = std::conditional_t<fp8, CopyFp8E4M3Op<CacheT, T>, CopyNoScaleOp<CacheT, T>>;
  Op key_op{}, value_op{};
  if constexpr (fp8) {
    key_op.scale = __ldg(k_scale);
    value_op.scale = __ldg(v_scale);
  }

  const std::int64_t key_row = token * key_stride;
  const std::int64_t value_row = token * value_stride;
  const std::int64_t slot_base = blk * block_stride + off * slot_stride;

  if (head_size == head_stride) {
    // NHD: the block's heads are one contiguous run in the source and in the cache.
    const int n = (head_end - head_start) * head_size;
    const T* key_src = key + key_row + head_start * head_size;
    const T* value_src = value + value_row + head_start * head_size;
    CacheT* key_dst = key_cache + slot_base + head_start * head_stride;
    CacheT* value_dst = value_cache + slot_base + head_start * head_stride;
    const int first = static_cast<int>(threadIdx.x);
    const int step = static_cast<int>(blockDim.x);
    if (!vectorize_best_effort_pair(key_src, value_src, key_dst, value_dst, n, first, step, key_op,
                                    value_op)) {
      vectorize_best_effort(key_src, key_dst, n, first, step, key_op);
      vectorize_best_effort(value_src, value_dst, n, first, step, value_op);
    }
    return;
  }

  // HND: threads_per_head lanes share each head's dim_len elements.
  const int lane_bits = threads_per_head == 16 ? 4 : 5;
  const int lane = static_cast<int>(threadIdx.x) & ((1 << lane_bits) - 1);
  const int heads_per_pass = static_cast<int>(blockDim.x) >> lane_bits;
  for (int h = head_start + (static_cast<int>(threadIdx.x) >> lane_bits); h < head_end;
       h += heads_per_pass) {
    const std::int64_t dst_offset = slot_base + h * head_stride + dim_start;
    vectorize_best_effort(key + key_row + h * head_size + dim_start, key_cache + dst_offset,
                          dim_len, lane, threads_per_head, key_op);
    vectorize_best_effort(value + value_row + h * head_size + dim_start, value_cache + dst_offset,
                          dim_len, lane, threads_per_head, value_op);
  }
}

}  // namespace kv_cache
}  // namespace tarnvik
