// What the executor makes visible that a GPU leaves undefined: asynchronous copies that are not yet
// waited for, threads of a block running in other orders between barriers; and that host threads
// which each make a launch and end give their fiber stacks back.
#include "executor_hazard_kernels.cuh"
#include "executor_test_kernels.cuh"
#include "simt/executor.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "simt/sanitizers.h"

#include <algorithm>
#include <cstdio>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using simt::launch;
using simt::ThreadOrder;
using namespace simt_test;

constexpr ThreadOrder kIndex{ThreadOrder::index, 0};
constexpr ThreadOrder kReverse{ThreadOrder::reverse, 0};
const std::vector<ThreadOrder> kOrders = {kIndex, kReverse, {ThreadOrder::shuffled, 1},
                                          {ThreadOrder::shuffled, 2024}};

std::string name(const ThreadOrder& o) {
  switch (o.kind) {
    case ThreadOrder::index:
      return "index";
    case ThreadOrder::reverse:
      return "reverse";
    default:
      return "shuffle:" + std::to_string(o.seed);
  }
}

// Every test chooses its orders itself, whatever $SIMT_THREAD_ORDER the run was started with.
class Hazards : public ::testing::Test {
 protected:
  void TearDown() override { simt::set_thread_order(std::nullopt); }
};

constexpr std::uint32_t kPoisonBits = 0xFFFFFFFFu;

struct alignas(16) Floats {
  float v[512];
};

Floats ramp() {
  Floats f{};
  for (int i = 0; i < 512; ++i) f.v[i] = 1.0f + static_cast<float>(i);
  return f;
}

// Elements [begin, end) of out equal in, or all read as the poison of a pending copy.
::testing::AssertionResult equal_to_input(const Floats& out, const Floats& in, int begin, int end) {
  for (int i = begin; i < end; ++i) {
    if (out.v[i] != in.v[i]) return ::testing::AssertionFailure() << "element " << i << " is " << out.v[i];
  }
  return ::testing::AssertionSuccess();
}
::testing::AssertionResult all_poison(const Floats& out, int begin, int end) {
  for (int i = begin; i < end; ++i) {
    if (std::bit_cast<std::uint32_t>(out.v[i]) != kPoisonBits) {
      return ::testing::AssertionFailure() << "element " << i << " is " << out.v[i];
    }
  }
  return ::testing::AssertionSuccess();
}

TEST_F(Hazards, ACopyReadBeforeItsWaitIsPoison) {
  const Floats in = ramp();
  for (const ThreadOrder& order : kOrders) {
    simt::set_thread_order(order);
    Floats out{};
    ASSERT_EQ(launch(copy_then_read_kernel, dim3(2), dim3(64), 0, in.v, out.v, 0), cudaSuccess);
    EXPECT_TRUE(all_poison(out, 0, 512)) << name(order);
    ASSERT_EQ(launch(copy_then_read_kernel, dim3(2), dim3(64), 0, in.v, out.v, 1), cudaSuccess);
    EXPECT_TRUE(equal_to_input(out, in, 0, 512)) << name(order);
  }
}

TEST_F(Hazards, AWaitCompletesAllButTheNewestGroups) {
  const Floats in = ramp();
  for (const ThreadOrder& order : kOrders) {
    simt::set_thread_order(order);
    Floats out{};
    ASSERT_EQ(launch(two_groups_kernel, dim3(1), dim3(64), 0, in.v, out.v, 0), cudaSuccess);
    EXPECT_TRUE(equal_to_input(out, in, 0, 256)) << name(order) << ": the older group is complete";
    EXPECT_TRUE(all_poison(out, 256, 512)) << name(order) << ": the newest group is still pending";
    ASSERT_EQ(launch(two_groups_kernel, dim3(1), dim3(64), 0, in.v, out.v, 1), cudaSuccess);
    EXPECT_TRUE(equal_to_input(out, in, 0, 512)) << name(order);
  }
}

