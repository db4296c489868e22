// Host mapping of the portable device header: CUDA qualifiers vanish, and indices, barriers, warp
// collectives and shared memory are served by the host SIMT executor (libsimt), which runs every
// CUDA thread of a block as a fiber.
#pragma once

#if !defined(__host__)
#define __host__
#endif
#if !defined(__device__)
#define __device__
#endif
#if !defined(__global__)
#define __global__
#endif
#if !defined(__launch_bounds__)
#define __launch_bounds__(...)
#endif

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_fp8.h>
#include <driver_types.h>
#include <vector_types.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include "simt/detail/host_math.h"

namespace simt {
namespace detail {

// Ends the calling CUDA thread's block with a launch failure of the given code; does not return.
[[noreturn]] void fault(cudaError_t code, const char* what);

enum class BarrierOp : int { plain, count, all, any };
int block_barrier(int predicate, BarrierOp op);

enum class WarpOp : int { sync, shfl_idx, shfl_up, shfl_down, shfl_xor, ballot };
// One warp collective: every lane named in mask (and still running) must arrive with the same op.
// Returns the lane's shuffled value, or for ballot the vote bits (low 32) and the mask of lanes
// that took part (high 32).
std::uint64_t warp_collective(WarpOp op, unsigned mask, std::uint64_t value, int lane_arg, int width);

void* dynamic_shared_base();
void* static_shared_bytes(const void* site, std::size_t size, std::size_t align);

template <class T, std::size_t Align, class Site>
T& static_shared(Site) {
  static const char site = 0;
  constexpr std::size_t align = Align > alignof(T) ? Align : alignof(T);
  return *static_cast<T*>(static_shared_bytes(&site, sizeof(T), align));
}

inline void check_aligned(const void* p, unsigned alignment) {
  if (reinterpret_cast<std::uintptr_t>(p) % alignment != 0) {
    fault(cudaErrorMisalignedAddress, "misaligned vector access");
  }
}

// Asynchronous copies as the GPU runs them: a copy is held in its thread's open group and its 16
// destination bytes read as poison until a wait completes it; the source is read at completion.
void cp_async_issue(void* smem_dst, const void* gmem_src, unsigned src_bytes);
// Closes the calling thread's open group of copies.
void cp_async_commit();
// Completes every copy of the calling thread but those of its `pending` most recently committed
// groups; copies not yet committed stay pending.
void cp_async_wait_groups(unsigned pending);

inline void cp_async_16(void* smem_dst, const void* gmem_src, unsigned src_bytes) {
  check_aligned(smem_dst, 16);
  if (src_bytes > 16) fault(cudaErrorIllegalInstruction, "cp.async source size above 16 bytes");
  if (src_bytes != 0) check_aligned(gmem_src, 16);
  cp_async_issue(smem_dst, gmem_src, src_bytes);
}
template <int N>
inline void cp_async_wait() {
  static_assert(N >= 0, "cp.async.wait_group takes a non-negative count");
  cp_async_wait_groups(static_cast<unsigned>(N));
}

inline float flush_subnormal(float x) {
  return std::fpclassify(x) == FP_SUBNORMAL ? std::copysign(0.0f, x) : x;
}
// The fast instructions are emulated by the double-precision result rounded to float, well within
// their error bound, with the flushing behaviour of each instruction.
inline float ex2_approx(float x) { return static_cast<float>(std::exp2(static_cast<double>(x))); }
inline float ex2_approx_ftz(float x) { return flush_subnormal(ex2_approx(flush_subnormal(x))); }
inline float rcp_approx(float x) { return static_cast<float>(1.0 / static_cast<double>(x)); }
inline float rcp_approx_ftz(float x) { return flush_subnormal(rcp_approx(flush_subnormal(x))); }
inline float rsqrt_approx(float x) {
  return static_cast<float>(1.0 / std::sqrt(static_cast<double>(x)));
}

template <class T>
std::uint64_t to_bits(T v) {
  static_assert(sizeof(T) <= 8 && std::is_trivially_copyable_v<T>, "warp shuffles move 1-8 bytes");
  std::uint64_t bits = 0;
  std::memcpy(&bits, &v, sizeof(T));
  return bits;
}
template <class T>
T from_bits(std::uint64_t bits) {
  T v;
  std::memcpy(static_cast<void*>(&v), &bits, sizeof(T));
  return v;
}

template <class T>
T atomic_add_float(T* address, T value) {
  using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
  Bits* raw = reinterpret_cast<Bits*>(address);
  Bits expected = __atomic_load_n(raw, __ATOMIC_RELAXED);
  for (;;) {
    T old;
    std::memcpy(&old, &expected, sizeof(T));
    const T updated = old + value;
    Bits desired;
    std::memcpy(&desired, &updated, sizeof(T));
    if (__atomic_compare_exchange_n(raw, &expected, desired, false, __ATOMIC_RELAXED,
                                    __ATOMIC_RELAXED)) {
      return old;
    }
  }
}

template <class T, class F>
T atomic_update(T* address, F update) {
  T expected = __atomic_load_n(address, __ATOMIC_RELAXED);
  while (!__atomic_compare_exchange_n(address, &expected, update(expected), false,
                                      __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
  }
  return expected;
}

}  // namespace detail

template <class T>
T* dynamic_shared() {
  return static_cast<T*>(detail::dynamic_shared_base());
}

}  // namespace simt

#define SIMT_SHARED(T, name) SIMT_SHARED_ALIGNED(T, name, 1)
#define SIMT_SHARED_ALIGNED(T, name, align)   \
  ::simt::shared_type<T>& name =              \
      ::simt::detail::static_shared<::simt::shared_type<T>, (align)>([] {})

// The running CUDA thread's coordinates: the executor sets blockIdx, blockDim and gridDim when a
// host thread starts a block, and threadIdx each time it resumes one of the block's fibers.
extern thread_local uint3 threadIdx;
extern thread_local uint3 blockIdx;
extern thread_local dim3 blockDim;
extern thread_local dim3 gridDim;
constexpr int warpSize = 32;

// ---- barriers and fences --------------------------------------------------------------------
inline void __syncthreads() { ::simt::detail::block_barrier(0, ::simt::detail::BarrierOp::plain); }
inline int __syncthreads_count(int p) {
  return ::simt::detail::block_barrier(p, ::simt::detail::BarrierOp::count);
}
inline int __syncthreads_and(int p) {
  return ::simt::detail::block_barrier(p, ::simt::detail::BarrierOp::all);
}
inline int __syncthreads_or(int p) {
  return ::simt::detail::block_barrier(p, ::simt::detail::BarrierOp::any);
}
inline void __syncwarp(unsigned mask = 0xffffffffu) {
  ::simt::detail::warp_collective(::simt::detail::WarpOp::sync, mask, 0, 0, 32);
}
inline void __threadfence() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
inline void __threadfence_block() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

// ---- warp shuffles and votes ----------------------------------------------------------------
template <class T>
T __shfl_sync(unsigned mask, T var, int src_lane, int width = warpSize) {
  using namespace ::simt::detail;
  return from_bits<T>(warp_collective(WarpOp::shfl_idx, mask, to_bits(var), src_lane, width));
}
template <class T>
T __shfl_up_sync(unsigned mask, T var, unsigned delta, int width = warpSize) {
  using namespace ::simt::detail;
  return from_bits<T>(
      warp_collective(WarpOp::shfl_up, mask, to_bits(var), static_cast<int>(delta), width));
}
template <class T>
T __shfl_down_sync(unsigned mask, T var, unsigned delta, int width = warpSize) {
  using namespace ::simt::detail;
  return from_bits<T>(
      warp_collective(WarpOp::shfl_down, mask, to_bits(var), static_cast<int>(delta), width));
}
template <class T>
T __shfl_xor_sync(unsigned mask, T var, int lane_mask, int width = warpSize) {
  using namespace ::simt::detail;
  return from_bits<T>(warp_collective(WarpOp::shfl_xor, mask, to_bits(var), lane_mask, width));
}
inline unsigned __ballot_sync(unsigned mask, int predicate) {
  using namespace ::simt::detail;
  return static_cast<unsigned>(warp_collective(WarpOp::ballot, mask, predicate != 0, 0, 32));
}
inline int __any_sync(unsigned mask, int predicate) { return __ballot_sync(mask, predicate) != 0; }
inline int __all_sync(unsigned mask, int predicate) {
  using namespace ::simt::detail;
  const std::uint64_t r = warp_collective(WarpOp::ballot, mask, predicate != 0, 0, 32);
  return static_cast<unsigned>(r) == static_cast<unsigned>(r >> 32);
}

// ---- atomics (real atomics: blocks run in parallel) -----------------------------------------
// Relaxed, as CUDA's are: an atomic orders no other memory access (a race detector sees exactly
// that); ordering takes a fence or a barrier.
inline int atomicAdd(int* a, int v) { return __atomic_fetch_add(a, v, __ATOMIC_RELAXED); }
inline unsigned atomicAdd(unsigned* a, unsigned v) { return __atomic_fetch_add(a, v, __ATOMIC_RELAXED); }
inline unsigned long long atomicAdd(unsigned long long* a, unsigned long long v) {
  return __atomic_fetch_add(a, v, __ATOMIC_RELAXED);
}
inline float atomicAdd(float* a, float v) { return ::simt::detail::atomic_add_float(a, v); }
inline double atomicAdd(double* a, double v) { return ::simt::detail::atomic_add_float(a, v); }
inline int atomicSub(int* a, int v) { return __atomic_fetch_sub(a, v, __ATOMIC_RELAXED); }
inline unsigned atomicSub(unsigned* a, unsigned v) { return __atomic_fetch_sub(a, v, __ATOMIC_RELAXED); }
inline int atomicExch(int* a, int v) { return __atomic_exchange_n(a, v, __ATOMIC_RELAXED); }
inline unsigned atomicExch(unsigned* a, unsigned v) { return __atomic_exchange_n(a, v, __ATOMIC_RELAXED); }
inline int atomicCAS(int* a, int compare, int v) {
  __atomic_compare_exchange_n(a, &compare, v, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
  return compare;
}
inline unsigned atomicCAS(unsigned* a, unsigned compare, unsigned v) {
  __atomic_compare_exchange_n(a, &compare, v, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
  return compare;
}
inline unsigned long long atomicCAS(unsigned long long* a, unsigned long long compare,
                                    unsigned long long v) {
  __atomic_compare_exchange_n(a, &compare, v, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
  return compare;
}
inline int atomicMax(int* a, int v) {
  return ::simt::detail::atomic_update(a, [v](int old) { return old > v ? old : v; });
}
inline unsigned atomicMax(unsigned* a, unsigned v) {
  return ::simt::detail::atomic_update(a, [v](unsigned old) { return old > v ? old : v; });
}
inline int atomicMin(int* a, int v) {
  return ::simt::detail::atomic_update(a, [v](int old) { return old < v ? old : v; });
}
inline unsigned atomicMin(unsigned* a, unsigned v) {
  return ::simt::detail::atomic_update(a, [v](unsigned old) { return old < v ? old : v; });
}
inline int atomicOr(int* a, int v) { return __atomic_fetch_or(a, v, __ATOMIC_RELAXED); }
inline unsigned atomicOr(unsigned* a, unsigned v) { return __atomic_fetch_or(a, v, __ATOMIC_RELAXED); }
inline int atomicAnd(int* a, int v) { return __atomic_fetch_and(a, v, __ATOMIC_RELAXED); }
inline unsigned atomicAnd(unsigned* a, unsigned v) { return __atomic_fetch_and(a, v, __ATOMIC_RELAXED); }

// ---- loads, bit casts, correctly rounded arithmetic, integer intrinsics ---------------------
// A read-only load of the whole value, which the GPU faults on unless it is naturally aligned.
template <class T>
inline T __ldg(const T* p) {
  if constexpr (alignof(T) > 1) ::simt::detail::check_aligned(p, alignof(T));
  return *p;
}
inline unsigned __float_as_uint(float x) { return ::simt::detail::from_bits<unsigned>(::simt::detail::to_bits(x)); }
inline int __float_as_int(float x) { return ::simt::detail::from_bits<int>(::simt::detail::to_bits(x)); }
inline float __uint_as_float(unsigned x) { return ::simt::detail::from_bits<float>(x); }
inline float __int_as_float(int x) { return ::simt::detail::from_bits<float>(static_cast<unsigned>(x)); }
inline long long __double_as_longlong(double x) {
  return ::simt::detail::from_bits<long long>(::simt::detail::to_bits(x));
}
inline double __longlong_as_double(long long x) {
  return ::simt::detail::from_bits<double>(static_cast<std::uint64_t>(x));
}
inline float __fmaf_rn(float a, float b, float c) { return std::fma(a, b, c); }
inline float __fadd_rn(float a, float b) { return a + b; }
inline float __fsub_rn(float a, float b) { return a - b; }
inline float __fmul_rn(float a, float b) { return a * b; }
inline float __fdiv_rn(float a, float b) { return a / b; }
inline float __frcp_rn(float a) { return 1.0f / a; }
inline float __fsqrt_rn(float a) { return std::sqrt(a); }
inline int __popc(unsigned x) { return __builtin_popcount(x); }
inline int __popcll(unsigned long long x) { return __builtin_popcountll(x); }
inline int __clz(int x) { return x == 0 ? 32 : __builtin_clz(static_cast<unsigned>(x)); }
inline int __clzll(long long x) {
  return x == 0 ? 64 : __builtin_clzll(static_cast<unsigned long long>(x));
}
inline int __ffs(int x) { return __builtin_ffs(x); }
inline unsigned __brev(unsigned x) {
  x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
  x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
  x = ((x >> 4) & 0x0F0F0F0Fu) | ((x & 0x0F0F0F0Fu) << 4);
  x = ((x >> 8) & 0x00FF00FFu) | ((x & 0x00FF00FFu) << 8);
  return (x >> 16) | (x << 16);
}
