// One block-alignment kernel library: the entry with its checks, and the launcher with its twin.
// The one-kernel classes launch from the entry; the two-kernel classes have the entry call the
// exported launcher, which launches `align_kernel` and then, when there are pairs, `scatter_kernel`.
#include "moe_align_params.h"
#include "moe_align_plan.h"
#include "moe_align_table.h"

#if MOE_ALIGN_CLASS == MOE_ALIGN_PLAIN || MOE_ALIGN_CLASS == MOE_ALIGN_LORA
// The kernels of this class, one entry per kernel: the lone `kernel` for the plain and LoRA
// classes.
#define TARNVIK_LIBRARY_KERNELS(X) X(MOE_ALIGN_KERNEL)
#else
// The two-kernel classes list `align_kernel` first, then `scatter_kernel`.
#define TARNVIK_LIBRARY_KERNELS(X) X(MOE_ALIGN_ALIGN_KERNEL) X(MOE_ALIGN_SCATTER_KERNEL)
#endif
#include "kernel_library_frame/library.h"

namespace {

namespace ma = tarnvik::moe_align;
using ma::DynamicArg;
using ma::FixedArg;
using tarnvik::frame::CheckedCall;

// Turns a `Shape` into a launch configuration (3-D grid, 1-D block, dynamic shared bytes) and
// returns the status of `_cudaLaunchKernelEx` unchanged. Callers treat nonzero as failure.
// `params` holds the addresses of the argument records, in the kernel's parameter order.
int32_t launch(const ma::Shape& shape, cudaKernel_t kernel, void** params, void* stream) {
  const cudaLaunchConfig_t config = tarnvik::frame::launch_config(
      dim3(shape.grid[0], shape.grid[1], shape.grid[2]), dim3(shape.block, 1, 1),
      shape.dynamic_shared_bytes, stream);
  return _cudaLaunchKernelEx(&config, kernel, params);
}

}  // namespace

#if MOE_ALIGN_CLASS == MOE_ALIGN_PLAIN

// Each tensor with a dynamic extent passes its data followed by that extent (n0 rows of
// `topk_ids`, n1, n2). Fixed-shape tensors pass data only, and the stream comes last.
#define MOE_ALIGN_LAUNCHER_PARAMETERS                                                            \
  void *topk_ids, int32_t n0, void *sorted_token_ids, int32_t n1, void *expert_ids, int32_t n2, \
      void *num_tokens_post_pad, void *expert_map, void *stream

namespace {
int32_t launch_all(MOE_ALIGN_LAUNCHER_PARAMETERS) {
  // Each `DynamicArg` pairs a pointer with its one extent. The records are locals, so their
  // addresses in `params` stay valid for the whole launch call.
  DynamicArg ids{topk_ids, {n0}}, sorted{sorted_token_ids, {n1}}, blocks{expert_ids, {n2}};
  FixedArg post_pad{num_tokens_post_pad}, map{expert_map};
  // The order here is the kernel's parameter order, not the table's.
  void* params[] = {&ids, &sorted, &blocks, &post_pad, &map};
  // The plain class runs a single block: `one_kernel_shape(E, 1)` gives a grid of 1, 256 threads
  // and the shared bytes including `fill`, e.g. 784 for E = 64.
  return launch(ma::one_kernel_shape(MOE_ALIGN_E, 1), MOE_ALIGN_KERNEL, params, stream);
}
}  // namespace

// The launcher and its twin take identical parameters and both forward to `launch_all`.
TARNVIK_EXPORT int32_t TARNVIK_LAUNCHER(MOE_ALIGN_PATH)(MOE_ALIGN_LAUNCHER_PARAMETERS) {
  return launch_all(topk_ids, n0, sorted_token_ids, n1, expert_ids, n2, num_tokens_post_pad, expert_map,
                    stream);
}

