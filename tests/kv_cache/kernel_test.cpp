// The KV-cache write kernel on the host SIMT executor, launched with the launch plan's grid and
// threads, against a reference written from the cache format: slot s, head h, element d lands at
// (s / block_size) * s0 + (s % block_size) * s1 + h * s2 + d, as a bit copy or as the toolkit's
// E4M3 code of x / scale; nothing else changes.
#include "launch_plan.h"
#include "reshape_and_cache_flash_kernel.cuh"
#include "simt/executor.h"

#include <cuda_fp8.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <ostream>
#include <random>
#include <vector>

namespace {

using tarnvik::kv_cache::LaunchPlan;
using tarnvik::kv_cache::plan_launch;
using tarnvik::kv_cache::reshape_and_cache_flash_kernel;

// ---- the four instances ---------------------------------------------------------------------

template <class TT, class CacheTT, bool Fp8>
struct Instance {
  using T = TT;
  using CacheT = CacheTT;
  static constexpr bool fp8 = Fp8;
};
using HalfCopy = Instance<__half, __half, false>;
using Bf16Copy = Instance<__nv_bfloat16, __nv_bfloat16, false>;
using HalfFp8 = Instance<__half, unsigned char, true>;
using Bf16Fp8 = Instance<__nv_bfloat16, unsigned char, true>;

template <class T>
float widen(std::uint16_t bits);
template <>
float widen<__half>(std::uint16_t bits) {
  __half_raw raw;
  raw.x = bits;
  return __half2float(__half(raw));
}
template <>
float widen<__nv_bfloat16>(std::uint16_t bits) {
  __nv_bfloat16_raw raw;
  raw.x = bits;
  return __bfloat162float(__nv_bfloat16(raw));
}

template <class T>
std::uint16_t narrow(float x);
template <>
std::uint16_t narrow<__half>(float x) {
  return static_cast<__half_raw>(__float2half_rn(x)).x;
}
template <>
std::uint16_t narrow<__nv_bfloat16>(float x) {
  return static_cast<__nv_bfloat16_raw>(__float2bfloat16_rn(x)).x;
}

// ---- a case: sizes, layout, alignment, slots -------------------------------------------------

struct Case {
  const char* name;
  int T, H, D, block_size, num_blocks;
  bool nhd;
  int sms = 16;
  int key_offset = 0, value_offset = 0;  // elements past a 16-byte boundary (source and cache)
  int key_row_pad = 0, value_row_pad = 0;  // rows longer than H x D (multiples of 8)
  int slot_pad = 0, block_pad = 0;         // gaps between strides in the cache (multiples of 8)
  int negative_every = 0;                  // every n-th token gets a negative slot
};

int round8(int n) { return (n + 7) / 8 * 8; }

// Byte-level storage with guard zones, so that a stray write anywhere is seen.
template <class E>
struct Buffer {
  static constexpr int kGuard = 64;
  std::vector<E> storage;
  int offset;
  Buffer(std::size_t elements, int misalign, E fill)
      : storage(elements + 2 * kGuard + 16, fill), offset(kGuard + misalign) {
    // Make element `offset` sit `misalign` elements past a 16-byte boundary.
    const auto base = reinterpret_cast<std::uintptr_t>(storage.data());
    const int to_boundary = static_cast<int>((16 - base % 16) % 16 / sizeof(E));
    offset += to_boundary;
  }
  E* data() { return storage.data() + offset; }
};

template <class Inst>
class KernelOnExecutor : public ::testing::Test {
 protected:
  using T = typename Inst::T;
  using CacheT = typename Inst::CacheT;
  // 16-bit source words, bit patterns of T; the cache holds 16-bit words or FP8 bytes.
  using CacheWord = std::conditional_t<Inst::fp8, std::uint8_t, std::uint16_t>;
  static constexpr CacheWord kSentinel = Inst::fp8 ? CacheWord(0xA5) : CacheWord(0xA5A5);
  static constexpr float kKeyScale = 0.75f, kValueScale = 2.5f;

