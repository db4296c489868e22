// The argument table of a kernel library: its parameters in order, as a constexpr array, and every
// text its checks raise, generated from that table at compile time.
//
// A library states its parameters once:
//
//   inline constexpr frame::Param kParams[] = {
//       frame::tensor("mQ", frame::DataType::bfloat16, {frame::n(0), frame::n(1), 64}, 16,
//                     {frame::div8, frame::div8, frame::stride(1)}),
//       frame::none("mLSE"),
//       frame::float32("softmax_scale"),
//       frame::int32("n_rows"),
//   };
//
// and frame::texts<kParams> holds its `call_signature`, the count message and, per parameter and
// dimension, the expectation fragments of the failure messages. Messages are only ever assembled
// from these constants: a caller's value is never formatted into one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace tarnvik::frame {

inline constexpr int kMaxRank = 4;
inline constexpr int kMaxParams = 40;
inline constexpr int kMaxSymbols = 16;

enum class ParamKind : std::uint8_t { tensor, none, float32, int32 };

// The data types kernel libraries take, with their DLPack (code, bits, lanes = 1).
enum class DataType : std::uint8_t { bfloat16, float32, int32, int64, uint8 };

struct DataTypeInfo {
  std::uint8_t code;
  std::uint8_t bits;
  const char* name;
};

constexpr DataTypeInfo info(DataType type) {
  switch (type) {
    case DataType::bfloat16: return {4, 16, "bfloat16"};
    case DataType::float32: return {2, 32, "float32"};
    case DataType::int32: return {0, 32, "int32"};
    case DataType::int64: return {0, 64, "int64"};
    case DataType::uint8: return {1, 8, "uint8"};
  }
  return {0, 0, ""};
}

// An extent: a fixed number, or symbol n<symbol> bound at its first occurrence in the table.
struct Extent {
  std::int32_t symbol = -1;
  std::int64_t value = 0;
  constexpr Extent() = default;
  constexpr Extent(std::int64_t fixed) : value(fixed) {}  // NOLINT: 64 reads as the fixed extent 64
  constexpr bool symbolic() const { return symbol >= 0; }
};

constexpr Extent n(int symbol) {
  Extent e;
  e.symbol = symbol;
  return e;
}

enum class StrideRule : std::uint8_t { free, div8, fixed };

struct Stride {
  StrideRule rule = StrideRule::free;
  std::int64_t value = 0;
};

inline constexpr Stride free_stride{StrideRule::free, 0};
inline constexpr Stride div8{StrideRule::div8, 0};
constexpr Stride stride(std::int64_t value) { return {StrideRule::fixed, value}; }

struct Param {
  const char* name = "";
  ParamKind kind = ParamKind::none;
  DataType dtype = DataType::uint8;
  int rank = 0;
  int alignment = 0;
  std::array<Extent, kMaxRank> extents{};
  std::array<Stride, kMaxRank> strides{};
};

constexpr Param tensor(const char* name, DataType dtype, std::initializer_list<Extent> extents,
                       int alignment, std::initializer_list<Stride> strides) {
  Param p;
  p.name = name;
  p.kind = ParamKind::tensor;
  p.dtype = dtype;
  p.rank = static_cast<int>(extents.size());
  p.alignment = alignment;
  int i = 0;
  for (Extent e : extents) p.extents[i++] = e;
  i = 0;
  for (Stride s : strides) p.strides[i++] = s;
  return p;
}

constexpr Param none(const char* name) { return {name, ParamKind::none}; }
constexpr Param float32(const char* name) { return {name, ParamKind::float32}; }
constexpr Param int32(const char* name) { return {name, ParamKind::int32}; }

// Where a symbol first occurs: its value is bound there and later occurrences are compared with it.
struct SymbolSite {
  int param = -1;
  int dim = -1;
};

template <std::size_t N>
constexpr std::array<SymbolSite, kMaxSymbols> symbol_sites(const Param (&params)[N]) {
  std::array<SymbolSite, kMaxSymbols> sites{};
  for (int k = 0; k < static_cast<int>(N); ++k) {
    if (params[k].kind != ParamKind::tensor) continue;
    for (int i = 0; i < params[k].rank; ++i) {
      const Extent e = params[k].extents[i];
      if (e.symbolic() && sites[e.symbol].param < 0) sites[e.symbol] = {k, i};
    }
  }
  return sites;
}