TARNVIK_EXPORT int32_t TARNVIK_LAUNCHER_TWIN(MOE_ALIGN_PATH)(MOE_ALIGN_LAUNCHER_PARAMETERS) {
  return launch_all(topk_ids, n0, sorted_token_ids, n1, expert_ids, n2, num_tokens_post_pad, expert_map,
                    stream);
}

// `run_entry` checks the arguments against `kTable` and calls the lambda only on a checked call.
// Tensor positions follow `kParams`: 0 `topk_ids`, 1 `sorted_token_ids`, 2 `expert_ids`, 3
// `num_tokens_post_pad`, 4 `expert_map`. Symbols 0 to 2 are their bound extents.
TARNVIK_EXPORT int32_t TARNVIK_ENTRY(void*, const TVMFFIAny* args, int32_t num_args, TVMFFIAny*) {
  return tarnvik::frame::library::run_entry(
      ma::kTable, args, num_args, [](const CheckedCall& c, void* stream) -> int32_t {
        return launch_all(c.tensor(0).data, c.symbol(0), c.tensor(1).data, c.symbol(1), c.tensor(2).data,
                          c.symbol(2), c.tensor(3).data, c.tensor(4).data, stream);
      });
}

#elif MOE_ALIGN_CLASS == MOE_ALIGN_LARGE

// The plain parameters plus `cumsum_buffer`, passed without an extent because the table fixes it
// at 64 elements.
#define MOE_ALIGN_LAUNCHER_PARAMETERS                                                            \
  void *topk_ids, int32_t n0, void *sorted_token_ids, int32_t n1, void *expert_ids, int32_t n2, \
      void *num_tokens_post_pad, void *expert_map, void *cumsum_buffer, void *stream

// Two launches on one stream: `align_kernel` first, then `scatter_kernel`, which reuses the same
// `ids`, `sorted`, `map` and `cumsum` records.
TARNVIK_EXPORT int32_t TARNVIK_LAUNCHER(MOE_ALIGN_PATH)(MOE_ALIGN_LAUNCHER_PARAMETERS) {
  DynamicArg ids{topk_ids, {n0}}, sorted{sorted_token_ids, {n1}}, blocks{expert_ids, {n2}};
  FixedArg post_pad{num_tokens_post_pad}, map{expert_map}, cumsum{cumsum_buffer};
  void* align_params[] = {&ids, &sorted, &blocks, &post_pad, &map, &cumsum};
  // `align_shape(E, 1)` gives 2 blocks of 1024 threads, with counting shared memory only. A
  // nonzero status is returned at once, so the scatter is never launched after a failed align.
  if (int32_t s = launch(ma::align_shape(MOE_ALIGN_E, 1), MOE_ALIGN_ALIGN_KERNEL, align_params, stream)) {
    return s;
  }
  // The number of `scatter_kernel` blocks, one per 256 pairs. For example, n0 = 100 and K = 8 give
  // 800 pairs, so P = 3 + 1 = 4.
  const int32_t p = ma::scatter_columns(n0, MOE_ALIGN_K);
  // When there are no pairs (n0 = 0), the align launch alone has run and success is returned.
  if (p < 1) return 0;
  void* scatter_params[] = {&ids, &sorted, &map, &cumsum};
  return launch(ma::large_scatter_shape(p), MOE_ALIGN_SCATTER_KERNEL, scatter_params, stream);
}

TARNVIK_EXPORT int32_t TARNVIK_LAUNCHER_TWIN(MOE_ALIGN_PATH)(MOE_ALIGN_LAUNCHER_PARAMETERS) {
  return TARNVIK_LAUNCHER(MOE_ALIGN_PATH)(topk_ids, n0, sorted_token_ids, n1, expert_ids, n2,
                                          num_tokens_post_pad, expert_map, cumsum_buffer, stream);
}

