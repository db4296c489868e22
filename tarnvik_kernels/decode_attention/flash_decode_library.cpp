// The decode-attention kernel library: the frame with this library's argument table, the entry
// that launches its one kernel, and the exported launcher with its twin.
#include "attention_table.h"
#include "flash_decode_params.h"

// The library's one kernel.
#define TARNVIK_LIBRARY_KERNELS(X) X(FLASH_DECODE_KERNEL)
#include "kernel_library_frame/library.h"

// The launcher's parameters (its twin has the same): per 4-D tensor its data, extents [0], [1],
// [2] and strides [0], [1], [2]; the stream after mO; the scales; then mSeqUsedK and mPageTable.
#define FLASH_DECODE_LAUNCHER_PARAMETERS                                                           \
  void *q, int32_t q_e0, int32_t q_e1, int32_t q_e2, int64_t q_s0, int64_t q_s1, int64_t q_s2,     \
      void *k, int32_t k_e0, int32_t k_e1, int32_t k_e2, int64_t k_s0, int64_t k_s1, int64_t k_s2, \
      void *v, int32_t v_e0, int32_t v_e1, int32_t v_e2, int64_t v_s0, int64_t v_s1, int64_t v_s2, \
      void *o, int32_t o_e0, int32_t o_e1, int32_t o_e2, int64_t o_s0, int64_t o_s1, int64_t o_s2, \
      void *stream, float softmax_scale, float k_scale, float v_scale,                             \
      void *seq_used_k, int32_t seq_e0,                                                            \
      void *page_table, int32_t pt_e0, int32_t pt_e1, int64_t pt_s0

namespace {

using attention::PageTableArg;
using attention::SeqUsedArg;
using attention::Tensor4Arg;
using tarnvik::frame::CheckedCall;
using tarnvik::frame::CheckedTensor;

// The kernel's argument records, kept in one object so that `launch` can point its parameter array
// into it.
struct Records {
  Tensor4Arg q, k, v, o;
  SeqUsedArg seq_used_k;
  PageTableArg page_table;
  float softmax_scale, k_scale, v_scale;
};

// A 4-D tensor's record in the kernel's mode order (1, 2, 0).
Tensor4Arg mode_order(void* data, int32_t e0, int32_t e1, int32_t e2, int64_t s0, int64_t s1,
                      int64_t s2) {
  // The first three extents and strides, reordered to (1, 2, 0): Q's (n0, n1, n2) becomes {n1, n2,
  // n0}. The last mode, fixed by the table at 64 with stride 1, appears in neither list.
  return {data, {e1, e2, e0}, {s1, s2, s0}};
}

// Grid (sequences, heads): one block per pair.
int32_t launch(Records& r, int32_t sequences, int32_t heads, void* stream) {
  // Grid x is sequences and y is heads; each block is `kBlockX` × 1 × `kBlockZ` threads.
  const cudaLaunchConfig_t config = tarnvik::frame::launch_config(
      dim3(static_cast<unsigned>(sequences), static_cast<unsigned>(heads), 1),
      dim3(attention::kBlockX, 1, attention::kBlockZ), attention::kDynamicSharedBytes, stream);
  // The kernel's order: the four tensors, `mSeqUsedK`, the page table, then the three scales. The
  // stream is not among them, unlike in the launcher's parameter list.
  void* params[] = {&r.q,          &r.k,          &r.v,       &r.o,      &r.seq_used_k,
                    &r.page_table, &r.softmax_scale, &r.k_scale, &r.v_scale};
  return _cudaLaunchKernelEx(&config, FLASH_DECODE_KERNEL, params);
}

}  // namespace

TARNVIK_EXPORT int32_t TARNVIK_LAUNCHER(FLASH_DECODE_PATH)(FLASH_DECODE_LAUNCHER_PARAMETERS) {
  // Only the page table's row stride is passed; the table fixes its column stride at 1.
  Records r{mode_order(q, q_e0, q_e1, q_e2, q_s0, q_s1, q_s2),
            mode_order(k, k_e0, k_e1, k_e2, k_s0, k_s1, k_s2),
            mode_order(v, v_e0, v_e1, v_e2, v_s0, v_s1, v_s2),
            mode_order(o, o_e0, o_e1, o_e2, o_s0, o_s1, o_s2),
            {seq_used_k, {seq_e0}},
            {page_table, {pt_e0, pt_e1}, {pt_s0}},
            softmax_scale,
            k_scale,
            v_scale};
  // Sequences come from Q's first extent and heads from K's third. Under the entry's checks these
  // equal n0 and n2.
  return launch(r, q_e0, k_e2, stream);
}

// The twin forwards every argument unchanged to the launcher.
TARNVIK_EXPORT int32_t TARNVIK_LAUNCHER_TWIN(FLASH_DECODE_PATH)(FLASH_DECODE_LAUNCHER_PARAMETERS) {
  return TARNVIK_LAUNCHER(FLASH_DECODE_PATH)(q, q_e0, q_e1, q_e2, q_s0, q_s1, q_s2,
                                             k, k_e0, k_e1, k_e2, k_s0, k_s1, k_s2,
                                             v, v_e0, v_e1, v_e2, v_s0, v_s1, v_s2,
                                             o, o_e0, o_e1, o_e2, o_s0, o_s1, o_s2,
                                             stream, softmax_scale, k_scale, v_scale,
                                             seq_used_k, seq_e0, page_table, pt_e0, pt_e1, pt_s0);
}

TARNVIK_EXPORT int32_t TARNVIK_ENTRY(void*, const TVMFFIAny* args, int32_t num_args, TVMFFIAny*) {
  return tarnvik::frame::library::run_entry(
      attention::kTable, args, num_args, [](const CheckedCall& c, void* stream) -> int32_t {
        using namespace attention;
        // Symbols as bound by the checks: Q and O share n0, n1, n2, while K and V use n3, n4 and
        // the same n2 heads.
        const int32_t n0 = c.symbol(kN0), n1 = c.symbol(kN1), n2 = c.symbol(kN2);
        const int32_t n3 = c.symbol(kN3), n4 = c.symbol(kN4), n5 = c.symbol(kN5);
        // Extents as bound by the checks; strides each tensor's own.
        auto record = [](const CheckedTensor& t, int32_t e0, int32_t e1, int32_t e2) {
          // Extents come from the bound symbols, strides from each checked tensor itself.
          return mode_order(t.data, e0, e1, e2, t.strides[0], t.strides[1], t.strides[2]);
        };
        const CheckedTensor& pages = c.tensor(kPageTable);
        // The page-table record has extents {n0, n5} and its row stride, matching the launcher's
        // `{page_table, {pt_e0, pt_e1}, {pt_s0}}`.
        Records r{record(c.tensor(kQ), n0, n1, n2),
                  record(c.tensor(kK), n3, n4, n2),
                  record(c.tensor(kV), n3, n4, n2),
                  record(c.tensor(kO), n0, n1, n2),
                  {c.tensor(kSeqUsedK).data, {n0}},
                  {pages.data, {n0, n5}, {pages.strides[0]}},
                  c.real32(kSoftmaxScale),
                  c.real32(kKScale),
                  c.real32(kVScale)};
        // The same grid as the launcher: n0 sequences by n2 heads.
        return launch(r, n0, n2, stream);
      });
}
