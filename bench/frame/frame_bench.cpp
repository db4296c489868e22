// The cost of a kernel-library call's checks: an 18-argument call that passes (the attention
// library's table).
#include "attention_table.h"
#include "kernel_library_frame/checks.h"

#include <benchmark/benchmark.h>

#include <cstdint>

namespace {

namespace f = tarnvik::frame;

void ignore(const char*, int32_t, const char*, const char*, const char*, const char*, const char*,
            const char*, const char*) {}

struct AttentionCall {
  alignas(64) unsigned char storage[1 << 16] = {};
  int64_t q_shape[4] = {4, 1, 8, 64}, q_strides[4] = {512, 512, 64, 1};
  int64_t kv_shape[4] = {64, 1, 8, 64}, kv_strides[4] = {512, 512, 64, 1};
  int64_t used_shape[1] = {4}, used_strides[1] = {1};
  int64_t table_shape[2] = {4, 16}, table_strides[2] = {16, 1};
  f::TensorRecord q{storage, 2, 0, 4, 4, 16, 1, q_shape, q_strides, 0};
  f::TensorRecord k{storage + 8192, 2, 0, 4, 1, 8, 1, kv_shape, kv_strides, 0};
  f::TensorRecord v{storage + 16384, 2, 0, 4, 1, 8, 1, kv_shape, kv_strides, 0};
  f::TensorRecord o{storage + 32768, 2, 0, 4, 4, 16, 1, q_shape, q_strides, 0};
  f::TensorRecord used{storage + 40960, 2, 0, 1, 0, 32, 1, used_shape, used_strides, 0};
  f::TensorRecord table{storage + 41984, 2, 0, 2, 0, 32, 1, table_shape, table_strides, 0};
  f::PackedArg args[18] = {};
  AttentionCall() {
    f::TensorRecord* tensors[18] = {&q, &k, &v, &o, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, &used, &table};
    for (int i = 0; i < 18; ++i) {
      if (tensors[i]) {
        args[i].type_index = f::kDLTensorPtr;
        args[i].v_ptr = tensors[i];
      }
    }
    for (int i : {5, 6, 7}) {
      args[i].type_index = f::kFloat;
      args[i].v_float64 = 0.125;
    }
  }
};

void BM_CheckAttentionCall(benchmark::State& state) {
  static constexpr f::ArgumentTable table = f::argument_table<attention::kParams>();
  AttentionCall call;
  f::CheckedCall checked;
  for (auto _ : state) {
    benchmark::DoNotOptimize(call.args);
    const bool ok = f::check_arguments(table, call.args, 18, checked, &ignore);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(checked);
    if (!ok) state.SkipWithError("the call must pass");
  }
}
BENCHMARK(BM_CheckAttentionCall)->Repetitions(10)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
