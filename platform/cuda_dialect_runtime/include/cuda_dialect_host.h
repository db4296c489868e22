// The host backend of the CUDA dialect runtime: what host images and tests see beyond
// cuda_dialect_runtime.h.
//
// The host backend runs a shipped kernel library on the CPU. It reads the kernel names out of the
// library's embedded sm_87 image and resolves each to the kernel of the same name compiled for the
// host from the same source, which a host image (`<library name>.host.so`, loaded after this runtime
// and before the kernel library) registers here. It emulates two devices of compute capability 8.7
// with a current device per host thread, and runs `_cudaLaunchKernelEx` on the SIMT executor with the
// very parameter records the library built. Launches run to completion before they return; the
// stream is recorded, never used.
//
// From the image it also reads what the GPU holds each launch to: a kernel's launch bound (or
// required block shape), its registers per thread and its parameter table. A block beyond the
// kernel's limit (CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK: the least of 1024, the launch bound and
// the threads whose registers fit in 65536, allocated per warp in units of 256) or off its required
// shape is refused with cudaErrorLaunchOutOfResources, as the GPU refuses it. A host registration
// whose parameters differ from the GPU code's table in count or in any size fails every launch of
// the kernel with cudaErrorInvalidKernelImage and a message on standard error naming the kernel and
// the parameter: on the GPU those arguments would arrive wrong.
//
// The test API below makes chosen calls fail, counts the calls and logs the launches. It takes and
// returns plain C types only, so that Python tests can drive it through ctypes. Every function is
// safe to call from several threads.
#pragma once

#include "cuda_dialect_runtime.h"

#include <stddef.h>

#ifdef __cplusplus
#include "simt/executor.h"

#include <type_traits>
#endif