  // Source values: in copy mode arbitrary patterns, NaNs with payloads included; in FP8 mode
  // values spread over the code range (some beyond saturation), signed zeros, tiny values, NaN
  // and infinity.
  std::vector<std::uint16_t> make_source(std::size_t n, std::mt19937& rng) {
    std::vector<std::uint16_t> v(n);
    std::uniform_int_distribution<int> bits(0, 0xFFFF);
    std::uniform_real_distribution<float> exponent(-14.0f, 10.5f);
    const bool half = std::is_same_v<T, __half>;
    const std::uint16_t nans[] = {half ? std::uint16_t(0x7E01) : std::uint16_t(0x7FC1),
                                  half ? std::uint16_t(0xFC33) : std::uint16_t(0xFF81),
                                  half ? std::uint16_t(0x7D55) : std::uint16_t(0x7F95)};
    for (std::size_t i = 0; i < n; ++i) {
      if constexpr (Inst::fp8) {
        const float mag = std::exp2(exponent(rng));
        v[i] = narrow<T>((bits(rng) & 1) ? -mag : mag);
        if (i % 97 == 5) v[i] = nans[i % 3];
        if (i % 89 == 7) v[i] = half ? 0xFC00 : 0xFF80;  // -inf
        if (i % 83 == 3) v[i] = 0x8000;                  // -0
      } else {
        v[i] = static_cast<std::uint16_t>(bits(rng));
        if (i % 41 == 5) v[i] = nans[i % 3];
      }
    }
    return v;
  }

  CacheWord expected_word(std::uint16_t src, float scale) const {
    if constexpr (Inst::fp8) {
      return static_cast<CacheWord>(
          __nv_cvt_float_to_fp8(widen<T>(src) / scale, __NV_SATFINITE, __NV_E4M3));
    } else {
      return src;
    }
  }

  void run(const Case& c) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(1234 + c.T * 7 + c.H * 131 + c.D);
    const int H = c.H, D = c.D, bs = c.block_size, B = c.num_blocks;
    // Cache strides: NHD [B, bs, H, D]; HND stored [B, H, bs, Dp] and viewed as [B, bs, H, D].
    std::int64_t s0, s1, s2;
    if (c.nhd) {
      s2 = D;
      s1 = round8(H * D) + c.slot_pad;
      s0 = bs * s1 + c.block_pad;
    } else {
      s1 = round8(D) + c.slot_pad;
      s2 = bs * s1;
      s0 = H * s2 + c.block_pad;
    }
    ASSERT_EQ(s2 == D, c.nhd) << "layout classification";
    const std::int64_t key_stride = round8(H * D) + c.key_row_pad;
    const std::int64_t value_stride = round8(H * D) + c.value_row_pad;
    const std::size_t cache_elems = static_cast<std::size_t>(B) * s0;

    Buffer<std::uint16_t> key(c.T * key_stride, c.key_offset, 0x1234);
    Buffer<std::uint16_t> value(c.T * value_stride, c.value_offset, 0x4321);
    for (auto* buf : {&key, &value}) {
      const auto src = make_source(buf->storage.size(), rng);
      std::copy(src.begin(), src.end(), buf->storage.begin());
    }
    // Cache destinations keep the alignment of their sources.
    Buffer<CacheWord> key_cache(cache_elems, c.key_offset, kSentinel);
    Buffer<CacheWord> value_cache(cache_elems, c.value_offset, kSentinel);

    // Distinct slots in random order; every negative_every-th token is skipped.
    std::vector<std::int64_t> slots(static_cast<std::size_t>(B) * bs);
    std::iota(slots.begin(), slots.end(), 0);
    std::shuffle(slots.begin(), slots.end(), rng);
    ASSERT_GE(slots.size(), static_cast<std::size_t>(c.T));
    std::vector<std::int64_t> slot_mapping(slots.begin(), slots.begin() + c.T);
    const std::int64_t negatives[] = {-1, -7, INT64_MIN};
    if (c.negative_every > 0) {
      for (int t = 0; t < c.T; t += c.negative_every) slot_mapping[t] = negatives[t % 3];
    }
    const float k_scale = kKeyScale, v_scale = kValueScale;

