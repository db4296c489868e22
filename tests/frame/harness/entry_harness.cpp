#include "entry_harness.h"

#include "cuda_dialect_runtime.h"

#include <tvm/ffi/c_api.h>
#include <tvm/ffi/extra/c_env_api.h>

extern "C" int32_t __tvm_ffi_harness_probe_sm87(void*, const TVMFFIAny*, int32_t, TVMFFIAny*);

namespace harness {

Counters& counters() {
  static Counters c;
  return c;
}
void reset() { counters() = {}; }

int32_t call_entry(const void* packed_args, int32_t num_args) {
  return __tvm_ffi_harness_probe_sm87(nullptr, static_cast<const TVMFFIAny*>(packed_args), num_args,
                                      nullptr);
}

}  // namespace harness

// ---- TVM FFI -------------------------------------------------------------------------------------

extern "C" void TVMFFIErrorSetRaisedFromCStrParts(const char* kind, const char** parts, int32_t n) {
  // Touch every part, as TVM FFI's concatenation does, so a bad pointer shows under the sanitizer.
  volatile char sink = kind[0];
  for (int32_t i = 0; i < n; ++i) {
    for (const char* p = parts[i]; *p; ++p) sink = *p;
  }
  (void)sink;
  ++harness::counters().errors;
}

extern "C" void TVMFFIErrorSetRaisedFromCStr(const char* kind, const char* message) {
  volatile char sink = kind[0];
  sink = message[0];
  (void)sink;
  ++harness::counters().errors;
}

extern "C" TVMFFIStreamHandle TVMFFIEnvGetStream(int32_t, int32_t) {
  return reinterpret_cast<TVMFFIStreamHandle>(0x5000);
}

// ---- CUDA dialect runtime: loaded and prepared, one device ----------------------------------------

extern "C" const unsigned char kernels_binary[16] = {};

extern "C" int32_t cuda_dialect_init_library_once(void*, cuda_dialect_library_load_fn,
                                                  cuda_dialect_device_load_fn, cuda_dialect_raise_fn) {
  ++harness::counters().inits;
  return 0;
}
extern "C" int32_t cuda_dialect_unload_library_once(void*) { return 0; }
extern "C" const char* cuda_dialect_get_error_name(int32_t) { return "cudaErrorInvalidConfiguration"; }
extern "C" int32_t _cudaLibraryLoadData(cudaLibrary_t*, const void*, cudaJitOption*, void**, unsigned,
                                        cudaLibraryOption*, void**, unsigned) {
  return 0;
}
extern "C" int32_t _cudaLibraryGetKernel(cudaKernel_t*, cudaLibrary_t, const char*) { return 0; }
extern "C" int32_t _cudaDeviceGetAttribute(int* value, cudaDeviceAttr, int) {
  *value = 0;
  return 0;
}
extern "C" int32_t _cuKernelGetAttribute(int* value, CUfunction_attribute, CUkernel, CUdevice) {
  *value = 0;
  return 0;
}
extern "C" int32_t _cudaKernelSetAttributeForDevice(cudaKernel_t, cudaFuncAttribute, int, int) { return 0; }
extern "C" int32_t _cudaFuncSetAttribute(const void*, cudaFuncAttribute, int) { return 0; }
extern "C" int32_t _cudaGetDevice(int* device) {
  *device = 0;
  return 0;
}
extern "C" int32_t _cudaSetDevice(int) { return 0; }
extern "C" int32_t _cudaLaunchKernelEx(const cudaLaunchConfig_t* config, cudaKernel_t, void** params) {
  ++harness::counters().launches;
  // Read the whole configuration and every parameter record, as a launch copies them.
  volatile unsigned sink = config->gridDim.x + config->blockDim.x;
  for (int i = 0; i < 8; ++i) sink = *static_cast<const unsigned char*>(params[i]);
  (void)sink;
  return config->gridDim.x == 0 ? 9 : 0;  // a zero grid is refused, as the runtime refuses it
}
