#include "simt/executor.h"

#include "race_detector.h"

#include <boost/context/detail/fcontext.hpp>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <numeric>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "simt/sanitizers.h"
#if defined(SIMT_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

thread_local uint3 threadIdx{};
thread_local uint3 blockIdx{};
thread_local dim3 blockDim{};
thread_local dim3 gridDim{};

namespace simt {
namespace detail {

namespace fctx = boost::context::detail;

namespace {

// ---- fiber stacks ---------------------------------------------------------------------------

#if defined(SIMT_ASAN) || defined(SIMT_TSAN)
// The sanitizers' runtimes run on the fiber's stack too, reports included.
constexpr std::size_t kStackBytes = 1024 * 1024;
#else
constexpr std::size_t kStackBytes = 256 * 1024;
#endif

// An mmap'd stack with a guard page below it; pages are committed only when touched, so a pool of
// 1024 stacks per worker costs little real memory.
struct Stack {
  unsigned char* base = nullptr;  // lowest usable byte
  std::size_t size = 0;
  // In the race-detector build, the detector's context that last ran on the stack, kept for a
  // thread of a later launch: a new context costs the detector a new thread's state (about
  // 0.2 ms), and the stack holds only this context's accesses. Everything the threads of one
  // launch did is ordered before the next launch of its host thread (or of a host thread that
  // took the stack from the pool, and with it what that thread had seen); blocks of one launch are
  // not ordered, so within a launch a context serves one thread.
  void* race_context = nullptr;
  std::uint64_t race_launch = 0;  // the launch it last served
};

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// Maps one stack; on failure says why in `error` and returns a stack with a null base.
Stack map_stack(std::string& error) {
  const std::size_t guard = page_size();
  void* p = mmap(nullptr, kStackBytes + guard, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    error = std::string("cannot map a fiber stack: ") + std::strerror(errno);
    return Stack{};
  }
  if (mprotect(p, guard, PROT_NONE) != 0) {
    error = std::string("cannot protect a fiber stack's guard page: ") + std::strerror(errno);
    munmap(p, kStackBytes + guard);
    return Stack{};
  }
  return Stack{static_cast<unsigned char*>(p) + guard, kStackBytes};
}

// A new context of the race detector may get a stack that another context used: a fresh mapping
// over the stack makes the detector forget what was done there, which it would otherwise take for
// the new context's thread racing with the old one.
bool forget_stack_accesses(const Stack& stack, std::string& error) {
  if constexpr (!race::enabled) return true;
  void* p = mmap(stack.base, stack.size, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
  if (p == MAP_FAILED) {
    error = std::string("cannot map a fiber stack: ") + std::strerror(errno);
    return false;
  }
  return true;
}

void unmap_stack(const Stack& stack) {
  race::destroy_context(stack.race_context);
  const std::size_t guard = page_size();
  munmap(stack.base - guard, stack.size + guard);
}

// Stacks of host threads that have ended, kept for the next host thread that runs blocks. Each
// stack is two mappings (the guard page and the stack), and the process has a limited number of
// them, so at most kPooledStacks are kept and the rest are unmapped. The race detector holds at
// most 8128 threads and fibers at once, so at most kPooledRaceContexts stacks keep their context.
class StackPool {
 public:
  static constexpr std::size_t kPooledStacks = 2048;
  static constexpr std::size_t kPooledRaceContexts = 1024;

  // Grows `stacks` to n stacks, pooled ones first; false, with the reason, when one cannot be mapped.
  bool fill(std::vector<Stack>& stacks, std::size_t n, std::string& error) {
    if (stacks.size() >= n) return true;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      while (stacks.size() < n && !free_.empty()) {
        if (free_.back().race_context != nullptr) --race_contexts_;
        stacks.push_back(free_.back());
        free_.pop_back();
      }
    }
    while (stacks.size() < n) {
      const Stack stack = map_stack(error);
      if (stack.base == nullptr) return false;
      stacks.push_back(stack);
    }
    return true;
  }

  void give_back(std::vector<Stack>& stacks) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Stack& stack : stacks) {
      if (free_.size() >= kPooledStacks) {
        unmap_stack(stack);
        continue;
      }
      if (stack.race_context != nullptr && race_contexts_ >= kPooledRaceContexts) {
        race::destroy_context(stack.race_context);
        stack.race_context = nullptr;
      }
      if (stack.race_context != nullptr) ++race_contexts_;
      free_.push_back(stack);
    }
    stacks.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<Stack> free_;
  std::size_t race_contexts_ = 0;  // pooled stacks that keep their race-detector context
};

StackPool& stack_pool() {
  // Never destroyed: host threads give their stacks back as they end, until the process exits.
  static StackPool* const instance = new StackPool;
  return *instance;
}

// ---- block state ----------------------------------------------------------------------------

struct Block;

// What shared memory holds where a GPU leaves it undefined (before the first store, and under an
// asynchronous copy until its wait): 0xFF in every byte, NaN as a float, half or bf16, -1 as an
// integer, the largest negative code as FP8, rather than a convenient zero.
constexpr unsigned char kUndefinedByte = 0xFF;

// One asynchronous 16-byte copy, not yet completed.
struct PendingCopy {
  unsigned char* dst;
  const unsigned char* src;
  unsigned src_bytes;
  unsigned group;  // the commit that closes its group: the thread's commit count when it was issued
};

// A thread's asynchronous copies in issue order, and how many groups it has committed.
struct CopyQueue {
  std::vector<PendingCopy> copies;
  std::size_t head = 0;  // copies before it have completed
  unsigned committed = 0;

