// The CUDA dialect runtime: the small layer through which every kernel library loads its embedded
// GPU code once and reaches the CUDA runtime and driver.
//
// Two builds export these same functions:
//  - the `cuda` backend (the product, build/deliverables/libcuda_dialect_runtime.so) over the real
//    CUDA runtime; it does not link libcuda, so it loads on a machine without a driver and its calls
//    fail there with a CUDA status code;
//  - the `host` backend (build/host-device/libcuda_dialect_runtime.so) over the host SIMT executor,
//    which runs a shipped kernel library on the CPU (see cuda_dialect_host.h).
//
// Every function returns a CUDA status code (0 for success) unless it says otherwise.
#pragma once

#include <cuda.h>  // CUkernel, CUfunction_attribute: types only, libcuda is never linked
#include <cuda_runtime_api.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CUDA_DIALECT_API __attribute__((visibility("default")))

// Loads the library's GPU code into *library (a kernel library's `_cuda_init`).
typedef int32_t (*cuda_dialect_library_load_fn)(cudaLibrary_t* library);
// Resolves the library's kernels and prepares them for one device (`_cuda_load_to_device`).
typedef int32_t (*cuda_dialect_device_load_fn)(cudaLibrary_t library, int32_t device);
// Raises an error of the given kind and message for the calling thread (TVMFFIErrorSetRaisedFromCStr).
typedef void (*cuda_dialect_raise_fn)(const char* kind, const char* message);

// Once-only initialisation of one kernel library, called on every entry call after its checks.
// `state` is the library's zero-initialised 8-byte word, owned by the runtime. Returns 0 when the
// code is loaded and every kernel handle is set and prepared for every device; otherwise raises an
// error through `raise` and returns nonzero. Safe when first calls race from several threads; a
// failed initialisation is retried by the next call.
CUDA_DIALECT_API int32_t cuda_dialect_init_library_once(void* state, cuda_dialect_library_load_fn load,
                                                        cuda_dialect_device_load_fn load_to_device,
                                                        cuda_dialect_raise_fn raise);
// Releases what the initialisation loaded (a kernel library's destructor).
CUDA_DIALECT_API int32_t cuda_dialect_unload_library_once(void* state);
// The name of a CUDA status code ("cudaErrorInvalidValue"); never null.
CUDA_DIALECT_API const char* cuda_dialect_get_error_name(int32_t code);

// Wrappers of the CUDA runtime and driver functions of the same name without the underscore.
CUDA_DIALECT_API int32_t _cudaLibraryLoadData(cudaLibrary_t* library, const void* code,
                                              enum cudaJitOption* jit_options, void** jit_option_values,
                                              unsigned int num_jit_options,
                                              enum cudaLibraryOption* library_options,
                                              void** library_option_values,
                                              unsigned int num_library_options);
CUDA_DIALECT_API int32_t _cudaLibraryGetKernel(cudaKernel_t* kernel, cudaLibrary_t library,
                                               const char* name);
CUDA_DIALECT_API int32_t _cudaDeviceGetAttribute(int* value, enum cudaDeviceAttr attribute, int device);
CUDA_DIALECT_API int32_t _cuKernelGetAttribute(int* value, CUfunction_attribute attribute,
                                               CUkernel kernel, CUdevice device);
CUDA_DIALECT_API int32_t _cudaKernelSetAttributeForDevice(cudaKernel_t kernel,
                                                          enum cudaFuncAttribute attribute, int value,
                                                          int device);
CUDA_DIALECT_API int32_t _cudaFuncSetAttribute(const void* function, enum cudaFuncAttribute attribute,
                                               int value);
CUDA_DIALECT_API int32_t _cudaGetDevice(int* device);
CUDA_DIALECT_API int32_t _cudaSetDevice(int device);
CUDA_DIALECT_API int32_t _cudaLaunchKernelEx(const cudaLaunchConfig_t* config, cudaKernel_t kernel,
                                             void** params);

#ifdef __cplusplus
}
#endif
