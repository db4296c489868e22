// The `host` backend: the wrappers over an emulation of two sm_87 devices that run kernels on the
// SIMT executor, plus the registry of host kernels and the test API (see cuda_dialect_host.h).
#include "backend.h"
#include "cuda_dialect_host.h"
#include "kernel_image.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <cstdio>
#include <deque>
#include <dlfcn.h>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cuda_dialect::host {
namespace {

constexpr int kDevices = CUDA_DIALECT_HOST_DEVICE_COUNT;
constexpr int kSharedPerBlock = CUDA_DIALECT_HOST_SHARED_PER_BLOCK;
constexpr int kSharedOptin = CUDA_DIALECT_HOST_SHARED_PER_BLOCK_OPTIN;
// Ties the header's limits to the executor's own, so the attributes reported here and the checks
// the executor makes at launch describe the same device.
static_assert(kSharedOptin == simt::DeviceLimits::shared_per_block_optin);
static_assert(kSharedPerBlock == simt::DeviceLimits::shared_per_block);
static_assert(kMaxThreadsPerBlock == simt::DeviceLimits::max_threads_per_block);

// ---- wrappers: counted calls and injected failures ----------------------------------------------

enum Wrapper : int {
  // Indexes into kWrapperNames and State::calls. The order here must match the name table below,
  // whose size checks only the count; kWrapperCount closes the list.
  kLibraryLoadData,
  kLibraryGetKernel,
  kDeviceGetAttribute,
  kKernelGetAttribute,
  kKernelSetAttributeForDevice,
  kFuncSetAttribute,
  kGetDevice,
  kSetDevice,
  kLaunchKernelEx,
  kGetDeviceCount,
  kLibraryUnload,
  kWrapperCount
};

// Matched exactly and case-sensitively. The last two are not exported: they are the calls the
// once-only initialisation makes through backend.h.
constexpr std::array<std::string_view, kWrapperCount> kWrapperNames = {
    "_cudaLibraryLoadData", "_cudaLibraryGetKernel", "_cudaDeviceGetAttribute",
    "_cuKernelGetAttribute", "_cudaKernelSetAttributeForDevice", "_cudaFuncSetAttribute",
    "_cudaGetDevice", "_cudaSetDevice", "_cudaLaunchKernelEx", "cudaGetDeviceCount",
    "cudaLibraryUnload"};

// A linear search over the eleven names returns the matching enum value. Null or an unknown name,
// such as "cudaSetDevice" without the underscore, gives -1.
int wrapper_index(const char* name) {
  if (name == nullptr) return -1;
  for (int i = 0; i < kWrapperCount; ++i) {
    if (kWrapperNames[i] == name) return i;
  }
  return -1;
}

struct Injection {
  // A 1-based call number counted from the last reset. A failure asked for with nth 2 after 5
  // calls is stored as 7.
  long long call;  // the call number that fails
  int status;
};

// One counter per wrapper, with its pending failures; cuda_dialect_host_reset clears both
// together.
struct CallState {
  long long calls = 0;
  std::vector<Injection> pending;
};

// ---- libraries and kernels ----------------------------------------------------------------------

struct Registration {
  // Copied into each HostKernel resolved from it, so a handle keeps its registration after later
  // registrations or an unregistration.
  simt::ParamLauncher launcher = nullptr;
  // Byte size of each parameter as the host image declared it. It is compared with the GPU table
  // and used to copy parameters into the launch log.
  std::vector<std::size_t> param_sizes;
  std::string owner;  // the stem of the shared object holding the launcher
};

// The file name of the shared object (or executable) that holds `address`, without its folder
// and without `suffix` when it ends with it: "<name>" for <name>.host.so and for <name>.so, so a
// kernel library and its host image share one stem.
std::string object_stem(const void* address, std::string_view suffix) {
  // "/opt/x/foo.host.so" with suffix ".host.so" gives "foo", and "/opt/x/foo.so" with ".so" also
  // gives "foo". A file named exactly the suffix keeps its name, because its size must exceed the
  // suffix's. The stem is empty when dladdr finds no object.
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
  std::string_view file(info.dli_fname);
  if (const auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  if (file.size() > suffix.size() && file.substr(file.size() - suffix.size()) == suffix) {
    file.remove_suffix(suffix.size());
  }
  return std::string(file);
}

// Declared early so HostKernel can point back at the library that owns it.
struct HostLibrary;

// "" when the host image registered as many parameters of the same sizes as the GPU code's
// parameter table holds, else what differs, naming the kernel and the parameter.
std::string parameter_mismatch(const std::string& kernel, const std::vector<std::size_t>& host,
                               const std::vector<std::size_t>& gpu) {
  // Sizes are compared up to the shorter list first, so a size difference is reported before a
  // count difference. Host {8, 4} against GPU {8, 8} names parameter 1: 4 bytes against 8.
  for (std::size_t i = 0; i < std::min(host.size(), gpu.size()); ++i) {
    if (host[i] != gpu[i]) {
      return "kernel " + kernel + ": parameter " + std::to_string(i) + " is " + std::to_string(host[i]) +
             " bytes in the host image and " + std::to_string(gpu[i]) + " bytes in the GPU code";
    }
  }
  // Host {8, 4, 4} against GPU {8, 4}: counts 3 and 2, and parameter 2 is in the host image only.
  if (host.size() != gpu.size()) {
    const std::size_t first = std::min(host.size(), gpu.size());
    return "kernel " + kernel + ": the host image registers " + std::to_string(host.size()) +
           " parameters and the GPU code has " + std::to_string(gpu.size()) + ", parameter " +
           std::to_string(first) + " is in " + (host.size() > gpu.size() ? "the host image" : "the GPU code") +
           " only";
  }
  return {};
}

// One resolved kernel of one library. Its address is the kernel handle the library receives, and
// it lives until that library is unloaded.
struct HostKernel {
  ImageKernel code;                            // what the GPU image says of the kernel
  // Replaced when the handle is resolved, so the default holds only until then.
  unsigned max_threads = kMaxThreadsPerBlock;  // max_threads_per_block(code)
  std::string parameter_fault;                 // see parameter_mismatch
  Registration registration;
  HostLibrary* library = nullptr;
  // cudaFuncAttributeMaxDynamicSharedMemorySize per device; -1 until set.
  std::array<std::atomic<int>, kDevices> max_dynamic_shared{};
  // 0 or 1 per device, as set through the attribute; _cuKernelGetAttribute reports it back.
  std::array<std::atomic<int>, kDevices> non_portable_cluster{};

  // The array initialiser zeroes the atomics. -1 marks a device with no setting yet, so
  // max_dynamic falls back to the default.
  HostKernel() {
    for (auto& v : max_dynamic_shared) v.store(-1);
    for (auto& v : non_portable_cluster) v.store(0);
  }
  // The room left in the 49152-byte default after the kernel's static shared memory. 1024 static
  // bytes leave 48128; 49152 or more leave 0, never a negative value.
  int default_max_dynamic_shared() const {
    return code.static_shared >= static_cast<std::size_t>(kSharedPerBlock)
               ? 0
               : kSharedPerBlock - static_cast<int>(code.static_shared);
  }
  // The acquire load pairs with the release store in set_kernel_attribute, so a value set on one
  // thread is seen whole by a launch on another.
  int max_dynamic(int device) const {
    const int set = max_dynamic_shared[device].load(std::memory_order_acquire);
    return set < 0 ? default_max_dynamic_shared() : set;
  }
};

// Owned through the raw pointer in State::libraries, from _cudaLibraryLoadData until
// library_unload takes it back.
struct HostLibrary {
  // Every kernel read from the embedded image; only names found here can be resolved.
  std::vector<ImageKernel> image;
  std::string owner;  // the stem of the shared object holding the loaded code
  // Handles already resolved, by GPU name. std::less<> lets lookups take a string_view without
  // building a string.
  std::map<std::string, std::unique_ptr<HostKernel>, std::less<>> kernels;
};

// Heap-allocated so the kernel string, and the info.kernel pointer into it, keep their address
// while the deque grows and shrinks.
struct LaunchRecord {
  std::string kernel;
  cuda_dialect_host_launch info{};
  // One byte copy per parameter, taken before the kernel runs.
  std::vector<std::vector<unsigned char>> params;
};

// Everything shared between threads, under one mutex. Never destroyed: host images unregister
// their kernels from static destructors that may run after this file's.
struct State {
  // Guards every member below. The per-kernel attributes are atomics instead, and the current
  // device and launch fault are thread_local.
  std::mutex mutex;
  // Registrations of each GPU name, oldest first.
  std::map<std::string, std::vector<Registration>, std::less<>> registry;
  // Live library handles: a handle is dereferenced only after it is found here.
  std::set<HostLibrary*> libraries;
  // Live kernel handles, the HostKernel addresses of every loaded library; find_kernel checks
  // handles against this set.
  std::set<const void*> kernels;
  std::array<CallState, kWrapperCount> calls;
  // The latest CUDA_DIALECT_HOST_LOGGED_LAUNCHES launches, oldest first: a long run keeps a
  // bounded log.
  std::deque<std::unique_ptr<LaunchRecord>> launches;
};

// The pointer is created once, thread-safely, on the first call and is never deleted.
State& state() {
  static State* s = new State;
  return *s;
}

// Each host thread starts on device 0 and changes it only through _cudaSetDevice. Launches and
// _cudaFuncSetAttribute read it.
thread_local int current_device = 0;
// Why the calling thread's last launch failed; "" after a success.
thread_local std::string launch_fault;

// "" when the kernel's code admits blocks of `block`, else why it does not: a block off the
// required shape, or more threads than the kernel's limit.
std::string block_refusal(const HostKernel& kernel, const dim3& block) {
  const auto& required = kernel.code.required_block;
  // A required shape exists when its x is nonzero. All three dimensions must then match: required
  // 128x1x1 refuses 64x2x1, though both hold 128 threads.
  if (required[0] != 0 && (block.x != required[0] || block.y != required[1] || block.z != required[2])) {
    return "kernel " + kernel.code.name + " requires blocks of " + std::to_string(required[0]) + "x" +
           std::to_string(required[1]) + "x" + std::to_string(required[2]) + " threads";
  }
  // Counted in 64 bits so a large shape such as 1024x1024x64 cannot wrap. With a limit of 256, a
  // 16x16x2 block has 512 threads and is refused.
  const std::uint64_t threads = std::uint64_t{block.x} * block.y * block.z;
  if (threads > kernel.max_threads) {
    return "kernel " + kernel.code.name + " admits at most " + std::to_string(kernel.max_threads) +
           " threads per block, the launch has " + std::to_string(threads);
  }
  return {};
}

// Counts a call of `w`; returns the injected status when this call is to fail, else 0.
int32_t enter(Wrapper w) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  CallState& c = s.calls[w];
  // Pre-increment makes the first call since a reset number 1, which matches nth = 1 in
  // cuda_dialect_host_fail_call.
  const long long call = ++c.calls;
  int32_t status = 0;
  // Every entry for this call is removed, so a duplicate never fires twice; entries for other call
  // numbers stay pending.
  for (auto it = c.pending.begin(); it != c.pending.end();) {
    if (it->call == call) {
      status = it->status;  // the later of two injections for one call wins
      it = c.pending.erase(it);
    } else {
      ++it;
    }
  }
  return status;
}

// Takes long long so both int and CUdevice arguments are checked without narrowing. Only 0 and 1
// are valid.
bool valid_device(long long device) { return device >= 0 && device < kDevices; }

// The kernel behind a handle, or null when it is no live kernel. Caller holds the mutex.
HostKernel* find_kernel(State& s, const void* handle) {
  // The set is checked before the cast, so a pointer that is not a live handle is never treated as
  // a HostKernel.
  if (handle == nullptr || s.kernels.count(handle) == 0) return nullptr;
  return const_cast<HostKernel*>(static_cast<const HostKernel*>(handle));
}

// Locks only for the lookup; attribute reads and writes on the kernel then go through its atomics.
HostKernel* lookup_kernel(const void* handle) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return find_kernel(s, handle);
}