  void clear() {
    copies.clear();
    head = 0;
    committed = 0;
  }
};

void complete_copy(const PendingCopy& c) {
  if (c.src_bytes != 0) std::memcpy(c.dst, c.src, c.src_bytes);
  std::memset(c.dst + c.src_bytes, 0, 16 - c.src_bytes);
}

// What the race detector is told of one barrier generation or one __syncwarp: every participant
// releases into it when it arrives and acquires from it when the barrier lets it go on, so an
// acquire takes what its own barrier released and nothing that others did after it. Only the
// ThreadSanitizer build makes them.
struct SyncPoint {
  unsigned holders = 0;  // released threads that have yet to acquire
};

struct Thread {
  uint3 thread_idx{};
  unsigned index = 0;  // linear index in the block
  Block* block = nullptr;
  CopyQueue* copies = nullptr;
  unsigned lane = 0;
  unsigned warp = 0;
  fctx::fcontext_t fiber = nullptr;  // the suspended fiber, null before its first resume
  Stack stack{};
  std::uint64_t result = 0;  // what the last barrier or collective handed this thread
  void* fake_stack = nullptr;  // AddressSanitizer's record of this fiber's stack while it is away
  void* race_context = nullptr;  // the race detector's fiber for this thread
  SyncPoint* sync = nullptr;     // what the barrier that released this thread has it acquire
  unsigned untracked = 0;        // depth of executor code this thread is inside
};

// A warp collective being assembled: which lanes have arrived and what each brought.
struct Group {
  WarpOp op = WarpOp::sync;
  unsigned mask = 0;
  unsigned arrived = 0;
  std::uint64_t value[32] = {};
  int lane_arg[32] = {};
  int width[32] = {};
  SyncPoint* sync = nullptr;  // a __syncwarp's, in the race-detector build
};

struct Warp {
  unsigned exists = 0;  // lanes that are threads of the block
  unsigned exited = 0;
  std::vector<Group> open;
};

// One static shared-memory variable of the block, keyed by its declaration.
struct StaticAllocation {
  const void* site;
  void* memory;
  std::size_t align;
};

struct Block {
  KernelBody body = nullptr;
  void* context = nullptr;
  std::vector<Thread> threads;
  std::vector<CopyQueue> copy_queues;  // one per thread; only grows, so capacity is kept
  std::vector<Warp> warps;
  std::vector<Thread*> run_queue;
  std::size_t run_head = 0;
  unsigned live = 0;

  // Threads released together (the block's start, a barrier, a warp collective), queued in the
  // launch's thread order by flush_released.
  ThreadOrder order;
  std::uint64_t block_seed = 0;
  std::uint64_t releases = 0;
  std::vector<Thread*> released;
  std::vector<Thread*> released_scratch;

  unsigned barrier_arrived = 0;
  unsigned barrier_count = 0;
  std::vector<Thread*> barrier_waiters;
  SyncPoint* barrier_sync = nullptr;  // the generation being gathered, in the race-detector build

  void* dynamic_shared = nullptr;
  std::size_t dynamic_bytes = 0;
  std::size_t shared_limit = 0;
  std::size_t static_bytes = 0;
  std::vector<StaticAllocation> statics;

  fctx::fcontext_t scheduler = nullptr;  // the scheduler, suspended while a fiber runs
  const void* scheduler_stack_bottom = nullptr;
  std::size_t scheduler_stack_size = 0;
  void* scheduler_fake_stack = nullptr;
  void* scheduler_race = nullptr;      // the race detector's context of the host thread
  const void* launch_start = nullptr;  // released by the host, acquired by every thread as it starts
  const void* launch_done = nullptr;   // released by every thread as it ends

  cudaError_t fault = cudaSuccess;
  std::string fault_text;
};

// Per host thread: the stacks and the block record, reused from block to block. A host thread
// that ends gives its stacks back to the pool.
struct Worker {
  std::vector<Stack> stacks;
  Block block;

  Worker() = default;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker() { stack_pool().give_back(stacks); }
};

Worker& this_worker() {
  thread_local Worker worker;
  return worker;
}

// The fiber running on this host thread, null outside kernels.
thread_local Thread* tls_current = nullptr;

Thread& current_thread() { return *tls_current; }

// Executor code entered by a CUDA thread (a barrier, a collective, a copy, shared memory) runs
// untracked by the race detector. The depth is counted in the thread, so that a thread left
// inside it by a fault or a deadlock can be closed when its block ends.
Thread& enter_executor() {
  race::begin_untracked();
  Thread& self = current_thread();
  if constexpr (race::enabled) ++self.untracked;
  return self;
}
void leave_executor(Thread& self) {
  if constexpr (race::enabled) --self.untracked;
  race::end_untracked();
}
class InExecutor {
 public:
  InExecutor() : self_(enter_executor()) {}
  ~InExecutor() { leave_executor(self_); }
  InExecutor(const InExecutor&) = delete;
  InExecutor& operator=(const InExecutor&) = delete;
  Thread& self() const { return self_; }

