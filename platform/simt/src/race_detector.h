// What the executor tells a race detector. In a ThreadSanitizer build every CUDA thread is one of
// its fibers, switched without synchronisation, and the executor declares exactly the orderings
// CUDA guarantees (barriers, warp barriers, the start and end of a launch) as releases and
// acquires of sync objects; its own bookkeeping runs untracked. In every other build these
// functions do nothing and compile away.
#pragma once

#include <cstddef>

#include "simt/sanitizers.h"

#if defined(SIMT_TSAN)
#include <sanitizer/tsan_interface.h>
extern "C" {
// Exported by the ThreadSanitizer runtime without a declaration in its public header (GCC knows
// the range functions as builtins taking a signed size, and wants that signature).
void __tsan_ignore_thread_begin();
void __tsan_ignore_thread_end();
void __tsan_read_range(void* addr, long size);
void __tsan_write_range(void* addr, long size);
}
#endif

// A function the race detector's instrumentation leaves alone, its record of calls included: for a
// function that is entered and never returns (a fiber's entry), whose context the executor keeps.
#if defined(SIMT_TSAN)
#define SIMT_RACE_UNINSTRUMENTED __attribute__((no_sanitize_thread))
#else
#define SIMT_RACE_UNINSTRUMENTED
#endif

namespace simt::detail::race {

#if defined(SIMT_TSAN)
constexpr bool enabled = true;

// A fiber of the detector: its own clock and history, as a thread has.
inline void* current_context() { return __tsan_get_current_fiber(); }
// A new context starts with everything the creating context has seen.
inline void* create_context() { return __tsan_create_fiber(0); }
inline void destroy_context(void* context) {
  if (context != nullptr) __tsan_destroy_fiber(context);
}
// Called right before the real switch; a switch orders nothing. Always inlined: a function entered
// in one context and left in another would unbalance the detector's record of calls.
[[gnu::always_inline]] inline void switch_to(void* context) {
  __tsan_switch_to_fiber(context, __tsan_switch_to_fiber_no_sync);
}

inline void release(const void* sync) { __tsan_release(const_cast<void*>(sync)); }
inline void acquire(const void* sync) { __tsan_acquire(const_cast<void*>(sync)); }

// The running context's memory accesses are not tracked between these (they nest); its releases
// and acquires still are.
inline void begin_untracked() { __tsan_ignore_thread_begin(); }
inline void end_untracked() { __tsan_ignore_thread_end(); }

// An access that executor code makes on behalf of the running CUDA thread (an asynchronous copy's
// source and destination), recorded as that thread's although it is made untracked.
inline void kernel_read(const void* p, std::size_t bytes) {
  end_untracked();
  __tsan_read_range(const_cast<void*>(p), static_cast<long>(bytes));
  begin_untracked();
}
inline void kernel_write(void* p, std::size_t bytes) {
  end_untracked();
  __tsan_write_range(p, static_cast<long>(bytes));
  begin_untracked();
}
#else
constexpr bool enabled = false;

inline void* current_context() { return nullptr; }
inline void* create_context() { return nullptr; }
inline void destroy_context(void*) {}
inline void switch_to(void*) {}
inline void release(const void*) {}
inline void acquire(const void*) {}
inline void begin_untracked() {}
inline void end_untracked() {}
inline void kernel_read(const void*, std::size_t) {}
inline void kernel_write(void*, std::size_t) {}
#endif

// Untracked for the lifetime of the object.
class Untracked {
 public:
  Untracked() { begin_untracked(); }
  ~Untracked() { end_untracked(); }
  Untracked(const Untracked&) = delete;
  Untracked& operator=(const Untracked&) = delete;
};

}  // namespace simt::detail::race
