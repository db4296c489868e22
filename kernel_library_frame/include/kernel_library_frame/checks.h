// The checks every kernel-library entry applies to its packed arguments, in their fixed order,
// driven by the library's argument table. The first failing rule raises one error, assembled from
// the table's constant texts, and the checks stop.
#pragma once

#include "kernel_library_frame/argument_table.h"
#include "kernel_library_frame/records.h"

#include <cstdint>

namespace tarnvik::frame {

// The library's error raiser: kind, number of parts (2, 5, 6 or 7), then seven parts, null beyond
// the count.
using RaiseParts = void (*)(const char* kind, std::int32_t count, const char* p0, const char* p1,
                            const char* p2, const char* p3, const char* p4, const char* p5,
                            const char* p6);

// What a tensor argument was checked to be; strides are the caller's, or the compact row-major
// strides of its shape where the caller gave none.
struct CheckedTensor {
  void* data;
  std::int64_t shape[kMaxRank];
  std::int64_t strides[kMaxRank];
};

// The values the checks bound, for the launch.
struct CheckedCall {
  std::int32_t device_id;
  std::int64_t symbols[kMaxSymbols];
  union Value {
    CheckedTensor tensor;
    double real;      // float parameters, as a double until the launch converts them
    std::int32_t integer;
  } values[kMaxParams];

  const CheckedTensor& tensor(int k) const { return values[k].tensor; }
  std::int32_t symbol(int s) const { return static_cast<std::int32_t>(symbols[s]); }
  float real32(int k) const;
  std::int32_t integer(int k) const { return values[k].integer; }
};

// Applies every check in order. Returns true when all pass (and `call` holds the bound values);
// otherwise raises through `raise` and returns false. Reads only the caller's records; allocates
// nothing.
bool check_arguments(const ArgumentTable& table, const PackedArg* args, std::int32_t num_args,
                     CheckedCall& call, RaiseParts raise);

// A double as float32: round to nearest even, out-of-range magnitudes to infinities.
float to_float32(double value);

inline float CheckedCall::real32(int k) const { return to_float32(values[k].real); }

}  // namespace tarnvik::frame