    auto expected_key = key_cache.storage;
    auto expected_value = value_cache.storage;
    for (int t = 0; t < c.T; ++t) {
      const std::int64_t s = slot_mapping[t];
      if (s < 0) continue;
      for (int h = 0; h < H; ++h) {
        for (int d = 0; d < D; ++d) {
          const std::size_t at = key_cache.offset + (s / bs) * s0 + (s % bs) * s1 + h * s2 + d;
          const std::size_t vat = value_cache.offset + (s / bs) * s0 + (s % bs) * s1 + h * s2 + d;
          expected_key[at] = expected_word(key.data()[t * key_stride + h * D + d], k_scale);
          expected_value[vat] = expected_word(value.data()[t * value_stride + h * D + d], v_scale);
        }
      }
    }

    const LaunchPlan plan = plan_launch(c.T, H, D, bs, c.nhd, Inst::fp8, c.sms);
    const dim3 grid(plan.grid_x, plan.head_splits, plan.dim_splits);
    const dim3 block(plan.threads);
    const cudaError_t status = simt::launch(
        reshape_and_cache_flash_kernel<T, CacheT, Inst::fp8>, grid, block, 0,
        reinterpret_cast<const T*>(key.data()), reinterpret_cast<const T*>(value.data()),
        reinterpret_cast<CacheT*>(key_cache.data()), reinterpret_cast<CacheT*>(value_cache.data()),
        static_cast<const std::int64_t*>(slot_mapping.data()), s0, s1, s2, key_stride,
        value_stride, H, D, bs, plan.heads_per_block, plan.dims_per_split, plan.threads_per_head,
        // The copy instances never read the scales: null pointers would fault if they did.
        Inst::fp8 ? &k_scale : nullptr, Inst::fp8 ? &v_scale : nullptr);
    ASSERT_EQ(status, cudaSuccess) << simt::last_fault();

    compare("key_cache", key_cache.storage, expected_key, key_cache.offset);
    compare("value_cache", value_cache.storage, expected_value, value_cache.offset);
  }

  static void compare(const char* what, const std::vector<CacheWord>& got,
                      const std::vector<CacheWord>& want, int offset) {
    int shown = 0;
    std::size_t bad = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (got[i] == want[i]) continue;
      ++bad;
      if (shown++ < 8) {
        ADD_FAILURE() << what << " element " << static_cast<std::int64_t>(i) - offset << ": 0x"
                      << std::hex << int(got[i]) << ", expected 0x" << int(want[i]);
      }
    }
    EXPECT_EQ(bad, 0u) << what << " elements differ";
  }
};

using Instances = ::testing::Types<HalfCopy, Bf16Copy, HalfFp8, Bf16Fp8>;
class InstanceNames {
 public:
  template <class I>
  static std::string GetName(int) {
    if constexpr (std::is_same_v<I, HalfCopy>) return "half_auto";
    if constexpr (std::is_same_v<I, Bf16Copy>) return "bf16_auto";
    if constexpr (std::is_same_v<I, HalfFp8>) return "half_fp8";
    return "bf16_fp8";
  }
};
TYPED_TEST_SUITE(KernelOnExecutor, Instances, InstanceNames);