TEST_F(Hazards, CopiesNotCommittedAreNotWaitedFor) {
  const Floats in = ramp();
  Floats out{};
  ASSERT_EQ(launch(uncommitted_copy_kernel, dim3(1), dim3(64), 0, in.v, out.v, 0), cudaSuccess);
  EXPECT_TRUE(all_poison(out, 0, 256));
  ASSERT_EQ(launch(uncommitted_copy_kernel, dim3(1), dim3(64), 0, in.v, out.v, 1), cudaSuccess);
  EXPECT_TRUE(equal_to_input(out, in, 0, 256));
}

// Thread t's output is the chunk of thread t - 1 (thread 0 its own).
Floats neighbours_chunks(const Floats& in) {
  Floats expected = in;
  for (int t = 1; t < 64; ++t) {
    for (int j = 0; j < 4; ++j) expected.v[4 * t + j] = in.v[4 * (t - 1) + j];
  }
  return expected;
}

#if defined(SIMT_TSAN)
// `launch_racing()` run in index order in a child process is reported as a data race in `kernel`
// (a report makes the process exit with the detector's code 66 when it ends).
void expect_race_reported(const std::function<void()>& launch_racing, const std::string& kernel) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        simt::set_thread_order(kIndex);
        launch_racing();
        std::exit(0);
      },
      ::testing::ExitedWithCode(66), "WARNING: ThreadSanitizer: data race.*" + kernel);
}
#endif

// A kernel `kernel` whose missing barrier index order hides: `right(mended)` launches it under the
// current order and says whether its output is right. Unmended it is wrong in reverse and
// shuffled order, and the race detector reports it in index order too (in the build that has
// one, where it runs in a child process: a report fails the process); mended it is right in every
// order and nothing is reported.
void expect_fault_shown_and_mend_right(const std::function<bool(int mended)>& right, const std::string& kernel) {
#if defined(SIMT_TSAN)
  expect_race_reported([&] { right(0); }, kernel);
#else
  for (const ThreadOrder& order : {kReverse, ThreadOrder{ThreadOrder::shuffled, 1},
                                   ThreadOrder{ThreadOrder::shuffled, 2024}}) {
    simt::set_thread_order(order);
    EXPECT_FALSE(right(0)) << name(order) << " hides the missing barrier";
  }
#endif
  for (const ThreadOrder& order : kOrders) {
    simt::set_thread_order(order);
    EXPECT_TRUE(right(1)) << name(order);
  }
}

TEST_F(Hazards, AnotherThreadsCopyNeedsABarrier) {
  const Floats in = ramp();
  const Floats expected = neighbours_chunks(in);
  expect_fault_shown_and_mend_right([&](int barrier) {
    Floats out{};
    EXPECT_EQ(launch(read_neighbours_copy_kernel, dim3(1), dim3(64), 0, in.v, out.v, barrier), cudaSuccess);
    return static_cast<bool>(equal_to_input(out, expected, 0, 256));
  }, "read_neighbours_copy_kernel");
}

TEST_F(Hazards, AnotherThreadsSharedStoreNeedsABarrier) {
  std::vector<int> expected(1024);
  for (int t = 0; t < 1024; ++t) expected[t] = (t == 0 ? 0 : t - 1) * 3 + 1;
  expect_fault_shown_and_mend_right([&](int barrier) {
    std::vector<int> out(1024, 0);
    EXPECT_EQ(launch(read_neighbours_store_kernel, dim3(1), dim3(1024), 0, out.data(), barrier), cudaSuccess);
    return out == expected;
  }, "read_neighbours_store_kernel");
}

TEST_F(Hazards, AWarpBarrierDoesNotOrderTheOtherWarps) {
  std::vector<int> expected(256);
  for (int t = 0; t < 256; ++t) expected[t] = (t / 32 + 1) % 8 + 100;
  expect_fault_shown_and_mend_right([&](int block_barrier) {
    std::vector<int> out(256, 0);
    EXPECT_EQ(launch(read_next_warps_store_kernel, dim3(1), dim3(256), 0, out.data(), block_barrier),
              cudaSuccess);
    return out == expected;
  }, "read_next_warps_store_kernel");
}