// Whether a table is well formed; each library static_asserts it.
template <std::size_t N>
constexpr bool valid_table(const Param (&params)[N]) {
  if (N == 0 || N > kMaxParams || params[0].kind != ParamKind::tensor) return false;
  int next_symbol = 0;
  for (const Param& p : params) {
    if (p.kind != ParamKind::tensor) continue;
    if (p.rank < 1 || p.rank > kMaxRank) return false;
    if (p.alignment != 4 && p.alignment != 8 && p.alignment != 16 && p.alignment != 32) return false;
    for (int i = 0; i < p.rank; ++i) {
      const Extent e = p.extents[i];
      if (e.symbolic()) {
        if (e.symbol > next_symbol || e.symbol >= kMaxSymbols) return false;  // numbered in order
        if (e.symbol == next_symbol) ++next_symbol;
      } else if (e.value < 0) {
        return false;
      }
    }
  }
  return true;
}

// The failure texts of one library, pointers into one constant pool.
struct ParamTexts {
  const char* position;  // "#3"
  const char* shape;     // "mQ.shape"
  const char* strides;   // "mQ.strides"
  const char* ndim;      // ", expected ndim=4"
  const char* dtype;     // ", expected dtype=bfloat16"
  const char* alignment; // ", expected data alignment=16 bytes"
  std::array<const char*, kMaxRank> extent;  // ", expected to be 64" or ", expected to match mQ.shape[2]"
  std::array<const char*, kMaxRank> stride;  // ", expected to be 1"
};

struct LibraryTexts {
  const char* signature;  // " when calling: `__call__(...)`"
  const char* count;      // "Expects 18 parameters"
  const char* device;     // ", expected to match mQ.device.index"
  std::array<ParamTexts, kMaxParams> params;
};

// Brackets of dimension indices: "[0] ".
inline constexpr const char* kDimension[kMaxRank] = {"[0] ", "[1] ", "[2] ", "[3] "};