#ifdef __cplusplus
extern "C" {
#endif

// ---- registration of host kernels ------------------------------------------------------------

#ifdef __cplusplus
// Registers the host kernel `launcher` under `name`, its GPU symbol: a kernel library's lookup of
// `name` succeeds when its image holds the symbol and a kernel is registered under it. param_sizes[i]
// is the byte size of parameter i (param_count of them), used to copy parameters into the launch
// log and held against the GPU code's parameter table. Kernels of different libraries may share a GPU name: a library loaded from <stem>.so takes
// the registration made from its own host image, <stem>.host.so, and otherwise the latest one
// (handles already resolved keep theirs). Returns 0, or -1 for a null name or launcher.
CUDA_DIALECT_API int cuda_dialect_host_register_kernel(const char* name, simt::ParamLauncher launcher,
                                                       const size_t* param_sizes, size_t param_count);
// Withdraws the registration of `launcher` under `name` (a host image being unloaded). Returns 0
// when it was withdrawn, -1 when there was none.
CUDA_DIALECT_API int cuda_dialect_host_unregister_kernel(const char* name, simt::ParamLauncher launcher);
#endif

// ---- devices -----------------------------------------------------------------------------------

// The emulated devices: 0 and 1, each an sm_87 GPU with these limits.
#define CUDA_DIALECT_HOST_DEVICE_COUNT 2
#define CUDA_DIALECT_HOST_SHARED_PER_BLOCK 49152         /* default limit of a launch, bytes */
#define CUDA_DIALECT_HOST_SHARED_PER_BLOCK_OPTIN 166912  /* cudaDevAttrMaxSharedMemoryPerBlockOptin */
#define CUDA_DIALECT_HOST_MULTIPROCESSORS 16

// ---- test API ----------------------------------------------------------------------------------
//
// Wrapper names are the exported names ("_cudaSetDevice", "_cudaLaunchKernelEx", ...) plus the two
// calls the once-only initialisation makes inside the runtime: "cudaGetDeviceCount" (the number of
// devices to prepare) and "cudaLibraryUnload" (releasing the loaded code).

// Makes the nth next call of `wrapper` (1 = the next one) return `status` without doing its work.
// Several failures may be pending for one wrapper; two for the same call: the later wins. Returns 0,
// or -1 for an unknown wrapper name, nth < 1 or status 0.
CUDA_DIALECT_API int cuda_dialect_host_fail_call(const char* wrapper, int nth, int status);

// Calls of `wrapper` since the last reset, failed ones included; -1 for an unknown name.
CUDA_DIALECT_API long long cuda_dialect_host_call_count(const char* wrapper);

// One launch handed to the executor by `_cudaLaunchKernelEx` (calls refused before that, for an
// unknown kernel handle, a null configuration, launch attributes, an injected failure, a block the
// kernel's code does not admit or a parameter table that differs from the registration, are not
// logged; a configuration the device refuses, such as a zero grid, is, with its status).
struct cuda_dialect_host_launch {
  const char* kernel;  // the kernel's GPU name; valid until the next reset or until it leaves the log
  unsigned grid[3];
  unsigned block[3];
  unsigned long long dynamic_shared_bytes;
  void* stream;
  int device;        // the calling thread's current device
  int status;        // what the launch returned
  int param_count;   // parameters of the kernel (copied at the launch)
};

// The log keeps the latest launches since the last reset, at most this many: past it, the oldest
// launch leaves the log as a new one enters.
#define CUDA_DIALECT_HOST_LOGGED_LAUNCHES 4096

// Number of logged launches (since the last reset, at most CUDA_DIALECT_HOST_LOGGED_LAUNCHES).
CUDA_DIALECT_API int cuda_dialect_host_launch_count(void);
// Fills *out with logged launch `index` (0 = the oldest kept, which is the first since the reset
// while fewer than CUDA_DIALECT_HOST_LOGGED_LAUNCHES were made). Returns 0, or -1 when out of range.
CUDA_DIALECT_API int cuda_dialect_host_get_launch(int index, struct cuda_dialect_host_launch* out);
// Copies the bytes of parameter `param` of launch `index` as they were at the launch into `out`
// (at most `capacity` bytes). Returns the parameter's size, or -1 when out of range.
CUDA_DIALECT_API long long cuda_dialect_host_get_launch_param(int index, int param, void* out,
                                                              size_t capacity);

// Why the calling thread's last `_cudaLaunchKernelEx` failed: the kernel's limit or required shape,
// the parameter that differs from the GPU code, or the executor's fault text; "" after a success or
// an injected failure. Valid until the thread's next launch.
CUDA_DIALECT_API const char* cuda_dialect_host_launch_fault(void);

// Forgets pending failures, call counts and the launch log. Loaded libraries, kernel attributes and
// the threads' current devices are left as they are.
CUDA_DIALECT_API void cuda_dialect_host_reset(void);

// Releases a library loaded with `_cudaLibraryLoadData` (as cudaLibraryUnload; counted as
// "cudaLibraryUnload"). Its kernel handles become invalid.
CUDA_DIALECT_API int cuda_dialect_host_library_unload(cudaLibrary_t library);

#ifdef __cplusplus
}  // extern "C"

namespace cuda_dialect_host_detail {
template <class F>
struct param_sizes;
template <class... P>
struct param_sizes<void (*)(P...)> {
  static constexpr size_t count = sizeof...(P);
  static constexpr size_t values[sizeof...(P) + 1] = {sizeof(std::decay_t<P>)..., 0};
};
}  // namespace cuda_dialect_host_detail

// Registers the host-compiled `Kernel` under its GPU name, with the sizes of its parameters.
template <auto Kernel>
int cuda_dialect_host_register(const char* gpu_name) {
  using Sizes = cuda_dialect_host_detail::param_sizes<decltype(Kernel)>;
  return cuda_dialect_host_register_kernel(gpu_name, &simt::param_launcher<Kernel>, Sizes::values,
                                           Sizes::count);
}

// A static registrar for a host image: `Kernel` is registered while the image is loaded.
//   static cuda_dialect_host_registrar<&my_kernel> my_kernel_registrar{"my_kernel"};
// `gpu_name` must outlive the registrar (a string literal or constant).
template <auto Kernel>
class cuda_dialect_host_registrar {
 public:
  explicit cuda_dialect_host_registrar(const char* gpu_name) : name_(gpu_name) {
    cuda_dialect_host_register<Kernel>(gpu_name);
  }
  ~cuda_dialect_host_registrar() {
    cuda_dialect_host_unregister_kernel(name_, &simt::param_launcher<Kernel>);
  }
  cuda_dialect_host_registrar(const cuda_dialect_host_registrar&) = delete;
  cuda_dialect_host_registrar& operator=(const cuda_dialect_host_registrar&) = delete;

 private:
  const char* name_;
};
#endif