// The cases; each is run for every instance with that instance's plan (sms 16 unless stated).
const Case kCases[] = {
    // NHD, 32 threads per head: head splits for few tokens, a partial last head range.
    {.name = "nhd_T7_H8_D64", .T = 7, .H = 8, .D = 64, .block_size = 16, .num_blocks = 4,
     .nhd = true, .negative_every = 3},
    {.name = "nhd_T1_H16_D64", .T = 1, .H = 16, .D = 64, .block_size = 16, .num_blocks = 2,
     .nhd = true},
    // Wide heads with one head per block: 16-byte vectors in the pair loop (FP8: per = 8).
    {.name = "nhd_T2_H2_D256", .T = 2, .H = 2, .D = 256, .block_size = 4, .num_blocks = 3,
     .nhd = true},
    // Many tokens, block_size 1 (the 256-thread cap in "auto" mode), padded slots and blocks.
    {.name = "nhd_T300_H4_D32_bs1", .T = 300, .H = 4, .D = 32, .block_size = 1,
     .num_blocks = 320, .nhd = true, .slot_pad = 8, .block_pad = 16, .negative_every = 7},
    // Runs longer than the block's threads in "auto" mode: per-thread shares of 2 and 8 elements.
    {.name = "nhd_T6_H8_D128", .T = 6, .H = 8, .D = 128, .block_size = 4, .num_blocks = 2,
     .nhd = true, .negative_every = 5},
    {.name = "nhd_T8_H32_D128", .T = 8, .H = 32, .D = 128, .block_size = 16, .num_blocks = 1,
     .nhd = true},
    // Head size not a multiple of 8: run lengths that defeat the wider vectors.
    {.name = "nhd_T3_H3_D36", .T = 3, .H = 3, .D = 36, .block_size = 8, .num_blocks = 2,
     .nhd = true, .negative_every = 2},
    // Rows longer than H x D, and sources (with their caches) off a 16-byte boundary, key and
    // value at different alignments.
    {.name = "nhd_long_rows_misaligned", .T = 5, .H = 4, .D = 64, .block_size = 16,
     .num_blocks = 2, .nhd = true, .key_offset = 2, .value_offset = 1, .key_row_pad = 24,
     .value_row_pad = 40, .negative_every = 4},
    {.name = "nhd_T1_H2_D256_offset4", .T = 1, .H = 2, .D = 256, .block_size = 4, .num_blocks = 2,
     .nhd = true, .key_offset = 4, .value_offset = 4},
    {.name = "nhd_T1_H2_D256_offset_3_and_6", .T = 1, .H = 2, .D = 256, .block_size = 4,
     .num_blocks = 2, .nhd = true, .key_offset = 3, .value_offset = 6},
    // HND, 16 lanes per head (D >= 64): head splits; dimension splits for very few tokens.
    {.name = "hnd_T3_H32_D128", .T = 3, .H = 32, .D = 128, .block_size = 4, .num_blocks = 2,
     .nhd = false},
    {.name = "hnd_T1_H2_D128_dim_split", .T = 1, .H = 2, .D = 128, .block_size = 8,
     .num_blocks = 2, .nhd = false},
    {.name = "hnd_T1_H1_D256_dim_split", .T = 1, .H = 1, .D = 256, .block_size = 2,
     .num_blocks = 2, .nhd = false},
    {.name = "hnd_T2_H8_D64", .T = 2, .H = 8, .D = 64, .block_size = 4, .num_blocks = 2,
     .nhd = false, .negative_every = 2},
    // HND, 32 lanes per head (D < 64), padded head dimension and blocks.
    {.name = "hnd_T5_H4_D32", .T = 5, .H = 4, .D = 32, .block_size = 4, .num_blocks = 2,
     .nhd = false, .slot_pad = 8, .block_pad = 8, .negative_every = 3},
    {.name = "hnd_T9_H3_D20", .T = 9, .H = 3, .D = 20, .block_size = 4, .num_blocks = 3,
     .nhd = false, .negative_every = 4},
    // The 128-element head two elements past a 16-byte boundary: 6 elements one at a time, 15
    // vectors of 8, a tail of 2; rows longer than H x D.
    {.name = "hnd_D128_two_past_boundary", .T = 20, .H = 4, .D = 128, .block_size = 8,
     .num_blocks = 4, .nhd = false, .key_offset = 2, .value_offset = 2, .key_row_pad = 8,
     .value_row_pad = 16, .negative_every = 6},
    // Many tokens with 16 lanes, block_size 1 is NHD in form; HND needs two slots per block.
    {.name = "hnd_T64_H8_D128", .T = 64, .H = 8, .D = 128, .block_size = 2, .num_blocks = 40,
     .nhd = false, .negative_every = 5},
    // FP8 HND with more heads than one pass of 512 threads covers (40 heads x 16 lanes): the
    // block walks its heads in two passes of 32.
    {.name = "hnd_fp8_heads_in_two_passes", .T = 20, .H = 40, .D = 64, .block_size = 4,
     .num_blocks = 6, .nhd = false, .negative_every = 7},
    // No properties: one block per token over every head.
    {.name = "hnd_no_properties", .T = 3, .H = 6, .D = 64, .block_size = 4, .num_blocks = 1,
     .nhd = false, .sms = 0},
    // Nothing to write: no heads, or (hand-made strides) a head size of 0.
    {.name = "nhd_no_heads", .T = 3, .H = 0, .D = 64, .block_size = 4, .num_blocks = 1,
     .nhd = true},
    {.name = "hnd_head_size_0", .T = 2, .H = 4, .D = 0, .block_size = 4, .num_blocks = 1,
     .nhd = false, .slot_pad = 8},
    // Every token skipped.
    {.name = "nhd_bs1_every_token_skipped", .T = 6, .H = 2, .D = 16, .block_size = 1,
     .num_blocks = 8, .nhd = true, .negative_every = 1},
};

