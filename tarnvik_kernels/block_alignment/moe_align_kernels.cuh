// Block-alignment kernels of the four classes, as templates over a build's configuration
// (moe_align_params.h): each groups the pairs of `topk_ids` by expert and pads each expert's run
// to a multiple of B. The extern "C" kernels of a build wrap these bodies (moe_align_device.cu,
// moe_align_host_image.cpp); tests instantiate them for any configuration.
#pragma once

#include "moe_align_params.h"
#include "simt/device.h"

#include <cstdint>

#if defined(__CUDACC__)
#define MOE_ALIGN_UNROLL _Pragma("unroll")
#else
#define MOE_ALIGN_UNROLL _Pragma("GCC unroll 64")
#endif

namespace tarnvik::moe_align {

// The pair count and products of slot and stride wrap in 32 bits, as the GPU's int32 arithmetic.
// Loop counters are 64-bit: a bound near the int32 maximum plus one stride must not wrap into a
// negative index.
__device__ __forceinline__ int32_t mul32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

// The id of pair i: an int32 element, or the low word of an int64 element.
template <class C>
__device__ __forceinline__ int32_t pair_id(const void* topk_ids, int32_t i) {
  return static_cast<int32_t>(static_cast<const typename C::Id*>(topk_ids)[i]);
}

// Ids outside [0, E - 1] are counted and placed nowhere; a negative id must not reach the
// per-expert arrays.
template <class C>
__device__ __forceinline__ bool routed(int32_t id) {
  return static_cast<uint32_t>(id) < static_cast<uint32_t>(C::E);
}

template <class C>
__device__ __forceinline__ int32_t padded(int32_t count) {
  return (count + C::B - 1) / C::B * C::B;
}

struct Shared {
  int32_t* counts;
  int32_t* starts;
  int32_t* fill;
};

template <class C>
__device__ __forceinline__ Shared shared_arrays() {
  char* base = simt::dynamic_shared<char>();
  return {reinterpret_cast<int32_t*>(base + counts_offset()),
          reinterpret_cast<int32_t*>(base + starts_offset(C::E)),
          reinterpret_cast<int32_t*>(base + fill_offset(C::E))};
}

// Thread 0: starts[e] = padded(counts[0]) + ... + padded(counts[e - 1]); starts[E] = total.
template <class C>
__device__ __forceinline__ int32_t build_starts(const Shared& sh) {
  int32_t at = 0;
  sh.starts[0] = 0;
  MOE_ALIGN_UNROLL
  for (int e = 0; e < C::E; ++e) {
    at += padded<C>(sh.counts[e]);
    sh.starts[e + 1] = at;
  }
  return at;
}

// Counts the routed pairs of the whole problem (slot < 0) or of one LoRA slot, then lays out the
// runs. Every thread returns total; `starts` is ready for all.
template <class C, unsigned Threads>
__device__ __forceinline__ int32_t count_and_lay_out(const Shared& sh, const void* topk_ids, int32_t n,
                                                     const int32_t* lora_mapping, int32_t slot,
                                                     int32_t* total_out) {
  const int tid = static_cast<int>(threadIdx.x);
  if (tid < C::E) sh.counts[tid] = 0;
  __syncthreads();
  for (int64_t at = tid; at < n; at += Threads) {
    const int32_t i = static_cast<int32_t>(at);
    if (lora_mapping != nullptr && lora_mapping[i / C::K] != slot) continue;
    const int32_t id = pair_id<C>(topk_ids, i);
    if (routed<C>(id)) atomicAdd(&sh.counts[id], 1);
  }
  __syncthreads();
  if (tid == 0) *total_out = build_starts<C>(sh);
  __syncthreads();
  return sh.starts[C::E];
}

// Thread e writes the expert of every block of expert e's run.
template <class C>
__device__ __forceinline__ void write_block_ids(const Shared& sh, int32_t* expert_ids) {
  const int e = static_cast<int>(threadIdx.x);
  if (e >= C::E) return;
  for (int64_t j = sh.starts[e]; j < sh.starts[e + 1]; j += C::B) expert_ids[j / C::B] = e;
}

// ---- MoeAlignBlockSizeCuTe: one block of 256 threads does everything ----------------------------

// One problem (plain) or one slot (Lora): padding fill, block ids, clearing, then placement.
// `sorted` and `expert_ids` point at the region, `expert_len` bounds the clearing.
template <class C>
__device__ __forceinline__ void align_one_block(const void* topk_ids, int32_t n,
                                                const int32_t* lora_mapping, int32_t slot,
                                                int32_t* sorted, int32_t* expert_ids,
                                                int32_t expert_len, int32_t* total_out) {
  constexpr int32_t kThreads = static_cast<int32_t>(kBlockThreads);
  const Shared sh = shared_arrays<C>();
  const int tid = static_cast<int>(threadIdx.x);
  const int32_t total = count_and_lay_out<C, kBlockThreads>(sh, topk_ids, n, lora_mapping, slot, total_out);
  for (int64_t i = tid; i < total; i += kThreads) sorted[i] = n;
  write_block_ids<C>(sh, expert_ids);
  for (int64_t b = total / C::B + tid; b < expert_len; b += kThreads) expert_ids[b] = 0;
  if (tid < C::E) sh.fill[tid] = 0;
  // Orders every padding write before the placements that overwrite some of them.
  __syncthreads();
  if (tid >= n) return;
  for (int64_t at = tid; at < n; at += kThreads) {
    const int32_t i = static_cast<int32_t>(at);
    if (lora_mapping != nullptr && lora_mapping[i / C::K] != slot) continue;
    const int32_t id = pair_id<C>(topk_ids, i);
    if (!routed<C>(id)) continue;
    const int32_t r = atomicAdd(&sh.fill[id], 1);
    sorted[sh.starts[id] + r] = i;
  }
}

template <class C>
__device__ __forceinline__ void plain_kernel(DynamicArg topk_ids, DynamicArg sorted_token_ids,
                                             DynamicArg expert_ids, FixedArg num_tokens_post_pad,
                                             FixedArg /*expert_map*/) {
  const int32_t n = mul32(topk_ids.extents[0], C::K);
  align_one_block<C>(topk_ids.data, n, nullptr, -1, static_cast<int32_t*>(sorted_token_ids.data),
                     static_cast<int32_t*>(expert_ids.data), expert_ids.extents[0],
                     static_cast<int32_t*>(num_tokens_post_pad.data));
}

// ---- MoeAlignBlockSizeCuTeLora: one 256-thread block per slot ------------------------------------

template <class C>
__device__ __forceinline__ void lora_kernel(DynamicArg topk_ids, DynamicArg token_lora_mapping,
                                            DynamicArg sorted_token_ids, DynamicArg expert_ids,
                                            DynamicArg num_tokens_post_pad, FixedArg sorted_stride,
                                            FixedArg expert_stride, FixedArg /*expert_map*/) {
  const int32_t slot = static_cast<int32_t>(blockIdx.x);
  if (slot >= num_tokens_post_pad.extents[0]) return;
  const int32_t ss = *static_cast<const int32_t*>(sorted_stride.data);
  const int32_t es = *static_cast<const int32_t*>(expert_stride.data);
  const int32_t n = mul32(topk_ids.extents[0], C::K);
  align_one_block<C>(topk_ids.data, n, static_cast<const int32_t*>(token_lora_mapping.data), slot,
                     static_cast<int32_t*>(sorted_token_ids.data) + mul32(slot, ss),
                     static_cast<int32_t*>(expert_ids.data) + mul32(slot, es), es,
                     static_cast<int32_t*>(num_tokens_post_pad.data) + slot);
}

// ---- two-kernel classes: `align_kernel` counts (even block) and fills (odd block) ----------------

// The counting block of one problem or slot: offsets, the slot's starts in `cumsum`, block ids and
// clearing; no placement.
template <class C>
__device__ __forceinline__ void counting_block(const void* topk_ids, int32_t n, const int32_t* lora_mapping,
                                               int32_t slot, int32_t* expert_ids, int32_t expert_len,
                                               int32_t* total_out, int32_t* cumsum) {
  constexpr int32_t kThreads = static_cast<int32_t>(kCountingThreads);
  const Shared sh = shared_arrays<C>();
  const int tid = static_cast<int>(threadIdx.x);
  const int32_t total =
      count_and_lay_out<C, kCountingThreads>(sh, topk_ids, n, lora_mapping, slot, total_out);
  if (tid < C::E) cumsum[tid] = sh.starts[tid];
  write_block_ids<C>(sh, expert_ids);
  for (int64_t b = total / C::B + tid; b < expert_len; b += kThreads) expert_ids[b] = 0;
}

__device__ __forceinline__ void padding_block(int32_t* sorted, int32_t length, int32_t value) {
  for (int64_t i = threadIdx.x; i < length; i += kCountingThreads) sorted[i] = value;
}

template <class C>
__device__ __forceinline__ void large_align_kernel(DynamicArg topk_ids, DynamicArg sorted_token_ids,
                                                   DynamicArg expert_ids, FixedArg num_tokens_post_pad,
                                                   FixedArg /*expert_map*/, FixedArg cumsum_buffer) {
  const int32_t n = mul32(topk_ids.extents[0], C::K);
  if (blockIdx.x == 1) {
    padding_block(static_cast<int32_t*>(sorted_token_ids.data), sorted_token_ids.extents[0], n);
    return;
  }
  counting_block<C>(topk_ids.data, n, nullptr, -1, static_cast<int32_t*>(expert_ids.data),
                    expert_ids.extents[0], static_cast<int32_t*>(num_tokens_post_pad.data),
                    static_cast<int32_t*>(cumsum_buffer.data));
}

template <class C>
__device__ __forceinline__ void large_scatter_kernel(DynamicArg topk_ids, DynamicArg sorted_token_ids,
                                                     FixedArg /*expert_map*/, FixedArg cumsum_buffer) {
  const int32_t n = mul32(topk_ids.extents[0], C::K);
  const auto* ids = topk_ids.data;
  auto* cumsum = static_cast<int32_t*>(cumsum_buffer.data);
  auto* sorted = static_cast<int32_t*>(sorted_token_ids.data);
  const int64_t step = static_cast<int64_t>(gridDim.x) * kBlockThreads;
  for (int64_t at = static_cast<int64_t>(blockIdx.x) * kBlockThreads + threadIdx.x; at < n; at += step) {
    const int32_t i = static_cast<int32_t>(at);
    const int32_t id = pair_id<C>(ids, i);
    if (!routed<C>(id)) continue;
    sorted[atomicAdd(&cumsum[id], 1)] = i;
  }
}

template <class C>
__device__ __forceinline__ void large_lora_align_kernel(DynamicArg topk_ids, DynamicArg token_lora_mapping,
                                                        DynamicArg sorted_token_ids, DynamicArg expert_ids,
                                                        DynamicArg num_tokens_post_pad,
                                                        FixedArg sorted_stride, FixedArg expert_stride,
                                                        FixedArg /*expert_map*/, DynamicArg cumsum_buffer) {
  const int32_t slot = static_cast<int32_t>(blockIdx.x / 2);
  if (slot >= num_tokens_post_pad.extents[0]) return;
  const int32_t es = *static_cast<const int32_t*>(expert_stride.data);
  const int32_t n = mul32(topk_ids.extents[0], C::K);
  if (blockIdx.x % 2 == 1) {
    const int32_t ss = *static_cast<const int32_t*>(sorted_stride.data);
    padding_block(static_cast<int32_t*>(sorted_token_ids.data) + mul32(slot, ss), ss, n);
    return;
  }
  counting_block<C>(topk_ids.data, n, static_cast<const int32_t*>(token_lora_mapping.data), slot,
                    static_cast<int32_t*>(expert_ids.data) + mul32(slot, es), es,
                    static_cast<int32_t*>(num_tokens_post_pad.data) + slot,
                    static_cast<int32_t*>(cumsum_buffer.data) + mul32(slot, C::E));
}

template <class C>
__device__ __forceinline__ void large_lora_scatter_kernel(DynamicArg topk_ids, DynamicArg token_lora_mapping,
                                                          DynamicArg sorted_token_ids, FixedArg sorted_stride,
                                                          DynamicArg num_tokens_post_pad,
                                                          FixedArg /*expert_map*/, DynamicArg cumsum_buffer) {
  const int32_t slot = static_cast<int32_t>(blockIdx.x);
  if (slot >= num_tokens_post_pad.extents[0]) return;
  const int32_t ss = *static_cast<const int32_t*>(sorted_stride.data);
  const int32_t n = mul32(topk_ids.extents[0], C::K);
  const auto* mapping = static_cast<const int32_t*>(token_lora_mapping.data);
  auto* cumsum = static_cast<int32_t*>(cumsum_buffer.data) + mul32(slot, C::E);
  auto* sorted = static_cast<int32_t*>(sorted_token_ids.data) + mul32(slot, ss);
  const int64_t step = static_cast<int64_t>(gridDim.y) * kBlockThreads;
  for (int64_t at = static_cast<int64_t>(blockIdx.y) * kBlockThreads + threadIdx.x; at < n; at += step) {
    const int32_t i = static_cast<int32_t>(at);
    if (mapping[i / C::K] != slot) continue;
    const int32_t id = pair_id<C>(topk_ids.data, i);
    if (!routed<C>(id)) continue;
    sorted[atomicAdd(&cumsum[id], 1)] = i;
  }
}

}  // namespace tarnvik::moe_align
