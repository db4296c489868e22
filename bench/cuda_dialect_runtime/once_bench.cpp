// The once-only initialisation after the library is loaded: one acquire load per call, from one
// thread and from several at once (no lock, so no contention).
#include "cuda_dialect_runtime.h"

#include <benchmark/benchmark.h>

#include <cstdint>

namespace {

alignas(8) std::uint64_t state = 0;

// A library with nothing to load: the benchmark measures the runtime's path, not the loading.
int32_t load(cudaLibrary_t* library) {
  *library = nullptr;
  return 0;
}
int32_t load_to_device(cudaLibrary_t, int32_t) { return 0; }
void raise(const char*, const char*) {}

void BM_InitLibraryOnceLoaded(benchmark::State& s) {
  if (cuda_dialect_init_library_once(&state, &load, &load_to_device, &raise) != 0) {
    s.SkipWithError("initialisation failed");
    return;
  }
  for (auto _ : s) {
    benchmark::DoNotOptimize(cuda_dialect_init_library_once(&state, &load, &load_to_device, &raise));
  }
}
BENCHMARK(BM_InitLibraryOnceLoaded)->ThreadRange(1, 8);

}  // namespace

BENCHMARK_MAIN();
