// The probe library's kernels, built for sm_87 into its fat binary and for the host executor into
// its host image. Their symbols are the names the loader looks up.
#pragma once

#include "probe_params.h"
#include "simt/device.h"

#include <cstdint>


// out[i][j] = scale * (x[i][j][0] + ... + x[i][j][7]) + w[i][j] + bias + n2 + idx[0] + tab[i][1]
//             + bytes[j][0], for the row i of this block, staged through shared memory.
extern "C" __global__ void PROBE_ROWS_KERNEL(probe::XArg x, probe::WArg w, float scale, int32_t bias,
                                             probe::IdxArg idx, probe::TabArg tab,
                                             probe::BytesArg bytes, probe::OutArg out) {
  SIMT_SHARED(float[32], row_terms);
  float* staged = simt::dynamic_shared<float>();
  const int i = static_cast<int>(blockIdx.x);
  const int n1 = x.extents[0];
  const int n2 = idx.extents[0];
  const auto* tab_data = static_cast<const int64_t*>(tab.data);
  if (threadIdx.x == 0) {
    const int32_t first = n2 > 0 ? static_cast<const int32_t*>(idx.data)[0] : 0;
    row_terms[0] = static_cast<float>(bias + n2 + first) +
                   static_cast<float>(tab_data[i * tab.strides[0] + 1]);
  }
  __syncthreads();
  for (int j = static_cast<int>(threadIdx.x); j < n1; j += static_cast<int>(blockDim.x)) {
    const auto* xs = static_cast<const __nv_bfloat16*>(x.data) + i * x.strides[1] + j * x.strides[0];
    float sum = 0.0f;
    for (int c = 0; c < 8; ++c) sum += __bfloat162float(xs[c]);
    const float wv = static_cast<const float*>(w.data)[i * w.strides[0] + j];
    const float bv = static_cast<float>(static_cast<const uint8_t*>(bytes.data)[j * 16]);
    // The far end of the dynamic allocation: a launch with less than the probe's size faults.
    staged[16383 - (j % 32)] = scale * sum + wv + row_terms[0] + bv;
    static_cast<float*>(out.data)[i * out.strides[0] + j] = staged[16383 - (j % 32)];
  }
}

// idx[k] *= 2, one thread per element: the second kernel, after the first has read idx[0].
extern "C" __global__ void PROBE_DOUBLE_KERNEL(probe::IdxArg idx) {
  const int k = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (k < idx.extents[0]) static_cast<int32_t*>(idx.data)[k] *= 2;
}
