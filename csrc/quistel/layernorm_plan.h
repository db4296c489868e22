// Which LayerNorm kernel runs, and with what launch shape, for a batch of M rows of width N.
// Plain C++ so that the table is tested without PyTorch or a GPU.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnvik {
namespace {

enum class LayerNormKernel : int {
  warp32,              // layernorm_bias_bf16_vec8_warp_kernel<32>
  rows4_1152,          // layernorm_bias_bf16_vec8_rows4_kernel<1152>
  rows4_reloadx_1152,  // layernorm_bias_bf16_vec8_rows4_reloadx_kernel<1152>
  vec8_128,            // layernorm_bias_bf16_vec8_kernel<128>
  rows4_2048,          // layernorm_bias_bf16_vec8_rows4_kernel<2048>
  rows4_reloadx_2048,  // layernorm_bias_bf16_vec8_rows4_reloadx_kernel<2048>
  vec8_256,            // layernorm_bias_bf16_vec8_kernel<256>
  vec8_512,            // layernorm_bias_bf16_vec8_kernel<512>
};

inline const char* layernorm_kernel_name(LayerNormKernel k) {
  switch (k) {
    case LayerNormKernel::warp32: return "layernorm_bias_bf16_vec8_warp_kernel<32>";
    case LayerNormKernel::rows4_1152: return "layernorm_bias_bf16_vec8_rows4_kernel<1152>";
    case LayerNormKernel::rows4_reloadx_1152: return "layernorm_bias_bf16_vec8_rows4_reloadx_kernel<1152>";
    case LayerNormKernel::vec8_128: return "layernorm_bias_bf16_vec8_kernel<128>";
    case LayerNormKernel::rows4_2048: return "layernorm_bias_bf16_vec8_rows4_kernel<2048>";
    case LayerNormKernel::rows4_reloadx_2048: return "layernorm_bias_bf16_vec8_rows4_reloadx_kernel<2048>";
    case LayerNormKernel::vec8_256: return "layernorm_bias_bf16_vec8_kernel<256>";
    case LayerNormKernel::vec8_512: return "layernorm_bias_bf16_vec8_kernel<512>";
  }
  return "?";
}

// One-dimensional launch: grid and block are x extents, y and z are 1.
struct LayerNormLaunch {
  LayerNormKernel kernel;
  unsigned grid;
  unsigned block;
  std::size_t dynamic_shared_bytes;
  int int_param;  // N for the warp- and block-per-row kernels, M for the four-rows kernels
};

// m and n as the tensor reports them (n <= 8192 and m < 2^31 are the caller's to ensure). The
// width bands end at 1536 and 3072, so 2048 falls in the second band. The block-per-row kernels
// stage one bf16 row in dynamic shared memory.
inline LayerNormLaunch choose_layernorm_launch(std::int64_t m, std::int64_t n, bool reload_x) {
  const unsigned rows_grid = static_cast<unsigned>(m);
  const unsigned rows4_grid = static_cast<unsigned>((m + 3) / 4);
  const int n32 = static_cast<int>(n);
  const int m32 = static_cast<int>(m);
  const std::size_t row_bytes = static_cast<std::size_t>(2 * n);
  if (m <= 32) return {LayerNormKernel::warp32, rows_grid, 32, 0, n32};
  if (n <= 1536) {
    if (n == 1152) {
      return {reload_x ? LayerNormKernel::rows4_reloadx_1152 : LayerNormKernel::rows4_1152, rows4_grid,
              128, 0, m32};
    }
    return {LayerNormKernel::vec8_128, rows_grid, 128, row_bytes, n32};
  }
  if (n <= 3072) {
    if (n == 2048) {
      return {reload_x ? LayerNormKernel::rows4_reloadx_2048 : LayerNormKernel::rows4_2048, rows4_grid,
              128, 0, m32};
    }
    return {LayerNormKernel::vec8_256, rows_grid, 256, row_bytes, n32};
  }
  return {LayerNormKernel::vec8_512, rows_grid, 512, row_bytes, n32};
}

}  // namespace
}  // namespace tarnvik
