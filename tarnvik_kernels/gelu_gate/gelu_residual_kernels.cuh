// GeluResidualHighOccupancy: out[r, j] = GELU(x) * (1 + y) with x = in[r, j], y = in[r, 1024 + j],
// GELU the exact erf form. One block of 128 threads per row, eight columns per thread, no shared
// memory and no synchronisation. Built for sm_87 into the library's fat binary and for the host
// executor into its host image.
#pragma once

#include "gelu_residual_params.h"
#include "simt/device.h"

#include <cstdint>
#include <cstring>

// Unrolling is a request to nvcc; the host build runs the loops as written.
#if defined(__CUDACC__)
#define GELU_RESIDUAL_UNROLL _Pragma("unroll")
#else
#define GELU_RESIDUAL_UNROLL
#endif

namespace gelu_residual {

// erf(s) by a degree-6 polynomial on one of two ranges, split at |s| = 1.00295997 (0x3F8060FE).
// Near zero erf(s) = s + s * p(s^2); beyond the split erf(|s|) = 1 - 2^(-|s| - |s| * p(|s|)).
// Both coefficient sets are chosen by select so that the warp never diverges over the polynomial;
// only the exponential of the far range is conditional.
__device__ __forceinline__ float erf_approx(float s) {
  const float a = fabsf(s);
  const bool large = a >= __uint_as_float(0x3F8060FEu);  // false for a NaN s
  const float z = large ? a : __fmul_rn(s, s);
  float p = large ? __uint_as_float(0x38EB4C3Au) : __uint_as_float(0x38B1E96Au);
  p = __fmaf_rn(p, z, large ? __uint_as_float(0xBAAE005Bu) : __uint_as_float(0xBA574D20u));
  p = __fmaf_rn(p, z, large ? __uint_as_float(0x3C09919Fu) : __uint_as_float(0x3BAAD5EAu));
  p = __fmaf_rn(p, z, large ? __uint_as_float(0xBD24D99Au) : __uint_as_float(0xBCDC1BE7u));
  p = __fmaf_rn(p, z, large ? __uint_as_float(0x3E235519u) : __uint_as_float(0x3DE718AFu));
  p = __fmaf_rn(p, z, large ? __uint_as_float(0x3F69B4F9u) : __uint_as_float(0xBEC093ACu));
  p = __fmaf_rn(p, z, large ? __uint_as_float(0x3F210A14u) : __uint_as_float(0x3E0375D3u));
  const float w = large ? -a : s;
  float e = __fmaf_rn(p, w, w);
  if (large) {
    // q < -2.6 here, so 2^q is far from subnormal and the flushing form loses nothing; the
    // difference is non-negative and takes the sign of s by or-ing in its sign bit.
    const float difference = __fsub_rn(1.0f, simt::ex2_approx_ftz(e));
    e = __uint_as_float(__float_as_uint(difference) | (__float_as_uint(s) & 0x80000000u));
  }
  return e;
}

// GELU(x) = 0.5 * x * (1 + erf(x / sqrt(2))), as x * (e * 0.5) + x * 0.5 with one rounding.
__device__ __forceinline__ float gelu(float x) {
  const float e = erf_approx(__fmul_rn(x, __uint_as_float(0x3F3504F3u)));  // 1 / sqrt(2)
  return __fmaf_rn(x, __fmul_rn(e, 0.5f), __fmul_rn(x, 0.5f));
}

// The two bf16 values of a 32-bit word, widened exactly: column 2i in the low half.
__device__ __forceinline__ float low_bf16(unsigned word) { return __uint_as_float(word << 16); }
__device__ __forceinline__ float high_bf16(unsigned word) { return __uint_as_float(word & 0xFFFF0000u); }

// Rounds two floats to bf16 (nearest, ties to even) into one word, `low` in the low half.
__device__ __forceinline__ unsigned pack_bf16(float low, float high) {
  const __nv_bfloat162 pair = __floats2bfloat162_rn(low, high);
  unsigned word;
  static_assert(sizeof(pair) == sizeof(word));
  memcpy(&word, &pair, sizeof(word));
  return word;
}

}  // namespace gelu_residual

extern "C" __global__ void __launch_bounds__(128)
    GELU_RESIDUAL_KERNEL(gelu_residual::RowsArg mOut, gelu_residual::RowsArg mIn) {
  using namespace gelu_residual;
  // Every block is a whole row: the grid has exactly n0 blocks, so n0 itself is not read.
  const std::int64_t r = static_cast<std::int64_t>(static_cast<unsigned>(blockIdx.x));
  const unsigned t = threadIdx.x;
  const char* in_row = static_cast<const char*>(mIn.data) + 2 * r * mIn.strides[0];
  char* out_row = static_cast<char*>(mOut.data) + 2 * r * mOut.strides[0];

  const uint4 xs = simt::load_vec16(in_row + 16 * t);
  const unsigned x_words[4] = {xs.x, xs.y, xs.z, xs.w};
  float g[8];
GELU_RESIDUAL_UNROLL
  for (int i = 0; i < 4; ++i) {
    g[2 * i] = gelu(low_bf16(x_words[i]));
    g[2 * i + 1] = gelu(high_bf16(x_words[i]));
  }
  const uint4 ys = simt::load_vec16(in_row + 16 * t + 2048);
  const unsigned y_words[4] = {ys.x, ys.y, ys.z, ys.w};
  unsigned out_words[4];
GELU_RESIDUAL_UNROLL
  for (int i = 0; i < 4; ++i) {
    // g * (1 + y) as y * g + g, one rounding.
    out_words[i] = pack_bf16(__fmaf_rn(low_bf16(y_words[i]), g[2 * i], g[2 * i]),
                             __fmaf_rn(high_bf16(y_words[i]), g[2 * i + 1], g[2 * i + 1]));
  }
  const uint4 out{out_words[0], out_words[1], out_words[2], out_words[3]};
  simt::store_vec16(out_row + 16 * t, out);
}
