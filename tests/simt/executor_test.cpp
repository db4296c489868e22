// The host SIMT executor against values worked out independently of it.
#include "executor_test_kernels.cuh"
#include "simt/executor.h"
#include "simt/sanitizers.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <vector>

namespace {

using simt::launch;
using simt::LaunchConfig;
using namespace simt_test;

// Each of the three blocks sums its own 1024 inputs into out[b], and the host recomputes each
// block's sum with std::accumulate over the same slice.
TEST(Barriers, BlockReductionOf1024Threads) {
  const unsigned blocks = 3;
  std::vector<int> in(blocks * 1024);
  // Inputs run from -300 to 676, so the partial sums mix signs. Blocks start at offsets 0, 1024
  // and 2048, which are 0, 47 and 94 modulo 977, so each block sees a different sequence and a
  // different total.
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int>(i % 977) - 300;
  std::vector<int> out(blocks, 0);
  // The streamed fault text only appears in the failure message, so a failed launch says why it
  // failed.
  ASSERT_EQ(launch(block_reduce_kernel, dim3(blocks), dim3(1024), 0, in.data(), out.data()),
            cudaSuccess)
      << simt::last_fault();
  for (unsigned b = 0; b < blocks; ++b) {
    const int expected = std::accumulate(in.begin() + b * 1024, in.begin() + (b + 1) * 1024, 0);
    EXPECT_EQ(out[b], expected) << "block " << b;
  }
}

// The arguments reach the kernel the way cudaLaunchKernel takes them: an array of pointers, one to
// each argument variable, unpacked by the launcher instantiated for block_reduce_kernel. Block 0
// sums 63 threes plus the 100 at index 5, giving 289; block 1 sums 64 threes, giving 192.
TEST(Launch, ThroughAParameterArrayAsTheCudaRuntimeTakesIt) {
  std::vector<int> in(2 * 64, 3);
  in[5] = 100;
  std::vector<int> out(2, 0);
  const int* in_ptr = in.data();
  int* out_ptr = out.data();
  // The array holds the addresses of in_ptr and out_ptr, not the pointers themselves, so both
  // variables must outlive the call.
  void* params[] = {&in_ptr, &out_ptr};
  LaunchConfig config;
  config.grid = dim3(2);
  config.block = dim3(64);
  const simt::ParamLauncher launcher = &simt::param_launcher<block_reduce_kernel>;
  ASSERT_EQ(launcher(config, params), cudaSuccess) << simt::last_fault();
  EXPECT_EQ(out, (std::vector<int>{63 * 3 + 100, 64 * 3}));
}

// Threads that return before the barrier must count as arrived, or the remaining threads would
// wait forever.
TEST(Barriers, ThreadsThatReturnEarlyDoNotBlockTheOthers) {
  int out = -1;
  ASSERT_EQ(launch(early_return_kernel, dim3(1), dim3(1024), 0, &out), cudaSuccess)
      << simt::last_fault();
  // The even thread ids 0, 2, ..., 1022.
  EXPECT_EQ(out, 2 * (511 * 512 / 2));
}

// The expected counts match a predicate true for one thread in every modulus threads. 256 threads
// with modulus 4 give 64, so not all. With 100 threads and modulus 1000 only thread 0 qualifies.
// With 33 threads the last warp has a single lane.
TEST(Barriers, PredicateForms) {
  struct Case {
    unsigned threads;
    int modulus;
    int count, all, any;
  };
  for (const Case& c : {Case{256, 1, 256, 1, 1}, Case{256, 4, 64, 0, 1}, Case{100, 1000, 1, 0, 1},
                        Case{33, 1, 33, 1, 1}}) {
    int out[3] = {-1, -1, -1};
    ASSERT_EQ(launch(barrier_predicates_kernel, dim3(1), dim3(c.threads), 0, c.modulus, out),
              cudaSuccess);
    EXPECT_EQ(out[0], c.count) << c.threads << " threads, modulus " << c.modulus;
    EXPECT_EQ(out[1], c.all) << c.threads << " threads, modulus " << c.modulus;
    EXPECT_EQ(out[2], c.any) << c.threads << " threads, modulus " << c.modulus;
  }
}

// A barrier that can never be released must end the launch with cudaErrorLaunchFailure and a fault
// text naming the deadlock, rather than hang the test.
TEST(Barriers, DeadlockIsReportedAsLaunchFailure) {
  EXPECT_EQ(launch(deadlock_kernel, dim3(2), dim3(64), 0), cudaErrorLaunchFailure);
  EXPECT_NE(simt::last_fault().find("deadlock"), std::string::npos) << simt::last_fault();
}

// Expected shuffle sources as the CUDA programming guide states them, per kind.
int expected_shuffle(int kind, int lane, int arg, int width) {
  // segment is the first lane of the width-wide group holding lane; for example, lane 21 with
  // width 16 gives 16.
  const int segment = lane / width * width;
  int src = lane;
  switch (kind) {
    // The source wraps inside the segment, and the double modulo keeps any remainder in range. For
    // example, arg 17 with width 16 gives 1, so lane 21 reads lane 17.
    case kIdx: src = segment + (arg % width + width) % width; break;
    // A lane whose position in its segment is below arg has no source arg lanes up, so it keeps
    // its own value.
    case kUp: src = lane % width >= arg ? lane - arg : lane; break;
    // A source past the end of the lane's segment is out of reach, so the lane keeps its own
    // value.
    case kDown: src = lane % width + arg < width ? lane + arg : lane; break;
    // An xor partner beyond the segment's end keeps the lane's own value. For example, lane 3 with
    // arg 31 and width 16 gives 28, which is not below 16, so lane 3 reads itself.
    default: src = (lane ^ arg) < segment + width ? (lane ^ arg) : lane; break;
  }
  // Each expected value is 1000 plus the source lane, so a mismatch shows which lane was actually
  // read.
  return 1000 + src;
}

TEST(WarpShuffles, EveryKindWithWidths32And16) {
  struct Case {
    int kind, arg;
  };
  const Case cases[] = {{kIdx, 0}, {kIdx, 5},  {kIdx, 17}, {kIdx, 31}, {kUp, 1},  {kUp, 3},
                        {kUp, 16}, {kDown, 1}, {kDown, 7}, {kDown, 16}, {kXor, 1}, {kXor, 8},
                        {kXor, 16}, {kXor, 31}};
  // Args of 16, 17 and 31 exceed widths 8 and 2. This drives the idx case through its wrap and the
  // up, down and xor cases through their fall-back to the lane's own value.
  for (int width : {32, 16, 8, 2}) {
    for (const Case& c : cases) {
      std::vector<int> out(32, -1);
      ASSERT_EQ(launch(shuffle_kernel, dim3(1), dim3(32), 0, c.kind, c.arg, width, out.data()),
                cudaSuccess)
          << simt::last_fault();
      for (int lane = 0; lane < 32; ++lane) {
        EXPECT_EQ(out[lane], expected_shuffle(c.kind, lane, c.arg, width))
            << "kind " << c.kind << " arg " << c.arg << " width " << width << " lane " << lane;
      }
    }
  }
}

// The expected doubles come from the xor-1 partner. The halves come from two lanes above, with
// lanes 30 and 31 keeping their own. The masked ints are (15 - lane) * 3 for the first 16 lanes
// and 48 for the rest.
TEST(WarpShuffles, EightAndTwoByteValuesAndPartialMasks) {
  std::vector<double> d(32);
  std::vector<__half> h(32);
  std::vector<int> masked(32);
  ASSERT_EQ(launch(shuffle_types_kernel, dim3(1), dim3(32), 0, d.data(), h.data(), masked.data()),
            cudaSuccess)
      << simt::last_fault();
  for (unsigned lane = 0; lane < 32; ++lane) {
    EXPECT_EQ(d[lane], 0.5 + (lane ^ 1u));
    EXPECT_EQ(__half2float(h[lane]), static_cast<float>(lane + 2 < 32 ? lane + 2 : lane));
    EXPECT_EQ(masked[lane], lane < 16 ? static_cast<int>((15 - lane) * 3) : 16 * 3);
  }
}

// Both warps must return the pattern as their ballot. Pattern 0x80000001 checks that lanes 0 and
// 31 map to the ends of the mask.
TEST(WarpVotes, BallotAnyAll) {
  for (unsigned pattern : {0u, 0xffffffffu, 0x80000001u, 0x0000ffffu, 0x12345678u}) {
    std::vector<unsigned> ballot(2, 7);
    std::vector<int> any(2, 7), all(2, 7);
    ASSERT_EQ(launch(vote_kernel, dim3(1), dim3(64), 0, pattern, ballot.data(), any.data(),
                     all.data()),
              cudaSuccess);
    // Every entry starts at 7, so a warp that writes nothing fails the checks instead of matching
    // by chance.
    for (int w = 0; w < 2; ++w) {
      EXPECT_EQ(ballot[w], pattern);
      EXPECT_EQ(any[w], pattern != 0);
      EXPECT_EQ(all[w], pattern == 0xffffffffu);
    }
  }
}

// With 40 threads the second warp has 8 lanes, so its ballot holds only bits 0-7. Its all-vote is
// 1 because missing lanes are not counted as false.
TEST(WarpVotes, PartialLastWarpVotesOverItsExistingLanes) {
  // 40 threads: the second warp has lanes 0-7 only.
  std::vector<unsigned> ballot(2, 7);
  std::vector<int> any(2, 7), all(2, 7);
  ASSERT_EQ(launch(vote_kernel, dim3(1), dim3(40), 0, 0xffffffffu, ballot.data(), any.data(),
                   all.data()),
            cudaSuccess)
      << simt::last_fault();
  EXPECT_EQ(ballot[1], 0xffu);
  EXPECT_EQ(all[1], 1);
}

// With 256 threads each block total is 256 * 257 / 2 = 32896. Across 64 blocks there are 16384
// increments, so the float sum is 8192 and the maximum is 16383.
TEST(Atomics, SharedInsideABlockAndGlobalAcrossParallelBlocks) {
  simt::set_worker_count(4);
  const unsigned blocks = 64, threads = 256;
  std::vector<int> totals(blocks, 0);
  unsigned long long count = 0;
  float sum = 0.0f;
  int max = -1;
  ASSERT_EQ(launch(atomics_kernel, dim3(blocks), dim3(threads), 0, totals.data(), &count, &sum, &max),
            cudaSuccess)
      << simt::last_fault();
  for (unsigned b = 0; b < blocks; ++b) EXPECT_EQ(totals[b], static_cast<int>(threads * (threads + 1) / 2));
  EXPECT_EQ(count, blocks * threads);
  EXPECT_EQ(sum, 0.5f * blocks * threads);  // exact: every partial sum is a multiple of 0.5 below 2^24
  EXPECT_EQ(max, static_cast<int>(blocks * threads - 1));
  // The worker count set before the launch is still in force after it.
  EXPECT_EQ(simt::worker_count(), 4u);
}

// Four single-thread blocks on four workers each record that all four had arrived. That can only
// happen if the blocks were running at the same time.
TEST(Atomics, BlocksRunAtTheSameTimeOnTheWorkers) {
  simt::set_worker_count(4);
  int arrivals = 0;
  std::vector<int> saw_all(4, -1);
  ASSERT_EQ(launch(rendezvous_kernel, dim3(4), dim3(1), 0, &arrivals, saw_all.data(), 200000000ll),
            cudaSuccess);
  EXPECT_EQ(arrivals, 4);
  EXPECT_EQ(saw_all, std::vector<int>(4, 1));
}

// Each block reverses its 96 floats through the dynamic buffer, so out holds them back to front
// within the block. A zero misalignment means the buffer starts on a 16-byte boundary.
TEST(SharedMemory, DynamicBufferIsPerBlockAnd16ByteAligned) {
  const unsigned blocks = 8, threads = 96;
  std::vector<float> in(blocks * threads), out(blocks * threads, -1.0f);
  std::iota(in.begin(), in.end(), 0.0f);
  std::vector<unsigned> misalignment(blocks, 99);
  ASSERT_EQ(launch(dynamic_shared_kernel, dim3(blocks), dim3(threads), threads * sizeof(float),
                   in.data(), out.data(), misalignment.data()),
            cudaSuccess)
      << simt::last_fault();
  for (unsigned b = 0; b < blocks; ++b) {
    EXPECT_EQ(misalignment[b], 0u);
    for (unsigned t = 0; t < threads; ++t) {
      EXPECT_EQ(out[b * threads + t], in[b * threads + threads - 1 - t]);
    }
  }
}

// The boundary sits exactly at 8 KiB of dynamic memory beside the kernel's static memory: four
// bytes more are refused before anything runs.
TEST(SharedMemory, StaticPlusDynamicBeyondTheLimitFails) {
  std::vector<float> out(32);
  EXPECT_EQ(launch(static_shared_kernel, dim3(1), dim3(32), 8 * 1024 + 4, out.data()),
            cudaErrorInvalidValue);
  EXPECT_EQ(launch(static_shared_kernel, dim3(1), dim3(32), 8 * 1024, out.data()), cudaSuccess)
      << simt::last_fault();
}

// n of 250 and 13 leave a partial last chunk, and 0 copies nothing. Every slot of out at or past n
// must read 0.0f, not the -1.0f it started with.
TEST(AsyncCopies, FullPartialAndZeroFilledChunks) {
  for (unsigned n : {256u, 250u, 13u, 0u}) {
    std::vector<float> in(n + 1, 0.0f);
    for (unsigned i = 0; i < n; ++i) in[i] = 1.0f + static_cast<float>(i);
    in[n] = 12345.0f;  // just past the valid elements: must not be copied
    // source is static and n falls each round, so slots past in[n] still hold earlier rounds'
    // values. Those must not reach out either.
    alignas(16) static float source[260];
    std::memcpy(source, in.data(), in.size() * sizeof(float));
    std::vector<float> out(256, -1.0f);
    ASSERT_EQ(launch(async_copy_kernel, dim3(1), dim3(64), 0, static_cast<const float*>(source), n,
                     out.data()),
              cudaSuccess)
        << simt::last_fault();
    for (unsigned i = 0; i < 256; ++i) {
      EXPECT_EQ(out[i], i < n ? 1.0f + static_cast<float>(i) : 0.0f) << "n " << n << " i " << i;
    }
  }
}

TEST(Faults, MisalignedVectorAccess) {
  alignas(16) float data[8] = {};
  float out = 0;
  EXPECT_EQ(launch(misaligned_kernel, dim3(1), dim3(1), 0, static_cast<const float*>(data), &out),
            cudaErrorMisalignedAddress);
}

// An offset of 4 floats is 16 bytes, so the vector load is aligned and stays inside the 12-float
// array. An offset of 2 floats is 8 bytes, which the load refuses as misaligned.
TEST(Faults, MisalignedReadOnlyVectorLoad) {
  alignas(16) float data[12] = {0, 1, 2, 3, 4, 5, 6, 7};
  float out = 0;
  const float* base = data;
  EXPECT_EQ(launch(ldg_vector_kernel, dim3(1), dim3(1), 0, base, 4, &out), cudaSuccess);
  EXPECT_EQ(out, 5.0f);
  EXPECT_EQ(launch(ldg_vector_kernel, dim3(1), dim3(1), 0, base, 2, &out), cudaErrorMisalignedAddress);
}

// Host code only (a GPU kernel cannot throw): thread 37 of each block stores and throws while the
// others wait at a barrier.
void throwing_kernel(int* out) {
  // Each thread writes only its own slot, indexed by block and thread.
  int& mine = out[blockIdx.x * blockDim.x + threadIdx.x];
  mine = static_cast<int>(threadIdx.x);
  if (threadIdx.x == 37) throw std::runtime_error("thread 37");
  __syncthreads();
  mine = -1;
}

// A kernel that throws fails its launch, whatever the other threads were doing, and the process
// goes on: the next launch runs.
TEST(Faults, AKernelThatThrowsFailsTheLaunch) {
  std::vector<int> out(128, 0);
  // Only the text from the first colon on is compared, so what precedes it is left unchecked.
  EXPECT_EQ(launch(throwing_kernel, dim3(2), dim3(64), 0, out.data()), cudaErrorLaunchFailure);
  EXPECT_EQ(simt::last_fault().substr(simt::last_fault().find(':')),
            ": exception in kernel: thread 37");
  // Thread 37's store before its throw stays visible after the failed launch.
  EXPECT_EQ(out[37], 37);
  std::vector<int> in(1024, 1);
  int sum = 0;
  // A full 1024-thread launch right after the throwing one shows the executor is still usable.
  ASSERT_EQ(launch(block_reduce_kernel, dim3(1), dim3(1024), 0, in.data(), &sum), cudaSuccess);
  EXPECT_EQ(sum, 1024);
}

// Each case breaks one limit. A grid or block dimension of zero; 1025 threads; 512 * 3 = 1536
// threads; a block z of 65; a grid y of 65536; and one byte over 48 KiB of dynamic shared memory.
// The last case sits exactly at the limits.
TEST(LaunchChecks, RefusedAsTheCudaRuntimeRefuses) {
  struct Case {
    dim3 grid, block;
    std::size_t shared;
    cudaError_t expected;
  };
  const Case cases[] = {
      {dim3(0), dim3(32), 0, cudaErrorInvalidConfiguration},
      {dim3(1, 0), dim3(32), 0, cudaErrorInvalidConfiguration},
      {dim3(1), dim3(0), 0, cudaErrorInvalidConfiguration},
      {dim3(1), dim3(32, 1, 0), 0, cudaErrorInvalidConfiguration},
      {dim3(1), dim3(1025), 0, cudaErrorInvalidConfiguration},
      {dim3(1), dim3(512, 3), 0, cudaErrorInvalidConfiguration},
      {dim3(1), dim3(1, 1, 65), 0, cudaErrorInvalidConfiguration},
      {dim3(1, 65536), dim3(32), 0, cudaErrorInvalidConfiguration},
      {dim3(1), dim3(32), 48 * 1024 + 1, cudaErrorInvalidValue},
      {dim3(1), dim3(1024), 48 * 1024, cudaSuccess},
  };
  for (const Case& c : cases) {
    LaunchConfig config;
    config.grid = c.grid;
    config.block = c.block;
    config.dynamic_shared_bytes = c.shared;
    EXPECT_EQ(simt::check_launch(config), c.expected)
        << c.grid.x << "x" << c.grid.y << "x" << c.grid.z << " / " << c.block.x << "x" << c.block.y
        << "x" << c.block.z << " / " << c.shared;
  }
  // A refused launch runs nothing.
  int out = -7;
  // 2048 threads per block are refused before any thread runs, so out keeps its -7.
  EXPECT_EQ(launch(early_return_kernel, dim3(1), dim3(2048), 0, &out), cudaErrorInvalidConfiguration);
  EXPECT_EQ(out, -7);
}

// Raising max_dynamic_shared_bytes allows 100 KiB, but 164 KiB is still beyond what the device
// allows even after opting in.
TEST(LaunchChecks, OptInRaisesTheDynamicSharedLimitUpToTheDevice) {
  LaunchConfig config;
  config.dynamic_shared_bytes = 100 * 1024;
  config.max_dynamic_shared_bytes = 100 * 1024;
  EXPECT_EQ(simt::check_launch(config), cudaSuccess);
  config.dynamic_shared_bytes = config.max_dynamic_shared_bytes = 164 * 1024;
  EXPECT_EQ(simt::check_launch(config), cudaErrorInvalidValue);
}

TEST(LaunchChecks, StaticAndDynamicSharedMemoryShareTheBlockLimit) {
  struct Case {
    std::size_t allowance;
    std::size_t dynamic;
    cudaError_t expected;
  };
  // The first two cases pin the kernel's static use at 256 bytes: kDefault - 256 of dynamic memory
  // fits, while 4 bytes more does not.
  constexpr std::size_t kDefault = simt::DeviceLimits::shared_per_block;
  constexpr std::size_t kOptIn = simt::DeviceLimits::shared_per_block_optin;
  const Case cases[] = {
      {kDefault, kDefault - 256, cudaSuccess},            // 256 static bytes: exactly 48 KiB
      {kDefault, kDefault - 252, cudaErrorInvalidValue},  // one float over without opting in
      {kOptIn - 256, kOptIn - 256, cudaSuccess},          // opted in to all the device allows beyond
      {kOptIn - 256, kDefault, cudaSuccess},
  };
  for (const Case& c : cases) {
    LaunchConfig config;
    config.max_dynamic_shared_bytes = c.allowance;
    config.dynamic_shared_bytes = c.dynamic;
    float out = 0;
    // The kernel is told how many floats of dynamic memory it has, and 3.0f in out marks a run
    // that used them.
    EXPECT_EQ(launch(static_and_dynamic_shared_kernel, config, unsigned(c.dynamic / 4), &out), c.expected)
        << c.allowance << " / " << c.dynamic;
    if (c.expected == cudaSuccess) {
      EXPECT_EQ(out, 3.0f);
    }
  }
}

// Each thread writes 8 entries. The loops below visit threads with x fastest and block z slowest,
// and 0xdead marks any entry left unwritten.
TEST(Indexing, ThreeDimensionalGridsAndBlocks) {
  const dim3 grid(2, 3, 2), block(5, 4, 3);
  const unsigned threads = block.x * block.y * block.z;
  std::vector<unsigned> out(8 * threads * grid.x * grid.y * grid.z, 0xdead);
  ASSERT_EQ(launch(coordinates_kernel, grid, block, 0, out.data()), cudaSuccess);
  std::size_t i = 0;
  for (unsigned bz = 0; bz < grid.z; ++bz)
    for (unsigned by = 0; by < grid.y; ++by)
      for (unsigned bx = 0; bx < grid.x; ++bx)
        for (unsigned tz = 0; tz < block.z; ++tz)
          for (unsigned ty = 0; ty < block.y; ++ty)
            for (unsigned tx = 0; tx < block.x; ++tx, i += 8) {
              // linear is the thread's index within its block, so linear % 32 is its lane and
              // linear / 32 its warp.
              const unsigned linear = tx + block.x * (ty + block.y * tz);
              const unsigned expected[8] = {tx, ty, tz, bx, by, bz, linear % 32, linear / 32};
              for (int k = 0; k < 8; ++k) ASSERT_EQ(out[i + k], expected[k]) << "entry " << i << "." << k;
            }
}

float bits_to_float(unsigned b) { return std::bit_cast<float>(b); }

TEST(FastMath, ApproximationsAndTheirFlushing) {
  const float sub = bits_to_float(0x00200000u);  // a subnormal
  const std::vector<float> in = {0.0f, 1.0f, -1.0f, 10.0f, -130.0f, sub, 4.0f, -0.0f,
                                 std::numeric_limits<float>::infinity(), 3e38f, -3e38f};
  const unsigned n = static_cast<unsigned>(in.size());
  std::vector<float> ex2f(n), ex2(n), rcpf(n), rsq(n);
  std::vector<unsigned short> h(n), b(n);
  std::vector<unsigned char> f8(n);
  std::vector<float> fused(n), unfused(n);
  ASSERT_EQ(launch(math_kernel, dim3(1), dim3(n), 0, in.data(), ex2f.data(), ex2.data(), rcpf.data(),
                   rsq.data(), h.data(), b.data(), f8.data(), fused.data(), unfused.data()),
            cudaSuccess);
  // (1 + 2^-12)^2 - 1 is 2^-11 + 2^-24: kept by one rounding; the product alone rounds the 2^-24 away.
  EXPECT_EQ(fused[1], 0x1p-11f + 0x1p-24f);
  // Rounding the product on its own drops the 2^-24 term, which the fused form keeps.
  EXPECT_EQ(unfused[1], 0x1p-11f);
  EXPECT_EQ(ex2f[1], 2.0f);
  EXPECT_EQ(ex2f[3], 1024.0f);
  EXPECT_EQ(ex2f[4], 0.0f);                  // 2^-130 is subnormal: flushed
  EXPECT_EQ(ex2[4], std::ldexp(1.0f, -130));  // kept by the non-flushing form
  EXPECT_EQ(ex2f[5], 1.0f);                  // subnormal input read as 0
  EXPECT_EQ(rcpf[6], 0.25f);
  EXPECT_EQ(rcpf[5], std::numeric_limits<float>::infinity());  // subnormal input flushed to +0
  EXPECT_EQ(rcpf[9], 0.0f);                                    // 1/3e38 is subnormal: flushed
  EXPECT_TRUE(std::signbit(rcpf[10]) && rcpf[10] == 0.0f);     // sign kept
  EXPECT_EQ(rsq[6], 0.5f);
  EXPECT_EQ(rsq[0], std::numeric_limits<float>::infinity());
  EXPECT_EQ(rsq[7], -std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(rsq[2]));
  EXPECT_EQ(rsq[8], 0.0f);
  EXPECT_NEAR(rsq[5], 1.0f / std::sqrt(static_cast<double>(sub)), 1e-3 / std::sqrt(static_cast<double>(sub)));
  // Conversions, round to nearest even: 1.0 and -1.0 exactly, 3e38 beyond fp16 to infinity,
  // FP8 E4M3 saturating to 448 (0x7E).
  EXPECT_EQ(h[1], 0x3C00);
  EXPECT_EQ(h[2], 0xBC00);
  EXPECT_EQ(h[9], 0x7C00);
  EXPECT_EQ(b[1], 0x3F80);
  EXPECT_EQ(b[3], 0x4120);
  EXPECT_EQ(f8[1], 0x38);
  EXPECT_EQ(f8[9], 0x7E);
  EXPECT_EQ(f8[10], 0xFE);
}

#if defined(SIMT_ASAN)
// Both launches must be stopped by the address sanitizer as an overflow: one with 24 floats of
// dynamic memory, one with none.
TEST(AddressSanitizer, CatchesAKernelWritingPastSharedMemory) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(launch(shared_overflow_kernel, dim3(1), dim3(32), 24 * sizeof(float), 0, 24u),
               "heap-buffer-overflow");
  EXPECT_DEATH(launch(shared_overflow_kernel, dim3(1), dim3(32), 0, 1, 64u), "heap-buffer-overflow");
}

// The same build checks undefined behaviour, and a report ends the test.
TEST(UndefinedBehaviourSanitizer, CatchesAKernelCastingAFloatOutOfRange) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const float in[32] = {1.5f, -2.5f, 3e9f};
  int out[32] = {};
  EXPECT_DEATH(launch(plain_float_cast_kernel, dim3(1), dim3(32), 0, in, out),
               "3e\\+09 is outside the range of representable values of type 'int'");
  const float fine[32] = {1.5f, -2.5f, 2147483520.0f};
  ASSERT_EQ(launch(plain_float_cast_kernel, dim3(1), dim3(32), 0, fine, out), cudaSuccess);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], -2);
  EXPECT_EQ(out[2], 2147483520);
}
#endif

}  // namespace
