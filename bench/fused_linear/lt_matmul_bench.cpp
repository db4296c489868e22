// Host cost of the runner's cached path: a repeated lt_matmul with the recording fake behind it
// (recording and computing off, so the fake's own cost is a few checks). The runner's part must be
// one lock of mu, one hash, one lookup under plan_mu and one cublasLtMatmul: no allocation and no
// descriptor call per call. Both are counted and reported; a violation fails the benchmark.
#include "lt_host_check.h"
#include "fake_lt.h"
#define TARNVIK_LT_BACKEND ::fake_lt::Backend
#include "lt_runner.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<long> allocations{0};
}

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using fake_lt::Fake;
using fake_lt::Fn;

const void* token(std::uintptr_t v) { return reinterpret_cast<const void*>(v); }

void quiet_fake() {
  Fake& f = Fake::get();
  f.record = false;
  f.compute = false;
}

// `plans` distinct problems already cached; each iteration runs one of them.
void BM_CachedLtMatmul(benchmark::State& state) {
  quiet_fake();
  const int plans = static_cast<int>(state.range(0));
  for (int i = 0; i < plans; ++i)
    tarnvik::lt_matmul(token(0xa000), token(0xb000), token(0xc000), const_cast<void*>(token(0xd000)), 4096, i + 1,
                       1024, CUDA_R_16BF, CUBLASLT_EPILOGUE_BIAS, token(0xe000), 1.0f, 1.0f, nullptr, 0);
  Fake& f = Fake::get();
  const long descs = f.count(Fn::DescCreate) + f.count(Fn::LayoutCreate) + f.count(Fn::DescSetAttribute) +
                     f.count(Fn::LayoutSetAttribute) + f.count(Fn::PrefCreate) + f.count(Fn::Heuristic);
  const long mallocs = f.count(Fn::Malloc);
  const long matmuls = f.count(Fn::Matmul);
  const long allocs = allocations.load();
  int n = 1;
  for (auto _ : state) {
    tarnvik::lt_matmul(token(0xa000), token(0xb000), token(0xc000), const_cast<void*>(token(0xd000)), 4096, n, 1024,
                       CUDA_R_16BF, CUBLASLT_EPILOGUE_BIAS, token(0xe000), 1.0f, 1.0f, nullptr, 0);
    n = n == plans ? 1 : n + 1;
  }
  const long descriptor_calls = f.count(Fn::DescCreate) + f.count(Fn::LayoutCreate) + f.count(Fn::DescSetAttribute) +
                                f.count(Fn::LayoutSetAttribute) + f.count(Fn::PrefCreate) + f.count(Fn::Heuristic) -
                                descs;
  const long new_allocations = allocations.load() - allocs;
  state.counters["allocations"] = static_cast<double>(new_allocations);
  state.counters["descriptor_calls"] = static_cast<double>(descriptor_calls);
  state.counters["workspace_allocations"] = static_cast<double>(f.count(Fn::Malloc) - mallocs);
  state.counters["matmuls_per_call"] =
      static_cast<double>(f.count(Fn::Matmul) - matmuls) / static_cast<double>(state.iterations());
  if (new_allocations != 0 || descriptor_calls != 0 || f.count(Fn::Malloc) != mallocs)
    state.SkipWithError("the cached path allocated or built descriptors");
}
BENCHMARK(BM_CachedLtMatmul)->Arg(1)->Arg(64)->Arg(4096);

// The fake's own cublasLtMatmul, called directly with a cached plan: the floor under the above.
void BM_FakeMatmulAlone(benchmark::State& state) {
  quiet_fake();
  tarnvik::lt_matmul(token(0xa000), token(0xb000), token(0xc000), const_cast<void*>(token(0xd000)), 4096, 1, 1024,
                     CUDA_R_16BF, CUBLASLT_EPILOGUE_BIAS, token(0xe000), 1.0f, 1.0f, nullptr, 0);
  tarnvik::LtState& st = tarnvik::lt_state();
  tarnvik::MatmulPlan* plan = tarnvik::get_plan(st.handle, CUDA_R_16BF, CUBLASLT_EPILOGUE_BIAS, token(0xe000), 1.0f,
                                                4096, 1, 1024, st.workspace_bytes, 0);
  const float alpha = 1.0f, beta = 1.0f;
  for (auto _ : state) {
    benchmark::DoNotOptimize(fake_lt::Backend::cublasLtMatmul(
        st.handle, plan->op_desc, &alpha, token(0xa000), plan->a_desc, token(0xb000), plan->b_desc, &beta,
        token(0xc000), plan->c_desc, const_cast<void*>(token(0xd000)), plan->d_desc, &plan->algo, st.workspace,
        st.workspace_bytes, nullptr));
  }
}
BENCHMARK(BM_FakeMatmulAlone);

}  // namespace

BENCHMARK_MAIN();
