// The frame of one kernel library: included exactly once, by the library's host source, after it
// has defined
//   TARNVIK_LIBRARY_NAME          (by the build) the library's name, a bare identifier;
//   TARNVIK_LIBRARY_KERNELS(X)    X(kernel) for each of its kernels in launch order, each kernel a
//                                 bare identifier: the GPU image's symbol of the kernel.
// It defines the library's kernel handles, its runtime state word, its error raiser, the three
// exported loaders and the destructor, and gives the entry's steps after the checks
// (tarnvik::frame::run_entry) and the CUDA failure report.
#pragma once

#include "cuda_dialect_runtime.h"
#include "kernel_library_frame/checks.h"
#include "kernel_library_frame/launch.h"

#include <dlpack/dlpack.h>
#include <tvm/ffi/c_api.h>
#include <tvm/ffi/extra/c_env_api.h>

#include <cstddef>
#include <cstdint>

#ifndef TARNVIK_LIBRARY_NAME
#error "TARNVIK_LIBRARY_NAME names the kernel library"
#endif
#ifndef TARNVIK_LIBRARY_KERNELS
#error "TARNVIK_LIBRARY_KERNELS(X) lists the library's kernels"
#endif

// The frame reads TVM FFI's and DLPack's records through its own declarations of their layout.
static_assert(sizeof(TVMFFIAny) == sizeof(tarnvik::frame::PackedArg));
static_assert(offsetof(TVMFFIAny, v_int64) == offsetof(tarnvik::frame::PackedArg, v_int64));
static_assert(sizeof(DLTensor) == sizeof(tarnvik::frame::TensorRecord));
static_assert(offsetof(DLTensor, shape) == offsetof(tarnvik::frame::TensorRecord, shape));
static_assert(offsetof(DLTensor, byte_offset) == offsetof(tarnvik::frame::TensorRecord, byte_offset));
static_assert(sizeof(TVMFFIObject) == tarnvik::frame::kTensorObjectHeader);
static_assert(int{tarnvik::frame::kNone} == int{kTVMFFINone} && int{tarnvik::frame::kInt} == int{kTVMFFIInt} &&
              int{tarnvik::frame::kBool} == int{kTVMFFIBool} && int{tarnvik::frame::kFloat} == int{kTVMFFIFloat} &&
              int{tarnvik::frame::kDLTensorPtr} == int{kTVMFFIDLTensorPtr} &&
              int{tarnvik::frame::kTensorObject} == int{kTVMFFITensor});

#define TARNVIK_PASTE_(a, b, c) a##b##c
#define TARNVIK_PASTE(a, b, c) TARNVIK_PASTE_(a, b, c)
#define TARNVIK_STRING_(x) #x
#define TARNVIK_STRING(x) TARNVIK_STRING_(x)

// The library's own symbols.
#define TARNVIK_ENTRY TARNVIK_PASTE(__tvm_ffi_, TARNVIK_LIBRARY_NAME, )
#define TARNVIK_INTERNAL(suffix) TARNVIK_PASTE(__cute_internal_, TARNVIK_LIBRARY_NAME, suffix)
#define TARNVIK_RAISE_PARTS TARNVIK_INTERNAL(___tvm_ffi__set_error_from_parts_8)
#define TARNVIK_CUDA_INIT TARNVIK_INTERNAL(_cuda_init)
#define TARNVIK_CUDA_LOAD_TO_DEVICE TARNVIK_INTERNAL(_cuda_load_to_device)
#define TARNVIK_CUDA_LOAD TARNVIK_INTERNAL(_cuda_load)
#define TARNVIK_DESTRUCTOR TARNVIK_INTERNAL(___dtor_cuda_dialect_unload_library_once)
// The launcher and its twin, for the kernel-class path the library's symbols carry.
#define TARNVIK_LAUNCHER(path) TARNVIK_INTERNAL(TARNVIK_PASTE(_cutlass___call___, path, ))
#define TARNVIK_LAUNCHER_TWIN(path) TARNVIK_INTERNAL(TARNVIK_PASTE(__mlir_ciface_cutlass___call___, path, ))

#define TARNVIK_EXPORT extern "C" __attribute__((visibility("default")))
#define TARNVIK_LOCAL extern "C" __attribute__((visibility("hidden")))
#define TARNVIK_LOCAL_DATA(declaration) \
  extern "C" {                          \
  __attribute__((visibility("hidden"))) declaration; \
  }

// The library's GPU code, embedded by the build.
TARNVIK_LOCAL const unsigned char kernels_binary[];

// One handle per kernel, a global bearing the kernel's own name, set by the loaders.
#define TARNVIK_DEFINE_HANDLE_(kernel) TARNVIK_LOCAL_DATA(cudaKernel_t kernel = nullptr)
TARNVIK_LIBRARY_KERNELS(TARNVIK_DEFINE_HANDLE_)
#undef TARNVIK_DEFINE_HANDLE_

// The runtime's word for this library; the library only passes its address.
TARNVIK_LOCAL_DATA(std::uint64_t kernel_library_state = 0)

TARNVIK_LOCAL void TARNVIK_RAISE_PARTS(const char* kind, std::int32_t count, const char* p0,
                                       const char* p1, const char* p2, const char* p3,
                                       const char* p4, const char* p5, const char* p6) {
  const char* parts[8] = {p0, p1, p2, p3, p4, p5, p6, nullptr};
  TVMFFIErrorSetRaisedFromCStrParts(kind, parts, count);
}