TYPED_TEST(KernelOnExecutor, WritesExactlyTheNamedElements) {
  for (const Case& c : kCases) this->run(c);
}

// ---- the vector helpers: which elements go one at a time and which as vectors -----------------

// Records, per element of a run (told by its source value, the element's index), the lane that
// wrote it and whether it went straight to the destination (one at a time) or through a vector
// in registers.
struct Probe {
  int lane = -1;
  bool direct = false;
  int writes = 0;
};
struct ProbeOp {
  std::vector<Probe>* record;
  const __half* dst_begin;
  const __half* dst_end;
  int lane;
  void operator()(__half& dst, __half src) const {
    const int index = static_cast<__half_raw>(src).x;
    Probe& p = (*record)[index];
    p.lane = lane;
    p.direct = &dst >= dst_begin && &dst < dst_end;
    ++p.writes;
    dst = src;
  }
};

struct HalfRun {
  std::vector<__half> storage;
  __half* begin;
  HalfRun(int count, int misalign) : storage(count + 64) {
    const auto base = reinterpret_cast<std::uintptr_t>(storage.data());
    begin = storage.data() + (16 - base % 16) % 16 / 2 + misalign;
    for (int i = 0; i < count; ++i) {
      __half_raw raw;
      raw.x = static_cast<unsigned short>(i);
      begin[i] = __half(raw);
    }
  }
};

std::uint16_t bits_of(__half h) { return static_cast<__half_raw>(h).x; }

TEST(VectorHelpers, HeadTwoElementsPastABoundaryGoesPrefixVectorsTail) {
  constexpr int kCount = 128, kLanes = 16;
  HalfRun src(kCount, 2), dst(kCount, 2);
  std::vector<Probe> record(kCount);
  for (int lane = 0; lane < kLanes; ++lane) {
    ProbeOp op{&record, dst.begin, dst.begin + kCount, lane};
    tarnvik::kv_cache::vectorize_best_effort(static_cast<const __half*>(src.begin), dst.begin,
                                             kCount, lane, kLanes, op);
  }
  for (int i = 0; i < kCount; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(record[i].writes, 1);
    EXPECT_EQ(bits_of(dst.begin[i]), i);
    if (i < 6) {
      EXPECT_TRUE(record[i].direct);
      EXPECT_EQ(record[i].lane, i);
    } else if (i < 126) {
      EXPECT_FALSE(record[i].direct);  // vector (i - 6) / 8 of lane (i - 6) / 8
      EXPECT_EQ(record[i].lane, (i - 6) / 8);
    } else {
      EXPECT_TRUE(record[i].direct);
      EXPECT_EQ(record[i].lane, i - 126);
    }
  }
}

