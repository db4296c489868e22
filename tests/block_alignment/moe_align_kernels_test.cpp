// The block-alignment kernels on the host executor, for several configurations, against a
// reference written from the result definition: each run holds exactly its expert's pair indices
// (in any order) and then the padding value, the block ids and the clearing are exact, and guard
// cells around every buffer stay untouched (under AddressSanitizer too).
#include "moe_align_kernels.cuh"
#include "moe_align_plan.h"
#include "simt/executor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

namespace ma = tarnvik::moe_align;

namespace {

// Thin __global__ wrappers give the executor a function pointer per kernel class and forward each
// argument unchanged, in the kernel's order.
template <class C>
__global__ void plain(ma::DynamicArg a, ma::DynamicArg b, ma::DynamicArg c, ma::FixedArg d, ma::FixedArg e) {
  ma::plain_kernel<C>(a, b, c, d, e);
}
template <class C>
__global__ void lora(ma::DynamicArg a, ma::DynamicArg m, ma::DynamicArg b, ma::DynamicArg c, ma::DynamicArg d,
                     ma::FixedArg ss, ma::FixedArg es, ma::FixedArg e) {
  ma::lora_kernel<C>(a, m, b, c, d, ss, es, e);
}
template <class C>
__global__ void large_align(ma::DynamicArg a, ma::DynamicArg b, ma::DynamicArg c, ma::FixedArg d, ma::FixedArg e,
                            ma::FixedArg f) {
  ma::large_align_kernel<C>(a, b, c, d, e, f);
}
template <class C>
__global__ void large_scatter(ma::DynamicArg a, ma::DynamicArg b, ma::FixedArg e, ma::FixedArg f) {
  ma::large_scatter_kernel<C>(a, b, e, f);
}
template <class C>
__global__ void large_lora_align(ma::DynamicArg a, ma::DynamicArg m, ma::DynamicArg b, ma::DynamicArg c,
                                 ma::DynamicArg d, ma::FixedArg ss, ma::FixedArg es, ma::FixedArg e, ma::DynamicArg f) {
  ma::large_lora_align_kernel<C>(a, m, b, c, d, ss, es, e, f);
}
template <class C>
__global__ void large_lora_scatter(ma::DynamicArg a, ma::DynamicArg m, ma::DynamicArg b, ma::FixedArg ss,
                                   ma::DynamicArg d, ma::FixedArg e, ma::DynamicArg f) {
  ma::large_lora_scatter_kernel<C>(a, m, b, ss, d, e, f);
}

// The value of untouched cells, in guards and in outputs a kernel class must not write; kGuard
// cells sit on each side of every buffer.
constexpr int32_t kSentinel = -555;
constexpr int kGuard = 8;

// A buffer with guard cells on both sides.
template <class T>
struct Guarded {
  std::vector<T> cells;
  // Guards always start at kSentinel, whatever the interior fill, so guards_intact has one value
  // to look for.
  explicit Guarded(size_t n, T fill = kSentinel) : cells(n + 2 * kGuard, kSentinel) {
    std::fill(cells.begin() + kGuard, cells.end() - kGuard, fill);
  }
  T* data() { return cells.data() + kGuard; }
  T& operator[](size_t i) { return cells[kGuard + i]; }
  size_t size() const { return cells.size() - 2 * kGuard; }
  bool guards_intact() const {
    for (int i = 0; i < kGuard; ++i) {
      // For int64 ids the sentinel is compared widened, so any write into a guard shows.
      if (cells[i] != static_cast<T>(kSentinel) || cells[cells.size() - 1 - i] != static_cast<T>(kSentinel)) return false;
    }
    return true;
  }
};

enum class Kind { plain, large, lora, large_lora };

struct Case {
  const char* name;
  int n0;
  // Ranges reach below 0 and at or above the expert count, so some ids are routed nowhere and must
  // be skipped.
  int id_low, id_high;  // ids drawn from [id_low, id_high]
  int slots;            // LoRA classes; slot values drawn from [-1, slots]
  unsigned seed;
};

// From an empty batch up to 1500 tokens, which is more than one block covers in a single pass.
const Case kCases[] = {
    {"empty", 0, 0, 63, 2, 1},
    {"one_token", 1, 0, 63, 1, 2},
    {"mixed_with_unrouted_and_negative", 37, -70, 80, 3, 3},
    {"many_tokens_few_experts", 300, 0, 3, 2, 4},
    {"beyond_one_block_stride", 1500, -3, 66, 4, 5},
};

template <class C>
struct Runner {
  Kind kind;
  const Case& c;
  // ss is one slot's sorted region: every pair plus at most B - 1 padding per expert. With n0 =
  // 37, K = 8, E = 64, B = 16, pairs = 296, ss = 296 + 64 * 15 = 1256 and es = 78.
  int32_t pairs, ss, es, n1, n2;
  Guarded<typename C::Id> ids;
  Guarded<int32_t> mapping, sorted, blocks, post_pad, map, sorted_stride, expert_stride, cumsum;
  int slots;

