// Achieved bandwidth of the KV-cache write against the device's peak, for a few token counts.
// The write is a streaming copy: each token reads its key and value rows and writes them (or
// their FP8 codes) once. Reports that it skipped when no GPU is present.
#include "gpu_bench.h"
#include "launch_plan.h"
#include "reshape_and_cache_flash_kernel.cuh"

#include <cuda_runtime.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <optional>
#include <random>
#include <vector>

namespace {

using tarnvik::kv_cache::LaunchPlan;
using tarnvik::kv_cache::plan_launch;
using tarnvik::kv_cache::reshape_and_cache_flash_kernel;

constexpr const char* kProgram = "kv_cache_write_bench";

// Any failed set-up call ends the run.
#define BENCH_CHECK(expr)                                                \
  do {                                                                   \
    if (!tarnvik::bench::cuda_ok(kProgram, (expr), #expr)) std::exit(1); \
  } while (0)

struct Config {
  const char* name;
  int num_heads, head_size, block_size;
  bool nhd;
};

template <class T, class CacheT, bool fp8>
void run(const Config& c, int num_tokens, int sms, double peak_bytes_per_s) {
  const int H = c.num_heads, D = c.head_size, bs = c.block_size;
  const int num_blocks = (num_tokens + bs - 1) / bs + 1;
  const std::int64_t row = static_cast<std::int64_t>(H) * D;
  const std::size_t cache_elems = static_cast<std::size_t>(num_blocks) * bs * row;
  // Strides: NHD [B, bs, H, D]; HND stored [B, H, bs, D].
  const std::int64_t s0 = bs * row;
  const std::int64_t s1 = c.nhd ? row : D;
  const std::int64_t s2 = c.nhd ? D : static_cast<std::int64_t>(bs) * D;

  T *key = nullptr, *value = nullptr;
  CacheT *key_cache = nullptr, *value_cache = nullptr;
  std::int64_t* slots = nullptr;
  float* scales = nullptr;
  BENCH_CHECK(cudaMalloc(&key, num_tokens * row * sizeof(T)));
  BENCH_CHECK(cudaMalloc(&value, num_tokens * row * sizeof(T)));
  BENCH_CHECK(cudaMalloc(&key_cache, cache_elems * sizeof(CacheT)));
  BENCH_CHECK(cudaMalloc(&value_cache, cache_elems * sizeof(CacheT)));
  BENCH_CHECK(cudaMalloc(&slots, num_tokens * sizeof(std::int64_t)));
  BENCH_CHECK(cudaMalloc(&scales, 2 * sizeof(float)));
  BENCH_CHECK(cudaMemset(key, 0x3C, num_tokens * row * sizeof(T)));
  BENCH_CHECK(cudaMemset(value, 0x3C, num_tokens * row * sizeof(T)));
  std::vector<std::int64_t> host_slots(static_cast<std::size_t>(num_blocks) * bs);
  std::iota(host_slots.begin(), host_slots.end(), 0);
  std::shuffle(host_slots.begin(), host_slots.end(), std::mt19937(1));
  BENCH_CHECK(cudaMemcpy(slots, host_slots.data(), num_tokens * sizeof(std::int64_t),
                         cudaMemcpyHostToDevice));
  const float host_scales[2] = {0.5f, 2.0f};
  BENCH_CHECK(cudaMemcpy(scales, host_scales, sizeof(host_scales), cudaMemcpyHostToDevice));

  const LaunchPlan plan = plan_launch(num_tokens, H, D, bs, c.nhd, fp8, sms);
  const dim3 grid(plan.grid_x, plan.head_splits, plan.dim_splits);
  const dim3 block(plan.threads);
  auto launch = [&](std::size_t) {
    reshape_and_cache_flash_kernel<T, CacheT, fp8><<<grid, block>>>(
        key, value, key_cache, value_cache, slots, s0, s1, s2, row, row, H, D, bs,
        plan.heads_per_block, plan.dims_per_split, plan.threads_per_head, scales, scales + 1);
  };
  const std::size_t iterations = num_tokens >= 1024 ? 200 : 1000;
  tarnvik::bench::EventTimer timer(kProgram);
  const std::optional<double> timed = timer.seconds_per_call(20, iterations, launch);
  if (!timed) std::exit(1);
  const double seconds = *timed;
  const double bytes = static_cast<double>(num_tokens) *
                       (2.0 * row * sizeof(T) + 2.0 * row * sizeof(CacheT) + sizeof(std::int64_t));
  const double bandwidth = bytes / seconds;
  std::printf("%-24s T=%-5d grid=(%d,%d,%d) threads=%-3d %9.2f us %8.1f GB/s %5.1f%% of peak\n",
              c.name, num_tokens, plan.grid_x, plan.head_splits, plan.dim_splits, plan.threads,
              seconds * 1e6, bandwidth * 1e-9, 100.0 * bandwidth / peak_bytes_per_s);

  cudaFree(key);
  cudaFree(value);
  cudaFree(key_cache);
  cudaFree(value_cache);
  cudaFree(slots);
  cudaFree(scales);
}

}  // namespace

int main() {
  const std::optional<tarnvik::bench::GpuInfo> gpu = tarnvik::bench::gpu_info_or_skip(kProgram);
  if (!gpu) return 0;
  const int sms = gpu->sm_count;
  const double peak = gpu->peak_bytes_per_s;
  std::printf("device %d: %d SMs, peak memory bandwidth %.1f GB/s\n", gpu->device, sms, peak * 1e-9);

  const Config nhd{"bf16 NHD H8 D128", 8, 128, 16, true};
  const Config hnd{"bf16 HND H8 D128", 8, 128, 16, false};
  for (const int tokens : {1, 16, 256, 4096}) {
    run<__nv_bfloat16, __nv_bfloat16, false>(nhd, tokens, sms, peak);
    run<__nv_bfloat16, unsigned char, true>(Config{"bf16->fp8 NHD H8 D128", 8, 128, 16, true},
                                            tokens, sms, peak);
    run<__nv_bfloat16, __nv_bfloat16, false>(hnd, tokens, sms, peak);
    run<__half, unsigned char, true>(Config{"f16->fp8 HND H8 D128", 8, 128, 16, false}, tokens,
                                     sms, peak);
  }
  return 0;
}
