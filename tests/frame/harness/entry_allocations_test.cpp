// A passing entry call allocates nothing: checks, records and launch all live on the stack. The
// program counts every heap allocation made by the calling thread.
#include "entry_harness.h"
#include "probe_passing_call.h"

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

TEST(EntryAllocations, PassingAndFailingCallsAllocateNothing) {
  static probe::PassingCall call;  // static: its storage stays aligned and off the stack
  const void* packed = call.args;

  harness::reset();
  ASSERT_EQ(harness::call_entry(packed, 9), 0);  // warm: first-use work of the process is not counted
  harness::reset();
  const long before = g_allocations;
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(harness::call_entry(packed, 9), 0);
  EXPECT_EQ(g_allocations - before, 0);
  EXPECT_EQ(harness::counters().launches, 1000);
  EXPECT_EQ(harness::counters().inits, 1000) << "every call hands its state to the runtime";

  // A failing check assembles its message from constants: no allocation either.
  call.w_shape[1] = 6;
  const long failing = g_allocations;
  EXPECT_EQ(harness::call_entry(packed, 9), -1);
  EXPECT_EQ(g_allocations - failing, 0);
  EXPECT_EQ(harness::counters().errors, 1);
}

}  // namespace
