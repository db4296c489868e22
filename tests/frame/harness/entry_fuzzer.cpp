// Fuzzes a kernel-library entry with arbitrary argument arrays and tensor records: whatever the
// caller passes, the entry must return 0 (and launch) or -1 with exactly one error raised, and
// read nothing outside the records it was given (AddressSanitizer).
#include "entry_harness.h"
#include "kernel_library_frame/records.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

namespace f = tarnvik::frame;

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  template <class T>
  T take() {
    T v{};
    const size_t n = size_ - at_ < sizeof(T) ? size_ - at_ : sizeof(T);
    std::memcpy(&v, data_ + at_, n);
    at_ += n;
    return v;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// Memory a tensor record may point its data at; the stand-in launch never reads it.
alignas(64) unsigned char g_data[256];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  Input in(bytes, size);
  const int count = in.take<uint8_t>() % 12;
  std::vector<f::PackedArg> args(static_cast<size_t>(count > 0 ? count : 1));
  // Each record and its arrays in their own exact-size allocations, so any over-read is caught.
  std::vector<std::unique_ptr<unsigned char[]>> owned;
  std::vector<std::unique_ptr<int64_t[]>> arrays;
  static const int32_t kTypes[] = {0, 1, 2, 3, 7, 70, 7, 70, 8, 64};
  for (int k = 0; k < count; ++k) {
    f::PackedArg& a = args[static_cast<size_t>(k)];
    const uint8_t selector = in.take<uint8_t>();
    a.type_index = selector < 250 ? kTypes[selector % 10] : in.take<int32_t>();
    a.reserved = 0;
    a.v_int64 = in.take<int64_t>();
    if (a.type_index != f::kDLTensorPtr && a.type_index != f::kTensorObject) continue;

    const size_t header = a.type_index == f::kTensorObject ? f::kTensorObjectHeader : 0;
    owned.emplace_back(new unsigned char[header + sizeof(f::TensorRecord)]());
    auto* t = reinterpret_cast<f::TensorRecord*>(owned.back().get() + header);
    a.v_ptr = owned.back().get();
    t->data = g_data + in.take<uint8_t>() % 64;
    t->device_type = in.take<uint8_t>() < 224 ? 2 : in.take<int32_t>();
    t->device_id = in.take<uint8_t>() < 224 ? 0 : in.take<int32_t>();
    const uint8_t ndim = in.take<uint8_t>();
    t->ndim = ndim % 6;
    const uint8_t dtype = in.take<uint8_t>();
    static const uint8_t kDtypes[][2] = {{4, 16}, {2, 32}, {0, 32}, {0, 64}, {1, 8}};
    t->dtype_code = kDtypes[dtype % 5][0];
    t->dtype_bits = kDtypes[dtype % 5][1];
    t->dtype_lanes = dtype < 240 ? 1 : 2;
    t->byte_offset = in.take<uint8_t>() < 240 ? 0 : 16;
    const size_t dims = static_cast<size_t>(t->ndim);
    arrays.emplace_back(new int64_t[dims > 0 ? dims : 1]);
    int64_t* shape = arrays.back().get();
    for (size_t i = 0; i < dims; ++i) {
      const uint8_t small = in.take<uint8_t>();
      shape[i] = small < 200 ? small % 9 : in.take<int64_t>();
    }
    t->shape = shape;
    if (in.take<uint8_t>() < 64) {
      t->strides = nullptr;
    } else {
      arrays.emplace_back(new int64_t[dims > 0 ? dims : 1]);
      int64_t* strides = arrays.back().get();
      for (size_t i = 0; i < dims; ++i) {
        const uint8_t small = in.take<uint8_t>();
        strides[i] = small < 200 ? (small % 40) - 8 : in.take<int64_t>();
      }
      t->strides = strides;
    }
  }

  harness::reset();
  const int32_t rc = harness::call_entry(args.data(), count);
  const harness::Counters c = harness::counters();
  const bool ok = (rc == 0 && c.errors == 0 && c.launches == 1) || (rc == -1 && c.errors == 1);
  if (!ok) std::abort();
  return 0;
}