int32_t set_kernel_attribute(HostKernel& kernel, cudaFuncAttribute attribute, int value, int device) {
  switch (attribute) {
    case cudaFuncAttributeMaxDynamicSharedMemorySize: {
      // Computed signed, so a static size above the opt-in limit makes room negative and refuses
      // every value. With 4096 static bytes, room is 162816 and 162817 is refused.
      const long long room = kSharedOptin - static_cast<long long>(kernel.code.static_shared);
      if (value < 0 || value > room) return cudaErrorInvalidValue;
      kernel.max_dynamic_shared[device].store(value, std::memory_order_release);
      return cudaSuccess;
    }
    case cudaFuncAttributeNonPortableClusterSizeAllowed:
      if (value != 0 && value != 1) return cudaErrorInvalidValue;
      kernel.non_portable_cluster[device].store(value, std::memory_order_release);
      return cudaSuccess;
    default:
      return cudaErrorNotSupported;  // not emulated
  }
}

// Attributes of the emulated device: an sm_87 GPU (Jetson AGX Orin).
bool device_attribute(cudaDeviceAttr attribute, int& value) {
  using L = simt::DeviceLimits;
  // An attribute not listed returns false, which _cudaDeviceGetAttribute turns into
  // cudaErrorInvalidValue. Block and grid values come from the executor's limits.
  switch (attribute) {
    case cudaDevAttrMaxThreadsPerBlock: value = L::max_threads_per_block; return true;
    case cudaDevAttrMaxBlockDimX: value = L::max_block_x; return true;
    case cudaDevAttrMaxBlockDimY: value = L::max_block_y; return true;
    case cudaDevAttrMaxBlockDimZ: value = L::max_block_z; return true;
    case cudaDevAttrMaxGridDimX: value = static_cast<int>(L::max_grid_x); return true;
    case cudaDevAttrMaxGridDimY: value = L::max_grid_y; return true;
    case cudaDevAttrMaxGridDimZ: value = L::max_grid_z; return true;
    case cudaDevAttrMaxSharedMemoryPerBlock: value = kSharedPerBlock; return true;
    case cudaDevAttrWarpSize: value = 32; return true;
    case cudaDevAttrMaxRegistersPerBlock: value = 65536; return true;
    case cudaDevAttrMultiProcessorCount: value = CUDA_DIALECT_HOST_MULTIPROCESSORS; return true;
    case cudaDevAttrMaxThreadsPerMultiProcessor: value = 1536; return true;
    case cudaDevAttrComputeCapabilityMajor: value = 8; return true;
    case cudaDevAttrComputeCapabilityMinor: value = 7; return true;
    case cudaDevAttrMaxSharedMemoryPerMultiprocessor: value = 167936; return true;
    case cudaDevAttrMaxRegistersPerMultiprocessor: value = 65536; return true;
    case cudaDevAttrMaxSharedMemoryPerBlockOptin: value = kSharedOptin; return true;
    default: return false;
  }
}

}  // namespace
}  // namespace cuda_dialect::host

