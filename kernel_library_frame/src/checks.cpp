/*
 * Validates a kernel-library call's packed arguments against its argument table and binds the
 * accepted values into a CheckedCall. check_arguments compares the argument count first. It then
 * walks the parameters in table order and dispatches on each kind, sending tensors to
 * check_tensor. check_tensor finds the DLTensor record and checks its alignment, device, rank,
 * device type, dtype, offset, extents and strides, in that order. A Failure built for the current
 * argument raises the first failing rule from the table's texts and returns false, which ends the
 * walk.
 */
#include "kernel_library_frame/checks.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace tarnvik::frame {
namespace {

constexpr const char* kTypeError = "TypeError";
constexpr const char* kValueError = "ValueError";
constexpr const char* kOnArgument = "on argument ";
constexpr const char* kInt32Range = ", expected to be in int32 range [-2147483648, 2147483647]";

// True only when narrowing round-trips: 2147483648 narrows to -2147483648 and fails.
bool fits_int32(std::int64_t v) { return v == static_cast<std::int32_t>(v); }

// One failing rule: the parts of its message around the argument's position and the signature.
class Failure {
 public:
  // Holds a reference to the table's texts; `k` selects the per-parameter texts. Every raising
  // method returns false, so a caller can write `return fail.x(...)`.
  Failure(const ArgumentTable& table, int k, RaiseParts raise)
      : texts_(*table.texts), k_(k), raise_(raise) {}

  // "Mismatched type " "on argument " #k SIG expectation
  bool type(const char* expectation) const {
    raise_(kTypeError, 5, "Mismatched type ", kOnArgument, position(), texts_.signature, expectation,
           nullptr, nullptr);
    return false;
  }
  // head "on argument " #k SIG expectation
  bool value5(const char* head, const char* expectation) const {
    raise_(kValueError, 5, head, kOnArgument, position(), texts_.signature, expectation, nullptr,
           nullptr);
    return false;
  }
  // head what "on argument " #k SIG expectation
  bool value6(const char* head, const char* what, const char* expectation) const {
    raise_(kValueError, 6, head, what, kOnArgument, position(), texts_.signature, expectation,
           nullptr);
    return false;
  }
  // head name [i] "on argument " #k SIG expectation
  bool value7(const char* head, const char* name, int dim, const char* expectation) const {
    // The dimension's text is looked up in kDimension by `dim`.
    raise_(kValueError, 7, head, name, kDimension[dim], kOnArgument, position(), texts_.signature,
           expectation);
    return false;
  }
  const ParamTexts& param() const { return texts_.params[k_]; }
  const LibraryTexts& library() const { return texts_; }

