// Achieved bandwidth of the decode-attention kernel's K/V stream against the device's peak, for 1,
// 8 and 64 sequences of 256 to 8192 keys over 8 heads. Each key costs 64 key bytes and 64 value
// bytes per head plus its page-table entry; the long sequences should reach 85 % of peak or more.
// Reports that it skipped when no GPU is present.
#include "flash_decode_kernels.cuh"
#include "gpu_bench.h"

#include <cuda_runtime.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <optional>
#include <random>
#include <vector>

namespace {

constexpr const char* kProgram = "decode_attention_bench";
constexpr int kHeads = 8;

#define BENCH_CHECK(expr)                                                \
  do {                                                                   \
    if (!tarnvik::bench::cuda_ok(kProgram, (expr), #expr)) std::exit(1); \
  } while (0)

void run(int sequences, int keys, double peak_bytes_per_s) {
  const std::int64_t row_bytes = kHeads * 64;  // one cache row: every head of one key
  const std::int64_t rows = static_cast<std::int64_t>(sequences) * keys;
  void *q = nullptr, *o = nullptr, *k = nullptr, *v = nullptr, *pages = nullptr, *used = nullptr;
  BENCH_CHECK(cudaMalloc(&q, sequences * row_bytes * 2));
  BENCH_CHECK(cudaMalloc(&o, sequences * row_bytes * 2));
  BENCH_CHECK(cudaMalloc(&k, rows * row_bytes));
  BENCH_CHECK(cudaMalloc(&v, rows * row_bytes));
  BENCH_CHECK(cudaMalloc(&pages, rows * sizeof(std::int32_t)));
  BENCH_CHECK(cudaMalloc(&used, sequences * sizeof(std::int32_t)));
  BENCH_CHECK(cudaMemset(q, 0x3C, sequences * row_bytes * 2));
  BENCH_CHECK(cudaMemset(k, 0x31, rows * row_bytes));
  BENCH_CHECK(cudaMemset(v, 0x2A, rows * row_bytes));
  // Every sequence's keys on shuffled rows, as a paged cache hands them out.
  std::vector<std::int32_t> host_pages(rows);
  std::iota(host_pages.begin(), host_pages.end(), 0);
  std::shuffle(host_pages.begin(), host_pages.end(), std::mt19937(1));
  BENCH_CHECK(cudaMemcpy(pages, host_pages.data(), rows * sizeof(std::int32_t), cudaMemcpyHostToDevice));
  std::vector<std::int32_t> host_used(sequences, keys);
  BENCH_CHECK(cudaMemcpy(used, host_used.data(), sequences * sizeof(std::int32_t), cudaMemcpyHostToDevice));

  using attention::Tensor4Arg;
  const Tensor4Arg mq{q, {1, kHeads, sequences}, {row_bytes, 64, row_bytes}};
  const Tensor4Arg mk{k, {1, kHeads, static_cast<std::int32_t>(rows)}, {row_bytes, 64, row_bytes}};
  const Tensor4Arg mv{v, {1, kHeads, static_cast<std::int32_t>(rows)}, {row_bytes, 64, row_bytes}};
  const Tensor4Arg mo{o, {1, kHeads, sequences}, {row_bytes, 64, row_bytes}};
  const attention::SeqUsedArg mu{used, {sequences}};
  const attention::PageTableArg mp{pages, {sequences, keys}, {keys}};
  const dim3 grid(sequences, kHeads), block(attention::kBlockX, 1, attention::kBlockZ);
  auto launch = [&](std::size_t) {
    FLASH_DECODE_KERNEL<<<grid, block, attention::kDynamicSharedBytes>>>(mq, mk, mv, mo, mu, mp, 0.125f,
                                                                         0.5f, 1.0f);
  };
  tarnvik::bench::EventTimer timer(kProgram);
  const std::optional<double> timed = timer.seconds_per_call(10, rows >= (1 << 16) ? 50 : 500, launch);
  if (!timed) std::exit(1);
  const double bytes = static_cast<double>(rows) * (2.0 * row_bytes + kHeads * sizeof(std::int32_t));
  const double bandwidth = bytes / *timed;
  std::printf("sequences=%-3d keys=%-5d heads=%d %9.2f us %8.1f GB/s %5.1f%% of peak\n", sequences, keys,
              kHeads, *timed * 1e6, bandwidth * 1e-9, 100.0 * bandwidth / peak_bytes_per_s);
  cudaFree(q);
  cudaFree(o);
  cudaFree(k);
  cudaFree(v);
  cudaFree(pages);
  cudaFree(used);
}

}  // namespace

int main() {
  const std::optional<tarnvik::bench::GpuInfo> gpu = tarnvik::bench::gpu_info_or_skip(kProgram);
  if (!gpu) return 0;
  std::printf("device %d: %d SMs, peak memory bandwidth %.1f GB/s\n", gpu->device, gpu->sm_count,
              gpu->peak_bytes_per_s * 1e-9);
  for (const int sequences : {1, 8, 64}) {
    for (const int keys : {256, 1024, 4096, 8192}) run(sequences, keys, gpu->peak_bytes_per_s);
  }
  return 0;
}
