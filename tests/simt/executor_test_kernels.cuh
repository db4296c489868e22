// Kernels that exercise the portable device header. The host tests run them on the SIMT executor;
// the build also compiles them with nvcc for the GPU, so both mappings of the header stay in step.
#pragma once

#include "simt/device.h"

namespace simt_test {

// Tree reduction over a block of up to 1024 threads: one barrier per halving step.
__global__ void block_reduce_kernel(const int* in, int* out) {
  SIMT_SHARED(int[1024], partial);
  const unsigned t = threadIdx.x;
  partial[t] = in[blockIdx.x * blockDim.x + t];
  __syncthreads();
  for (unsigned stride = blockDim.x / 2; stride > 0; stride /= 2) {
    if (t < stride) partial[t] += partial[t + stride];
    __syncthreads();
  }
  if (t == 0) out[blockIdx.x] = partial[0];
}

// Four barriers around shared-memory traffic: the benchmark's unit of work.
__global__ void four_barriers_kernel(float* data) {
  SIMT_SHARED(float[1024], s);
  const unsigned t = threadIdx.x;
  const unsigned n = blockDim.x;
  s[t] = data[t];
  __syncthreads();
  float v = s[(t + 1) % n];
  __syncthreads();
  s[t] = v * 2.0f;
  __syncthreads();
  v = s[(t + n - 1) % n];
  __syncthreads();
  data[t] = v;
}

enum ShuffleKind : int { kIdx = 0, kUp = 1, kDown = 2, kXor = 3 };

// Each thread shuffles its value (1000 + lane) with one kind, argument and width.
__global__ void shuffle_kernel(int kind, int arg, int width, int* out) {
  const int lane = static_cast<int>(threadIdx.x);
  const int v = 1000 + lane;
  int r = 0;
  switch (kind) {
    case kIdx: r = __shfl_sync(0xffffffffu, v, arg, width); break;
    case kUp: r = __shfl_up_sync(0xffffffffu, v, static_cast<unsigned>(arg), width); break;
    case kDown: r = __shfl_down_sync(0xffffffffu, v, static_cast<unsigned>(arg), width); break;
    default: r = __shfl_xor_sync(0xffffffffu, v, arg, width); break;
  }
  out[lane] = r;
}

// Shuffles of 8-byte and 2-byte values, and a shuffle inside half a warp's mask.
__global__ void shuffle_types_kernel(double* out_double, __half* out_half, int* out_masked) {
  const unsigned lane = threadIdx.x;
  out_double[lane] = __shfl_xor_sync(0xffffffffu, 0.5 + lane, 1);
  out_half[lane] = __shfl_down_sync(0xffffffffu, __float2half(static_cast<float>(lane)), 2);
  if (lane < 16) {
    out_masked[lane] = __shfl_sync(0x0000ffffu, static_cast<int>(lane * 3), 15 - lane);
  } else {
    out_masked[lane] = __shfl_sync(0xffff0000u, static_cast<int>(lane * 3), 16);
  }
}

// Votes over a predicate that holds for lanes in `pattern`.
__global__ void vote_kernel(unsigned pattern, unsigned* ballot, int* any, int* all) {
  const unsigned lane = threadIdx.x % 32;
  const int p = (pattern >> lane) & 1u;
  const unsigned b = __ballot_sync(0xffffffffu, p);
  const int a = __any_sync(0xffffffffu, p);
  const int l = __all_sync(0xffffffffu, p);
  if (lane == 0) {
    const unsigned w = threadIdx.x / 32;
    ballot[w] = b;
    any[w] = a;
    all[w] = l;
  }
}

// Block-wide predicate barriers.
__global__ void barrier_predicates_kernel(int modulus, int* out) {
  const int p = (static_cast<int>(threadIdx.x) % modulus) == 0;
  const int count = __syncthreads_count(p);
  const int all = __syncthreads_and(p);
  const int any = __syncthreads_or(p);
  if (threadIdx.x == 0) {
    out[0] = count;
    out[1] = all;
    out[2] = any;
  }
}

// Every thread adds to a shared counter and to global counters; the block's total is published once.
__global__ void atomics_kernel(int* block_totals, unsigned long long* global_count, float* global_sum,
                               int* global_max) {
  SIMT_SHARED(int, block_count);
  if (threadIdx.x == 0) block_count = 0;
  __syncthreads();
  atomicAdd(&block_count, static_cast<int>(threadIdx.x) + 1);
  atomicAdd(global_count, 1ull);
  atomicAdd(global_sum, 0.5f);
  atomicMax(global_max, static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x));
  __syncthreads();
  if (threadIdx.x == 0) block_totals[blockIdx.x] = block_count;
}

// Reverses a block's slice through dynamic shared memory; reports the buffer's alignment.
__global__ void dynamic_shared_kernel(const float* in, float* out, unsigned* misalignment) {
  float* s = simt::dynamic_shared<float>();
  const unsigned t = threadIdx.x;
  const unsigned base = blockIdx.x * blockDim.x;
  s[t] = __ldg(in + base + t);
  __syncthreads();
  out[base + t] = s[blockDim.x - 1 - t];
  if (t == 0) misalignment[blockIdx.x] = static_cast<unsigned>(reinterpret_cast<size_t>(s) % 16);
}

// Copies `n` floats into shared memory in 16-byte chunks; the chunk that straddles n reads only its
// valid bytes and chunks past n read nothing, so the rest arrives as zeros.
__global__ void async_copy_kernel(const float* in, unsigned n, float* out) {
  SIMT_SHARED_ALIGNED(float[256], s, 16);
  const unsigned chunk = threadIdx.x;  // four floats each
  const unsigned first = chunk * 4;
  const unsigned valid = first >= n ? 0u : (n - first >= 4 ? 4u : n - first);
  simt::cp_async_16_zfill(&s[first], valid == 0 ? nullptr : in + first, valid * 4);
  simt::cp_async_commit();
  simt::cp_async_wait_all();
  __syncthreads();
  simt::store_vec16(out + first, simt::load_vec16(&s[first]));
}

