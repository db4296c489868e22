// Set-up shared by the GPU benchmarks: find the device (or say the run skipped), its peak memory
// bandwidth, and CUDA-event timing of a run of launches. Output and options stay with each benchmark.
#pragma once

#include <cuda_runtime.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace tarnvik::bench {

// Reports a failed CUDA call as "<program>: <what>: <error>" on stderr; true when it succeeded.
inline bool cuda_ok(const char* program, cudaError_t status, const char* what) {
  if (status == cudaSuccess) return true;
  std::fprintf(stderr, "%s: %s: %s\n", program, what, cudaGetErrorString(status));
  return false;
}

struct GpuInfo {
  int device = 0;
  std::string name;
  int major = 0, minor = 0;  // compute capability
  int sm_count = 0;
  int memory_clock_khz = 0;
  int bus_width_bits = 0;
  // Double data rate: two transfers per memory clock over the whole bus.
  double peak_bytes_per_s = 0.0;
};

// The current device, or std::nullopt after printing "<program>: skipped (no CUDA GPU)" when there
// is none (the benchmark then exits 0). A device that is present but cannot be queried is a failed
// run: the failed call is reported and the program exits 1 rather than measure against a zero peak.
inline std::optional<GpuInfo> gpu_info_or_skip(const char* program) {
  int devices = 0;
  if (cudaGetDeviceCount(&devices) != cudaSuccess || devices == 0) {
    std::printf("%s: skipped (no CUDA GPU)\n", program);
    return std::nullopt;
  }
  GpuInfo info;
  cudaDeviceProp prop{};
  const bool good =
      cuda_ok(program, cudaGetDevice(&info.device), "cudaGetDevice") &&
      cuda_ok(program, cudaGetDeviceProperties(&prop, info.device), "cudaGetDeviceProperties") &&
      cuda_ok(program,
              cudaDeviceGetAttribute(&info.sm_count, cudaDevAttrMultiProcessorCount, info.device),
              "cudaDeviceGetAttribute(MultiProcessorCount)") &&
      cuda_ok(program,
              cudaDeviceGetAttribute(&info.memory_clock_khz, cudaDevAttrMemoryClockRate, info.device),
              "cudaDeviceGetAttribute(MemoryClockRate)") &&
      cuda_ok(program,
              cudaDeviceGetAttribute(&info.bus_width_bits, cudaDevAttrGlobalMemoryBusWidth, info.device),
              "cudaDeviceGetAttribute(GlobalMemoryBusWidth)");
  if (!good) std::exit(1);
  info.name = prop.name;
  info.major = prop.major;
  info.minor = prop.minor;
  info.peak_bytes_per_s = 2.0 * info.memory_clock_khz * 1e3 * (info.bus_width_bits / 8.0);
  return info;
}

// A pair of CUDA events around a run of launches.
class EventTimer {
 public:
  explicit EventTimer(const char* program) : program_(program) {
    created_ = cuda_ok(program_, cudaEventCreate(&start_), "cudaEventCreate") &&
               cuda_ok(program_, cudaEventCreate(&stop_), "cudaEventCreate");
  }
  ~EventTimer() {
    if (start_) cudaEventDestroy(start_);
    if (stop_) cudaEventDestroy(stop_);
  }
  EventTimer(const EventTimer&) = delete;
  EventTimer& operator=(const EventTimer&) = delete;

  // Calls launch(i) for i < warmup untimed, then for i < iterations (> 0) between the two events
  // on `stream`, and returns the seconds per timed call; std::nullopt after reporting a failed
  // launch or event call. launch(i) enqueues its work on `stream`.
  template <class Launch>
  std::optional<double> seconds_per_call(std::size_t warmup, std::size_t iterations, Launch&& launch,
                                         cudaStream_t stream = nullptr) {
    if (!created_) return std::nullopt;
    for (std::size_t i = 0; i < warmup; ++i) launch(i);
    if (!cuda_ok(program_, cudaGetLastError(), "launch") ||
        !cuda_ok(program_, cudaEventRecord(start_, stream), "cudaEventRecord")) {
      return std::nullopt;
    }
    for (std::size_t i = 0; i < iterations; ++i) launch(i);
    float ms = 0.0f;
    if (!cuda_ok(program_, cudaGetLastError(), "launch") ||
        !cuda_ok(program_, cudaEventRecord(stop_, stream), "cudaEventRecord") ||
        !cuda_ok(program_, cudaEventSynchronize(stop_), "cudaEventSynchronize") ||
        !cuda_ok(program_, cudaEventElapsedTime(&ms, start_, stop_), "cudaEventElapsedTime")) {
      return std::nullopt;
    }
    return ms * 1e-3 / static_cast<double>(iterations);
  }

 private:
  const char* program_;
  cudaEvent_t start_ = nullptr;
  cudaEvent_t stop_ = nullptr;
  bool created_ = false;
};

}  // namespace tarnvik::bench
