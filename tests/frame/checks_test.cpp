// The frame's checks as plain functions: the texts generated from an argument table, the values a
// passing call binds, and the conversion of float arguments.
#include "kernel_library_frame/checks.h"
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

// The decode-attention library's table, whose signature text is given exactly: the generated text
// must reproduce it character for character.
inline constexpr f::Param kAttention[] = {
    f::tensor("mQ", DataType::bfloat16, {f::n(0), f::n(1), f::n(2), 64}, 16,
              {f::div8, f::div8, f::div8, f::stride(1)}),
    f::tensor("mK", DataType::uint8, {f::n(3), f::n(4), f::n(2), 64}, 16,
              {f::div8, f::div8, f::div8, f::stride(1)}),
    f::tensor("mV", DataType::uint8, {f::n(3), f::n(4), f::n(2), 64}, 16,
              {f::div8, f::div8, f::div8, f::stride(1)}),
    f::tensor("mO", DataType::bfloat16, {f::n(0), f::n(1), f::n(2), 64}, 16,
              {f::div8, f::div8, f::div8, f::stride(1)}),
    f::none("mLSE"),
    f::float32("softmax_scale"),
    f::float32("k_scale"),
    f::float32("v_scale"),
    f::none("mCuSeqlensQ"),
    f::none("mCuSeqlensK"),
    f::none("mSeqUsedQ"),
    f::tensor("mSeqUsedK", DataType::int32, {f::n(0)}, 4, {f::stride(1)}),
    f::tensor("mPageTable", DataType::int32, {f::n(0), f::n(5)}, 4, {f::free_stride, f::stride(1)}),
    f::none("window_size_left"),
    f::none("window_size_right"),
    f::none("learnable_sink"),
    f::none("blocksparse_tensors"),
    f::none("aux_tensors"),
};

TEST(FrameTexts, SignatureFollowsTheTable) {
  constexpr const f::LibraryTexts& t = f::texts<kAttention>;
  EXPECT_STREQ(t.signature,
               " when calling: `__call__(mQ: Tensor([n0, n1, n2, 64], bfloat16), mK: Tensor([n3, n4, n2, "
               "64], uint8), mV: Tensor([n3, n4, n2, 64], uint8), mO: Tensor([n0, n1, n2, 64], bfloat16), "
               "mLSE: None, softmax_scale: float32, k_scale: float32, v_scale: float32, mCuSeqlensQ: None, "
               "mCuSeqlensK: None, mSeqUsedQ: None, mSeqUsedK: Tensor([n0], int32), mPageTable: "
               "Tensor([n0, n5], int32), window_size_left: None, window_size_right: None, learnable_sink: "
               "None, blocksparse_tensors: None, aux_tensors: None)`");
  EXPECT_STREQ(t.count, "Expects 18 parameters");
  EXPECT_STREQ(t.device, ", expected to match mQ.device.index");
}

TEST(FrameTexts, PerParameterFragments) {
  constexpr const f::LibraryTexts& t = f::texts<kAttention>;
  struct Case {
    const char* actual;
    const char* expected;
  };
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
  bool null_beyond_count = true;
};
Raised g_raised;
int g_raises = 0;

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

// A passing probe call over local records, to mutate one field at a time.
struct ProbeCall {
  alignas(32) unsigned char storage[4096] = {};
  int64_t x_shape[3] = {3, 5, 8}, x_strides[3] = {40, 8, 1};
  int64_t w_shape[2] = {3, 5}, w_strides[2] = {5, 1};
  int64_t idx_shape[1] = {4}, idx_strides[1] = {1};
  int64_t tab_shape[2] = {3, 2}, tab_strides[2] = {8, 1};
  int64_t bytes_shape[2] = {5, 16}, bytes_strides[2] = {16, 1};
  int64_t out_shape[2] = {3, 5};
  f::TensorRecord x{storage, 2, 0, 3, 4, 16, 1, x_shape, x_strides, 0};
  f::TensorRecord w{storage + 256, 2, 0, 2, 2, 32, 1, w_shape, w_strides, 0};
  f::TensorRecord idx{storage + 512, 2, 0, 1, 0, 32, 1, idx_shape, idx_strides, 0};
  f::TensorRecord tab{storage + 768, 2, 0, 2, 0, 64, 1, tab_shape, tab_strides, 0};
  f::TensorRecord bytes{storage + 1024, 2, 0, 2, 1, 8, 1, bytes_shape, bytes_strides, 0};
  f::TensorRecord out{storage + 2048, 2, 0, 2, 2, 32, 1, out_shape, nullptr, 0};  // compact
  f::PackedArg args[9];

  ProbeCall() {
    std::memset(args, 0, sizeof args);
    tensor(0, &x);
    tensor(1, &w);
    args[2].type_index = f::kNone;
    args[3].type_index = f::kFloat;
    args[3].v_float64 = 0.5;
    args[4].type_index = f::kInt;
    args[4].v_int64 = -7;
    tensor(5, &idx);
    tensor(6, &tab);
    tensor(7, &bytes);
    tensor(8, &out);
  }
  void tensor(int k, f::TensorRecord* t) {
    args[k].type_index = f::kDLTensorPtr;
    args[k].v_ptr = t;
  }
  bool check(f::CheckedCall& call, int count = 9) {
    return f::check_arguments(probe::kTable, args, count, call, &record);
  }
};

TEST(FrameChecks, PassingCallBindsSymbolsStridesAndScalars) {
  ProbeCall p;
  f::CheckedCall call;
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

TEST(FrameChecks, RaiserGetsExactlyTheCountedParts) {
  ProbeCall p;
  f::CheckedCall call;
  p.x_shape[2] = 9;
  ASSERT_FALSE(p.check(call));
  EXPECT_EQ(g_raised.kind, "ValueError");
  ASSERT_EQ(g_raised.count, 7);
  EXPECT_TRUE(g_raised.null_beyond_count);
  EXPECT_EQ(g_raised.parts[0], "Mismatched ");
  EXPECT_EQ(g_raised.parts[1], "mX.shape");
  EXPECT_EQ(g_raised.parts[2], "[2] ");
  EXPECT_EQ(g_raised.parts[6], ", expected to be 8");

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
  EXPECT_EQ(call.tensor(0).strides[0], 2147483647LL * 8);
  EXPECT_EQ(call.tensor(0).strides[1], 8);
  EXPECT_EQ(call.tensor(0).strides[2], 1);
  EXPECT_EQ(call.tensor(8).strides[0], 2147483647LL);
}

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
    EXPECT_EQ(std::signbit(got), std::signbit(c.out)) << c.in;
  }
  EXPECT_TRUE(std::isnan(f::to_float32(std::nan(""))));
}

}  // namespace