  Runner(Kind k, const Case& cs)
      : kind(k), c(cs), pairs(cs.n0 * C::K), ss(pairs + C::E * (C::B - 1)), es(ss / C::B),
        n1(0), n2(0), ids(static_cast<size_t>(pairs)), mapping(static_cast<size_t>(cs.n0)), sorted(0),
        blocks(0), post_pad(0), map(C::E, 7), sorted_stride(1), expert_stride(1), cumsum(0),
        slots(lora_kind() ? cs.slots : 1) {
    std::mt19937 rng(cs.seed);
    std::uniform_int_distribution<int> id(cs.id_low, cs.id_high), slot(-1, cs.slots);
    for (int i = 0; i < pairs; ++i) {
      typename C::Id v = id(rng);
      // 64-bit ids get a high word from -2 to 2, so only their low 32 bits may decide the expert.
      if constexpr (sizeof(typename C::Id) == 8) v += static_cast<int64_t>(i % 5 - 2) << 32;
      ids[i] = v;
    }
    // Slot values -1 and `slots` lie outside [0, slots), so those tokens belong to no slot.
    for (int t = 0; t < cs.n0; ++t) mapping[t] = slot(rng);
    // The extra entries past the last region let the checks catch writes beyond it.
    n1 = slots * ss + 3;  // a few entries beyond every region
    n2 = slots * es + 2;
    sorted = Guarded<int32_t>(n1);
    blocks = Guarded<int32_t>(n2);
    post_pad = Guarded<int32_t>(slots);
    cumsum = Guarded<int32_t>(slots * C::E);
    sorted_stride[0] = ss;
    expert_stride[0] = es;
    // Here slots is 1, so the blocks buffer keeps two cells past n2 for the clearing check.
    if (!lora_kind()) n2 = es;  // non-LoRA: clearing runs to n2
  }
  bool lora_kind() const { return kind == Kind::lora || kind == Kind::large_lora; }

