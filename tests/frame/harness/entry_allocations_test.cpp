// A passing entry call allocates nothing: checks, records and launch all live on the stack. The
// program counts every heap allocation made by the calling thread.
#include "entry_harness.h"
#include "kernel_library_frame/records.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);

namespace {
thread_local long g_allocations = 0;
}

extern "C" void* malloc(size_t n) {
  ++g_allocations;
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t size) {
  ++g_allocations;
  return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, size_t n) {
  ++g_allocations;
  return __libc_realloc(p, n);
}

namespace {

namespace f = tarnvik::frame;

TEST(EntryAllocations, PassingAndFailingCallsAllocateNothing) {
  alignas(64) static unsigned char storage[4096];
  int64_t x_shape[3] = {3, 5, 8}, x_strides[3] = {40, 8, 1};
  int64_t w_shape[2] = {3, 5};
  int64_t idx_shape[1] = {4};
  int64_t tab_shape[2] = {3, 2}, tab_strides[2] = {8, 1};
  int64_t bytes_shape[2] = {5, 16};
  int64_t out_shape[2] = {3, 5};
  f::TensorRecord x{storage, 2, 0, 3, 4, 16, 1, x_shape, x_strides, 0};
  f::TensorRecord w{storage + 256, 2, 0, 2, 2, 32, 1, w_shape, nullptr, 0};
  f::TensorRecord idx{storage + 512, 2, 0, 1, 0, 32, 1, idx_shape, nullptr, 0};
  f::TensorRecord tab{storage + 768, 2, 0, 2, 0, 64, 1, tab_shape, tab_strides, 0};
  f::TensorRecord bytes{storage + 1024, 2, 0, 2, 1, 8, 1, bytes_shape, nullptr, 0};
  f::TensorRecord out{storage + 2048, 2, 0, 2, 2, 32, 1, out_shape, nullptr, 0};
  f::PackedArg args[9] = {};
  f::TensorRecord* tensors[9] = {&x, &w, nullptr, nullptr, nullptr, &idx, &tab, &bytes, &out};
  for (int k = 0; k < 9; ++k) {
    if (tensors[k]) {
      args[k].type_index = f::kDLTensorPtr;
      args[k].v_ptr = tensors[k];
    }
  }
  args[3].type_index = f::kFloat;
  args[3].v_float64 = 0.25;
  args[4].type_index = f::kInt;
  args[4].v_int64 = 2;
  const void* packed = args;

  harness::reset();
  ASSERT_EQ(harness::call_entry(packed, 9), 0);  // warm: first-use work of the process is not counted
  harness::reset();
  const long before = g_allocations;
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(harness::call_entry(packed, 9), 0);
  EXPECT_EQ(g_allocations - before, 0);
  EXPECT_EQ(harness::counters().launches, 1000);
  EXPECT_EQ(harness::counters().inits, 1000) << "every call hands its state to the runtime";

  // A failing check assembles its message from constants: no allocation either.
  w_shape[1] = 6;
  const long failing = g_allocations;
  EXPECT_EQ(harness::call_entry(packed, 9), -1);
  EXPECT_EQ(g_allocations - failing, 0);
  EXPECT_EQ(harness::counters().errors, 1);
}

}  // namespace
