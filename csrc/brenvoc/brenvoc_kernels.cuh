// Q/V scaling kernels: the Q and V parts of the packed QKV output, scaled in place per token and
// head by T(tau + tanh(x)). Written against the portable device header only, so the module builds
// them for the GPU and the host tests run the same source on the SIMT executor.
//
// Three variants, each for fp16 and bf16, compute bit-identical results; they differ only in how
// many threads share a head (plain 32, halfwarp 16, vec16 8) and in access width (element pairs, or
// 16-byte vectors for vec16, which needs a head_dim that is a multiple of 64).
#pragma once

#include "simt/device.h"

#include <cstdint>
#include <cstring>

#if defined(__CUDACC__)
#define BRENVOC_UNROLL4 _Pragma("unroll 4")
#define BRENVOC_HOST_MAYBE_UNUSED
#else
#define BRENVOC_UNROLL4 _Pragma("GCC unroll 4")
// On the host the kernels are plain functions that a test may leave unused.
#define BRENVOC_HOST_MAYBE_UNUSED [[maybe_unused]]
#endif

namespace tarnvik {
namespace {

// The single-precision tanh of the CUDA math library (tanhf without fast-math), reproduced
// result for result: the factors are rounded from it, so its last bit matters. Only the fast
// exp2 and reciprocal may differ from the GPU, in their last bit.
__device__ __forceinline__ float exact_tanhf(float x) {
  const float ax = fabsf(x);
  if (ax >= 0x1.333334p-1f) {                                    // 0.600000024, 0x3F19999A
    const float e = simt::ex2_approx_ftz(ax * 0x1.715476p+1f);   // 2 log2(e), 0x4038AA3B
    float r = __fmaf_rn(simt::rcp_approx_ftz(e + 1.0f), -2.0f, 1.0f);
    if (ax >= 0x1.205968p+3f) r = 1.0f;                          // 9.01091385, 0x41102CB4
    return copysignf(r, x);
  }
  // Small inputs, and NaN (every comparison with it fails): odd polynomial in x.
  const float s = x * x;
  float p = __fmaf_rn(0x1.01e104p-6f, s, -0x1.ac795cp-5f);      // c0 0x3C80F082, c1 0xBD563CAE
  p = __fmaf_rn(p, s, 0x1.10b282p-3f);                           // c2 0x3E085941
  p = __fmaf_rn(p, s, -0x1.5553dap-2f);                          // c3 0xBEAAA9ED
  p = __fmaf_rn(p, s, 0.0f);
  return __fmaf_rn(p, x, x);
}

// Element-type helpers: widening to float is exact; narrowing rounds to nearest even.
__device__ __forceinline__ float to_float(__half v) { return __half2float(v); }
__device__ __forceinline__ float to_float(__nv_bfloat16 v) { return __bfloat162float(v); }
__device__ __forceinline__ void from_float(float v, __half* out) { *out = __float2half_rn(v); }
__device__ __forceinline__ void from_float(float v, __nv_bfloat16* out) { *out = __float2bfloat16_rn(v); }

__device__ __forceinline__ __half2 half2_broadcast(__half v) { return __half2half2(v); }
__device__ __forceinline__ __nv_bfloat162 bf162_broadcast(__nv_bfloat16 v) {
  return __bfloat162bfloat162(v);
}
__device__ __forceinline__ __half2 broadcast(__half v) { return half2_broadcast(v); }
__device__ __forceinline__ __nv_bfloat162 broadcast(__nv_bfloat16 v) { return bf162_broadcast(v); }

template <class T>
struct PairOf;
template <>
struct PairOf<__half> {
  using type = __half2;
};
template <>
struct PairOf<__nv_bfloat16> {
  using type = __nv_bfloat162;
};

__device__ __forceinline__ uint4 load_int4(const void* p) { return simt::load_vec16(p); }
__device__ __forceinline__ void store_int4(void* p, uint4 v) { simt::store_vec16(p, v); }

// The four element pairs of a 16-byte vector, each multiplied by the broadcast factor.
template <class T2>
__device__ __forceinline__ uint4 scale_vector(uint4 v, T2 factor) {
  T2 pairs[4];
  std::memcpy(static_cast<void*>(pairs), &v, sizeof(v));
  for (int i = 0; i < 4; ++i) pairs[i] = __hmul2(pairs[i], factor);
  std::memcpy(&v, pairs, sizeof(v));
  return v;
}

template <class T>
struct HeadFactors {
  typename PairOf<T>::type q, v;  // q_head_scale and v_head_scale, in both lanes
};

// Every thread of a head's group works both factors out by itself: no exchange between threads.
template <class T>
__device__ __forceinline__ HeadFactors<T> head_factors(const T* __restrict__ tok_qv_lin,
                                                       const T* __restrict__ tau_pos_table,
                                                       const std::int64_t* __restrict__ position_ids,
                                                       std::int64_t t, std::int64_t n_heads,
                                                       std::int64_t h) {
  const std::int64_t pos = __ldg(position_ids + t);
  const float tau = to_float(__ldg(tau_pos_table + pos * n_heads + h));
  const T* lin = tok_qv_lin + t * 2 * n_heads;
  const float xq = to_float(__ldg(lin + h));
  const float xv = to_float(__ldg(lin + n_heads + h));
  T q_head_scale, v_head_scale;
  from_float(__fadd_rn(tau, exact_tanhf(xq)), &q_head_scale);
  from_float(__fadd_rn(tau, exact_tanhf(xv)), &v_head_scale);
  return {broadcast(q_head_scale), broadcast(v_head_scale)};
}

// A whole warp per head; pairs j = lane, lane + 32, ...
template <class T>
__device__ __forceinline__ void apply_plain(T* qkv_out, const T* __restrict__ tok_qv_lin,
                                            const T* __restrict__ tau_pos_table,
                                            const std::int64_t* __restrict__ position_ids, std::int64_t C,
                                            std::int64_t n_heads, std::int64_t head_dim) {
  using T2 = typename PairOf<T>::type;
  const std::int64_t t = blockIdx.x;
  const std::int64_t warp = threadIdx.x / 32;
  const std::int64_t lane = threadIdx.x % 32;
  const std::int64_t h = static_cast<std::int64_t>(blockIdx.y) * (blockDim.x / 32) + warp;
  if (h >= n_heads) return;
  const HeadFactors<T> f = head_factors(tok_qv_lin, tau_pos_table, position_ids, t, n_heads, h);
  T* row = qkv_out + t * C;
  T2* q = reinterpret_cast<T2*>(row + h * head_dim);
  T2* v = reinterpret_cast<T2*>(row + 2 * (C / 3) + h * head_dim);
  const std::int64_t pairs = head_dim / 2;
  BRENVOC_UNROLL4
  for (std::int64_t j = lane; j < pairs; j += 32) {
    q[j] = __hmul2(q[j], f.q);
    v[j] = __hmul2(v[j], f.v);
  }
}

// Half a warp per head; each step takes pairs j and j + 16, so the thread covers j mod 16 == l.
template <class T>
__device__ __forceinline__ void apply_halfwarp(T* qkv_out, const T* __restrict__ tok_qv_lin,
                                               const T* __restrict__ tau_pos_table,
                                               const std::int64_t* __restrict__ position_ids,
                                               std::int64_t C, std::int64_t n_heads,
                                               std::int64_t head_dim) {
  using T2 = typename PairOf<T>::type;
  const std::int64_t t = blockIdx.x;
  const std::int64_t warp = threadIdx.x / 32;
  const std::int64_t lane = threadIdx.x % 32;
  const std::int64_t h = static_cast<std::int64_t>(blockIdx.y) * (2 * blockDim.x / 32) + 2 * warp +
                         (lane >= 16 ? 1 : 0);
  if (h >= n_heads) return;
  const HeadFactors<T> f = head_factors(tok_qv_lin, tau_pos_table, position_ids, t, n_heads, h);
  T* row = qkv_out + t * C;
  T2* q = reinterpret_cast<T2*>(row + h * head_dim);
  T2* v = reinterpret_cast<T2*>(row + 2 * (C / 3) + h * head_dim);
  const std::int64_t pairs = head_dim / 2;
  BRENVOC_UNROLL4
  for (std::int64_t j = lane % 16; j < pairs; j += 32) {
    const bool second = j + 16 < pairs;
    const T2 q0 = q[j], v0 = v[j];
    T2 q1 = q0, v1 = v0;
    if (second) {
      q1 = q[j + 16];
      v1 = v[j + 16];
    }
    q[j] = __hmul2(q0, f.q);
    v[j] = __hmul2(v0, f.v);
    if (second) {
      q[j + 16] = __hmul2(q1, f.q);
      v[j + 16] = __hmul2(v1, f.v);
    }
  }
}

// Eight threads per head, 16-byte runs at elements 8l, 8l + 64, ...; head_dim is a multiple of 64.
template <class T>
__device__ __forceinline__ void apply_vec16(T* qkv_out, const T* __restrict__ tok_qv_lin,
                                            const T* __restrict__ tau_pos_table,
                                            const std::int64_t* __restrict__ position_ids, std::int64_t C,
                                            std::int64_t n_heads, std::int64_t head_dim) {
  const std::int64_t t = blockIdx.x;
  const std::int64_t warp = threadIdx.x / 32;
  const std::int64_t lane = threadIdx.x % 32;
  const std::int64_t h =
      static_cast<std::int64_t>(blockIdx.y) * (4 * blockDim.x / 32) + 4 * warp + lane / 8;
  if (h >= n_heads) return;
  const HeadFactors<T> f = head_factors(tok_qv_lin, tau_pos_table, position_ids, t, n_heads, h);
  T* row = qkv_out + t * C;
  T* q = row + h * head_dim;
  T* v = row + 2 * (C / 3) + h * head_dim;
  BRENVOC_UNROLL4
  for (std::int64_t e = 8 * (lane % 8); e < head_dim; e += 64) {
    const uint4 qv = load_int4(q + e);
    const uint4 vv = load_int4(v + e);
    store_int4(q + e, scale_vector(qv, f.q));
    store_int4(v + e, scale_vector(vv, f.v));
  }
}

#define BRENVOC_KERNEL(name, T, body)                                                           \
  BRENVOC_HOST_MAYBE_UNUSED __global__ void                                                     \
      name(T* qkv_out, const T* __restrict__ tok_qv_lin, const T* __restrict__ tau_pos_table,   \
           const std::int64_t* __restrict__ position_ids, std::int64_t C, std::int64_t n_heads, \
           std::int64_t head_dim) {                                                             \
    body<T>(qkv_out, tok_qv_lin, tau_pos_table, position_ids, C, n_heads, head_dim);            \
  }

BRENVOC_KERNEL(brenvoc_apply_fp16_kernel, __half, apply_plain)
BRENVOC_KERNEL(brenvoc_apply_bf16_kernel, __nv_bfloat16, apply_plain)
BRENVOC_KERNEL(brenvoc_apply_fp16_vec16_kernel, __half, apply_vec16)
BRENVOC_KERNEL(brenvoc_apply_bf16_vec16_kernel, __nv_bfloat16, apply_vec16)
BRENVOC_KERNEL(brenvoc_apply_fp16_halfwarp_kernel, __half, apply_halfwarp)
BRENVOC_KERNEL(brenvoc_apply_bf16_halfwarp_kernel, __nv_bfloat16, apply_halfwarp)
#undef BRENVOC_KERNEL

}  // namespace
}  // namespace tarnvik