// Odd threads return at once; the even ones still meet at every barrier of the reduction.
__global__ void early_return_kernel(int* out) {
  SIMT_SHARED(int[1024], s);
  const unsigned t = threadIdx.x;
  if (t % 2 == 1) return;
  s[t / 2] = static_cast<int>(t);
  __syncthreads();
  for (unsigned stride = blockDim.x / 4; stride > 0; stride /= 2) {
    if (t / 2 < stride) s[t / 2] += s[t / 2 + stride];
    __syncthreads();
  }
  if (t == 0) *out = s[0];
}

// Writes each thread's coordinates, to check the index mapping of 3-D grids and blocks.
__global__ void coordinates_kernel(unsigned* out) {
  const unsigned block = blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z);
  const unsigned threads = blockDim.x * blockDim.y * blockDim.z;
  const unsigned i = block * threads + simt::linear_thread_id();
  unsigned* o = out + 8 * i;
  o[0] = threadIdx.x; o[1] = threadIdx.y; o[2] = threadIdx.z;
  o[3] = blockIdx.x; o[4] = blockIdx.y; o[5] = blockIdx.z;
  o[6] = simt::lane_id(); o[7] = simt::warp_id();
}

// Lane 0 waits at a block barrier while its warp waits for it in __syncwarp: a deadlock.
__global__ void deadlock_kernel() {
  if (threadIdx.x == 0) {
    __syncthreads();
  } else {
    __syncwarp();
  }
}

// A 16-byte load from an address that is only 4-byte aligned.
__global__ void misaligned_kernel(const float* p, float* out) {
  const uint4 v = simt::load_vec16(p + 1);
  out[0] = __uint_as_float(v.x);
}

// A read-only load through __ldg of a 16-byte vector, `offset` floats past an aligned base.
__global__ void ldg_vector_kernel(const float* p, int offset, float* out) {
  const uint4 v = __ldg(reinterpret_cast<const uint4*>(p + offset));
  out[0] = __uint_as_float(v.y);
}

// Static shared memory that, with the launch's dynamic shared memory, exceeds 48 KiB.
__global__ void static_shared_kernel(float* out) {
  SIMT_SHARED(float[10240], big);  // 40 KiB
  big[threadIdx.x] = 1.0f;
  __syncthreads();
  out[threadIdx.x] = big[threadIdx.x];
}

// The fast approximate instructions and the 16-bit and FP8 conversions of the toolkit headers; a
// fused multiply-add next to a multiply and an add, which must stay two roundings on both sides.
__global__ void math_kernel(const float* in, float* ex2_ftz, float* ex2, float* rcp_ftz, float* rsqrt,
                            unsigned short* half_bits, unsigned short* bf16_bits, unsigned char* fp8,
                            float* fused, float* unfused) {
  const unsigned i = threadIdx.x;
  const float x = in[i];
  const float a = 1.0f + x * 0x1p-12f;
  fused[i] = fmaf(a, a, -1.0f);
  unfused[i] = a * a - 1.0f;
  ex2_ftz[i] = simt::ex2_approx_ftz(x);
  ex2[i] = simt::ex2_approx(x);
  rcp_ftz[i] = simt::rcp_approx_ftz(x);
  rsqrt[i] = simt::rsqrt_approx(x);
  half_bits[i] = __half_as_ushort(__float2half_rn(x));
  bf16_bits[i] = __bfloat16_as_ushort(__float2bfloat16_rn(x));
  fp8[i] = __nv_cvt_float_to_fp8(x, __NV_SATFINITE, __NV_E4M3);
}

}  // namespace simt_test

namespace simt_test {

// Writes one element past a block's dynamic or static shared memory: AddressSanitizer must see it.
__global__ void shared_overflow_kernel(int use_static, unsigned elements) {
  SIMT_SHARED(float[64], fixed);
  float* s = use_static ? fixed : simt::dynamic_shared<float>();
  if (threadIdx.x == 0) s[elements] = 1.0f;
}

// A plain cast of each float to int, which kernels leave to __float2int_rz: out of range the
// host's result is undefined (the GPU's saturates).
__global__ void plain_float_cast_kernel(const float* in, int* out) {
  out[threadIdx.x] = static_cast<int>(in[threadIdx.x]);
}

// 256 bytes of static shared memory beside the launch's dynamic shared memory, both touched at
// their far ends.
__global__ void static_and_dynamic_shared_kernel(unsigned dynamic_floats, float* out) {
  SIMT_SHARED(float[64], fixed);
  float* dynamic = simt::dynamic_shared<float>();
  if (threadIdx.x == 0) {
    fixed[63] = 1.0f;
    if (dynamic_floats > 0) dynamic[dynamic_floats - 1] = 2.0f;
    *out = fixed[63] + (dynamic_floats > 0 ? dynamic[dynamic_floats - 1] : 0.0f);
  }
}

}  // namespace simt_test

namespace simt_test {

// Every block (of one thread) announces itself, then polls, a bounded number of times, until all
// blocks of the grid have: it can see them all only if the blocks run at the same time.
__global__ void rendezvous_kernel(int* arrivals, int* saw_all, long long max_polls) {
  atomicAdd(arrivals, 1);
  int seen = 0;
  for (long long i = 0; i < max_polls && seen != static_cast<int>(gridDim.x); ++i) {
    seen = atomicAdd(arrivals, 0);
  }
  saw_all[blockIdx.x] = seen == static_cast<int>(gridDim.x);
}

}  // namespace simt_test
