// An FP8 quantisation library (kernel class Fp8QuantSinglePass): the frame with the table of row
// width FP8_QUANT_H, one kernel of FP8_QUANT_W warps per block, one warp per row.
#include "fp8_quant_config.h"
#include "fp8_quant_params.h"
#include "fp8_quant_table.h"

#define TARNVIK_LIBRARY_KERNELS(X) X(FP8_QUANT_KERNEL)
#include "kernel_library_frame/library.h"

// The launcher's parameters (its twin has the same): per tensor its data, extent and dynamic
// stride, then num_rows and the stream.
#define FP8_QUANT_LAUNCHER_PARAMETERS                                                  \
  void *out, int32_t out_e0, int64_t out_s0, void *scale, int32_t scale_e0, void *in, \
      int32_t in_e0, int64_t in_s0, int32_t num_rows, void *stream

namespace {

namespace q = tarnvik::fp8_quant;
using tarnvik::frame::CheckedCall;

constexpr const tarnvik::frame::ArgumentTable& kTable = q::kTable<FP8_QUANT_H>;

int32_t launch(q::OutArg out, q::ScaleArg scale, q::InArg in, int32_t num_rows, void* stream) {
  const cudaLaunchConfig_t config =
      tarnvik::frame::launch_config(dim3(q::grid_blocks<FP8_QUANT_W>(num_rows), 1, 1),
                                    dim3(q::block_threads(FP8_QUANT_W), 1, 1), 0, stream);
  void* params[] = {&out, &scale, &in, &num_rows};
  return _cudaLaunchKernelEx(&config, FP8_QUANT_KERNEL, params);
}

// Rows beyond n0 do not exist in either output: a larger num_rows is refused before anything is
// launched.
bool num_rows_within_rows(const CheckedCall& c) {
  if (c.integer(q::kNumRows) <= c.symbol(0)) return true;
  const tarnvik::frame::LibraryTexts& t = *kTable.texts;
  tarnvik::frame::library::kRaise("ValueError", 6, "Out of bound ", "value ", "on argument ",
                                  t.params[q::kNumRows].position, t.signature,
                                  q::kNumRowsExpectation, nullptr);
  return false;
}

}  // namespace

TARNVIK_EXPORT int32_t TARNVIK_LAUNCHER(FP8_QUANT_LAUNCHER_PATH)(FP8_QUANT_LAUNCHER_PARAMETERS) {
  return launch({out, {out_e0}, {out_s0}}, {scale, {scale_e0}}, {in, {in_e0}, {in_s0}}, num_rows,
                stream);
}

TARNVIK_EXPORT int32_t TARNVIK_LAUNCHER_TWIN(FP8_QUANT_LAUNCHER_PATH)(FP8_QUANT_LAUNCHER_PARAMETERS) {
  return launch({out, {out_e0}, {out_s0}}, {scale, {scale_e0}}, {in, {in_e0}, {in_s0}}, num_rows,
                stream);
}

TARNVIK_EXPORT int32_t TARNVIK_ENTRY(void*, const TVMFFIAny* args, int32_t num_args, TVMFFIAny*) {
  return tarnvik::frame::library::run_entry(
      kTable, args, num_args, num_rows_within_rows, [](const CheckedCall& c, void* stream) -> int32_t {
        const auto& out = c.tensor(q::kOut);
        const auto& scale = c.tensor(q::kScale);
        const auto& in = c.tensor(q::kIn);
        const int32_t n0 = c.symbol(0);
        return launch({out.data, {n0}, {out.strides[0]}}, {scale.data, {n0}},
                      {in.data, {n0}, {in.strides[0]}}, c.integer(q::kNumRows), stream);
      });
}
