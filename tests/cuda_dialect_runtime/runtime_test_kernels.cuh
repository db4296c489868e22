// Kernels of the runtime's tests: built by nvcc into the GPU image that the host backend reads, and
// by the host compiler into the kernels it runs. C linkage keeps their symbols readable.
#pragma once

#include "simt/device.h"

// y[i] = y[i] + alpha * x[i] for i < n.
extern "C" __global__ void cdr_axpy_kernel(const float* x, float* y, float alpha, int n) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i < n) y[i] = y[i] + alpha * x[i];
}

constexpr int kCdrStaticInts = 300;  // 1200 bytes of static shared memory

// Uses static and dynamic shared memory: out[t] = its neighbour's thread index read back from static
// shared memory, plus the last of `dynamic_ints` dynamic entries (each holding its own index).
extern "C" __global__ void cdr_shared_kernel(int* out, int dynamic_ints) {
  SIMT_SHARED(int[kCdrStaticInts], stage);
  int* extra = simt::dynamic_shared<int>();
  const int t = static_cast<int>(threadIdx.x);
  const int n = static_cast<int>(blockDim.x);
  stage[t] = t;
  for (int i = t; i < dynamic_ints; i += n) extra[i] = i;
  __syncthreads();
  out[t] = stage[(t + 1) % n] + (dynamic_ints > 0 ? extra[dynamic_ints - 1] : 0);
}

// In the GPU image, never registered on the host.
extern "C" __global__ void cdr_unregistered_kernel(int* out) { out[threadIdx.x] = 1; }

// Limits of the kernels' own code, which the GPU holds every launch to.
constexpr int kCdrBound = 96;  // cdr_bounded_kernel's launch bound

// out[i] = i + 1 for each thread i of the grid, under a launch bound of kCdrBound threads.
extern "C" __global__ void __launch_bounds__(kCdrBound) cdr_bounded_kernel(int* out) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x * blockDim.y * blockDim.z + simt::linear_thread_id());
  out[i] = i + 1;
}

constexpr int kCdrHeavyValues = 64;

#if defined(__CUDACC__)
#define CDR_UNROLL _Pragma("unroll")
#else
#define CDR_UNROLL
#endif

// out[t] for grid thread t: a mix of the kCdrHeavyValues values in[i * stride + t], all live at
// once. There is no launch bound, and the values take enough registers that they, not the device,
// limit the kernel's block.
extern "C" __global__ void cdr_register_heavy_kernel(unsigned* out, const unsigned* in, int stride) {
  const int t = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  unsigned v[kCdrHeavyValues];
CDR_UNROLL
  for (int i = 0; i < kCdrHeavyValues; ++i) v[i] = in[i * stride + t];
  unsigned s = 0;
CDR_UNROLL
  for (int i = 0; i < kCdrHeavyValues; ++i) {
    s += (v[i] * v[kCdrHeavyValues - 1 - i]) ^ v[(7 * i) % kCdrHeavyValues];
  }
  out[t] = s;
}

