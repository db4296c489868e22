// The caller's records as a kernel-library entry reads them: TVM FFI's packed argument and DLPack's
// tensor record, laid out as on a 64-bit target. Declared here by their layout so that the checks
// build and are tested without TVM FFI; the library build asserts that TVM FFI's own types agree.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnvik::frame {

// TVMFFIAny: 32-bit type index, 4 bytes the entry never reads, 8-byte payload.
struct PackedArg {
  std::int32_t type_index;
  std::uint32_t reserved;
  union {
    std::int64_t v_int64;
    double v_float64;
    void* v_ptr;
  };
};
static_assert(sizeof(PackedArg) == 16 && offsetof(PackedArg, v_int64) == 8);

// The type indices an entry accepts.
enum TypeIndex : std::int32_t {
  kNone = 0,
  kInt = 1,
  kBool = 2,
  kFloat = 3,
  kDLTensorPtr = 7,
  kTensorObject = 70,
};

// A tensor object's DLTensor starts after the 24-byte object header.
inline constexpr std::size_t kTensorObjectHeader = 24;

// DLPack's DLTensor.
struct TensorRecord {
  void* data;
  std::int32_t device_type;
  std::int32_t device_id;
  std::int32_t ndim;
  std::uint8_t dtype_code;
  std::uint8_t dtype_bits;
  std::uint16_t dtype_lanes;
  const std::int64_t* shape;
  const std::int64_t* strides;
  std::uint64_t byte_offset;
};
static_assert(sizeof(TensorRecord) == 48);
static_assert(offsetof(TensorRecord, device_type) == 8 && offsetof(TensorRecord, device_id) == 12);
static_assert(offsetof(TensorRecord, ndim) == 16 && offsetof(TensorRecord, dtype_code) == 20);
static_assert(offsetof(TensorRecord, dtype_bits) == 21 && offsetof(TensorRecord, dtype_lanes) == 22);
static_assert(offsetof(TensorRecord, shape) == 24 && offsetof(TensorRecord, strides) == 32);
static_assert(offsetof(TensorRecord, byte_offset) == 40);

inline constexpr std::int32_t kDeviceCuda = 2;

}  // namespace tarnvik::frame
