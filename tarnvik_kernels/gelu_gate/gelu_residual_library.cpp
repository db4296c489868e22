// The GELU residual kernel library nelvadi_bfloat16_h1024_sm87: the frame with its two-tensor
// table, one kernel launched with one block of 128 threads per row and no shared memory, and the
// exported launcher and its twin, which launch the same from loose arguments.
#include "gelu_residual_params.h"
#include "gelu_residual_table.h"

#define TARNVIK_LIBRARY_KERNELS(X) X(GELU_RESIDUAL_KERNEL)
#include "kernel_library_frame/library.h"

#define GELU_RESIDUAL_PATH                                                                     \
  tarnvik_kernelsgelu_residualkernelGeluResidualHighOccupancy_object_at__FakeTensorBFloat16i32div11024i64div81_FakeTensorBFloat16i32div12048i64div81_FakeStream

// The launcher's parameters (its twin has the same): per tensor its data, extent and row stride.
#define GELU_RESIDUAL_LAUNCHER_PARAMETERS                                              \
  void *out, int32_t out_rows, int64_t out_stride, void *in, int32_t in_rows, int64_t in_stride, \
      void *stream

namespace {

using gelu_residual::RowsArg;

// grid (rows, 1, 1): a negative count reads as a grid beyond the limit, which the launch refuses.
int32_t launch_rows(RowsArg out, RowsArg in, int32_t rows, void* stream) {
  const cudaLaunchConfig_t config =
      tarnvik::frame::launch_config(dim3(static_cast<unsigned>(rows), 1, 1),
                                    dim3(gelu_residual::kThreads, 1, 1),
                                    gelu_residual::kDynamicSharedBytes, stream);
  void* params[] = {&out, &in};
  return _cudaLaunchKernelEx(&config, GELU_RESIDUAL_KERNEL, params);
}

}  // namespace

TARNVIK_EXPORT int32_t TARNVIK_LAUNCHER(GELU_RESIDUAL_PATH)(GELU_RESIDUAL_LAUNCHER_PARAMETERS) {
  return launch_rows(RowsArg{out, {out_rows}, {out_stride}}, RowsArg{in, {in_rows}, {in_stride}},
                     in_rows, stream);
}

TARNVIK_EXPORT int32_t TARNVIK_LAUNCHER_TWIN(GELU_RESIDUAL_PATH)(GELU_RESIDUAL_LAUNCHER_PARAMETERS) {
  return launch_rows(RowsArg{out, {out_rows}, {out_stride}}, RowsArg{in, {in_rows}, {in_stride}},
                     in_rows, stream);
}

TARNVIK_EXPORT int32_t TARNVIK_ENTRY(void*, const TVMFFIAny* args, int32_t num_args, TVMFFIAny*) {
  return tarnvik::frame::library::run_entry(
      gelu_residual::kTable, args, num_args,
      [](const tarnvik::frame::CheckedCall& c, void* stream) -> int32_t {
        const int32_t n0 = c.symbol(0);
        const auto& out = c.tensor(0);
        const auto& in = c.tensor(1);
        return launch_rows(RowsArg{out.data, {n0}, {out.strides[0]}},
                           RowsArg{in.data, {n0}, {in.strides[0]}}, n0, stream);
      });
}
