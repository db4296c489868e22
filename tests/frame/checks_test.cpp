// The frame's checks as plain functions: the texts generated from an argument table, the values a
// passing call binds, and the conversion of float arguments.
#include "kernel_library_frame/checks.h"
#include "attention_table.h"
#include "probe/probe_passing_call.h"
#include "probe/probe_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

namespace f = tarnvik::frame;
using f::DataType;

// The signature is generated at compile time from attention::kParams, so any change to a name,
// type, symbolic extent or None entry in the table changes this text. The count follows the
// table's 18 entries.
TEST(FrameTexts, SignatureFollowsTheTable) {
  constexpr const f::LibraryTexts& t = f::texts<attention::kParams>;
  EXPECT_STREQ(t.signature,
               " when calling: `__call__(mQ: Tensor([n0, n1, n2, 64], bfloat16), mK: Tensor([n3, n4, n2, "
               "64], uint8), mV: Tensor([n3, n4, n2, 64], uint8), mO: Tensor([n0, n1, n2, 64], bfloat16), "
               "mLSE: None, softmax_scale: float32, k_scale: float32, v_scale: float32, mCuSeqlensQ: None, "
               "mCuSeqlensK: None, mSeqUsedQ: None, mSeqUsedK: Tensor([n0], int32), mPageTable: "
               "Tensor([n0, n5], int32), window_size_left: None, window_size_right: None, learnable_sink: "
               "None, blocksparse_tensors: None, aux_tensors: None)`");
  EXPECT_STREQ(t.count, "Expects 18 parameters");
  // The device rule is stated against mQ, the table's first entry.
  EXPECT_STREQ(t.device, ", expected to match mQ.device.index");
}

TEST(FrameTexts, PerParameterFragments) {
  constexpr const f::LibraryTexts& t = f::texts<attention::kParams>;
  struct Case {
    const char* actual;
    const char* expected;
  };
  // Indices follow kParams order: 0 is mQ, 11 mSeqUsedK, 12 mPageTable, 17 aux_tensors. A fixed
  // extent reads "expected to be 64". A shared symbol names the tensor and axis where it first
  // appears, which is why mV's n3 refers back to mK rather than mQ.
  const Case cases[] = {
      {t.params[0].position, "#0"},
      {t.params[17].position, "#17"},
      {t.params[12].shape, "mPageTable.shape"},
      {t.params[12].strides, "mPageTable.strides"},
      {t.params[0].ndim, ", expected ndim=4"},
      {t.params[11].ndim, ", expected ndim=1"},
      {t.params[1].dtype, ", expected dtype=uint8"},
      {t.params[0].alignment, ", expected data alignment=16 bytes"},
      {t.params[11].alignment, ", expected data alignment=4 bytes"},
      {t.params[0].extent[3], ", expected to be 64"},
      {t.params[1].extent[2], ", expected to match mQ.shape[2]"},   // n2, first bound by mQ
      {t.params[2].extent[0], ", expected to match mK.shape[0]"},   // n3, first bound by mK
      {t.params[3].extent[1], ", expected to match mQ.shape[1]"},
      {t.params[12].extent[0], ", expected to match mQ.shape[0]"},
      {t.params[0].stride[3], ", expected to be 1"},
      {t.params[0].stride[0], ""},  // divisible-by-8 rule: its message is a shared constant
  };
  for (const Case& c : cases) EXPECT_STREQ(c.actual, c.expected);
}

// The probe table holds 9 parameters whose alignments (8, 32), dtypes (int32, int64, float32) and
// fixed stride and extent exercise the text paths the attention table does not reach.
TEST(FrameTexts, ProbeTableCoversEveryDataTypeAndAlignment) {
  constexpr const f::LibraryTexts& t = f::texts<probe::kParams>;
  EXPECT_STREQ(t.params[1].alignment, ", expected data alignment=32 bytes");
  EXPECT_STREQ(t.params[6].alignment, ", expected data alignment=8 bytes");
  EXPECT_STREQ(t.params[6].dtype, ", expected dtype=int64");
  EXPECT_STREQ(t.params[1].dtype, ", expected dtype=float32");
  EXPECT_STREQ(t.params[5].dtype, ", expected dtype=int32");
  EXPECT_STREQ(t.params[7].stride[0], ", expected to be 16");
  EXPECT_STREQ(t.params[6].extent[1], ", expected to be 2");
  EXPECT_STREQ(t.count, "Expects 9 parameters");
}

// A raiser that records what it was given.
struct Raised {
  std::string kind;
  int count = 0;
  std::vector<std::string> parts;
  // True only if every pointer past the counted ones was null.
  bool null_beyond_count = true;
};
Raised g_raised;
int g_raises = 0;

// Each call overwrites g_raised, so a test sees only the last raise. g_raises counts all of them.
// Parts at or beyond `count` are not copied, only checked to be null.
void record(const char* kind, int32_t count, const char* p0, const char* p1, const char* p2,
            const char* p3, const char* p4, const char* p5, const char* p6) {
  ++g_raises;
  g_raised = {kind, count, {}, true};
  const char* parts[7] = {p0, p1, p2, p3, p4, p5, p6};
  for (int i = 0; i < 7; ++i) {
    if (i < count) {
      g_raised.parts.emplace_back(parts[i]);
    } else if (parts[i] != nullptr) {
      g_raised.null_beyond_count = false;
    }
  }
}

// The probe's passing call, checked with the recording raiser.
struct ProbeCall : probe::PassingCall {
  // The default 9 is the probe table's parameter count. Passing another count exercises the count
  // error.
  bool check(f::CheckedCall& call, int count = 9) {
    return f::check_arguments(probe::kTable, args, count, call, &record);
  }
};