namespace cuda_dialect {

int32_t device_count(int* count) {
  // The injection is checked before the null test, so an injected failure is counted and returned
  // even for a null pointer.
  if (int32_t injected = host::enter(host::kGetDeviceCount)) return injected;
  if (count == nullptr) return cudaErrorInvalidValue;
  *count = host::kDevices;
  return cudaSuccess;
}

int32_t library_unload(cudaLibrary_t handle) {
  using namespace host;
  if (int32_t injected = enter(kLibraryUnload)) return injected;
  State& s = state();
  // Declared outside the locked scope: ownership moves here under the mutex, and the library with
  // its kernels is destroyed after the lock is released.
  std::unique_ptr<HostLibrary> library;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // The handle is looked up before any use, so an unknown or already unloaded handle returns
    // cudaErrorInvalidResourceHandle.
    auto it = s.libraries.find(reinterpret_cast<HostLibrary*>(handle));
    if (it == s.libraries.end()) return cudaErrorInvalidResourceHandle;
    library.reset(*it);
    s.libraries.erase(it);
    // Its kernel handles leave the live set, so later calls that pass them fail as unknown
    // kernels.
    for (const auto& [name, kernel] : library->kernels) s.kernels.erase(kernel.get());
  }
  return cudaSuccess;
}

}  // namespace cuda_dialect