namespace detail {

// Emits every text of a table, each followed by a terminating zero, in a fixed order of slots; run
// once to measure, once to write, and once to record where each slot starts.
struct Measure {
  std::size_t size = 0;
  constexpr void put(char) { ++size; }
  constexpr void begin(int) {}
};

template <std::size_t Size>
struct Write {
  std::array<char, Size>* out;
  std::size_t at = 0;
  constexpr void put(char c) { (*out)[at++] = c; }
  constexpr void begin(int) {}
};

template <int Slots>
struct Locate {
  std::array<std::size_t, Slots> start{};
  std::size_t at = 0;
  constexpr void put(char) { ++at; }
  constexpr void begin(int slot) { start[slot] = at; }
};

template <class Out>
constexpr void text(Out& out, std::string_view s) {
  for (char c : s) out.put(c);
}

template <class Out>
constexpr void number(Out& out, std::int64_t v) {
  if (v < 0) {
    out.put('-');
    v = -v;
  }
  char digits[20] = {};
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (count > 0) out.put(digits[--count]);
}

template <class Out>
constexpr void end(Out& out) {
  out.put('\0');
}

inline constexpr int kSlotsPerParam = 6 + 2 * kMaxRank;
constexpr int slot_count(std::size_t params) { return 3 + static_cast<int>(params) * kSlotsPerParam; }
constexpr int param_slot(int k, int field) { return 3 + k * kSlotsPerParam + field; }

template <class Out>
constexpr void extent_text(Out& out, const Extent& e) {
  if (e.symbolic()) {
    text(out, "n");
    number(out, e.symbol);
  } else {
    number(out, e.value);
  }
}

template <class Out, std::size_t N>
constexpr void emit(Out& out, const Param (&params)[N]) {
  const auto sites = symbol_sites(params);

  out.begin(0);
  text(out, " when calling: `__call__(");
  for (std::size_t k = 0; k < N; ++k) {
    const Param& p = params[k];
    if (k) text(out, ", ");
    text(out, p.name);
    switch (p.kind) {
      case ParamKind::none: text(out, ": None"); break;
      case ParamKind::float32: text(out, ": float32"); break;
      case ParamKind::int32: text(out, ": int32"); break;
      case ParamKind::tensor:
        text(out, ": Tensor([");
        for (int i = 0; i < p.rank; ++i) {
          if (i) text(out, ", ");
          extent_text(out, p.extents[i]);
        }
        text(out, "], ");
        text(out, info(p.dtype).name);
        text(out, ")");
        break;
    }
  }
  text(out, ")`");
  end(out);

  out.begin(1);
  text(out, "Expects ");
  number(out, static_cast<std::int64_t>(N));
  text(out, " parameters");
  end(out);

  out.begin(2);
  text(out, ", expected to match ");
  text(out, params[0].name);
  text(out, ".device.index");
  end(out);

  for (int k = 0; k < static_cast<int>(N); ++k) {
    const Param& p = params[k];
    out.begin(param_slot(k, 0));
    text(out, "#");
    number(out, k);
    end(out);
    out.begin(param_slot(k, 1));
    text(out, p.name);
    text(out, ".shape");
    end(out);
    out.begin(param_slot(k, 2));
    text(out, p.name);
    text(out, ".strides");
    end(out);
    out.begin(param_slot(k, 3));
    text(out, ", expected ndim=");
    number(out, p.rank);
    end(out);
    out.begin(param_slot(k, 4));
    text(out, ", expected dtype=");
    text(out, info(p.dtype).name);
    end(out);
    out.begin(param_slot(k, 5));
    text(out, ", expected data alignment=");
    number(out, p.alignment);
    text(out, " bytes");
    end(out);
    for (int i = 0; i < kMaxRank; ++i) {
      out.begin(param_slot(k, 6 + i));
      if (p.kind == ParamKind::tensor && i < p.rank) {
        const Extent e = p.extents[i];
        if (e.symbolic()) {
          const SymbolSite site = sites[e.symbol];
          text(out, ", expected to match ");
          text(out, params[site.param].name);
          text(out, ".shape[");
          number(out, site.dim);
          text(out, "]");
        } else {
          text(out, ", expected to be ");
          number(out, e.value);
        }
      }
      end(out);
      out.begin(param_slot(k, 6 + kMaxRank + i));
      if (p.kind == ParamKind::tensor && i < p.rank && p.strides[i].rule == StrideRule::fixed) {
        text(out, ", expected to be ");
        number(out, p.strides[i].value);
      }
      end(out);
    }
  }
}

template <const auto& Params>
struct TextPool {
  static constexpr std::size_t size = [] {
    Measure m;
    emit(m, Params);
    return m.size;
  }();
  static constexpr std::array<char, size> chars = [] {
    std::array<char, size> a{};
    Write<size> w{&a};
    emit(w, Params);
    return a;
  }();
  static constexpr auto starts = [] {
    Locate<slot_count(std::size(Params))> l;
    emit(l, Params);
    return l.start;
  }();
  static constexpr const char* at(int slot) { return chars.data() + starts[slot]; }
};

template <const auto& Params>
constexpr LibraryTexts make_texts() {
  using Pool = TextPool<Params>;
  LibraryTexts t{};
  t.signature = Pool::at(0);
  t.count = Pool::at(1);
  t.device = Pool::at(2);
  for (int k = 0; k < static_cast<int>(std::size(Params)); ++k) {
    ParamTexts& p = t.params[k];
    p.position = Pool::at(param_slot(k, 0));
    p.shape = Pool::at(param_slot(k, 1));
    p.strides = Pool::at(param_slot(k, 2));
    p.ndim = Pool::at(param_slot(k, 3));
    p.dtype = Pool::at(param_slot(k, 4));
    p.alignment = Pool::at(param_slot(k, 5));
    for (int i = 0; i < kMaxRank; ++i) {
      p.extent[i] = Pool::at(param_slot(k, 6 + i));
      p.stride[i] = Pool::at(param_slot(k, 6 + kMaxRank + i));
    }
  }
  return t;
}

}  // namespace detail

template <const auto& Params>
inline constexpr LibraryTexts texts = detail::make_texts<Params>();

// Everything the validator needs of one library.
struct ArgumentTable {
  const Param* params;
  int count;
  const LibraryTexts* texts;
};

template <const auto& Params>
constexpr ArgumentTable argument_table() {
  static_assert(valid_table(Params), "malformed argument table");
  return {Params, static_cast<int>(std::size(Params)), &texts<Params>};
}

}  // namespace tarnvik::frame
