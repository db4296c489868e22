// A minimal library in the shape of a kernel library, for the runtime's own tests: linked against
// the product runtime, its GPU code embedded, one entry that loads once and launches the axpy test
// kernel on a chosen device. Loaded after the host runtime and its host image, it runs on the CPU.
#include "cuda_dialect_runtime.h"

#include <cstdio>
#include <cstring>

extern "C" const unsigned char cdr_probe_kernels[];

namespace {

alignas(8) unsigned long long state = 0;
cudaKernel_t axpy = nullptr;
char raised[256] = "";

void raise(const char* kind, const char* message) { std::snprintf(raised, sizeof raised, "%s: %s", kind, message); }

int32_t load(cudaLibrary_t* library) {
  return _cudaLibraryLoadData(library, cdr_probe_kernels, nullptr, nullptr, 0, nullptr, nullptr, 0);
}

int32_t load_to_device(cudaLibrary_t library, int32_t device) {
  int limit = 0, fixed = 0;
  if (int32_t s = _cudaDeviceGetAttribute(&limit, cudaDevAttrMaxSharedMemoryPerBlockOptin, device)) return s;
  if (int32_t s = _cudaLibraryGetKernel(&axpy, library, "cdr_axpy_kernel")) return s;
  if (int32_t s = _cuKernelGetAttribute(&fixed, CU_FUNC_ATTRIBUTE_SHARED_SIZE_BYTES,
                                        reinterpret_cast<CUkernel>(axpy), device)) {
    return s;
  }
  return _cudaKernelSetAttributeForDevice(axpy, cudaFuncAttributeMaxDynamicSharedMemorySize, limit - fixed,
                                          device);
}

__attribute__((destructor)) void unload() { cuda_dialect_unload_library_once(&state); }

}  // namespace

// y = y + alpha * x on `device`; 0, or a CUDA status code with the raised error in cdr_probe_raised().
extern "C" __attribute__((visibility("default"))) int cdr_probe_axpy(int device, const float* x, float* y,
                                                                     float alpha, int n) {
  raised[0] = '\0';
  if (int32_t s = cuda_dialect_init_library_once(&state, &load, &load_to_device, &raise)) return s;
  int previous = 0;
  if (int32_t s = _cudaGetDevice(&previous)) return s;
  if (previous != device) {
    if (int32_t s = _cudaSetDevice(device)) return s;
  }
  cudaLaunchConfig_t config{};
  config.gridDim = dim3((n + 127) / 128);
  config.blockDim = dim3(128);
  void* params[] = {&x, &y, &alpha, &n};
  const int32_t launched = _cudaLaunchKernelEx(&config, axpy, params);
  if (previous != device) {
    if (int32_t s = _cudaSetDevice(previous)) return s;
  }
  return launched;
}

extern "C" __attribute__((visibility("default"))) const char* cdr_probe_raised() { return raised; }