#if defined(SIMT_TSAN)
// What the race detector is told: exactly the orderings CUDA guarantees. A barrier orders what
// came before it for what comes after it, and nothing done after it for a thread that resumes
// late from it; blocks of one launch are not ordered, even when one host thread runs them all.
TEST_F(Hazards, TheDetectorSeesTheOrderingsCudaGuaranteesAndNoOthers) {
  struct Case {
    const char* what;
    unsigned threads;
    int warp_barriers;
  };
  for (const Case& c : {Case{"block barriers", 256, 0}, Case{"warp barriers", 32, 1}}) {
    SCOPED_TRACE(c.what);
    std::vector<int> out(c.threads, -1);
    expect_race_reported([&] {
      launch(store_between_barriers_kernel, dim3(1), dim3(c.threads), 0, out.data(), c.warp_barriers, 0);
    }, "store_between_barriers_kernel");
    for (const ThreadOrder& order : kOrders) {
      simt::set_thread_order(order);
      ASSERT_EQ(launch(store_between_barriers_kernel, dim3(1), dim3(c.threads), 0, out.data(),
                       c.warp_barriers, 1), cudaSuccess);
      EXPECT_EQ(out, std::vector<int>(c.threads, 0)) << name(order);
    }
  }

  // Threads that have returned count as arrived: what they did is ordered before what follows.
  std::vector<int> out(256, -1), expected(256, -1);
  for (int t = 0; t < 256; t += 2) expected[t] = (t + 1) * 5;
  ASSERT_EQ(launch(store_then_return_kernel, dim3(1), dim3(256), 0, out.data()), cudaSuccess);
  EXPECT_EQ(out, expected);

  std::vector<int> words(64, 0);
  expect_race_reported([&] {
    simt::set_worker_count(1);
    launch(read_other_blocks_store_kernel, dim3(64), dim3(32), 0, words.data(), 0);
  }, "read_other_blocks_store_kernel");
  ASSERT_EQ(launch(read_other_blocks_store_kernel, dim3(64), dim3(32), 0, words.data(), 1), cudaSuccess);
  EXPECT_EQ(words, std::vector<int>(64, 1));
}
#endif

// tickets of `blocks` blocks of n threads under `order`: [block][thread][point].
std::vector<unsigned> tickets(const ThreadOrder& order, unsigned blocks, unsigned n) {
  simt::set_thread_order(order);
  std::vector<unsigned> counters(2 * blocks, 0), out(2 * blocks * n, 0);
  EXPECT_EQ(launch(ticket_kernel, dim3(blocks), dim3(n), 0, counters.data(), out.data()), cudaSuccess)
      << simt::last_fault();
  return out;
}
std::vector<unsigned> point(const std::vector<unsigned>& t, unsigned block, unsigned n, int k) {
  std::vector<unsigned> p(n);
  for (unsigned i = 0; i < n; ++i) p[i] = t[2 * (block * n + i) + k];
  return p;
}

TEST_F(Hazards, EachOrderResumesTheThreadsAsItSays) {
  constexpr unsigned n = 256;
  std::vector<unsigned> identity(n), reversed(n);
  std::iota(identity.begin(), identity.end(), 0u);
  std::iota(reversed.rbegin(), reversed.rend(), 0u);

  EXPECT_EQ(point(tickets(kIndex, 1, n), 0, n, 0), identity);
  const std::vector<unsigned> rev = tickets(kReverse, 1, n);
  EXPECT_EQ(point(rev, 0, n, 0), reversed);
  EXPECT_EQ(point(rev, 0, n, 1), reversed) << "after a barrier too";

  const ThreadOrder seed1{ThreadOrder::shuffled, 1};
  const std::vector<unsigned> a = tickets(seed1, 2, n);
  for (unsigned b = 0; b < 2; ++b) {
    for (int k = 0; k < 2; ++k) {
      std::vector<unsigned> p = point(a, b, n, k);
      EXPECT_NE(p, identity) << "block " << b << " point " << k;
      EXPECT_NE(p, reversed) << "block " << b << " point " << k;
      std::sort(p.begin(), p.end());
      EXPECT_EQ(p, identity) << "a permutation: block " << b << " point " << k;
    }
  }
  EXPECT_NE(point(a, 0, n, 0), point(a, 0, n, 1)) << "each release draws a new order";
  EXPECT_NE(point(a, 0, n, 0), point(a, 1, n, 0)) << "each block draws its own";
  EXPECT_EQ(tickets(seed1, 2, n), a) << "a seed gives the same orders again";
  EXPECT_NE(tickets(ThreadOrder{ThreadOrder::shuffled, 2}, 2, n), a);
}