 private:
  Thread& self_;
};

// ---- orderings declared to the race detector ------------------------------------------------

// The calling thread arrives at the barrier or __syncwarp gathered in `open`: what it did so far
// is released to every thread the barrier lets go on.
void arrive(SyncPoint*& open) {
  if constexpr (!race::enabled) return;
  if (open == nullptr) open = new SyncPoint;
  race::release(open);
}
// `t` is let go on by the barrier whose generation is `sync`; it acquires when it next runs.
void hand_out(SyncPoint* sync, Thread& t) {
  if constexpr (!race::enabled) return;
  t.sync = sync;
  ++sync->holders;
}
void drop(SyncPoint*& held) {
  if (held != nullptr && --held->holders == 0) delete held;
  held = nullptr;
}
// Run by a thread that goes on after a barrier or collective.
void acquire_handed_out(Thread& self) {
  if constexpr (!race::enabled) return;
  if (self.sync == nullptr) return;
  race::acquire(self.sync);
  drop(self.sync);
}

// ---- switching ------------------------------------------------------------------------------

void asan_start(void** fake_stack_save, const void* bottom, std::size_t size) {
#if defined(SIMT_ASAN)
  __sanitizer_start_switch_fiber(fake_stack_save, bottom, size);
#else
  (void)fake_stack_save, (void)bottom, (void)size;
#endif
}

void asan_finish(void* fake_stack_save, const void** bottom_old, std::size_t* size_old) {
#if defined(SIMT_ASAN)
  __sanitizer_finish_switch_fiber(fake_stack_save, bottom_old, size_old);
#else
  (void)fake_stack_save, (void)bottom_old, (void)size_old;
#endif
}

void thread_exit(Thread& self);

// The kernel as the calling CUDA thread runs it, the one part of a fiber the race detector
// tracks; what it threw, if it threw.
std::optional<std::string> run_kernel(KernelBody body, void* context) noexcept {
  try {
    body(context);
  } catch (const std::exception& e) {
    return std::string("exception in kernel: ") + e.what();
  } catch (...) {
    return std::string("exception in kernel");
  }
  return std::nullopt;
}

// Never returns: its last jump leaves the fiber for good.
SIMT_RACE_UNINSTRUMENTED void fiber_entry(fctx::transfer_t from) {
  Thread& self = enter_executor();
  Block& block = *self.block;
  block.scheduler = from.fctx;
  asan_finish(nullptr, &block.scheduler_stack_bottom, &block.scheduler_stack_size);
  {
    const KernelBody body = block.body;
    void* const context = block.context;
    race::acquire(block.launch_start);
    leave_executor(self);
    std::optional<std::string> thrown = run_kernel(body, context);
    enter_executor();
    if (thrown && block.fault == cudaSuccess) {
      block.fault = cudaErrorLaunchFailure;
      block.fault_text = std::move(*thrown);
    }
  }
  thread_exit(self);
  // The last switch away from this fiber: the race detector's context ends with nothing
  // untracked, and only registers are read after that.
  const fctx::fcontext_t scheduler = block.scheduler;
  void* const scheduler_race = block.scheduler_race;
  asan_start(nullptr, block.scheduler_stack_bottom, block.scheduler_stack_size);
  leave_executor(self);
  race::switch_to(scheduler_race);
  fctx::jump_fcontext(scheduler, nullptr);
  __builtin_unreachable();
}

// Suspends the running fiber until the scheduler resumes it.
void switch_to_scheduler(Thread& self) {
  Block& block = *self.block;
  asan_start(&self.fake_stack, block.scheduler_stack_bottom, block.scheduler_stack_size);
  race::switch_to(block.scheduler_race);
  fctx::transfer_t from = fctx::jump_fcontext(block.scheduler, nullptr);
  asan_finish(self.fake_stack, &block.scheduler_stack_bottom, &block.scheduler_stack_size);
  block.scheduler = from.fctx;
}

void make_runnable(Thread& t) { t.block->released.push_back(&t); }

// SplitMix64: a small, fixed generator, so a seed gives the same orders on every machine.
std::uint64_t mix64(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Queues the threads released together in the launch's order. In index order they go to the back
// of the run queue; in reverse order to its front, so the warp a collective releases runs ahead of
// the others up to its next barrier; shuffled, to a random place among the waiting threads.
void flush_released(Block& block) {
  std::vector<Thread*>& r = block.released;
  if (r.empty()) return;
  std::vector<Thread*>& queue = block.run_queue;
  std::size_t at = queue.size();
  switch (block.order.kind) {
    case ThreadOrder::index:
      break;  // as they arrived
    case ThreadOrder::reverse:
      std::sort(r.begin(), r.end(), [](const Thread* a, const Thread* b) { return a->index > b->index; });
      at = block.run_head;
      break;
    case ThreadOrder::shuffled: {
      // Warps in a random order, each warp's lanes together in a random order: a warp runs its
      // lanes as a group, as on the GPU, so one warp can get ahead of another.
      std::uint64_t state = mix64(block.block_seed ^ mix64(++block.releases));
      auto draw = [&state](std::size_t bound) {
        state = mix64(state);
        return static_cast<std::size_t>(state % bound);
      };
      // Counting sort by warp into the scratch list, the warps' segments in a drawn order.
      constexpr std::size_t kWarps = DeviceLimits::max_threads_per_block / 32;
      std::array<unsigned, kWarps> place{}, count{};
      std::array<unsigned, kWarps> warps;
      for (const Thread* t : r) ++count[t->warp];
      std::iota(warps.begin(), warps.end(), 0u);
      for (std::size_t i = kWarps; i > 1; --i) std::swap(warps[i - 1], warps[draw(i)]);
      unsigned offset = 0;
      for (unsigned w : warps) {
        place[w] = offset;
        offset += count[w];
      }
      std::vector<Thread*>& sorted = block.released_scratch;
      sorted.resize(r.size());
      for (Thread* t : r) sorted[place[t->warp]++] = t;
      // Each warp's segment, which now ends at place[w], shuffled on its own.
      for (unsigned w : warps) {
        Thread** segment = sorted.data() + (place[w] - count[w]);
        for (unsigned i = count[w]; i > 1; --i) std::swap(segment[i - 1], segment[draw(i)]);
      }
      r.swap(sorted);
      at = block.run_head + draw(queue.size() - block.run_head + 1);
      break;
    }
  }
  queue.insert(queue.begin() + static_cast<std::ptrdiff_t>(at), r.begin(), r.end());
  r.clear();
}

// In index order the thread that releases a barrier or collective goes straight on; in the other
// orders it joins the released threads and waits for its turn.
void continue_after_release(Thread& self) {
  Block& block = *self.block;
  if (block.order.kind != ThreadOrder::index) make_runnable(self);
  flush_released(block);
  if (block.order.kind != ThreadOrder::index) switch_to_scheduler(self);
}

void resume(Block& block, Thread& t) {
  if (t.fiber == nullptr) {
    t.fiber = fctx::make_fcontext(t.stack.base + t.stack.size, t.stack.size, fiber_entry);
  }
  tls_current = &t;
  threadIdx = t.thread_idx;
  const fctx::fcontext_t fiber = t.fiber;
  asan_start(&block.scheduler_fake_stack, t.stack.base, t.stack.size);
  race::switch_to(t.race_context);
  fctx::transfer_t from = fctx::jump_fcontext(fiber, &t);
  asan_finish(block.scheduler_fake_stack, nullptr, nullptr);
  t.fiber = from.fctx;
  tls_current = nullptr;
}

// ---- barriers -------------------------------------------------------------------------------

std::uint64_t barrier_result(const Block& block) {
  return (static_cast<std::uint64_t>(block.barrier_arrived) << 32) | block.barrier_count;
}

// Lets the waiting threads go on, and `last`, the thread that completed the barrier (null when
// the barrier completes because the last thread to arrive returned).
void release_barrier(Block& block, Thread* last) {
  const std::uint64_t result = barrier_result(block);
  SyncPoint* const sync = block.barrier_sync;
  block.barrier_sync = nullptr;
  for (Thread* t : block.barrier_waiters) {
    t->result = result;
    hand_out(sync, *t);
    make_runnable(*t);
  }
  if (last != nullptr) {
    last->result = result;
    hand_out(sync, *last);
  }
  block.barrier_waiters.clear();
  block.barrier_arrived = 0;
  block.barrier_count = 0;
}

// ---- warp collectives -----------------------------------------------------------------------

unsigned required_lanes(const Group& g, const Warp& w) { return g.mask & w.exists & ~w.exited; }

// Lane arithmetic of shfl.sync with c = ((32 - width) << 8) | 0x1f, as the CUDA intrinsics use.
std::uint64_t shuffle_result(const Group& g, unsigned lane) {
  const unsigned seg_mask = static_cast<unsigned>(32 - g.width[lane]) & 0x1fu;
  const int max_lane = static_cast<int>((lane & seg_mask) | (0x1fu & ~seg_mask));
  const int min_lane = static_cast<int>(lane & seg_mask);
  const int b = g.lane_arg[lane] & 0x1f;
  int j = static_cast<int>(lane);
  bool valid = false;
  switch (g.op) {
    case WarpOp::shfl_idx:
      j = min_lane | (b & ~static_cast<int>(seg_mask));
      valid = j <= max_lane;
      break;
    case WarpOp::shfl_up:
      j = static_cast<int>(lane) - b;
      valid = j >= min_lane;
      break;
    case WarpOp::shfl_down:
      j = static_cast<int>(lane) + b;
      valid = j <= max_lane;
      break;
    case WarpOp::shfl_xor:
      j = static_cast<int>(lane) ^ b;
      valid = j <= max_lane;
      break;
    default:
      break;
  }
  if (!valid) j = static_cast<int>(lane);
  // A source lane that did not take part gives an undefined value on a GPU; here, the lane's own.
  if (!(g.arrived & (1u << j))) j = static_cast<int>(lane);
  return g.value[j];
}

void complete_group(Block& block, unsigned warp, const Group& g, Thread* running) {
  std::uint64_t ballot = 0;
  if (g.op == WarpOp::ballot) {
    for (unsigned lane = 0; lane < 32; ++lane) {
      if ((g.arrived >> lane) & 1u && g.value[lane] != 0) ballot |= 1u << lane;
    }
    ballot |= static_cast<std::uint64_t>(g.arrived) << 32;
  }
  for (unsigned lane = 0; lane < 32; ++lane) {
    if (!((g.arrived >> lane) & 1u)) continue;
    Thread& t = block.threads[warp * 32 + lane];
    if (g.op == WarpOp::sync) hand_out(g.sync, t);
    switch (g.op) {
      case WarpOp::sync:
        t.result = 0;
        break;
      case WarpOp::ballot:
        t.result = ballot;
        break;
      default:
        t.result = shuffle_result(g, lane);
        break;
    }
    if (&t != running) make_runnable(t);
  }
}

// Completes every open group of the warp whose required lanes have all arrived.
void complete_ready_groups(Block& block, unsigned warp, Thread* running) {
  Warp& w = block.warps[warp];
  for (std::size_t i = 0; i < w.open.size();) {
    const unsigned need = required_lanes(w.open[i], w);
    if ((w.open[i].arrived & need) == need) {
      Group g = w.open[i];
      w.open.erase(w.open.begin() + static_cast<std::ptrdiff_t>(i));
      complete_group(block, warp, g, running);
    } else {
      ++i;
    }
  }
}

void thread_exit(Thread& self) {
  Block& block = *self.block;
  --block.live;
  block.warps[self.warp].exited |= 1u << self.lane;
  complete_ready_groups(block, self.warp, nullptr);
  // Threads that have returned count as arrived at any later barrier of the others: what this
  // one did is ordered before whatever follows the barrier they gather at next.
  arrive(block.barrier_sync);
  if constexpr (race::enabled) race::release(block.launch_done);
  if (block.barrier_arrived > 0 && block.barrier_arrived == block.live) release_barrier(block, nullptr);
  flush_released(block);
}

bool is_power_of_two_width(int width) { return width >= 1 && width <= 32 && (width & (width - 1)) == 0; }

// ---- running a block ------------------------------------------------------------------------

void free_shared(Block& block) {
  for (const StaticAllocation& a : block.statics) ::operator delete(a.memory, std::align_val_t(a.align));
  block.statics.clear();
  if (block.dynamic_shared != nullptr) ::operator delete(block.dynamic_shared, std::align_val_t(16));
  block.dynamic_shared = nullptr;
}

void* allocate_shared(std::size_t bytes, std::size_t align) {
  void* p = ::operator new(bytes, std::align_val_t(align));
  std::memset(p, kUndefinedByte, bytes);  // shared memory starts undefined on a GPU
  return p;
}

std::string describe_block(const uint3& b) {
  return "block (" + std::to_string(b.x) + ", " + std::to_string(b.y) + ", " + std::to_string(b.z) + ")";
}

// One launch, its blocks shared out among the workers.
struct Job {
  const LaunchConfig* config;
  ThreadOrder order;
  KernelBody body;
  void* context;
  std::uint64_t total;
  std::atomic<std::uint64_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex fault_mutex;
  cudaError_t fault = cudaSuccess;
  std::string fault_text;
  // In the race-detector build: which launch this is, what the host releases to every thread as
  // it starts, and what every thread releases to the host as it ends.
  std::uint64_t launch = 0;
  const SyncPoint* start = nullptr;
  const SyncPoint* done = nullptr;
};

// Gives each thread of the block its context of the race detector: the one its stack kept from an
// earlier launch, or else a new one on the stack reset for it. A new context has seen what this host
// thread had (the launching host's work before the launch among it); every thread acquires the
// launch's start as well, for a kept context.
bool assign_race_contexts(Worker& worker, const Job& job, unsigned n, std::string& error) {
  if constexpr (!race::enabled) return true;
  for (unsigned i = 0; i < n; ++i) {
    Stack& stack = worker.stacks[i];
    if (stack.race_context == nullptr || stack.race_launch == job.launch) {
      race::destroy_context(stack.race_context);
      stack.race_context = nullptr;
      if (!forget_stack_accesses(stack, error)) return false;
      stack.race_context = race::create_context();
    }
    stack.race_launch = job.launch;
    worker.block.threads[i].race_context = stack.race_context;
  }
  return true;
}

// Ends the race detector's view of a block. A thread left inside executor code by a fault or a
// deadlock is closed as if it had returned (so that the host's later accesses are ordered after
// its own) and its context is not kept, its record of calls being cut short; every barrier
// generation is freed.
void close_race_contexts(Worker& worker) {
  if constexpr (!race::enabled) return;
  Block& block = worker.block;
  for (Thread& t : block.threads) {
    const bool exited = (block.warps[t.warp].exited >> t.lane) & 1u;
    if (t.fiber != nullptr && !exited) {
      race::switch_to(t.race_context);  // its state only: the scheduler's stack goes on running
      for (unsigned i = 0; i < t.untracked; ++i) race::end_untracked();
      race::release(block.launch_done);
      race::switch_to(block.scheduler_race);
      race::destroy_context(t.race_context);
      worker.stacks[t.index].race_context = nullptr;
    }
    drop(t.sync);
  }
  delete block.barrier_sync;
  block.barrier_sync = nullptr;
  for (Warp& w : block.warps) {
    for (Group& g : w.open) delete g.sync;
  }
}

// Runs one block to completion; returns cudaSuccess or the block's fault.
cudaError_t run_block(Worker& worker, const Job& job, const uint3& block_idx, std::string& fault_text) {
  // The scheduler's bookkeeping is the executor's, not the kernel's.
  race::Untracked untracked;
  const LaunchConfig& config = *job.config;
  const ThreadOrder& order = job.order;
  Block& block = worker.block;
  const unsigned bx = config.block.x, by = config.block.y, bz = config.block.z;
  const unsigned n = bx * by * bz;
  std::string stack_error;
  block.threads.assign(n, Thread{});
  if (!stack_pool().fill(worker.stacks, n, stack_error) ||
      !assign_race_contexts(worker, job, n, stack_error)) {
    fault_text = describe_block(block_idx) + ": " + stack_error;
    return cudaErrorMemoryAllocation;
  }

  block.body = job.body;
  block.context = job.context;
  block.scheduler_race = race::current_context();
  block.launch_start = job.start;
  block.launch_done = job.done;
  if (block.copy_queues.size() < n) block.copy_queues.resize(n);
  block.warps.assign((n + 31) / 32, Warp{});
  block.run_queue.clear();
  block.run_head = 0;
  block.live = n;
  block.order = order;
  block.block_seed = mix64(order.seed ^ mix64((static_cast<std::uint64_t>(block_idx.z) << 42) ^
                                              (static_cast<std::uint64_t>(block_idx.y) << 32) ^
                                              block_idx.x));
  block.releases = 0;
  block.released.clear();
  block.barrier_arrived = 0;
  block.barrier_count = 0;
  block.barrier_waiters.clear();
  block.dynamic_bytes = config.dynamic_shared_bytes;
  block.dynamic_shared = allocate_shared(config.dynamic_shared_bytes, 16);
  // Static and dynamic shared memory together: the default 48 KiB, or the device's opt-in maximum
  // for a kernel allowed more dynamic memory than that (the allowance itself is checked above).
  block.shared_limit = config.max_dynamic_shared_bytes > DeviceLimits::shared_per_block
                           ? DeviceLimits::shared_per_block_optin
                           : DeviceLimits::shared_per_block;
  block.static_bytes = 0;
  block.fault = cudaSuccess;
  block.fault_text.clear();
  // A block's fibers all run on this host thread: the block-wide coordinates are set once.
  blockIdx = block_idx;
  blockDim = config.block;
  gridDim = config.grid;

  for (unsigned i = 0; i < n; ++i) {
    Thread& t = block.threads[i];
    t.thread_idx = uint3{i % bx, (i / bx) % by, i / (bx * by)};
    t.index = i;
    t.block = &block;
    // Copies left pending by the block before are dropped, as they are when a GPU block ends.
    t.copies = &block.copy_queues[i];
    t.copies->clear();
    t.lane = i % 32;
    t.warp = i / 32;
    t.stack = worker.stacks[i];
#if defined(SIMT_ASAN)
    // A stack may come back from a fiber abandoned mid-frame; clear its poison before reuse.
    ASAN_UNPOISON_MEMORY_REGION(t.stack.base, t.stack.size);
#endif
    block.warps[t.warp].exists |= 1u << t.lane;
    make_runnable(t);
  }
  flush_released(block);

  while (block.run_head < block.run_queue.size() && block.fault == cudaSuccess) {
    Thread& t = *block.run_queue[block.run_head++];
    if (block.run_head == block.run_queue.size()) {
      block.run_queue.clear();
      block.run_head = 0;
    }
    resume(block, t);
  }

  cudaError_t result = block.fault;
  if (result != cudaSuccess) {
    fault_text = describe_block(block_idx) + ": " + block.fault_text;
  } else if (block.live != 0) {
    unsigned at_barrier = static_cast<unsigned>(block.barrier_waiters.size());
    result = cudaErrorLaunchFailure;
    fault_text = describe_block(block_idx) + ": deadlock, " + std::to_string(block.live) +
                 " threads can never continue (" + std::to_string(at_barrier) +
                 " at __syncthreads, the others in warp collectives)";
  }
  close_race_contexts(worker);
  free_shared(block);
  return result;
}

// ---- worker pool ----------------------------------------------------------------------------

void work_on(Job& job) {
  Worker& worker = this_worker();
  const std::uint64_t gx = job.config->grid.x, gy = job.config->grid.y;
  std::string text;
  for (;;) {
    if (job.failed.load(std::memory_order_relaxed)) return;
    const std::uint64_t i = job.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= job.total) return;
    const uint3 b{static_cast<unsigned>(i % gx), static_cast<unsigned>((i / gx) % gy),
                  static_cast<unsigned>(i / (gx * gy))};
    const cudaError_t err = run_block(worker, job, b, text);
    if (err != cudaSuccess) {
      std::lock_guard<std::mutex> lock(job.fault_mutex);
      if (job.fault == cudaSuccess) {
        job.fault = err;
        job.fault_text = text;
      }
      job.failed.store(true);
      return;
    }
  }
}

unsigned default_worker_count() {
  if (const char* env = std::getenv("SIMT_WORKERS")) {
    const int n = std::atoi(env);
    if (n >= 1) return static_cast<unsigned>(n);
  }
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  // The race detector holds at most 8128 threads and fibers at once, and each worker keeps a
  // context for each of up to 1024 stacks.
  return std::min(hw, race::enabled ? 4u : 8u);
}

class Pool {
 public:
  explicit Pool(unsigned workers) { resize(workers); }