 private:
  const char* position() const { return texts_.params[k_].position; }
  const LibraryTexts& texts_;
  int k_;
  RaiseParts raise_;
};

// A tensor object's record sits 24 bytes past the object start. Any other type index yields null,
// which check_tensor reports as a type mismatch.
const TensorRecord* tensor_record(const PackedArg& arg) {
  if (arg.type_index == kDLTensorPtr) return static_cast<const TensorRecord*>(arg.v_ptr);
  if (arg.type_index == kTensorObject) {
    return reinterpret_cast<const TensorRecord*>(static_cast<const char*>(arg.v_ptr) +
                                                 kTensorObjectHeader);
  }
  return nullptr;
}

bool check_tensor(const Param& p, int k, const PackedArg& arg, const Failure& fail, CheckedCall& call,
                  bool* bound) {
  const TensorRecord* t = tensor_record(arg);
  if (!t) return fail.type(", expected Tensor");

  // The address must be a multiple of p.alignment. With alignment 16, an address ending in 0x8
  // fails.
  if (reinterpret_cast<std::uintptr_t>(t->data) % static_cast<unsigned>(p.alignment) != 0) {
    return fail.value5("Misaligned Tensor data ", fail.param().alignment);
  }
  // The tensor at argument 0 sets the call's device, and each later tensor must be on the same
  // device index.
  if (k == 0) {
    call.device_id = t->device_id;
  } else if (t->device_id != call.device_id) {
    return fail.value6("Mismatched ", "device index ", fail.library().device);
  }
  // Rank is checked before the shape is read, so the loops below read exactly p.rank entries.
  if (t->ndim != p.rank) return fail.value5("Mismatched Tensor ", fail.param().ndim);
  if (t->device_type != kDeviceCuda) {
    return fail.value5("Mismatched Tensor ", ", expected device_type=cuda");
  }
  const DataTypeInfo type = info(p.dtype);
  if (t->dtype_code != type.code || t->dtype_bits != type.bits || t->dtype_lanes != 1) {
    return fail.value5("Mismatched Tensor ", fail.param().dtype);
  }
  if (t->byte_offset != 0) return fail.value5("Mismatched Tensor ", ", expected byte_offset=0");

  CheckedTensor& out = call.values[k].tensor;
  out.data = t->data;
  const char* shape_name = fail.param().shape;
  for (int i = 0; i < p.rank; ++i) {
    const std::int64_t extent = t->shape[i];
    const Extent e = p.extents[i];
    if (!e.symbolic()) {
      if (extent != e.value) return fail.value7("Mismatched ", shape_name, i, fail.param().extent[i]);
    } else if (!bound[e.symbol]) {
      if (!fits_int32(extent)) return fail.value7("Out of bound ", shape_name, i, kInt32Range);
      call.symbols[e.symbol] = extent;
      bound[e.symbol] = true;
    } else if (extent != call.symbols[e.symbol]) {
      return fail.value7("Mismatched ", shape_name, i, fail.param().extent[i]);
    }
    out.shape[i] = extent;
  }

  // Missing strides become compact row-major. Shape {2,3,4} gives strides {12,4,1}.
  if (t->strides) {
    for (int i = 0; i < p.rank; ++i) out.strides[i] = t->strides[i];
  } else {
    // Compact row-major, in wrapping arithmetic: the extents are the caller's and may be huge.
    std::uint64_t s = 1;
    for (int i = p.rank - 1; i >= 0; --i) {
      out.strides[i] = static_cast<std::int64_t>(s);
      s *= static_cast<std::uint64_t>(out.shape[i]);
    }
  }
  const char* strides_name = fail.param().strides;
  for (int i = 0; i < p.rank; ++i) {
    // An extent-1 dimension is only ever indexed at 0, so its stride is not checked.
    if (out.shape[i] == 1) continue;
    const Stride rule = p.strides[i];
    if (rule.rule == StrideRule::fixed && out.strides[i] != rule.value) {
      return fail.value7("Mismatched ", strides_name, i, fail.param().stride[i]);
    }
    // The test reads the low three bits of the two's-complement value, so negative multiples of 8
    // also pass.
    if (rule.rule == StrideRule::div8 && (static_cast<std::uint64_t>(out.strides[i]) & 7u) != 0) {
      return fail.value7("Invalid ", strides_name, i, ", expected to be divisible by 8");
    }
  }
  return true;
}

}  // namespace

float to_float32(double value) {
  // Magnitudes from half an ulp above FLT_MAX round to infinity (FLT_MAX's significand is odd, so
  // the tie goes up); below it the conversion is exact rounding.
  constexpr double kOverflow = 0x1.ffffffp127;
  // NaN maps to quiet NaN. Magnitudes at or above FLT_MAX plus half an ulp become infinity with
  // the value's sign. The rest convert by static_cast.
  if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
  if (std::fabs(value) >= kOverflow) {
    return std::signbit(value) ? -std::numeric_limits<float>::infinity()
                               : std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(value);
}

bool check_arguments(const ArgumentTable& table, const PackedArg* args, std::int32_t num_args,
                     CheckedCall& call, RaiseParts raise) {
  // On a count mismatch, a two-part TypeError is raised before any argument is read.
  if (num_args != table.count) {
    raise(kTypeError, 2, table.texts->count, table.texts->signature, nullptr, nullptr, nullptr,
          nullptr, nullptr);
    return false;
  }
  // Per-call flags marking which shape symbols an earlier tensor has fixed.
  bool bound[kMaxSymbols] = {};
  for (int k = 0; k < table.count; ++k) {
    const Param& p = table.params[k];
    const PackedArg& arg = args[k];
    const Failure fail(table, k, raise);
    switch (p.kind) {
      case ParamKind::none:
        if (arg.type_index != kNone) return fail.type(", expected None");
        break;
      case ParamKind::float32:
        // Int and bool payloads are read as int64 and widened to double, so 3 becomes 3.0.
        if (arg.type_index == kInt || arg.type_index == kBool) {
          call.values[k].real = static_cast<double>(arg.v_int64);
        } else if (arg.type_index == kFloat) {
          call.values[k].real = arg.v_float64;
        } else {
          return fail.type(", expected float");
        }
        break;
      case ParamKind::int32:
        if (arg.type_index != kInt && arg.type_index != kBool) return fail.type(", expected int");
        // Int32 accepts int and bool; 3000000000 is refused as "Out of bound".
        if (!fits_int32(arg.v_int64)) return fail.value6("Out of bound ", "value ", kInt32Range);
        call.values[k].integer = static_cast<std::int32_t>(arg.v_int64);
        break;
      case ParamKind::tensor:
        // check_tensor has already raised, so false is passed on as is.
        if (!check_tensor(p, k, arg, fail, call, bound)) return false;
        break;
    }
  }
  return true;
}

}  // namespace tarnvik::frame