// Same positions as the plain class, with `cumsum_buffer` at tensor 5.
TARNVIK_EXPORT int32_t TARNVIK_ENTRY(void*, const TVMFFIAny* args, int32_t num_args, TVMFFIAny*) {
  return tarnvik::frame::library::run_entry(
      ma::kTable, args, num_args, [](const CheckedCall& c, void* stream) -> int32_t {
        return TARNVIK_LAUNCHER(MOE_ALIGN_PATH)(c.tensor(0).data, c.symbol(0), c.tensor(1).data, c.symbol(1),
                                                c.tensor(2).data, c.symbol(2), c.tensor(3).data,
                                                c.tensor(4).data, c.tensor(5).data, stream);
      });
}

#elif MOE_ALIGN_CLASS == MOE_ALIGN_LORA

// `token_lora_mapping` carries its own extent. `num_tokens_post_pad` is a vector of n3 slots, and
// the two stride tensors and `expert_map` pass data only.
#define MOE_ALIGN_LAUNCHER_PARAMETERS                                                                \
  void *topk_ids, int32_t n0, void *token_lora_mapping, int32_t mapping_n0, void *sorted_token_ids, \
      int32_t n1, void *expert_ids, int32_t n2, void *num_tokens_post_pad, int32_t n3,              \
      void *sorted_stride, void *expert_stride, void *expert_map, void *stream

namespace {
int32_t launch_all(MOE_ALIGN_LAUNCHER_PARAMETERS) {
  DynamicArg ids{topk_ids, {n0}}, mapping{token_lora_mapping, {mapping_n0}}, sorted{sorted_token_ids, {n1}},
      blocks{expert_ids, {n2}}, post_pad{num_tokens_post_pad, {n3}};
  FixedArg sorted_step{sorted_stride}, expert_step{expert_stride}, map{expert_map};
  void* params[] = {&ids, &mapping, &sorted, &blocks, &post_pad, &sorted_step, &expert_step, &map};
  // One 256-thread block per slot: n3 = 4 gives a grid of 4.
  return launch(ma::one_kernel_shape(MOE_ALIGN_E, static_cast<uint32_t>(n3)), MOE_ALIGN_KERNEL, params,
                stream);
}
}  // namespace

TARNVIK_EXPORT int32_t TARNVIK_LAUNCHER(MOE_ALIGN_PATH)(MOE_ALIGN_LAUNCHER_PARAMETERS) {
  return launch_all(topk_ids, n0, token_lora_mapping, mapping_n0, sorted_token_ids, n1, expert_ids, n2,
                    num_tokens_post_pad, n3, sorted_stride, expert_stride, expert_map, stream);
}

TARNVIK_EXPORT int32_t TARNVIK_LAUNCHER_TWIN(MOE_ALIGN_PATH)(MOE_ALIGN_LAUNCHER_PARAMETERS) {
  return launch_all(topk_ids, n0, token_lora_mapping, mapping_n0, sorted_token_ids, n1, expert_ids, n2,
                    num_tokens_post_pad, n3, sorted_stride, expert_stride, expert_map, stream);
}

TARNVIK_EXPORT int32_t TARNVIK_ENTRY(void*, const TVMFFIAny* args, int32_t num_args, TVMFFIAny*) {
  return tarnvik::frame::library::run_entry(
      ma::kTable, args, num_args, [](const CheckedCall& c, void* stream) -> int32_t {
        // The mapping's extent is symbol 0, because the table binds its length to the rows of
        // `topk_ids`. The remaining symbols shift by one tensor: `sorted_token_ids` n1,
        // `expert_ids` n2, `num_tokens_post_pad` n3. Tensors 5 to 7 are the two strides and
        // `expert_map`.
        return launch_all(c.tensor(0).data, c.symbol(0), c.tensor(1).data, c.symbol(0), c.tensor(2).data,
                          c.symbol(1), c.tensor(3).data, c.symbol(2), c.tensor(4).data, c.symbol(3),
                          c.tensor(5).data, c.tensor(6).data, c.tensor(7).data, stream);
      });
}