  void resize(unsigned workers) {
    std::lock_guard<std::mutex> launch_lock(launch_mutex_);
    stop_helpers();
    workers_ = std::max(1u, workers);
    // No job can start while the launch lock is held, so every helper starts from this generation.
    const std::uint64_t start = generation_;
    for (unsigned i = 1; i < workers_; ++i) helpers_.emplace_back([this, start] { helper_loop(start); });
  }

  unsigned workers() const { return workers_; }

  void run(Job& job) {
    std::lock_guard<std::mutex> launch_lock(launch_mutex_);
    if (job.total > 1 && !helpers_.empty()) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        job_ = &job;
        ++generation_;
        busy_ = static_cast<unsigned>(helpers_.size());
      }
      wake_.notify_all();
      work_on(job);
      std::unique_lock<std::mutex> lock(mutex_);
      idle_.wait(lock, [this] { return busy_ == 0; });
      job_ = nullptr;
    } else {
      work_on(job);
    }
  }

 private:
  void helper_loop(std::uint64_t seen) {
    for (;;) {
      Job* job = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return quit_ || generation_ != seen; });
        if (quit_) return;
        seen = generation_;
        job = job_;
      }
      work_on(*job);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        --busy_;
      }
      idle_.notify_all();
    }
  }

  void stop_helpers() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : helpers_) t.join();
    helpers_.clear();
    quit_ = false;
  }

  std::mutex launch_mutex_;  // one launch at a time uses the helpers
  std::mutex mutex_;
  std::condition_variable wake_, idle_;
  std::vector<std::thread> helpers_;
  unsigned workers_ = 1;
  Job* job_ = nullptr;
  std::uint64_t generation_ = 0;
  unsigned busy_ = 0;
  bool quit_ = false;
};