using namespace cuda_dialect::host;

extern "C" {

// ---- registration ----------------------------------------------------------------------------

int cuda_dialect_host_register_kernel(const char* name, simt::ParamLauncher launcher,
                                      const size_t* param_sizes, size_t param_count) {
  // param_sizes may be null only when param_count is 0.
  if (name == nullptr || launcher == nullptr || (param_count > 0 && param_sizes == nullptr)) return -1;
  Registration r{launcher, std::vector<std::size_t>(param_sizes, param_sizes + param_count),
                 object_stem(reinterpret_cast<const void*>(launcher), ".host.so")};
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto& registrations = s.registry[std::string(name)];
  // Registering the same launcher again replaces its earlier entry and makes it the newest, so a
  // name never holds one launcher twice.
  std::erase_if(registrations, [&](const Registration& e) { return e.launcher == launcher; });
  registrations.push_back(std::move(r));
  return 0;
}

int cuda_dialect_host_unregister_kernel(const char* name, simt::ParamLauncher launcher) {
  if (name == nullptr) return -1;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.registry.find(std::string_view(name));
  if (it == s.registry.end()) return -1;
  // Only this launcher's entry is withdrawn; other images' registrations of the same name stay.
  if (std::erase_if(it->second, [&](const Registration& e) { return e.launcher == launcher; }) == 0) return -1;
  // An emptied name is dropped, so later lookups find no registration and fail with
  // cudaErrorSymbolNotFound.
  if (it->second.empty()) s.registry.erase(it);
  return 0;
}

// ---- wrappers --------------------------------------------------------------------------------

int32_t _cudaLibraryLoadData(cudaLibrary_t* library, const void* code, enum cudaJitOption*, void**,
                             unsigned int, enum cudaLibraryOption*, void**, unsigned int) {
  // JIT and library options are accepted and have nothing to act on: the image is never compiled.
  if (int32_t injected = enter(kLibraryLoadData)) return injected;
  if (library == nullptr || code == nullptr) return cudaErrorInvalidValue;
  auto loaded = std::make_unique<HostLibrary>();
  // Held in a unique_ptr until it is published, so a failed image read frees it and returns
  // read_fatbin's status unchanged.
  if (int32_t status = read_fatbin(code, loaded->image)) return status;
  // code points into the kernel library's own data, so its file gives the stem that pairs it with
  // <stem>.host.so.
  loaded->owner = object_stem(code, ".so");
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.libraries.insert(loaded.get());
  *library = reinterpret_cast<cudaLibrary_t>(loaded.release());
  return cudaSuccess;
}

int32_t _cudaLibraryGetKernel(cudaKernel_t* kernel, cudaLibrary_t handle, const char* name) {
  if (int32_t injected = enter(kLibraryGetKernel)) return injected;
  if (kernel == nullptr || name == nullptr) return cudaErrorInvalidValue;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.libraries.find(reinterpret_cast<HostLibrary*>(handle));
  if (it == s.libraries.end()) return cudaErrorInvalidResourceHandle;
  HostLibrary& library = **it;
  // A second lookup of a name returns the same handle, which keeps the registration chosen the
  // first time.
  if (auto known = library.kernels.find(std::string_view(name)); known != library.kernels.end()) {
    *kernel = reinterpret_cast<cudaKernel_t>(known->second.get());
    return cudaSuccess;
  }
  const auto in_image = std::find_if(library.image.begin(), library.image.end(),
                                     [&](const ImageKernel& k) { return k.name == name; });
  const auto registered = s.registry.find(std::string_view(name));
  // Both the image and the registry must know the name; if either does not, the call fails with
  // cudaErrorSymbolNotFound.
  if (in_image == library.image.end() || registered == s.registry.end()) return cudaErrorSymbolNotFound;
  // The library's own host image when it registered this name, else the latest registration.
  const std::vector<Registration>& candidates = registered->second;
  // Searched newest first, so the latest registration from the library's own host image wins.
  // Library foo.so picks foo's entry even when bar.host.so registered later.
  const auto own = std::find_if(candidates.rbegin(), candidates.rend(),
                                [&](const Registration& e) { return e.owner == library.owner; });
  const Registration& chosen = own != candidates.rend() ? *own : candidates.back();
  auto created = std::make_unique<HostKernel>();
  created->code = *in_image;
  created->max_threads = max_threads_per_block(*in_image);
  // A mismatch does not stop resolution: the handle is still created, and each of its launches
  // fails with this text.
  created->parameter_fault = parameter_mismatch(in_image->name, chosen.param_sizes, in_image->param_sizes);
  created->registration = chosen;
  created->library = &library;
  HostKernel* raw = created.get();
  library.kernels.emplace(in_image->name, std::move(created));
  s.kernels.insert(raw);
  *kernel = reinterpret_cast<cudaKernel_t>(raw);
  return cudaSuccess;
}

int32_t _cudaDeviceGetAttribute(int* value, enum cudaDeviceAttr attribute, int device) {
  if (int32_t injected = enter(kDeviceGetAttribute)) return injected;
  if (value == nullptr) return cudaErrorInvalidValue;
  if (!valid_device(device)) return cudaErrorInvalidDevice;
  // The device is checked before the attribute; an attribute that is not emulated gives
  // cudaErrorInvalidValue.
  return device_attribute(attribute, *value) ? cudaSuccess : cudaErrorInvalidValue;
}

int32_t _cuKernelGetAttribute(int* value, CUfunction_attribute attribute, CUkernel handle,
                              CUdevice device) {
  if (int32_t injected = enter(kKernelGetAttribute)) return injected;
  // Driver status codes here, unlike the runtime codes of the other wrappers. The value pointer,
  // the handle and the device are checked in that order.
  if (value == nullptr) return CUDA_ERROR_INVALID_VALUE;
  HostKernel* kernel = lookup_kernel(handle);
  if (kernel == nullptr) return CUDA_ERROR_INVALID_HANDLE;
  if (!valid_device(device)) return CUDA_ERROR_INVALID_DEVICE;
  switch (attribute) {
    case CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK:
      *value = static_cast<int>(kernel->max_threads);
      return CUDA_SUCCESS;
    case CU_FUNC_ATTRIBUTE_NUM_REGS:
      *value = static_cast<int>(kernel->code.registers);
      return CUDA_SUCCESS;
    case CU_FUNC_ATTRIBUTE_SHARED_SIZE_BYTES:
      *value = static_cast<int>(kernel->code.static_shared);
      return CUDA_SUCCESS;
    case CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES:
      *value = kernel->max_dynamic(device);
      return CUDA_SUCCESS;
    case CU_FUNC_ATTRIBUTE_NON_PORTABLE_CLUSTER_SIZE_ALLOWED:
      *value = kernel->non_portable_cluster[device].load(std::memory_order_acquire);
      return CUDA_SUCCESS;
    default:
      return CUDA_ERROR_NOT_SUPPORTED;  // not emulated
  }
}

int32_t _cudaKernelSetAttributeForDevice(cudaKernel_t handle, enum cudaFuncAttribute attribute,
                                         int value, int device) {
  if (int32_t injected = enter(kKernelSetAttributeForDevice)) return injected;
  HostKernel* kernel = lookup_kernel(handle);
  // An unknown handle gives cudaErrorInvalidDeviceFunction before the device is checked.
  if (kernel == nullptr) return cudaErrorInvalidDeviceFunction;
  if (!valid_device(device)) return cudaErrorInvalidDevice;
  return set_kernel_attribute(*kernel, attribute, value, device);
}

int32_t _cudaFuncSetAttribute(const void* function, enum cudaFuncAttribute attribute, int value) {
  if (int32_t injected = enter(kFuncSetAttribute)) return injected;
  HostKernel* kernel = lookup_kernel(function);
  if (kernel == nullptr) return cudaErrorInvalidDeviceFunction;
  // Applies to the calling thread's current device only; the other device keeps its own setting.
  return set_kernel_attribute(*kernel, attribute, value, current_device);
}

int32_t _cudaGetDevice(int* device) {
  if (int32_t injected = enter(kGetDevice)) return injected;
  if (device == nullptr) return cudaErrorInvalidValue;
  *device = current_device;
  return cudaSuccess;
}

int32_t _cudaSetDevice(int device) {
  if (int32_t injected = enter(kSetDevice)) return injected;
  if (!valid_device(device)) return cudaErrorInvalidDevice;
  current_device = device;
  return cudaSuccess;
}

int32_t _cudaLaunchKernelEx(const cudaLaunchConfig_t* config, cudaKernel_t handle, void** params) {
  // Cleared before the injection check, so an injected or early failure leaves "" rather than an
  // earlier launch's text.
  launch_fault.clear();
  if (int32_t injected = enter(kLaunchKernelEx)) return injected;
  if (config == nullptr) return cudaErrorInvalidValue;
  if (config->numAttrs != 0) return cudaErrorNotSupported;  // launch attributes are not emulated
  HostKernel* kernel = lookup_kernel(handle);
  if (kernel == nullptr) return cudaErrorInvalidDeviceFunction;
  const Registration& r = kernel->registration;
  if (!kernel->parameter_fault.empty()) {
    // The GPU would copy the parameters by its own table and run with wrong arguments.
    launch_fault = kernel->parameter_fault;
    std::fprintf(stderr, "cuda_dialect host backend: %s\n", launch_fault.c_str());
    return cudaErrorInvalidKernelImage;
  }
  // params may be null only when the registration declares no parameters.
  if (!r.param_sizes.empty() && params == nullptr) return cudaErrorInvalidValue;

  const int device = current_device;
  // Read once before the run: the current device's stored value, or 49152 minus the static shared
  // bytes.
  const int allowance = kernel->max_dynamic(device);
  auto record = std::make_unique<LaunchRecord>();
  record->kernel = kernel->code.name;
  cuda_dialect_host_launch& info = record->info;
  info.grid[0] = config->gridDim.x, info.grid[1] = config->gridDim.y, info.grid[2] = config->gridDim.z;
  info.block[0] = config->blockDim.x, info.block[1] = config->blockDim.y,
  info.block[2] = config->blockDim.z;
  info.dynamic_shared_bytes = config->dynamicSmemBytes;
  info.stream = config->stream;
  info.device = device;
  info.param_count = static_cast<int>(r.param_sizes.size());
  // Copies r.param_sizes[i] bytes from each params[i] before the kernel runs, so the log shows the
  // arguments as they were passed.
  for (std::size_t i = 0; i < r.param_sizes.size(); ++i) {
    const auto* bytes = static_cast<const unsigned char*>(params[i]);
    record->params.emplace_back(bytes, bytes + r.param_sizes[i]);
  }

  simt::LaunchConfig launch;
  launch.grid = config->gridDim;
  launch.block = config->blockDim;
  launch.dynamic_shared_bytes = config->dynamicSmemBytes;
  launch.max_dynamic_shared_bytes = static_cast<std::size_t>(allowance);
  // What the device refuses is refused first (the executor does, and the launch is logged); then
  // what the kernel's own code refuses, before anything runs or is logged.
  if (simt::check_launch(launch) == cudaSuccess) {
    // Reached only when the device admits the configuration. Otherwise the launcher below receives
    // it, and its refusal is logged with its status.
    if (std::string refused = block_refusal(*kernel, config->blockDim); !refused.empty()) {
      launch_fault = std::move(refused);
      return cudaErrorLaunchOutOfResources;
    }
  }
  const cudaError_t status = r.launcher(launch, params);
  info.status = status;
  // On failure, the executor's fault text fills launch_fault for cuda_dialect_host_launch_fault.
  if (status != cudaSuccess) launch_fault = simt::last_fault();

  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.launches.push_back(std::move(record));
  // Set after the push, so the pointer refers to the string inside the logged record, which does
  // not move while the log keeps it.
  s.launches.back()->info.kernel = s.launches.back()->kernel.c_str();
  // The 4097th record drops the oldest and keeps 4096; indices of the records kept shift down by
  // one.
  if (s.launches.size() > CUDA_DIALECT_HOST_LOGGED_LAUNCHES) s.launches.pop_front();
  return status;
}

// ---- test API --------------------------------------------------------------------------------

int cuda_dialect_host_fail_call(const char* wrapper, int nth, int status) {
  const int w = wrapper_index(wrapper);
  // Status 0 means success, so it cannot be injected.
  if (w < 0 || nth < 1 || status == 0) return -1;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  CallState& c = s.calls[w];
  // Relative to the calls made so far: nth 1 after 3 calls fails call 4. A reset before that call
  // forgets it.
  c.pending.push_back(Injection{c.calls + nth, status});
  return 0;
}

long long cuda_dialect_host_call_count(const char* wrapper) {
  const int w = wrapper_index(wrapper);
  if (w < 0) return -1;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.calls[w].calls;
}

int cuda_dialect_host_launch_count(void) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return static_cast<int>(s.launches.size());
}