TEST_F(Hazards, RaceFreeKernelsGiveTheSameBitsInEveryOrder) {
  std::vector<int> in(3 * 1024);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int>((i * 7919) % 1013) - 500;
  const Floats copy_in = ramp();
  struct Results {
    std::vector<int> reduced = std::vector<int>(3);
    std::vector<float> rotated = std::vector<float>(1024);
    int early = 0;
    Floats copied{};
    std::vector<int> shuffled = std::vector<int>(64);
    bool operator==(const Results& o) const {
      return reduced == o.reduced && rotated == o.rotated && early == o.early &&
             std::equal(copied.v, copied.v + 512, o.copied.v) && shuffled == o.shuffled;
    }
  };
  auto run = [&](const ThreadOrder& order) {
    simt::set_thread_order(order);
    Results r;
    EXPECT_EQ(launch(block_reduce_kernel, dim3(3), dim3(1024), 0, in.data(), r.reduced.data()), cudaSuccess);
    for (int i = 0; i < 1024; ++i) r.rotated[i] = static_cast<float>(i) * 0.5f;
    EXPECT_EQ(launch(four_barriers_kernel, dim3(1), dim3(1024), 0, r.rotated.data()), cudaSuccess);
    EXPECT_EQ(launch(early_return_kernel, dim3(1), dim3(1024), 0, &r.early), cudaSuccess);
    EXPECT_EQ(launch(async_copy_kernel, dim3(1), dim3(64), 0, copy_in.v, 250u, r.copied.v), cudaSuccess);
    EXPECT_EQ(launch(shuffle_kernel, dim3(1), dim3(64), 0, static_cast<int>(kXor), 5, 16, r.shuffled.data()),
              cudaSuccess);
    return r;
  };
  const Results reference = run(kIndex);
  for (const ThreadOrder& order : kOrders) EXPECT_TRUE(run(order) == reference) << name(order);
}

TEST_F(Hazards, OrdersAreParsedFromText) {
  struct Case {
    const char* text;
    std::optional<ThreadOrder> expected;
  };
  const Case cases[] = {
      {"index", kIndex},
      {"reverse", kReverse},
      {"shuffle:0", ThreadOrder{ThreadOrder::shuffled, 0}},
      {"shuffle:42", ThreadOrder{ThreadOrder::shuffled, 42}},
      {"shuffle:18446744073709551615", ThreadOrder{ThreadOrder::shuffled, 18446744073709551615ull}},
      {"shuffle:18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"shuffle", std::nullopt},
      {"shuffle:", std::nullopt},
      {"shuffle:-1", std::nullopt},
      {"shuffle:1x", std::nullopt},
      {"Reverse", std::nullopt},
      {"index ", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<ThreadOrder> got = simt::parse_thread_order(c.text);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << '"' << c.text << '"';
    if (got) {
      EXPECT_EQ(got->kind, c.expected->kind) << c.text;
      EXPECT_EQ(got->seed, c.expected->seed) << c.text;
    }
  }
  EXPECT_FALSE(simt::parse_thread_order(nullptr).has_value());
}

// Sets an environment variable for the life of the object, then puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* key, const char* value) : key_(key) {
    if (const char* old = std::getenv(key)) old_ = old;
    setenv(key, value, 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(key_, old_->c_str(), 1);
    } else {
      unsetenv(key_);
    }
  }

 private:
  const char* key_;
  std::optional<std::string> old_;
};