Pool& pool() {
  // Never destroyed: helper threads wait on it until the process ends.
  static Pool* const instance = new Pool(default_worker_count());
  return *instance;
}

thread_local std::string tls_last_fault;

std::mutex order_mutex;
std::optional<ThreadOrder> order_override;

// The order of a launch starting now: the one set for tests, else $SIMT_THREAD_ORDER.
bool launch_thread_order(ThreadOrder& order, std::string& error) {
  {
    std::lock_guard<std::mutex> lock(order_mutex);
    if (order_override) {
      order = *order_override;
      return true;
    }
  }
  const char* env = std::getenv("SIMT_THREAD_ORDER");
  if (env == nullptr || *env == '\0') {
    order = ThreadOrder{};
    return true;
  }
  const std::optional<ThreadOrder> parsed = parse_thread_order(env);
  if (!parsed) {
    error = std::string("SIMT_THREAD_ORDER is \"") + env +
            "\", expected index, reverse or shuffle:SEED";
    return false;
  }
  order = *parsed;
  return true;
}

}  // namespace

[[noreturn]] void fault(cudaError_t code, const char* what) {
  Thread& self = enter_executor();  // never left: the block's end closes it
  Block& block = *self.block;
  if (block.fault == cudaSuccess) {
    block.fault = code;
    block.fault_text = what;
  }
  // The block is abandoned: the scheduler stops at the first fault and never resumes this fiber.
  switch_to_scheduler(self);
  __builtin_unreachable();
}

