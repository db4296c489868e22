// Bandwidth of the GELU residual kernel on the GPU, launched as the library launches it (one block
// of 128 threads per row, no shared memory), for 1 to 8192 rows. Each row reads 2048 and writes
// 1024 bf16 values; that traffic over the kernel time, against the device's peak memory
// bandwidth, is the figure of merit. Without a GPU it reports that it skipped and exits 0.
#include <cuda_runtime.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include "gelu_residual_kernels.cuh"
#include "gelu_residual_table.h"
#include "gpu_bench.h"

namespace {

constexpr const char* kProgram = "gelu_gate_gpu_bench";
constexpr int kMaxRows = 8192;

bool ok(cudaError_t status, const char* what) { return tarnvik::bench::cuda_ok(kProgram, status, what); }

}  // namespace

int main() {
  const std::optional<tarnvik::bench::GpuInfo> gpu = tarnvik::bench::gpu_info_or_skip(kProgram);
  if (!gpu) return 0;
  const double peak_gbs = gpu->peak_bytes_per_s * 1e-9;
  std::printf("%s, %d SMs, peak memory bandwidth %.1f GB/s\n", gpu->name.c_str(), gpu->sm_count, peak_gbs);

  // Inputs 0.5 everywhere: the kernel never writes its input, so every call sees the same data.
  std::vector<std::uint16_t> in(static_cast<std::size_t>(kMaxRows) * 2048, 0x3F00);
  void *d_in = nullptr, *d_out = nullptr;
  bool good = ok(cudaMalloc(&d_in, in.size() * 2), "cudaMalloc") &&
              ok(cudaMalloc(&d_out, static_cast<std::size_t>(kMaxRows) * 1024 * 2), "cudaMalloc") &&
              ok(cudaMemcpy(d_in, in.data(), in.size() * 2, cudaMemcpyHostToDevice), "cudaMemcpy");
  std::printf("%6s %10s %9s %7s\n", "rows", "us", "GB/s", "%peak");
  for (int rows = 1; good && rows <= kMaxRows; rows *= 2) {
    const gelu_residual::RowsArg out_arg{d_out, {rows}, {1024}};
    const gelu_residual::RowsArg in_arg{d_in, {rows}, {2048}};
    auto launch = [&](std::size_t) {
      GELU_RESIDUAL_KERNEL<<<rows, gelu_residual::kThreads, gelu_residual::kDynamicSharedBytes>>>(out_arg,
                                                                                                   in_arg);
    };
    tarnvik::bench::EventTimer timer(kProgram);
    const std::optional<double> seconds = timer.seconds_per_call(10, 200, launch);
    if (!seconds) {
      good = false;
      break;
    }
    const double bytes = rows * (2048.0 + 1024.0) * 2.0;
    const double gbs = bytes / *seconds * 1e-9;
    std::printf("%6d %10.2f %9.1f %6.1f%%\n", rows, *seconds * 1e6, gbs,
                peak_gbs > 0 ? 100.0 * gbs / peak_gbs : 0.0);
  }
  cudaFree(d_in);
  cudaFree(d_out);
  return good ? 0 : 1;
}
