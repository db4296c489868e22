// The once-only initialisation and its unload, on the host backend: the library is loaded once,
// however many calls race for it, every device is prepared before any call returns 0, a failure is
// raised as a CUDA error and retried by the next call.
#include "cuda_dialect_host.h"
#include "test_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// What the callbacks saw and what they are told to do; one test at a time.
struct Callbacks {
  std::mutex mutex;
  std::vector<unsigned char> image = cdr_test::read_image();
  std::atomic<int> loads{0};
  int32_t load_status = 0;         // returned by the load callback instead of loading
  int failing_device = -1;         // the device callback fails for this device ...
  int32_t device_status = 0;       // ... with this code
  std::vector<int> prepared;       // devices the device callback prepared
  std::vector<std::pair<std::string, std::string>> raised;
} callbacks;

int32_t load(cudaLibrary_t* library) {
  callbacks.loads.fetch_add(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // keeps racing callers waiting
  if (callbacks.load_status != 0) return callbacks.load_status;
  return _cudaLibraryLoadData(library, callbacks.image.data(), nullptr, nullptr, 0, nullptr, nullptr, 0);
}

int32_t load_to_device(cudaLibrary_t library, int32_t device) {
  cudaKernel_t kernel = nullptr;
  // The library handed over is the one loaded (host_backend_test.cpp registers this kernel).
  if (_cudaLibraryGetKernel(&kernel, library, "cdr_axpy_kernel") != cudaSuccess) return 999;
  std::lock_guard<std::mutex> lock(callbacks.mutex);
  if (device == callbacks.failing_device) return callbacks.device_status;
  callbacks.prepared.push_back(device);
  return 0;
}

void raise(const char* kind, const char* message) {
  std::lock_guard<std::mutex> lock(callbacks.mutex);
  callbacks.raised.emplace_back(kind, message);
}

class OnceOnly : public ::testing::Test {
 protected:
  void SetUp() override {
    cuda_dialect_host_reset();
    callbacks.loads = 0;
    callbacks.load_status = 0;
    callbacks.failing_device = -1;
    callbacks.device_status = 0;
    callbacks.prepared.clear();
    callbacks.raised.clear();
  }
  void TearDown() override { cuda_dialect_unload_library_once(&word_); }

  int32_t init() { return cuda_dialect_init_library_once(&word_, &load, &load_to_device, &raise); }
  std::vector<int> prepared() {
    std::lock_guard<std::mutex> lock(callbacks.mutex);
    std::vector<int> p = callbacks.prepared;
    std::sort(p.begin(), p.end());
    return p;
  }

  alignas(8) std::uint64_t word_ = 0;
};

TEST_F(OnceOnly, LoadsOnceAndPreparesEveryDevice) {
  for (int call = 0; call < 100; ++call) ASSERT_EQ(init(), 0) << call;
  EXPECT_EQ(callbacks.loads, 1);
  EXPECT_EQ(prepared(), (std::vector<int>{0, 1}));
  EXPECT_TRUE(callbacks.raised.empty());
  EXPECT_EQ(cuda_dialect_host_call_count("_cudaLibraryLoadData"), 1);
  EXPECT_EQ(cuda_dialect_host_call_count("cudaGetDeviceCount"), 1);
}

TEST_F(OnceOnly, RacingFirstCallsLoadOnce) {
  constexpr int kThreads = 16;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> ready_on_return{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      ASSERT_EQ(init(), 0);
      // Whoever returns 0 may launch on any device at once: all must be prepared by now.
      if (prepared().size() == 2) ready_on_return.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(callbacks.loads, 1);
  EXPECT_EQ(prepared(), (std::vector<int>{0, 1}));
  EXPECT_EQ(ready_on_return, kThreads);
  EXPECT_TRUE(callbacks.raised.empty());
}

struct Failure {
  const char* what;
  void (*arrange)();
  int32_t code;
  const char* message;
  long long unloads;  // libraries released by the failed attempt
};

const Failure kFailures[] = {
    {"the load", [] { callbacks.load_status = cudaErrorInvalidKernelImage; }, cudaErrorInvalidKernelImage,
     "CUDA Error: cudaErrorInvalidKernelImage", 0},
    {"the second device",
     [] {
       callbacks.failing_device = 1;
       callbacks.device_status = cudaErrorSymbolNotFound;
     },
     cudaErrorSymbolNotFound, "CUDA Error: cudaErrorSymbolNotFound", 1},
    {"the device count", [] { cuda_dialect_host_fail_call("cudaGetDeviceCount", 1, cudaErrorNoDevice); },
     cudaErrorNoDevice, "CUDA Error: cudaErrorNoDevice", 1},
};

TEST_F(OnceOnly, FailureRaisesACudaErrorAndTheNextCallRetries) {
  for (const Failure& f : kFailures) {
    SetUp();
    f.arrange();
    EXPECT_EQ(init(), f.code) << f.what;
    ASSERT_EQ(callbacks.raised.size(), 1u) << f.what;
    EXPECT_EQ(callbacks.raised[0].first, "RuntimeError") << f.what;
    EXPECT_EQ(callbacks.raised[0].second, f.message) << f.what;
    EXPECT_EQ(cuda_dialect_host_call_count("cudaLibraryUnload"), f.unloads) << f.what << ": loaded code released";

    callbacks.load_status = 0;
    callbacks.failing_device = -1;
    callbacks.prepared.clear();
    EXPECT_EQ(init(), 0) << f.what;
    EXPECT_EQ(callbacks.loads, 2) << f.what;
    EXPECT_EQ(prepared(), (std::vector<int>{0, 1})) << f.what;
    EXPECT_EQ(callbacks.raised.size(), 1u) << f.what;
    TearDown();
  }
}

TEST_F(OnceOnly, UnloadReleasesTheLibraryAndResets) {
  EXPECT_EQ(cuda_dialect_unload_library_once(&word_), 0) << "nothing loaded yet";
  EXPECT_EQ(cuda_dialect_host_call_count("cudaLibraryUnload"), 0);
  ASSERT_EQ(init(), 0);
  EXPECT_EQ(cuda_dialect_unload_library_once(&word_), 0);
  EXPECT_EQ(cuda_dialect_host_call_count("cudaLibraryUnload"), 1);
  EXPECT_EQ(word_, 0u);
  ASSERT_EQ(init(), 0);
  EXPECT_EQ(callbacks.loads, 2) << "loaded again after the unload";

  // After a failed attempt there is nothing to release, only the record.
  EXPECT_EQ(cuda_dialect_unload_library_once(&word_), 0);
  callbacks.load_status = cudaErrorInvalidValue;
  EXPECT_NE(init(), 0);
  EXPECT_EQ(cuda_dialect_unload_library_once(&word_), 0);
  EXPECT_EQ(cuda_dialect_host_call_count("cudaLibraryUnload"), 2);
  EXPECT_EQ(word_, 0u);
  // A failing release is ignored.
  callbacks.load_status = 0;
  ASSERT_EQ(init(), 0);
  cuda_dialect_host_fail_call("cudaLibraryUnload", 1, cudaErrorUnknown);
  EXPECT_EQ(cuda_dialect_unload_library_once(&word_), 0);
  EXPECT_EQ(word_, 0u);
}


}  // namespace