int block_barrier(int predicate, BarrierOp op) {
  InExecutor in;
  Thread& self = in.self();
  Block& block = *self.block;
  arrive(block.barrier_sync);
  ++block.barrier_arrived;
  if (predicate != 0) ++block.barrier_count;
  if (block.barrier_arrived == block.live) {
    // The last one to arrive releases the others.
    release_barrier(block, &self);
    continue_after_release(self);
  } else {
    block.barrier_waiters.push_back(&self);
    switch_to_scheduler(self);
  }
  acquire_handed_out(self);
  const unsigned arrived = static_cast<unsigned>(self.result >> 32);
  const unsigned count = static_cast<unsigned>(self.result);
  switch (op) {
    case BarrierOp::count:
      return static_cast<int>(count);
    case BarrierOp::all:
      return count == arrived;
    case BarrierOp::any:
      return count != 0;
    default:
      return 0;
  }
}

std::uint64_t warp_collective(WarpOp op, unsigned mask, std::uint64_t value, int lane_arg, int width) {
  InExecutor in;
  Thread& self = in.self();
  Block& block = *self.block;
  const unsigned bit = 1u << self.lane;
  if (!(mask & bit)) fault(cudaErrorIllegalInstruction, "warp collective called by a lane outside its mask");
  if (op != WarpOp::sync && op != WarpOp::ballot && !is_power_of_two_width(width)) {
    fault(cudaErrorIllegalInstruction, "warp shuffle width is not a power of two in [1, 32]");
  }
  Warp& w = block.warps[self.warp];
  Group* group = nullptr;
  for (Group& g : w.open) {
    if (g.op == op && g.mask == mask && !(g.arrived & bit)) {
      group = &g;
      break;
    }
  }
  if (group == nullptr) {
    w.open.emplace_back();
    group = &w.open.back();
    group->op = op;
    group->mask = mask;
  }
  group->arrived |= bit;
  group->value[self.lane] = value;
  group->lane_arg[self.lane] = lane_arg;
  group->width[self.lane] = width;
  // Only __syncwarp orders memory: shuffles move registers, and votes imply no memory barrier.
  if (op == WarpOp::sync) arrive(group->sync);
  const unsigned need = required_lanes(*group, w);
  if ((group->arrived & need) == need) {
    complete_ready_groups(block, self.warp, &self);
    continue_after_release(self);
  } else {
    switch_to_scheduler(self);
  }
  acquire_handed_out(self);
  return self.result;
}