TEST_F(Hazards, TheEnvironmentChoosesTheOrderUnlessATestSetsOne) {
  constexpr unsigned n = 64;
  std::vector<unsigned> reversed(n);
  std::iota(reversed.rbegin(), reversed.rend(), 0u);
  std::vector<unsigned> counters(2), out(2 * n);
  {
    ScopedEnv env("SIMT_THREAD_ORDER", "reverse");
    simt::set_thread_order(std::nullopt);
    ASSERT_EQ(launch(ticket_kernel, dim3(1), dim3(n), 0, counters.data(), out.data()), cudaSuccess);
    EXPECT_EQ(point(out, 0, n, 0), reversed);
  }
  {
    ScopedEnv env("SIMT_THREAD_ORDER", "sideways");
    simt::set_thread_order(std::nullopt);
    std::fill(counters.begin(), counters.end(), 0u);
    EXPECT_EQ(launch(ticket_kernel, dim3(1), dim3(n), 0, counters.data(), out.data()), cudaErrorInvalidValue);
    EXPECT_EQ(simt::last_fault(), "SIMT_THREAD_ORDER is \"sideways\", expected index, reverse or shuffle:SEED");
    EXPECT_EQ(counters[0], 0u) << "no thread ran";
    simt::set_thread_order(kReverse);
    ASSERT_EQ(launch(ticket_kernel, dim3(1), dim3(n), 0, counters.data(), out.data()), cudaSuccess)
        << "the order a test sets wins over the environment";
    EXPECT_EQ(point(out, 0, n, 0), reversed);
  }
}

std::size_t mapping_count() {
  std::ifstream maps("/proc/self/maps");
  std::size_t lines = 0;
  for (std::string line; std::getline(maps, line);) ++lines;
  return lines;
}

// A caller that makes each call on a thread of its own: every ended thread's stacks go back to a
// bounded pool instead of staying mapped (two mappings a stack), which would exhaust the process's
// mappings after a few hundred threads.
TEST_F(Hazards, ShortLivedHostThreadsGiveTheirFiberStacksBack) {
  std::vector<int> in(512, 1);
  const std::size_t before = mapping_count();
  constexpr int kThreads = 320, kAtOnce = 4;
  std::vector<int> results(kThreads, 0);
  std::vector<cudaError_t> codes(kThreads, cudaErrorUnknown);
  for (int wave = 0; wave < kThreads; wave += kAtOnce) {
    std::vector<std::thread> threads;
    for (int i = wave; i < wave + kAtOnce; ++i) {
      threads.emplace_back([&, i] {
        codes[i] = launch(block_reduce_kernel, dim3(1), dim3(512), 0, in.data(), &results[i]);
      });
    }
    for (std::thread& t : threads) t.join();
  }
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_EQ(codes[i], cudaSuccess) << "thread " << i;
    ASSERT_EQ(results[i], 512) << "thread " << i;
  }
  const std::size_t after = mapping_count();
  // At most the pool's stacks stay mapped: 2048 stacks, two mappings each, and some slack for
  // the allocator; in the race-detector build also the detector's state of the contexts pooled
  // with 1024 of the stacks and its trace of each thread it has held at once (a few mappings
  // each), still far below one context for every thread that ran.
#if defined(SIMT_TSAN)
  constexpr std::size_t kSlack = 8192;
#else
  constexpr std::size_t kSlack = 256;
#endif
  EXPECT_LE(after, before + 2 * 2048 + kSlack) << "mappings before " << before << ", after " << after;
}

#if !defined(SIMT_ASAN)
// Launches 1024 fibers from a fresh host thread with too little address space left for their
// stacks; prints the launch's code and fault text and returns 0 when the launch failed as a CUDA
// allocation error.
int launch_without_address_space_for_stacks() {
  simt::set_worker_count(1);
  std::ifstream statm("/proc/self/statm");
  unsigned long long pages = 0;
  statm >> pages;
  const rlim_t limit = pages * 4096ull + (64ull << 20);
  const rlimit rl{limit, limit};
  setrlimit(RLIMIT_AS, &rl);
  std::vector<int> in(1024, 1);
  int out = 0;
  cudaError_t code = cudaErrorUnknown;
  std::string text;
  std::thread([&] {
    code = launch(block_reduce_kernel, dim3(1), dim3(1024), 0, in.data(), &out);
    text = simt::last_fault();
  }).join();
  std::fprintf(stderr, "code %d: %s\n", static_cast<int>(code), text.c_str());
  return code == cudaErrorMemoryAllocation ? 0 : 1;
}

// The process goes on after such a launch, and the fault says why it failed.
TEST_F(Hazards, AStackThatCannotBeMappedFailsTheLaunch) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(launch_without_address_space_for_stacks()), ::testing::ExitedWithCode(0),
              "code 2: block \\(0, 0, 0\\): cannot map a fiber stack: ");
}
#endif

}  // namespace