// (count, lanes, source misalignment in elements, expected width; 1 = one element at a time).
struct WidthCase {
  int count, lanes, misalign, width;
};

TEST(VectorHelpers, OneStreamWidthFollowsThePerThreadShare) {
  const WidthCase cases[] = {
      {64, 16, 0, 4},    // HND head of 64 with 16 lanes: per = 4
      {128, 16, 0, 8},   // per = 8
      {64, 32, 0, 2},    // per = 2
      {20, 32, 0, 1},    // per = 0
      {100, 16, 0, 4},   // 100 is a multiple of 4: no tail
  };
  for (const WidthCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.count << " elements, " << c.lanes << " lanes");
    HalfRun src(c.count, c.misalign), dst(c.count, c.misalign);
    std::vector<Probe> record(c.count);
    for (int lane = 0; lane < c.lanes; ++lane) {
      ProbeOp op{&record, dst.begin, dst.begin + c.count, lane};
      tarnvik::kv_cache::vectorize_best_effort(static_cast<const __half*>(src.begin), dst.begin,
                                               c.count, lane, c.lanes, op);
    }
    for (int i = 0; i < c.count; ++i) {
      ASSERT_EQ(record[i].writes, 1) << i;
      ASSERT_EQ(record[i].direct, c.width == 1) << i;
      ASSERT_EQ(record[i].lane, (i / c.width) % c.lanes) << i;
    }
  }
}

// The pair helper: one width for both runs, or the element loop, or it declines.
TEST(VectorHelpers, PairWidthFromBothRunsAndItsDecline) {
  struct PairCase {
    int count, threads, key_misalign, value_misalign, width;
  } cases[] = {
      {8 * 64, 32, 0, 0, 8},   // 16-byte sources, per = 16: 16-byte vectors
      {508, 32, 0, 0, 4},      // not a multiple of 8
      {510, 32, 0, 0, 2},      // only even
      {509, 32, 0, 0, 1},      // odd length: element loop
      {512, 32, 0, 4, 4},      // the value run only 8-byte aligned
      {512, 32, 2, 0, 2},      // the key run only 4-byte aligned
      {512, 32, 1, 0, 1},      // the key run only 2-byte aligned: element loop
      {256, 64, 0, 0, 4},      // per = 4
  };
  for (const PairCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.count << " elements, misalign " << c.key_misalign
                                      << "/" << c.value_misalign);
    HalfRun key_src(c.count, c.key_misalign), key_dst(c.count, c.key_misalign);
    HalfRun value_src(c.count, c.value_misalign), value_dst(c.count, c.value_misalign);
    std::vector<Probe> key_record(c.count), value_record(c.count);
    for (int t = 0; t < c.threads; ++t) {
      ProbeOp key_op{&key_record, key_dst.begin, key_dst.begin + c.count, t};
      ProbeOp value_op{&value_record, value_dst.begin, value_dst.begin + c.count, t};
      ASSERT_TRUE(tarnvik::kv_cache::vectorize_best_effort_pair(
          static_cast<const __half*>(key_src.begin), static_cast<const __half*>(value_src.begin),
          key_dst.begin, value_dst.begin, c.count, t, c.threads, key_op, value_op));
    }
    for (const auto* record : {&key_record, &value_record}) {
      for (int i = 0; i < c.count; ++i) {
        ASSERT_EQ((*record)[i].writes, 1) << i;
        ASSERT_EQ((*record)[i].direct, c.width == 1) << i;
        ASSERT_EQ((*record)[i].lane, (i / c.width) % c.threads) << i;
      }
    }
  }
}

