// Bandwidth of the Q/V scaling kernels on the GPU: the Q and V parts of qkv_out are read and
// written once, so that traffic over the kernel time, against the device's peak memory bandwidth,
// is the figure of merit. The per-head inputs (table entry, two tanh inputs) are not counted.
// Without a GPU it reports that it skipped and exits 0.
#include <cuda_runtime.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "brenvoc_launch.cuh"

namespace {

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

bool ok(cudaError_t status, const char* what) {
  if (status == cudaSuccess) return true;
  std::fprintf(stderr, "qv_scaling_gpu_bench: %s: %s\n", what, cudaGetErrorString(status));
  return false;
}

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
  cudaEvent_t start = nullptr, stop = nullptr;
  bool good = ok(cudaMalloc(&d_qkv, qkv.size() * 2), "cudaMalloc") &&
              ok(cudaMalloc(&d_lin, lin.size() * 2), "cudaMalloc") &&
              ok(cudaMalloc(&d_tau, tau.size() * 2), "cudaMalloc") &&
              ok(cudaMalloc(&d_pos, pos.size() * 8), "cudaMalloc") &&
              ok(cudaMemcpy(d_qkv, qkv.data(), qkv.size() * 2, cudaMemcpyHostToDevice), "cudaMemcpy") &&
              ok(cudaMemcpy(d_lin, lin.data(), lin.size() * 2, cudaMemcpyHostToDevice), "cudaMemcpy") &&
              ok(cudaMemcpy(d_tau, tau.data(), tau.size() * 2, cudaMemcpyHostToDevice), "cudaMemcpy") &&
              ok(cudaMemcpy(d_pos, pos.data(), pos.size() * 8, cudaMemcpyHostToDevice), "cudaMemcpy") &&
              ok(cudaEventCreate(&start), "cudaEventCreate") && ok(cudaEventCreate(&stop), "cudaEventCreate");
  const tarnvik::BrenvocLaunchPlan plan = tarnvik::plan_brenvoc_launch(c.head_dim, c.tokens, c.n_heads);
  auto launch = [&] {
    tarnvik::launch_brenvoc<T>(plan, nullptr, static_cast<T*>(d_qkv), static_cast<const T*>(d_lin),
                               static_cast<const T*>(d_tau), static_cast<const std::int64_t*>(d_pos), C,
                               c.n_heads, c.head_dim);
  };
  constexpr int kWarmup = 10, kIterations = 100;
  float ms = 0;
  if (good) {
    for (int i = 0; i < kWarmup; ++i) launch();
    good = ok(cudaGetLastError(), "launch") && ok(cudaEventRecord(start), "cudaEventRecord");
  }
  if (good) {
    for (int i = 0; i < kIterations; ++i) launch();
    good = ok(cudaGetLastError(), "launch") && ok(cudaEventRecord(stop), "cudaEventRecord") &&
           ok(cudaEventSynchronize(stop), "cudaEventSynchronize") &&
           ok(cudaEventElapsedTime(&ms, start, stop), "cudaEventElapsedTime");
  }
  if (good) {
    const double seconds = ms * 1e-3 / kIterations;
    const double bytes = 2.0 /* read and write */ * c.tokens * 2 * c.n_heads * c.head_dim * sizeof(T);
    const double gbs = bytes / seconds * 1e-9;
    std::printf("%-4s %-8s tokens %6lld heads %3lld head_dim %4lld  %9.2f us  %8.1f GB/s  %5.1f%% of peak\n",
                c.fp16 ? "fp16" : "bf16", variant_name(plan.variant), static_cast<long long>(c.tokens),
                static_cast<long long>(c.n_heads), static_cast<long long>(c.head_dim), seconds * 1e6, gbs,
                peak_gbs > 0 ? 100.0 * gbs / peak_gbs : 0.0);
  }
  if (start) cudaEventDestroy(start);
  if (stop) cudaEventDestroy(stop);
  cudaFree(d_qkv);
  cudaFree(d_lin);
  cudaFree(d_tau);
  cudaFree(d_pos);
  return good;
}

}  // namespace

int main() {
  int devices = 0;
  if (cudaGetDeviceCount(&devices) != cudaSuccess || devices == 0) {
    std::printf("qv_scaling_gpu_bench: skipped (no CUDA GPU)\n");
    return 0;
  }
  int clock_khz = 0, bus_bits = 0;
  cudaDeviceGetAttribute(&clock_khz, cudaDevAttrMemoryClockRate, 0);
  cudaDeviceGetAttribute(&bus_bits, cudaDevAttrGlobalMemoryBusWidth, 0);
  // Double data rate: two transfers per clock over the bus.
  const double peak_gbs = 2.0 * clock_khz * 1e3 * (bus_bits / 8.0) * 1e-9;
  std::printf("peak memory bandwidth %.1f GB/s (%d kHz, %d-bit bus)\n", peak_gbs, clock_khz, bus_bits);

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
