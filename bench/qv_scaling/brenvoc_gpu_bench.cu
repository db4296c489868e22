// Bandwidth of the Q/V scaling kernels on the GPU: the Q and V parts of qkv_out are read and
// written once, so that traffic over the kernel time, against the device's peak memory bandwidth,
// is the figure of merit. The per-head inputs (table entry, two tanh inputs) are not counted.
// Without a GPU it reports that it skipped and exits 0.
#include <cuda_runtime.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include "brenvoc_launch.cuh"
#include "gpu_bench.h"

namespace {

constexpr const char* kProgram = "qv_scaling_gpu_bench";

struct Config {
  bool fp16;
  std::int64_t tokens, n_heads, head_dim;
};

const char* variant_name(tarnvik::BrenvocVariant v) {
  switch (v) {
    case tarnvik::BrenvocVariant::vec16: return "vec16";
    case tarnvik::BrenvocVariant::halfwarp: return "halfwarp";
    case tarnvik::BrenvocVariant::plain: return "plain";
  }
  return "?";
}

bool ok(cudaError_t status, const char* what) { return tarnvik::bench::cuda_ok(kProgram, status, what); }

template <class T>
bool run(const Config& c, double peak_gbs) {
  constexpr std::int64_t positions = 4096;
  const std::int64_t C = 3 * c.n_heads * c.head_dim;
  // Elements 1, inputs 0, table 1: every factor is T(1), so repeated calls keep the data stable.
  const std::uint16_t one = c.fp16 ? 0x3C00 : 0x3F80;
  std::vector<std::uint16_t> qkv(static_cast<std::size_t>(c.tokens * C), one);
  std::vector<std::uint16_t> lin(static_cast<std::size_t>(c.tokens * 2 * c.n_heads), 0);
  std::vector<std::uint16_t> tau(static_cast<std::size_t>(positions * c.n_heads), one);
  std::vector<std::int64_t> pos(static_cast<std::size_t>(c.tokens));
  for (std::int64_t t = 0; t < c.tokens; ++t) pos[t] = t % positions;

  void *d_qkv = nullptr, *d_lin = nullptr, *d_tau = nullptr, *d_pos = nullptr;
  bool good = ok(cudaMalloc(&d_qkv, qkv.size() * 2), "cudaMalloc") &&
              ok(cudaMalloc(&d_lin, lin.size() * 2), "cudaMalloc") &&
              ok(cudaMalloc(&d_tau, tau.size() * 2), "cudaMalloc") &&
              ok(cudaMalloc(&d_pos, pos.size() * 8), "cudaMalloc") &&
              ok(cudaMemcpy(d_qkv, qkv.data(), qkv.size() * 2, cudaMemcpyHostToDevice), "cudaMemcpy") &&
              ok(cudaMemcpy(d_lin, lin.data(), lin.size() * 2, cudaMemcpyHostToDevice), "cudaMemcpy") &&
              ok(cudaMemcpy(d_tau, tau.data(), tau.size() * 2, cudaMemcpyHostToDevice), "cudaMemcpy") &&
              ok(cudaMemcpy(d_pos, pos.data(), pos.size() * 8, cudaMemcpyHostToDevice), "cudaMemcpy");
  const tarnvik::BrenvocLaunchPlan plan = tarnvik::plan_brenvoc_launch(c.head_dim, c.tokens, c.n_heads);
  auto launch = [&](std::size_t) {
    tarnvik::launch_brenvoc<T>(plan, nullptr, static_cast<T*>(d_qkv), static_cast<const T*>(d_lin),
                               static_cast<const T*>(d_tau), static_cast<const std::int64_t*>(d_pos), C,
                               c.n_heads, c.head_dim);
  };
  constexpr std::size_t kWarmup = 10, kIterations = 100;
  std::optional<double> timed;
  if (good) {
    tarnvik::bench::EventTimer timer(kProgram);
    timed = timer.seconds_per_call(kWarmup, kIterations, launch);
    good = timed.has_value();
  }
  if (good) {
    const double seconds = *timed;
    const double bytes = 2.0 /* read and write */ * c.tokens * 2 * c.n_heads * c.head_dim * sizeof(T);
    const double gbs = bytes / seconds * 1e-9;
    std::printf("%-4s %-8s tokens %6lld heads %3lld head_dim %4lld  %9.2f us  %8.1f GB/s  %5.1f%% of peak\n",
                c.fp16 ? "fp16" : "bf16", variant_name(plan.variant), static_cast<long long>(c.tokens),
                static_cast<long long>(c.n_heads), static_cast<long long>(c.head_dim), seconds * 1e6, gbs,
                peak_gbs > 0 ? 100.0 * gbs / peak_gbs : 0.0);
  }
  cudaFree(d_qkv);
  cudaFree(d_lin);
  cudaFree(d_tau);
  cudaFree(d_pos);
  return good;
}

}  // namespace

int main() {
  const std::optional<tarnvik::bench::GpuInfo> gpu = tarnvik::bench::gpu_info_or_skip(kProgram);
  if (!gpu) return 0;
  const double peak_gbs = gpu->peak_bytes_per_s * 1e-9;
  std::printf("peak memory bandwidth %.1f GB/s (%d kHz, %d-bit bus)\n", peak_gbs, gpu->memory_clock_khz,
              gpu->bus_width_bits);

  const Config configs[] = {
      {true, 4096, 32, 128},  {false, 4096, 32, 128}, {true, 4096, 32, 64},  {false, 4096, 32, 64},
      {true, 4096, 16, 96},   {false, 4096, 16, 96},  {true, 16384, 32, 80}, {true, 200, 16, 96},
      {false, 200, 16, 96},   {true, 1, 32, 128},     {true, 64, 32, 128},
  };
  bool good = true;
  for (const Config& c : configs) {
    good = (c.fp16 ? run<__half>(c, peak_gbs) : run<__nv_bfloat16>(c, peak_gbs)) && good;
  }
  return good ? 0 : 1;
}
