// Once-only loading of a kernel library's GPU code, shared by both backends.
//
// The library's state word holds 0 until the first call installs a record with a compare-and-swap;
// the record's mutex serialises the loading, and its `loaded` flag, set with release order once
// everything is prepared, lets every later call return after one acquire load: no lock, no
// allocation. A failed attempt leaves the record unloaded, so the next call tries again.
#include "backend.h"
#include "cuda_dialect_runtime.h"

#include <atomic>
#include <mutex>
#include <new>
#include <string>

namespace cuda_dialect {
namespace {

struct Record {
  std::mutex mutex;
  std::atomic<bool> loaded{false};
  cudaLibrary_t library = nullptr;
};

static_assert(sizeof(std::atomic<Record*>) == 8 && std::atomic<Record*>::is_always_lock_free);

std::atomic<Record*>& word(void* state) { return *static_cast<std::atomic<Record*>*>(state); }

int32_t fail(cuda_dialect_raise_fn raise, int32_t code) {
  const std::string message = std::string("CUDA Error: ") + cuda_dialect_get_error_name(code);
  raise("RuntimeError", message.c_str());
  return code;
}

Record* install(std::atomic<Record*>& slot) {
  Record* current = slot.load(std::memory_order_acquire);
  if (current != nullptr) return current;
  Record* fresh = new (std::nothrow) Record;
  if (fresh == nullptr) return nullptr;
  if (slot.compare_exchange_strong(current, fresh, std::memory_order_acq_rel,
                                   std::memory_order_acquire)) {
    return fresh;
  }
  delete fresh;  // another thread's record won
  return current;
}

}  // namespace
}  // namespace cuda_dialect

extern "C" int32_t cuda_dialect_init_library_once(void* state, cuda_dialect_library_load_fn load,
                                                  cuda_dialect_device_load_fn load_to_device,
                                                  cuda_dialect_raise_fn raise) {
  using namespace cuda_dialect;
  std::atomic<Record*>& slot = word(state);
  Record* record = slot.load(std::memory_order_acquire);
  if (record != nullptr && record->loaded.load(std::memory_order_acquire)) return 0;

  record = install(slot);
  if (record == nullptr) return fail(raise, cudaErrorMemoryAllocation);
  std::lock_guard<std::mutex> lock(record->mutex);
  if (record->loaded.load(std::memory_order_relaxed)) return 0;  // a racing call finished it

  cudaLibrary_t library = nullptr;
  int32_t code = load(&library);
  if (code != 0) return fail(raise, code);
  // Every device is prepared now: a call switches to its device only after this returns.
  int count = 0;
  code = device_count(&count);
  for (int device = 0; code == 0 && device < count; ++device) code = load_to_device(library, device);
  if (code != 0) {
    library_unload(library);
    return fail(raise, code);
  }
  record->library = library;
  record->loaded.store(true, std::memory_order_release);
  return 0;
}

// Runs from a kernel library's destructor, at unload or process exit, when no call is under way:
// failures are ignored, there is nobody to tell.
extern "C" int32_t cuda_dialect_unload_library_once(void* state) {
  using namespace cuda_dialect;
  Record* record = word(state).exchange(nullptr, std::memory_order_acq_rel);
  if (record == nullptr) return 0;
  if (record->loaded.load(std::memory_order_acquire)) library_unload(record->library);
  delete record;
  return 0;
}

extern "C" const char* cuda_dialect_get_error_name(int32_t code) {
  return cudaGetErrorName(static_cast<cudaError_t>(code));
}
