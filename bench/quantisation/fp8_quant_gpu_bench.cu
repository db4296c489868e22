// Bandwidth of the FP8 quantisation kernel on the GPU, in each build's shape (H, w), for 1 to 8192
// rows: each row's bf16 elements are read once and its codes and scale written once, so that
// traffic over the kernel time, against the device's peak memory bandwidth, is the figure of
// merit. Without a GPU it reports that it skipped and exits 0.
#include <cuda_runtime.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include "fp8_quant_kernels.cuh"
#include "fp8_quant_params.h"
#include "gpu_bench.h"

namespace {

namespace q = tarnvik::fp8_quant;
constexpr const char* kProgram = "quantisation_gpu_bench";

bool ok(cudaError_t status, const char* what) { return tarnvik::bench::cuda_ok(kProgram, status, what); }

template <int H, int W>
__global__ void __launch_bounds__(32 * W) quantise(q::OutArg out, q::ScaleArg scale, q::InArg in, int32_t rows) {
  q::quantise_row<H, W>(out, scale, in, rows);
}

template <int H, int W>
bool run(int32_t rows, double peak_gbs) {
  // Rows of small random-looking values: the row maxima differ, every code path is taken.
  std::vector<std::uint16_t> x(static_cast<std::size_t>(rows) * H);
  std::uint32_t state = 12345u;
  for (auto& v : x) {
    state = state * 1664525u + 1013904223u;
    v = static_cast<std::uint16_t>(0x3800u + ((state >> 16) & 0x0FFFu) + ((state >> 31) << 15));
  }
  void *d_in = nullptr, *d_out = nullptr, *d_scale = nullptr;
  bool good = ok(cudaMalloc(&d_in, x.size() * 2), "cudaMalloc") &&
              ok(cudaMalloc(&d_out, x.size()), "cudaMalloc") &&
              ok(cudaMalloc(&d_scale, static_cast<std::size_t>(rows) * 4), "cudaMalloc") &&
              ok(cudaMemcpy(d_in, x.data(), x.size() * 2, cudaMemcpyHostToDevice), "cudaMemcpy");
  auto launch = [&](std::size_t) {
    quantise<H, W><<<q::grid_blocks<W>(rows), q::block_threads(W)>>>(
        q::OutArg{d_out, {rows}, {H}}, q::ScaleArg{d_scale, {rows}}, q::InArg{d_in, {rows}, {H}}, rows);
  };
  std::optional<double> timed;
  if (good) {
    tarnvik::bench::EventTimer timer(kProgram);
    timed = timer.seconds_per_call(10, 200, launch);
    good = timed.has_value();
  }
  if (good) {
    const double bytes = static_cast<double>(rows) * (H * 2.0 + H + 4.0);
    const double gbs = bytes / *timed * 1e-9;
    std::printf("H %4d w %d rows %5d  %9.2f us  %8.1f GB/s  %5.1f%% of peak\n", H, W, rows, *timed * 1e6, gbs,
                peak_gbs > 0 ? 100.0 * gbs / peak_gbs : 0.0);
  }
  cudaFree(d_in);
  cudaFree(d_out);
  cudaFree(d_scale);
  return good;
}

}  // namespace

int main() {
  const std::optional<tarnvik::bench::GpuInfo> gpu = tarnvik::bench::gpu_info_or_skip(kProgram);
  if (!gpu) return 0;
  const double peak_gbs = gpu->peak_bytes_per_s * 1e-9;
  std::printf("peak memory bandwidth %.1f GB/s (%d kHz, %d-bit bus)\n", peak_gbs, gpu->memory_clock_khz,
              gpu->bus_width_bits);
  bool good = true;
  for (int32_t rows : {1, 8, 64, 512, 2048, 8192}) {
    good = run<1024, 8>(rows, peak_gbs) && good;
    good = run<2048, 1>(rows, peak_gbs) && good;
    good = run<1024, 1>(rows, peak_gbs) && good;
  }
  return good ? 0 : 1;
}
