// KernelTensorArg: the by-value kernel parameter of one tensor. The data pointer, then each dynamic
// extent as int32 and each dynamic stride (in elements) as int64, both in the kernel's mode order.
// Fixed extents and strides are compiled into the kernel; a tensor with none left is its data
// pointer alone. Shared by the host launch code and the kernels, so the layouts cannot differ.
#pragma once

#include <cstdint>

namespace tarnvik::frame {

template <int Extents, int Strides>
struct KernelTensorArg {
  void* data;
  std::int32_t extents[Extents];
  std::int64_t strides[Strides];
};

template <int Extents>
struct KernelTensorArg<Extents, 0> {
  void* data;
  std::int32_t extents[Extents];
};

template <int Strides>
struct KernelTensorArg<0, Strides> {
  void* data;
  std::int64_t strides[Strides];
};

template <>
struct KernelTensorArg<0, 0> {
  void* data;
};

static_assert(sizeof(KernelTensorArg<3, 3>) == 8 + 3 * 4 + 4 + 3 * 8, "int64 strides are 8-aligned");
static_assert(sizeof(KernelTensorArg<2, 1>) == 8 + 2 * 4 + 8);
static_assert(sizeof(KernelTensorArg<1, 0>) == 16 && sizeof(KernelTensorArg<0, 0>) == 8);

}  // namespace tarnvik::frame