int cuda_dialect_host_get_launch(int index, struct cuda_dialect_host_launch* out) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // out and index are checked under the lock, so the size compared is the current one.
  if (out == nullptr || index < 0 || static_cast<std::size_t>(index) >= s.launches.size()) return -1;
  *out = s.launches[index]->info;
  return 0;
}

long long cuda_dialect_host_get_launch_param(int index, int param, void* out, size_t capacity) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (index < 0 || static_cast<std::size_t>(index) >= s.launches.size()) return -1;
  const auto& params = s.launches[index]->params;
  if (param < 0 || static_cast<std::size_t>(param) >= params.size()) return -1;
  const auto& bytes = params[param];
  // A null out only reports the size. A short buffer receives the first capacity bytes, and the
  // full size is still returned.
  if (out != nullptr) std::memcpy(out, bytes.data(), std::min(capacity, bytes.size()));
  return static_cast<long long>(bytes.size());
}

void cuda_dialect_host_reset(void) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Pending failures are cleared together with the counts, because their call numbers count from
  // the reset.
  for (CallState& c : s.calls) c = CallState{};
  s.launches.clear();
}

// Points at the calling thread's own string, so one thread's launches never change another
// thread's text.
const char* cuda_dialect_host_launch_fault(void) { return launch_fault.c_str(); }

// Routed through library_unload, so the call is counted as "cudaLibraryUnload" and injected
// failures apply to it.
int cuda_dialect_host_library_unload(cudaLibrary_t library) {
  return cuda_dialect::library_unload(library);
}

}  // extern "C"