#elif MOE_ALIGN_CLASS == MOE_ALIGN_LARGE_LORA

// The LoRA parameters plus `cumsum_buffer`, which here has a dynamic extent n4.
#define MOE_ALIGN_LAUNCHER_PARAMETERS                                                                \
  void *topk_ids, int32_t n0, void *token_lora_mapping, int32_t mapping_n0, void *sorted_token_ids, \
      int32_t n1, void *expert_ids, int32_t n2, void *num_tokens_post_pad, int32_t n3,              \
      void *sorted_stride, void *expert_stride, void *expert_map, void *cumsum_buffer, int32_t n4,  \
      void *stream

TARNVIK_EXPORT int32_t TARNVIK_LAUNCHER(MOE_ALIGN_PATH)(MOE_ALIGN_LAUNCHER_PARAMETERS) {
  DynamicArg ids{topk_ids, {n0}}, mapping{token_lora_mapping, {mapping_n0}}, sorted{sorted_token_ids, {n1}},
      blocks{expert_ids, {n2}}, post_pad{num_tokens_post_pad, {n3}}, cumsum{cumsum_buffer, {n4}};
  FixedArg sorted_step{sorted_stride}, expert_step{expert_stride}, map{expert_map};
  void* align_params[] = {&ids, &mapping, &sorted, &blocks, &post_pad, &sorted_step, &expert_step, &map,
                          &cumsum};
  // A counting and a filling block per slot: n3 = 4 gives 8 blocks of 1024 threads.
  if (int32_t s = launch(ma::align_shape(MOE_ALIGN_E, static_cast<uint32_t>(n3)), MOE_ALIGN_ALIGN_KERNEL,
                         align_params, stream)) {
    return s;
  }
  const int32_t p = ma::scatter_columns(n0, MOE_ALIGN_K);
  if (p < 1) return 0;
  // `sorted_stride` comes before `num_tokens_post_pad` in this kernel's parameters.
  void* scatter_params[] = {&ids, &mapping, &sorted, &sorted_step, &post_pad, &map, &cumsum};
  // The grid is (n3, P): a column of P blocks for each slot, e.g. n3 = 4 and P = 4 give a 4 × 4
  // grid.
  return launch(ma::large_lora_scatter_shape(static_cast<uint32_t>(n3), p), MOE_ALIGN_SCATTER_KERNEL,
                scatter_params, stream);
}

TARNVIK_EXPORT int32_t TARNVIK_LAUNCHER_TWIN(MOE_ALIGN_PATH)(MOE_ALIGN_LAUNCHER_PARAMETERS) {
  return TARNVIK_LAUNCHER(MOE_ALIGN_PATH)(topk_ids, n0, token_lora_mapping, mapping_n0, sorted_token_ids, n1,
                                          expert_ids, n2, num_tokens_post_pad, n3, sorted_stride, expert_stride,
                                          expert_map, cumsum_buffer, n4, stream);
}

TARNVIK_EXPORT int32_t TARNVIK_ENTRY(void*, const TVMFFIAny* args, int32_t num_args, TVMFFIAny*) {
  return tarnvik::frame::library::run_entry(
      ma::kTable, args, num_args, [](const CheckedCall& c, void* stream) -> int32_t {
        // `cumsum_buffer` is tensor 8, with its extent bound to symbol 4.
        return TARNVIK_LAUNCHER(MOE_ALIGN_PATH)(c.tensor(0).data, c.symbol(0), c.tensor(1).data, c.symbol(0),
                                                c.tensor(2).data, c.symbol(1), c.tensor(3).data, c.symbol(2),
                                                c.tensor(4).data, c.symbol(3), c.tensor(5).data,
                                                c.tensor(6).data, c.tensor(7).data, c.tensor(8).data,
                                                c.symbol(4), stream);
      });
}

#endif