  void run() {
    const ma::DynamicArg a{ids.data(), {c.n0}}, m{mapping.data(), {c.n0}}, s{sorted.data(), {n1}},
        b{blocks.data(), {n2}}, pp{post_pad.data(), {slots}}, cs{cumsum.data(), {slots * C::E}};
    const ma::FixedArg ppf{post_pad.data()}, mapf{map.data()}, ssf{sorted_stride.data()},
        esf{expert_stride.data()}, csf{cumsum.data()};
    // p, the scatter columns, is ceil(n0 * K / 256) in 32-bit arithmetic (see the ScatterColumns
    // rows). The scatter kernels run only when p is at least 1, so an empty batch launches the
    // align kernel alone.
    const int32_t p = ma::scatter_columns(c.n0, C::K);
    switch (kind) {
      case Kind::plain:
        ASSERT_EQ(simt::launch(&plain<C>, dim3(1), dim3(256), ma::one_kernel_shared_bytes(C::E), a, s, b, ppf, mapf),
                  cudaSuccess);
        break;
      case Kind::lora:
        ASSERT_EQ(simt::launch(&lora<C>, dim3(slots), dim3(256), ma::one_kernel_shared_bytes(C::E), a, m, s, b, pp,
                               ssf, esf, mapf),
                  cudaSuccess);
        break;
      case Kind::large:
        ASSERT_EQ(simt::launch(&large_align<C>, dim3(2), dim3(1024), ma::counting_shared_bytes(C::E), a, s, b, ppf,
                               mapf, csf),
                  cudaSuccess);
        if (p >= 1) {
          ASSERT_EQ(simt::launch(&large_scatter<C>, dim3(p), dim3(256), 0, a, s, mapf, csf), cudaSuccess);
        }
        break;
      case Kind::large_lora:
        // Two align blocks per slot, then a scatter grid of slots by p.
        ASSERT_EQ(simt::launch(&large_lora_align<C>, dim3(2 * slots), dim3(1024), ma::counting_shared_bytes(C::E), a,
                               m, s, b, pp, ssf, esf, mapf, cs),
                  cudaSuccess);
        if (p >= 1) {
          ASSERT_EQ(simt::launch(&large_lora_scatter<C>, dim3(slots, p), dim3(256), 0, a, m, s, ssf, pp, mapf, cs),
                    cudaSuccess);
        }
        break;
    }
  }

  void verify() {
    EXPECT_TRUE(ids.guards_intact() && mapping.guards_intact() && map.guards_intact());
    EXPECT_TRUE(sorted.guards_intact()) << "sorted_token_ids";
    EXPECT_TRUE(blocks.guards_intact()) << "expert_ids";
    EXPECT_TRUE(post_pad.guards_intact()) << "num_tokens_post_pad";
    EXPECT_TRUE(cumsum.guards_intact()) << "cumsum_buffer";
    // Only the two-kernel classes pad past the last run and keep cumsum.
    const bool fills = kind == Kind::large || kind == Kind::large_lora;
    for (int s = 0; s < slots; ++s) {
      // Expert -> its pair indices, from the low 32-bit word of each id.
      std::map<int, std::vector<int32_t>> runs;
      for (int32_t i = 0; i < pairs; ++i) {
        if (lora_kind() && mapping[i / C::K] != s) continue;
        // Through uint64 and uint32, this takes the exact low word for both id widths, as the
        // kernels must.
        const auto id = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(ids[i])));
        if (id >= 0 && id < C::E) runs[id].push_back(i);
      }
      const int32_t base = lora_kind() ? s * ss : 0, block_base = lora_kind() ? s * es : 0;
      int32_t at = 0;
      for (int e = 0; e < C::E; ++e) {
        const auto& want = runs[e];
        // A run is padded up to a multiple of B; 5 pairs with B = 16 take 16 entries.
        const int32_t len = (static_cast<int32_t>(want.size()) + C::B - 1) / C::B * C::B;
        // Order within a run is free, so the written entries are sorted before comparing.
        std::vector<int32_t> got(sorted.data() + base + at, sorted.data() + base + at + want.size());
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, want) << c.name << " slot " << s << " expert " << e;
        // Padding holds `pairs`, one past the last valid pair index.
        for (int32_t j = static_cast<int32_t>(want.size()); j < len; ++j) ASSERT_EQ(sorted[base + at + j], pairs);
        for (int32_t j = at / C::B; j < (at + len) / C::B; ++j) ASSERT_EQ(blocks[block_base + j], e);
        if (fills) {
          // cumsum ends at the last real entry of expert e's run, before its padding.
          EXPECT_EQ(cumsum[s * C::E + e], at + static_cast<int32_t>(want.size()));
        }
        at += len;
      }
      // The padded total of all runs in the slot.
      EXPECT_EQ(post_pad[s], at) << c.name << " slot " << s;
      // Blocks after the used ones, up to es, must be cleared to 0.
      for (int32_t j = at / C::B; j < es; ++j) ASSERT_EQ(blocks[block_base + j], 0) << "cleared block " << j;
      // Entries past the runs hold padding only where the class fills; otherwise they keep the
      // sentinel.
      for (int32_t j = at; j < ss; ++j) ASSERT_EQ(sorted[base + j], fills ? pairs : kSentinel) << "entry " << j;
    }
    // Beyond the regions: the plain class leaves everything, the Large class fills up to n1, and
    // the LoRA classes never write past their slots' regions.
    for (int32_t j = slots * ss; j < n1; ++j) {
      ASSERT_EQ(sorted[j], kind == Kind::large ? pairs : kSentinel) << "entry " << j;
    }
    for (size_t j = static_cast<size_t>(slots) * es; j < blocks.size(); ++j) {
      // For non-LoRA kinds n2 equals es, so every cell from es on is expected to keep the
      // sentinel.
      const bool cleared = !lora_kind() && j < static_cast<size_t>(n2);
      ASSERT_EQ(blocks[j], cleared ? 0 : kSentinel) << "block " << j;
    }
  }
};

