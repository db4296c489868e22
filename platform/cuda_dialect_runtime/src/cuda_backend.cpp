// The `cuda` backend: the wrappers over the CUDA runtime, statically linked. Driver functions are
// reached through the runtime's entry-point query, so the library needs no libcuda to load and a
// machine without a driver sees the runtime's error from the first call instead of a loader failure.
#include "backend.h"
#include "cuda_dialect_runtime.h"

#include <cudaTypedefs.h>

namespace cuda_dialect {
namespace {

struct KernelGetAttribute {
  PFN_cuKernelGetAttribute_v12000 function = nullptr;
  int32_t status = 0;
};

const KernelGetAttribute& kernel_get_attribute() {
  static const KernelGetAttribute entry = [] {
    KernelGetAttribute e;
    void* function = nullptr;
    cudaDriverEntryPointQueryResult found = cudaDriverEntryPointSymbolNotFound;
    e.status = cudaGetDriverEntryPointByVersion("cuKernelGetAttribute", &function, 12000,
                                                cudaEnableDefault, &found);
    if (e.status == 0 && (found != cudaDriverEntryPointSuccess || function == nullptr)) {
      e.status = cudaErrorSymbolNotFound;
    }
    if (e.status == 0) e.function = reinterpret_cast<PFN_cuKernelGetAttribute_v12000>(function);
    return e;
  }();
  return entry;
}

}  // namespace

int32_t device_count(int* count) { return cudaGetDeviceCount(count); }
int32_t library_unload(cudaLibrary_t library) { return cudaLibraryUnload(library); }

}  // namespace cuda_dialect

extern "C" {

int32_t _cudaLibraryLoadData(cudaLibrary_t* library, const void* code, enum cudaJitOption* jit_options,
                             void** jit_option_values, unsigned int num_jit_options,
                             enum cudaLibraryOption* library_options, void** library_option_values,
                             unsigned int num_library_options) {
  return cudaLibraryLoadData(library, code, jit_options, jit_option_values, num_jit_options,
                             library_options, library_option_values, num_library_options);
}

int32_t _cudaLibraryGetKernel(cudaKernel_t* kernel, cudaLibrary_t library, const char* name) {
  return cudaLibraryGetKernel(kernel, library, name);
}

int32_t _cudaDeviceGetAttribute(int* value, enum cudaDeviceAttr attribute, int device) {
  return cudaDeviceGetAttribute(value, attribute, device);
}

int32_t _cuKernelGetAttribute(int* value, CUfunction_attribute attribute, CUkernel kernel,
                              CUdevice device) {
  const auto& entry = cuda_dialect::kernel_get_attribute();
  if (entry.function == nullptr) return entry.status;
  return entry.function(value, attribute, kernel, device);
}

int32_t _cudaKernelSetAttributeForDevice(cudaKernel_t kernel, enum cudaFuncAttribute attribute,
                                         int value, int device) {
  return cudaKernelSetAttributeForDevice(kernel, attribute, value, device);
}

int32_t _cudaFuncSetAttribute(const void* function, enum cudaFuncAttribute attribute, int value) {
  return cudaFuncSetAttribute(function, attribute, value);
}

int32_t _cudaGetDevice(int* device) { return cudaGetDevice(device); }

int32_t _cudaSetDevice(int device) { return cudaSetDevice(device); }

int32_t _cudaLaunchKernelEx(const cudaLaunchConfig_t* config, cudaKernel_t kernel, void** params) {
  // The runtime accepts a library kernel handle wherever it takes a kernel function.
  return cudaLaunchKernelExC(config, reinterpret_cast<const void*>(kernel), params);
}

}  // extern "C"