TEST(VectorHelpers, PairDeclinesAnOddSourceWithoutWriting) {
  alignas(16) unsigned char bytes[64] = {};
  alignas(16) __half dst_key[16], dst_value[16];
  for (auto& h : dst_key) h = __half(__half_raw{0x5555});
  for (auto& h : dst_value) h = __half(__half_raw{0x5555});
  std::vector<Probe> record(1 << 16);
  ProbeOp op{&record, dst_key, dst_key + 16, 0};
  // An odd source address (never a valid 16-bit array, but the helper must not write).
  const auto* odd = reinterpret_cast<const __half*>(bytes + 1);
  const auto* even = reinterpret_cast<const __half*>(bytes + 32);
  EXPECT_FALSE(tarnvik::kv_cache::vectorize_best_effort_pair(odd, even, dst_key, dst_value, 8, 0,
                                                              4, op, op));
  EXPECT_FALSE(tarnvik::kv_cache::vectorize_best_effort_pair(even, odd, dst_key, dst_value, 8, 0,
                                                              4, op, op));
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(bits_of(dst_key[i]), 0x5555);
    EXPECT_EQ(bits_of(dst_value[i]), 0x5555);
  }
}

// ---- the stated FP8 examples, through the bfloat16 FP8 instance ------------------------------

TEST(Fp8Instance, StatedBfloat16Examples) {
  // One token, one head of 2 elements, NHD: key 1.0 under k_scale 1.0 and 0.5, value 500.
  const struct {
    float key, k_scale, value, v_scale;
    std::uint8_t key_code, value_code;
  } cases[] = {{1.0f, 1.0f, 500.0f, 1.0f, 0x38, 0x7E}, {1.0f, 0.5f, -1.0f, 2.0f, 0x40, 0xB0}};
  for (const auto& c : cases) {
    alignas(16) __nv_bfloat16 key[2] = {__float2bfloat16_rn(c.key), __float2bfloat16_rn(c.key)};
    alignas(16) __nv_bfloat16 value[2] = {__float2bfloat16_rn(c.value),
                                          __float2bfloat16_rn(c.value)};
    alignas(16) unsigned char key_cache[4] = {0xA5, 0xA5, 0xA5, 0xA5};
    alignas(16) unsigned char value_cache[4] = {0xA5, 0xA5, 0xA5, 0xA5};
    const std::int64_t slot_mapping[1] = {1};  // block 0, offset 1 of block_size 2
    const LaunchPlan plan = plan_launch(1, 1, 2, 2, true, true, 16);
    ASSERT_EQ(simt::launch(reshape_and_cache_flash_kernel<__nv_bfloat16, unsigned char, true>,
                           dim3(plan.grid_x, plan.head_splits, plan.dim_splits),
                           dim3(plan.threads), 0, static_cast<const __nv_bfloat16*>(key),
                           static_cast<const __nv_bfloat16*>(value),
                           static_cast<unsigned char*>(key_cache),
                           static_cast<unsigned char*>(value_cache),
                           static_cast<const std::int64_t*>(slot_mapping), std::int64_t{4},
                           std::int64_t{2}, std::int64_t{2}, std::int64_t{2}, std::int64_t{2}, 1,
                           2, 2, plan.heads_per_block, plan.dims_per_split, plan.threads_per_head,
                           &c.k_scale, &c.v_scale),
              cudaSuccess)
        << simt::last_fault();
    EXPECT_EQ(key_cache[0], 0xA5);
    EXPECT_EQ(key_cache[1], 0xA5);
    EXPECT_EQ(key_cache[2], c.key_code);
    EXPECT_EQ(key_cache[3], c.key_code);
    EXPECT_EQ(value_cache[0], 0xA5);
    EXPECT_EQ(value_cache[2], c.value_code);
    EXPECT_EQ(value_cache[3], c.value_code);
  }
}

}  // namespace