template <class C>
void run_all(Kind kind) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh Runner per case, so no buffer carries over between cases.
    Runner<C> r(kind, c);
    r.run();
    r.verify();
  }
}

using I32 = ma::Config<int32_t, 8, 64, 48>;
using I64 = ma::Config<int64_t, 8, 64, 16>;
using OneExpert = ma::Config<int32_t, 1, 1, 16>;
using Wide = ma::Config<int32_t, 8, 64, 128>;

TEST(MoeAlignKernels, OneKernelClass) {
  run_all<I32>(Kind::plain);
  run_all<I64>(Kind::plain);
}
TEST(MoeAlignKernels, TwoKernelClass) {
  run_all<I32>(Kind::large);
  run_all<I64>(Kind::large);
  run_all<Wide>(Kind::large);
}
TEST(MoeAlignKernels, LoraClass) {
  run_all<I32>(Kind::lora);
  run_all<I64>(Kind::lora);
}
TEST(MoeAlignKernels, TwoKernelLoraClass) {
  run_all<I32>(Kind::large_lora);
  run_all<I64>(Kind::large_lora);
  run_all<OneExpert>(Kind::large_lora);
}

TEST(MoeAlignPlan, ScatterColumns) {
  struct Row {
    int32_t n0;
    int k;
    int32_t p;
  };
  // Zero and negative counts give 0 columns, and an overflowing product stays negative.
  const Row rows[] = {{0, 8, 0},   {1, 8, 1},   {32, 8, 1},  {33, 8, 2},         {5, 1, 1},
                      {256, 1, 1}, {257, 1, 2}, {-1, 8, 0},  {268435456, 8, -8388608}};  // n0 * 8 wraps to -2^31
  for (const Row& r : rows) EXPECT_EQ(ma::scatter_columns(r.n0, r.k), r.p) << r.n0 << " x " << r.k;
}

TEST(MoeAlignPlan, LaunchShapes) {
  // Shapes for 64 experts with one slot and with five; only the grid follows the slot count.
  const ma::Shape plain = ma::one_kernel_shape(64, 1), lora = ma::one_kernel_shape(64, 5);
  EXPECT_EQ(plain.grid[0], 1u);
  EXPECT_EQ(plain.block, 256u);
  EXPECT_EQ(plain.dynamic_shared_bytes, 784u);
  EXPECT_EQ(lora.grid[0], 5u);
  // The align grid is two blocks per slot, and its shared bytes grow with the expert count.
  const ma::Shape align = ma::align_shape(64, 3), one = ma::align_shape(1, 2);
  EXPECT_EQ(align.grid[0], 6u);
  EXPECT_EQ(align.block, 1024u);
  EXPECT_EQ(align.dynamic_shared_bytes, 528u);
  EXPECT_EQ(one.dynamic_shared_bytes, 32u);
  // The scatter grid is slots by columns, without dynamic shared memory.
  const ma::Shape scatter = ma::large_lora_scatter_shape(3, 7);
  EXPECT_EQ(scatter.grid[0], 3u);
  EXPECT_EQ(scatter.grid[1], 7u);
  EXPECT_EQ(scatter.dynamic_shared_bytes, 0u);
  EXPECT_EQ(ma::large_scatter_shape(4).grid[0], 4u);
}

}  // namespace