void* dynamic_shared_base() {
  InExecutor in;
  return in.self().block->dynamic_shared;
}

void cp_async_issue(void* smem_dst, const void* gmem_src, unsigned src_bytes) {
  auto* dst = static_cast<unsigned char*>(smem_dst);
  const auto* src = static_cast<const unsigned char*>(gmem_src);
  if (tls_current == nullptr) {  // outside a kernel there is nothing to wait for
    complete_copy(PendingCopy{dst, src, src_bytes, 0});
    return;
  }
  InExecutor in;
  CopyQueue& queue = *in.self().copies;
  std::memset(dst, kUndefinedByte, 16);
  queue.copies.push_back(PendingCopy{dst, src, src_bytes, queue.committed});
  // The GPU may read the source and write the destination at any time until the wait.
  race::kernel_write(dst, 16);
  if (src_bytes != 0) race::kernel_read(src, src_bytes);
}

void cp_async_commit() {
  if (tls_current == nullptr) return;
  InExecutor in;
  ++in.self().copies->committed;
}

void cp_async_wait_groups(unsigned pending) {
  if (tls_current == nullptr) return;
  InExecutor in;
  CopyQueue& queue = *in.self().copies;
  const unsigned complete_below = queue.committed > pending ? queue.committed - pending : 0;
  while (queue.head < queue.copies.size() && queue.copies[queue.head].group < complete_below) {
    const PendingCopy& c = queue.copies[queue.head++];
    complete_copy(c);
    // Completed by the issuing thread at its wait: another thread may read the destination only
    // once a barrier orders it after this.
    race::kernel_write(c.dst, 16);
    if (c.src_bytes != 0) race::kernel_read(c.src, c.src_bytes);
  }
  if (queue.head == queue.copies.size()) {
    queue.copies.clear();
    queue.head = 0;
  }
}