TEST(FrameChecks, PassingCallBindsSymbolsStridesAndScalars) {
  ProbeCall p;
  f::CheckedCall call;
  // Reset first, so a zero afterwards proves this call raised nothing.
  g_raises = 0;
  ASSERT_TRUE(p.check(call));
  EXPECT_EQ(g_raises, 0);
  EXPECT_EQ(call.device_id, 0);
  EXPECT_EQ(call.symbol(0), 3);
  EXPECT_EQ(call.symbol(1), 5);
  EXPECT_EQ(call.symbol(2), 4);
  EXPECT_EQ(call.tensor(0).data, p.storage);
  EXPECT_EQ(call.tensor(0).strides[0], 40);
  EXPECT_EQ(call.tensor(6).strides[0], 8);
  // Null strides are the compact row-major strides of the shape.
  EXPECT_EQ(call.tensor(8).strides[0], 5);
  EXPECT_EQ(call.tensor(8).strides[1], 1);
  EXPECT_EQ(call.real32(3), 0.5f);
  EXPECT_EQ(call.integer(4), -7);
}

// mX's axis 2 is fixed at 8 in the probe table, so 9 fails that check.
TEST(FrameChecks, RaiserGetsExactlyTheCountedParts) {
  ProbeCall p;
  f::CheckedCall call;
  p.x_shape[2] = 9;
  ASSERT_FALSE(p.check(call));
  EXPECT_EQ(g_raised.kind, "ValueError");
  // Seven parts: the "Mismatched " prefix, the shape name, the axis index and so on, ending with
  // the extent fragment.
  ASSERT_EQ(g_raised.count, 7);
  EXPECT_TRUE(g_raised.null_beyond_count);
  EXPECT_EQ(g_raised.parts[0], "Mismatched ");
  EXPECT_EQ(g_raised.parts[1], "mX.shape");
  EXPECT_EQ(g_raised.parts[2], "[2] ");
  EXPECT_EQ(g_raised.parts[6], ", expected to be 8");

  // A count of 8 against a 9-entry table fails before any argument is checked. It raises a
  // TypeError with just the count text and the full signature, replacing the ValueError recorded
  // above.
  ASSERT_FALSE(p.check(call, 8));
  EXPECT_EQ(g_raised.kind, "TypeError");
  ASSERT_EQ(g_raised.count, 2);
  EXPECT_TRUE(g_raised.null_beyond_count);
  EXPECT_EQ(g_raised.parts[0], "Expects 9 parameters");
  EXPECT_EQ(g_raised.parts[1], f::texts<probe::kParams>.signature);
}

TEST(FrameChecks, NullStridesAreCompactRowMajorOfLargeExtents) {
  // The compact strides are computed in 64 bits from the caller's extents, then judged like any
  // given strides: mX's [n1 * 8, 8, 1] passes the divisible-by-8 rules.
  ProbeCall p;
  f::CheckedCall call;
  p.x_shape[1] = 2147483647;
  p.x.strides = nullptr;
  p.w_shape[1] = 2147483647;
  p.bytes_shape[0] = 2147483647;
  p.out_shape[1] = 2147483647;
  ASSERT_TRUE(p.check(call)) << (g_raised.parts.empty() ? "" : g_raised.parts.back());
  // 2147483647 * 8 = 17179869176, beyond the 32-bit range, so a 32-bit product would not give this
  // stride.
  EXPECT_EQ(call.tensor(0).strides[0], 2147483647LL * 8);
  EXPECT_EQ(call.tensor(0).strides[1], 8);
  EXPECT_EQ(call.tensor(0).strides[2], 1);
  // mX had its strides nulled above, so index 8's stride of 2147483647 comes from its own enlarged
  // out_shape[1].
  EXPECT_EQ(call.tensor(8).strides[0], 2147483647LL);
}

// The cases show the rounding rule. The float32 step at 1.0 is 2^-23, so 1 + 2^-24 is a tie that
// goes to the even 1.0. 1 + 3·2^-24 lies midway between 1 + 2^-23 and 1 + 2^-22 and goes to the
// even 1 + 2^-22. 0x1.ffffffp127 lies midway between FLT_MAX and 2^128 and becomes infinity.
TEST(FrameConversion, DoubleToFloat32RoundsToNearestEvenAndOverflowsToInfinity) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    double in;
    float out;
  };
  const Case cases[] = {
      {1.0, 1.0f},
      {0.1, 0.1f},
      {1.0 + 0x1p-24, 1.0f},                 // tie, to even
      {1.0 + 3 * 0x1p-24, 1.0f + 0x1p-22f},  // tie, to even (upwards)
      {0x1.fffffep127, 0x1.fffffep127f},
      {0x1.fffffefffffffp127, 0x1.fffffep127f},  // just below the tie: FLT_MAX
      {0x1.ffffffp127, inf},                      // the tie: infinity
      {1e300, inf},
      {-1e300, -inf},
      {1e-50, 0.0f},
      {-0.0, -0.0f},
      {0x1p-149, 0x1p-149f},  // the smallest float32 subnormal
  };
  for (const Case& c : cases) {
    const float got = f::to_float32(c.in);
    EXPECT_EQ(got, c.out) << c.in;
    // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign is compared separately.
    EXPECT_EQ(std::signbit(got), std::signbit(c.out)) << c.in;
  }
  // NaN is tested on its own because it never compares equal, even to itself.
  EXPECT_TRUE(std::isnan(f::to_float32(std::nan(""))));
}

}  // namespace
