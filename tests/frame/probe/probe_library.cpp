// The probe kernel library: the frame with a table that exercises every check, one kernel (or two,
// built with PROBE_TWO_KERNELS, launched through the exported launcher as two-kernel libraries do).
#include "probe_params.h"
#include "probe_table.h"

#ifdef PROBE_TWO_KERNELS
#define TARNVIK_LIBRARY_KERNELS(X) X(PROBE_ROWS_KERNEL) X(PROBE_DOUBLE_KERNEL)
#else
#define TARNVIK_LIBRARY_KERNELS(X) X(PROBE_ROWS_KERNEL)
#endif
#include "kernel_library_frame/library.h"

#define PROBE_PATH probeProbeRows_object_at__FakeTensorBFloat16i32div1i32div18i64div8i64div81_Fake

// The launcher's parameters (its twin has the same): per tensor its data, dynamic extents and
// dynamic strides in dimension order, with the stream after mW.
#define PROBE_LAUNCHER_PARAMETERS                                         \
  void *x, int32_t x_e0, int32_t x_e1, int64_t x_s0, int64_t x_s1,        \
      void *w, int32_t w_e0, int32_t w_e1, int64_t w_s0,                  \
      void *stream, float scale, int32_t bias,                            \
      void *idx, int32_t idx_e0,                                          \
      void *tab, int32_t tab_e0, int64_t tab_s0,                          \
      void *bytes, int32_t bytes_e0,                                      \
      void *out, int32_t out_e0, int32_t out_e1, int64_t out_s0

namespace {

using tarnvik::frame::CheckedCall;
using tarnvik::frame::launch_config;

struct Records {
  probe::XArg x;
  probe::WArg w;
  float scale;
  int32_t bias;
  probe::IdxArg idx;
  probe::TabArg tab;
  probe::BytesArg bytes;
  probe::OutArg out;
};

int32_t launch_rows(Records& r, void* stream) {
  const cudaLaunchConfig_t config = launch_config(dim3(static_cast<unsigned>(r.x.extents[1]), 1, 1),
                                                  dim3(probe::kThreads, 1, 1),
                                                  probe::kDynamicSharedBytes, stream);
  void* params[] = {&r.x, &r.w, &r.scale, &r.bias, &r.idx, &r.tab, &r.bytes, &r.out};
  return _cudaLaunchKernelEx(&config, PROBE_ROWS_KERNEL, params);
}

#ifdef PROBE_TWO_KERNELS
// The second kernel covers mIdx; an empty mIdx leaves it nothing to do, and it is skipped.
int32_t launch_double(Records& r, void* stream) {
  const unsigned n2 = static_cast<unsigned>(r.idx.extents[0]);
  if (n2 == 0) return 0;
  const cudaLaunchConfig_t config =
      launch_config(dim3((n2 + probe::kThreads - 1) / probe::kThreads, 1, 1), dim3(probe::kThreads, 1, 1), 0,
                    stream);
  void* params[] = {&r.idx};
  return _cudaLaunchKernelEx(&config, PROBE_DOUBLE_KERNEL, params);
}
#endif

int32_t launch_all(Records& r, void* stream) {
  if (int32_t s = launch_rows(r, stream)) return s;
#ifdef PROBE_TWO_KERNELS
  return launch_double(r, stream);
#else
  return 0;
#endif
}

}  // namespace

TARNVIK_EXPORT int32_t TARNVIK_LAUNCHER(PROBE_PATH)(PROBE_LAUNCHER_PARAMETERS) {
  Records r{{x, {x_e1, x_e0}, {x_s1, x_s0}},
            {w, {w_e0, w_e1}, {w_s0}},
            scale,
            bias,
            {idx, {idx_e0}},
            {tab, {tab_e0}, {tab_s0}},
            {bytes, {bytes_e0}},
            {out, {out_e0, out_e1}, {out_s0}}};
  return launch_all(r, stream);
}

TARNVIK_EXPORT int32_t TARNVIK_LAUNCHER_TWIN(PROBE_PATH)(PROBE_LAUNCHER_PARAMETERS) {
  return TARNVIK_LAUNCHER(PROBE_PATH)(x, x_e0, x_e1, x_s0, x_s1, w, w_e0, w_e1, w_s0, stream, scale,
                                      bias, idx, idx_e0, tab, tab_e0, tab_s0, bytes, bytes_e0, out,
                                      out_e0, out_e1, out_s0);
}

TARNVIK_EXPORT int32_t TARNVIK_ENTRY(void*, const TVMFFIAny* args, int32_t num_args, TVMFFIAny*) {
  return tarnvik::frame::library::run_entry(
      probe::kTable, args, num_args, [](const CheckedCall& c, void* stream) -> int32_t {
        const auto& x = c.tensor(0);
        const auto& w = c.tensor(1);
        const auto& idx = c.tensor(5);
        const auto& tab = c.tensor(6);
        const auto& bytes = c.tensor(7);
        const auto& out = c.tensor(8);
        const int32_t n0 = c.symbol(0), n1 = c.symbol(1), n2 = c.symbol(2);
#ifdef PROBE_TWO_KERNELS
        return TARNVIK_LAUNCHER(PROBE_PATH)(x.data, n0, n1, x.strides[0], x.strides[1], w.data, n0, n1,
                                            w.strides[0], stream, c.real32(3), c.integer(4), idx.data,
                                            n2, tab.data, n0, tab.strides[0], bytes.data, n1, out.data,
                                            n0, n1, out.strides[0]);
#else
        Records r{{x.data, {n1, n0}, {x.strides[1], x.strides[0]}},
                  {w.data, {n0, n1}, {w.strides[0]}},
                  c.real32(3),
                  c.integer(4),
                  {idx.data, {n2}},
                  {tab.data, {n0}, {tab.strides[0]}},
                  {bytes.data, {n1}},
                  {out.data, {n0, n1}, {out.strides[0]}}};
        return launch_all(r, stream);
#endif
      });
}