void* static_shared_bytes(const void* site, std::size_t size, std::size_t align) {
  InExecutor in;
  Block& block = *in.self().block;
  for (const StaticAllocation& a : block.statics) {
    if (a.site == site) return a.memory;
  }
  block.static_bytes += size;
  if (block.static_bytes + block.dynamic_bytes > block.shared_limit) {
    fault(cudaErrorInvalidValue, "static and dynamic shared memory exceed the block's limit");
  }
  void* memory = allocate_shared(size, std::max<std::size_t>(align, 16));
  block.statics.push_back(StaticAllocation{site, memory, std::max<std::size_t>(align, 16)});
  return memory;
}

}  // namespace detail

cudaError_t check_launch(const LaunchConfig& c) {
  using L = DeviceLimits;
  if (c.grid.x == 0 || c.grid.y == 0 || c.grid.z == 0 || c.block.x == 0 || c.block.y == 0 ||
      c.block.z == 0) {
    return cudaErrorInvalidConfiguration;
  }
  if (c.block.x > L::max_block_x || c.block.y > L::max_block_y || c.block.z > L::max_block_z ||
      static_cast<std::uint64_t>(c.block.x) * c.block.y * c.block.z > L::max_threads_per_block) {
    return cudaErrorInvalidConfiguration;
  }
  if (c.grid.x > L::max_grid_x || c.grid.y > L::max_grid_y || c.grid.z > L::max_grid_z) {
    return cudaErrorInvalidConfiguration;
  }
  const std::size_t allowance = std::min(c.max_dynamic_shared_bytes, L::shared_per_block_optin);
  if (c.dynamic_shared_bytes > allowance) return cudaErrorInvalidValue;
  return cudaSuccess;
}

cudaError_t launch_erased(const LaunchConfig& config, KernelBody body, void* context) {
  detail::tls_last_fault.clear();
  if (detail::tls_current != nullptr) {
    detail::tls_last_fault = "launch from inside a kernel";
    return cudaErrorNotSupported;
  }
  const cudaError_t err = check_launch(config);
  if (err != cudaSuccess) return err;
  detail::Job job;
  if (!detail::launch_thread_order(job.order, detail::tls_last_fault)) return cudaErrorInvalidValue;
  job.config = &config;
  job.body = body;
  job.context = context;
  job.total = static_cast<std::uint64_t>(config.grid.x) * config.grid.y * config.grid.z;
  // What the host did before the launch happens before every thread, and everything the
  // threads did before the launch returns to the host.
  std::unique_ptr<detail::SyncPoint> start, done;
  if constexpr (detail::race::enabled) {
    static std::atomic<std::uint64_t> launches{0};
    job.launch = ++launches;
    start = std::make_unique<detail::SyncPoint>();
    done = std::make_unique<detail::SyncPoint>();
    detail::race::release(start.get());
    job.start = start.get();
    job.done = done.get();
  }
  detail::pool().run(job);
  detail::race::acquire(done.get());
  detail::tls_last_fault = job.fault_text;
  return job.fault;
}

std::string last_fault() { return detail::tls_last_fault; }

std::optional<ThreadOrder> parse_thread_order(const char* text) {
  if (text == nullptr) return std::nullopt;
  const std::string s(text);
  if (s == "index") return ThreadOrder{ThreadOrder::index, 0};
  if (s == "reverse") return ThreadOrder{ThreadOrder::reverse, 0};
  const std::string prefix = "shuffle:";
  if (s.size() <= prefix.size() || s.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  std::uint64_t seed = 0;
  for (std::size_t i = prefix.size(); i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(s[i] - '0');
    if (seed > (UINT64_MAX - digit) / 10) return std::nullopt;
    seed = seed * 10 + digit;
  }
  return ThreadOrder{ThreadOrder::shuffled, seed};
}

void set_thread_order(std::optional<ThreadOrder> order) {
  std::lock_guard<std::mutex> lock(detail::order_mutex);
  detail::order_override = order;
}

void set_worker_count(unsigned count) { detail::pool().resize(count); }
unsigned worker_count() { return detail::pool().workers(); }

}  // namespace simt
