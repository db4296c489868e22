// nvcc mapping of the portable device header: CUDA builtins, and the only inline PTX of the project.
#pragma once

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_fp8.h>
#include <cuda_runtime.h>

#include <cstdint>

#define SIMT_SHARED(T, name) __shared__ ::simt::shared_type<T> name
#define SIMT_SHARED_ALIGNED(T, name, align) __shared__ __align__(align) ::simt::shared_type<T> name

namespace simt {

template <class T>
__device__ __forceinline__ T* dynamic_shared() {
  extern __shared__ __align__(16) unsigned char simt_dynamic_shared_bytes[];
  return reinterpret_cast<T*>(simt_dynamic_shared_bytes);
}

namespace detail {

__device__ __forceinline__ void check_aligned(const void*, unsigned) {}

__device__ __forceinline__ void cp_async_16(void* smem_dst, const void* gmem_src, unsigned src_bytes) {
#if defined(__CUDA_ARCH__)
  const unsigned dst = static_cast<unsigned>(__cvta_generic_to_shared(smem_dst));
  asm volatile("cp.async.cg.shared.global [%0], [%1], 16, %2;\n" ::"r"(dst), "l"(gmem_src),
               "r"(src_bytes)
               : "memory");
#endif
}

__device__ __forceinline__ void cp_async_commit() {
#if defined(__CUDA_ARCH__)
  asm volatile("cp.async.commit_group;\n" ::: "memory");
#endif
}

template <int N>
__device__ __forceinline__ void cp_async_wait() {
#if defined(__CUDA_ARCH__)
  asm volatile("cp.async.wait_group %0;\n" ::"n"(N) : "memory");
#endif
}

__device__ __forceinline__ float ex2_approx_ftz(float x) {
  float y = 0.0f;
#if defined(__CUDA_ARCH__)
  asm("ex2.approx.ftz.f32 %0, %1;" : "=f"(y) : "f"(x));
#endif
  return y;
}

__device__ __forceinline__ float ex2_approx(float x) {
  float y = 0.0f;
#if defined(__CUDA_ARCH__)
  asm("ex2.approx.f32 %0, %1;" : "=f"(y) : "f"(x));
#endif
  return y;
}

__device__ __forceinline__ float rcp_approx_ftz(float x) {
  float y = 0.0f;
#if defined(__CUDA_ARCH__)
  asm("rcp.approx.ftz.f32 %0, %1;" : "=f"(y) : "f"(x));
#endif
  return y;
}

__device__ __forceinline__ float rsqrt_approx(float x) {
  float y = 0.0f;
#if defined(__CUDA_ARCH__)
  asm("rsqrt.approx.f32 %0, %1;" : "=f"(y) : "f"(x));
#endif
  return y;
}

}  // namespace detail
}  // namespace simt