namespace tarnvik::frame::library {

struct KernelSlot {
  const char* name;
  cudaKernel_t* handle;
};

#define TARNVIK_KERNEL_SLOT_(kernel) KernelSlot{TARNVIK_STRING(kernel), &kernel},
inline constexpr KernelSlot kKernels[] = {TARNVIK_LIBRARY_KERNELS(TARNVIK_KERNEL_SLOT_)};
#undef TARNVIK_KERNEL_SLOT_

// Resolves every kernel and lets it use all the shared memory the device allows beyond its static
// shared memory; `set` applies one function attribute (per device, or for the current device).
template <class SetAttribute>
std::int32_t prepare_kernels(cudaLibrary_t library, int device, SetAttribute set) {
  int limit = 0;
  if (std::int32_t s = _cudaDeviceGetAttribute(&limit, cudaDevAttrMaxSharedMemoryPerBlockOptin, device)) {
    return s;
  }
  for (const KernelSlot& kernel : kKernels) {
    if (std::int32_t s = _cudaLibraryGetKernel(kernel.handle, library, kernel.name)) return s;
    int static_bytes = 0;
    if (std::int32_t s = _cuKernelGetAttribute(&static_bytes, CU_FUNC_ATTRIBUTE_SHARED_SIZE_BYTES,
                                               *kernel.handle, device)) {
      return s;
    }
    if (std::int32_t s = set(*kernel.handle, cudaFuncAttributeMaxDynamicSharedMemorySize,
                             limit - static_bytes)) {
      return s;
    }
    if (std::int32_t s = set(*kernel.handle, cudaFuncAttributeNonPortableClusterSizeAllowed, 1)) {
      return s;
    }
  }
  return 0;
}

}  // namespace tarnvik::frame::library

TARNVIK_EXPORT std::int32_t TARNVIK_CUDA_INIT(cudaLibrary_t* library) {
  return _cudaLibraryLoadData(library, kernels_binary, nullptr, nullptr, 0, nullptr, nullptr, 0);
}

TARNVIK_EXPORT std::int32_t TARNVIK_CUDA_LOAD_TO_DEVICE(cudaLibrary_t library, std::int32_t device) {
  return tarnvik::frame::library::prepare_kernels(
      library, device, [device](cudaKernel_t kernel, cudaFuncAttribute attribute, int value) {
        return _cudaKernelSetAttributeForDevice(kernel, attribute, value, device);
      });
}

TARNVIK_EXPORT std::int32_t TARNVIK_CUDA_LOAD(cudaLibrary_t library) {
  int device = 0;
  if (std::int32_t s = _cudaGetDevice(&device)) return s;
  return tarnvik::frame::library::prepare_kernels(
      library, device, [](cudaKernel_t kernel, cudaFuncAttribute attribute, int value) {
        return _cudaFuncSetAttribute(reinterpret_cast<const void*>(kernel), attribute, value);
      });
}

extern "C" __attribute__((visibility("hidden"), destructor)) void TARNVIK_DESTRUCTOR() {
  cuda_dialect_unload_library_once(&kernel_library_state);
}

namespace tarnvik::frame::library {

inline constexpr RaiseParts kRaise = &TARNVIK_RAISE_PARTS;

// "CUDA Error: " and the status code's name; the entry then returns -1.
inline std::int32_t report_cuda_error(std::int32_t code) {
  TARNVIK_RAISE_PARTS("RuntimeError", 2, "CUDA Error: ", cuda_dialect_get_error_name(code), nullptr,
                      nullptr, nullptr, nullptr, nullptr);
  return -1;
}

// The entry: checks, stream, once-only loading, device switch, launch, restore. `validate(call)`
// runs right after the table's checks, for a library's own rule across its checked values: it
// raises through kRaise and returns false to refuse the call before anything else happens.
// `launch(call, stream)` builds the records from the checked values and returns the launch's
// status code.
template <class Validate, class Launch>
std::int32_t run_entry(const ArgumentTable& table, const TVMFFIAny* args, std::int32_t num_args,
                       Validate&& validate, Launch&& launch) {
  CheckedCall call;
  if (!check_arguments(table, reinterpret_cast<const PackedArg*>(args), num_args, call, kRaise)) {
    return -1;
  }
  if (!validate(static_cast<const CheckedCall&>(call))) return -1;
  void* stream = TVMFFIEnvGetStream(kDeviceCuda, call.device_id);
  if (cuda_dialect_init_library_once(&kernel_library_state, &TARNVIK_CUDA_INIT,
                                     &TARNVIK_CUDA_LOAD_TO_DEVICE, &TVMFFIErrorSetRaisedFromCStr) != 0) {
    return -1;
  }
  int previous = 0;
  if (std::int32_t s = _cudaGetDevice(&previous)) return report_cuda_error(s);
  const bool switched = previous != call.device_id;
  if (switched) {
    if (std::int32_t s = _cudaSetDevice(call.device_id)) return report_cuda_error(s);
  }
  const std::int32_t status = launch(static_cast<const CheckedCall&>(call), stream);
  if (switched) {
    if (std::int32_t s = _cudaSetDevice(previous)) return report_cuda_error(s);
  }
  if (status != 0) return report_cuda_error(status);
  return 0;
}

// The entry of a library whose table's checks are all it asks of its arguments.
template <class Launch>
std::int32_t run_entry(const ArgumentTable& table, const TVMFFIAny* args, std::int32_t num_args,
                       Launch&& launch) {
  return run_entry(table, args, num_args, [](const CheckedCall&) { return true; },
                   static_cast<Launch&&>(launch));
}

}  // namespace tarnvik::frame::library
