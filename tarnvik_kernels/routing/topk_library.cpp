// The routing kernel library: the frame with the TopK table, one kernel launched by the entry, and
// the exported launcher with its twin (a second copy, as in every one-kernel library).
#include "topk_params.h"
#include "topk_plan.h"
#include "topk_table.h"

#define TARNVIK_LIBRARY_KERNELS(X) X(TOPK_KERNEL)
#include "kernel_library_frame/library.h"

// Per tensor its data pointer, n0 and row stride (mX, mValues, mIndices), then the stream.
#define TOPK_LAUNCHER_PARAMETERS                                                 \
  void *x, int32_t x_n0, int64_t x_stride, void *values, int32_t values_n0,     \
      int64_t values_stride, void *indices, int32_t indices_n0, int64_t indices_stride, \
      void *stream

namespace {

using tarnvik::frame::CheckedCall;
using tarnvik::routing::RowsArg;

// One thread per token, 128 tokens per block; the grid comes from mX's n0 alone.
int32_t launch_topk(RowsArg x, RowsArg values, RowsArg indices, void* stream) {
  using namespace tarnvik::routing;
  const cudaLaunchConfig_t config = tarnvik::frame::launch_config(
      dim3(static_cast<unsigned>(topk_grid(x.extents[0])), 1, 1), dim3(kThreads, 1, 1),
      kDynamicSharedBytes, stream);
  void* params[] = {&x, &values, &indices};
  return _cudaLaunchKernelEx(&config, TOPK_KERNEL, params);
}

}  // namespace

TARNVIK_EXPORT int32_t TARNVIK_LAUNCHER(TOPK_LAUNCHER_PATH)(TOPK_LAUNCHER_PARAMETERS) {
  return launch_topk({x, {x_n0}, {x_stride}}, {values, {values_n0}, {values_stride}},
                     {indices, {indices_n0}, {indices_stride}}, stream);
}

TARNVIK_EXPORT int32_t TARNVIK_LAUNCHER_TWIN(TOPK_LAUNCHER_PATH)(TOPK_LAUNCHER_PARAMETERS) {
  return launch_topk({x, {x_n0}, {x_stride}}, {values, {values_n0}, {values_stride}},
                     {indices, {indices_n0}, {indices_stride}}, stream);
}

TARNVIK_EXPORT int32_t TARNVIK_ENTRY(void*, const TVMFFIAny* args, int32_t num_args, TVMFFIAny*) {
  return tarnvik::frame::library::run_entry(
      tarnvik::routing::kTable, args, num_args, [](const CheckedCall& c, void* stream) -> int32_t {
        const int32_t n0 = c.symbol(0);
        const auto& x = c.tensor(0);
        const auto& values = c.tensor(1);
        const auto& indices = c.tensor(2);
        return launch_topk({x.data, {n0}, {x.strides[0]}}, {values.data, {n0}, {values.strides[0]}},
                           {indices.data, {n0}, {indices.strides[0]}}, stream);
      });
}
