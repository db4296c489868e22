// GPU benchmark of taldrim's kernel path: achieved memory bandwidth against the device's peak for
// T tokens (1..8192) of eight bf16 expert rows of `hidden` (1024..8192) elements.
// Usage: taldrim_bench [--peak-gbs X] (X overrides the peak computed from the memory clock and bus).
// Reports that it skipped, with exit status 0, where there is no GPU.
#include "gpu_bench.h"
#include "taldrim_launch.h"
#include "taldrim_plan.h"

#include <cuda_runtime.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace {

constexpr const char* kProgram = "taldrim_bench";

bool ok(cudaError_t rc, const char* what) { return tarnvik::bench::cuda_ok(kProgram, rc, what); }

}  // namespace

int main(int argc, char** argv) {
  double peak_gbs = 0.0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--peak-gbs") == 0 && i + 1 < argc) peak_gbs = std::atof(argv[++i]);
  }
  const std::optional<tarnvik::bench::GpuInfo> gpu = tarnvik::bench::gpu_info_or_skip(kProgram);
  if (!gpu) return 0;
  if (peak_gbs <= 0.0) peak_gbs = gpu->peak_bytes_per_s / 1e9;
  std::printf("device %d: %s, sm_%d%d, peak %.1f GB/s\n", gpu->device, gpu->name.c_str(), gpu->major,
              gpu->minor, peak_gbs);
  std::printf("bytes moved per call: 8 input rows read + 1 output row written per token; buffers rotate\n"
              "over >= 256 MiB so that repeated calls do not run from L2\n");
  std::printf("%8s %8s %6s %12s %10s %8s\n", "tokens", "hidden", "block", "us/call", "GB/s", "%peak");

  cudaStream_t stream;
  if (!ok(cudaStreamCreate(&stream), "stream")) return 1;
  tarnvik::bench::EventTimer timer(kProgram);

  constexpr std::size_t kRotateBytes = std::size_t{256} << 20;
  for (int hidden = 1024; hidden <= 8192; hidden *= 2) {
    for (int tokens = 1; tokens <= 8192; tokens *= 2) {
      const std::size_t in_bytes = std::size_t(tokens) * 8 * hidden * 2;
      const std::size_t out_bytes = std::size_t(tokens) * hidden * 2;
      const std::size_t copies = std::max<std::size_t>(1, (kRotateBytes + in_bytes - 1) / in_bytes);
      void* in = nullptr;
      void* out = nullptr;
      if (!ok(cudaMalloc(&in, in_bytes * copies), "cudaMalloc input") ||
          !ok(cudaMalloc(&out, out_bytes * copies), "cudaMalloc output")) {
        return 1;
      }
      cudaMemset(in, 0, in_bytes * copies);
      const auto plan = tarnvik::moe::plan_taldrim(tarnvik::moe::TaldrimDtype::kBFloat16, tokens, 8, hidden);
      auto call = [&](std::size_t i) {
        const std::size_t c = i % copies;
        tarnvik::moe::launch_taldrim_bf16x8_kernel(
            dim3(plan.grid_x), dim3(plan.block_x), stream,
            reinterpret_cast<__nv_bfloat16*>(static_cast<char*>(out) + c * out_bytes),
            reinterpret_cast<const __nv_bfloat16*>(static_cast<const char*>(in) + c * in_bytes), hidden);
      };
      const std::size_t iters = std::clamp<std::size_t>((std::size_t{4} << 30) / (in_bytes + out_bytes), 20, 2000);
      const std::optional<double> seconds =
          timer.seconds_per_call(std::min<std::size_t>(copies, 20), iters, call, stream);
      if (!seconds) return 1;
      const double us = *seconds * 1e6;
      const double gbs = (in_bytes + out_bytes) / (us * 1e-6) / 1e9;
      std::printf("%8d %8d %6u %12.2f %10.1f %7.1f%%\n", tokens, hidden, plan.block_x, us, gbs,
                  100.0 * gbs / peak_gbs);
      cudaFree(in);
      cudaFree(out);
    }
  }
  cudaStreamDestroy(stream);
  return 0;
}
