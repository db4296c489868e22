// A top-p sampling kernel library (class TopPSamplingRejection) for the vocabulary size TOP_P_VOCAB:
// the entry, and the exported launcher and its twin, all launching one block per row.
#include "top_p_params.h"
#include "top_p_table.h"

#if TOP_P_VOCAB == 1024
// The 1024 build's kernel symbol and its two exported paths; the twin carries a different, shorter
// path, so the launcher and its twin export under distinct names.
#define TOP_P_KERNEL TOP_P_KERNEL_V1024
#define TOP_P_LAUNCHER_PATH \
  tarnvik_kernelssamplingkernelTopPSamplingRejection_object_at__FakeTensorInt64_i32_div1_1_FakeTensorFloat32_i32_div1_1024_1024_1_FakeTensorFloat32_i32_div1_1_FakeTe
#define TOP_P_TWIN_PATH \
  tarnvik_kernelssamplingkernelTopPSamplingRejection_object_at__FakeTensorInt64_i32_div1_1_FakeTensorFloat32_i32_div1_1024_1024_1_FakeTe
#elif TOP_P_VOCAB == 51200
// The 51200 build's counterparts, chosen the same way from TOP_P_VOCAB.
#define TOP_P_KERNEL TOP_P_KERNEL_V51200
#define TOP_P_LAUNCHER_PATH \
  tarnvik_kernelssamplingkernelTopPSamplingRejection_object_at__FakeTensorInt64_i32_div1_1_FakeTensorFloat32_i32_div1_51200_51200_1_FakeTensorFloat32_i32_div1_1_Fake
#define TOP_P_TWIN_PATH \
  tarnvik_kernelssamplingkernelTopPSamplingRejection_object_at__FakeTensorInt64_i32_div1_1_FakeTensorFloat32_i32_div1_51200_51200_1_Fak
#else
#error "TOP_P_VOCAB is 1024 or 51200"
#endif

// The frame's kernel list holds just this build's one kernel.
#define TARNVIK_LIBRARY_KERNELS(X) X(TOP_P_KERNEL)
#include "kernel_library_frame/library.h"

namespace {

using tarnvik::frame::CheckedCall;
using tarnvik::top_p::RowsArg;
using Shape = tarnvik::top_p::Shape<TOP_P_VOCAB>;

// One block per row of `probs`; the grid comes from its row count.
int32_t launch(RowsArg sampled_ids, RowsArg probs, RowsArg top_p, RowsArg uniforms, void* stream) {
  // The grid's x extent is the row count of `probs`. A zero count gives an empty grid, and a
  // negative one, cast to unsigned, gives an extent beyond the limit, so the launch refuses both.
  const cudaLaunchConfig_t config =
      tarnvik::frame::launch_config(dim3(static_cast<unsigned>(probs.extents[0]), 1, 1),
                                    dim3(Shape::threads, 1, 1), Shape::shared_bytes, stream);
  // The order must match the kernel's parameters: ids, probs, top_p, uniforms.
  void* params[] = {&sampled_ids, &probs, &top_p, &uniforms};
  return _cudaLaunchKernelEx(&config, TOP_P_KERNEL, params);
}

}  // namespace

// Only data and extent travel per tensor, because every stride is fixed by the table and compiled
// into the kernel.
#define TOP_P_LAUNCHER_PARAMETERS                                                           \
  void *sampled_ids, int32_t sampled_ids_e0, void *probs, int32_t probs_e0, void *top_p,    \
      int32_t top_p_e0, void *uniforms, int32_t uniforms_e0, void *stream

// The extents are passed as given and not checked against each other; only probs_e0 shapes the
// grid.
TARNVIK_EXPORT int32_t TARNVIK_LAUNCHER(TOP_P_LAUNCHER_PATH)(TOP_P_LAUNCHER_PARAMETERS) {
  return launch({sampled_ids, {sampled_ids_e0}}, {probs, {probs_e0}}, {top_p, {top_p_e0}},
                {uniforms, {uniforms_e0}}, stream);
}

TARNVIK_EXPORT int32_t TARNVIK_LAUNCHER_TWIN(TOP_P_TWIN_PATH)(TOP_P_LAUNCHER_PARAMETERS) {
  return launch({sampled_ids, {sampled_ids_e0}}, {probs, {probs_e0}}, {top_p, {top_p_e0}},
                {uniforms, {uniforms_e0}}, stream);
}

TARNVIK_EXPORT int32_t TARNVIK_ENTRY(void*, const TVMFFIAny* args, int32_t num_args, TVMFFIAny*) {
  return tarnvik::frame::library::run_entry(
      tarnvik::top_p::kTable<TOP_P_VOCAB>, args, num_args,
      [](const CheckedCall& c, void* stream) -> int32_t {
        // The table binds each tensor's first extent to the one symbol n0, so n0 serves as all
        // four extents.
        const int32_t n0 = c.symbol(0);
        return launch({c.tensor(0).data, {n0}}, {c.tensor(1).data, {n0}}, {c.tensor(2).data, {n0}},
                      {c.tensor(3).data, {n0}}, stream);
      });
}
