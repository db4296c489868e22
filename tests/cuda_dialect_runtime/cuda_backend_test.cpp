// The product backend on a machine without a GPU driver: it loads (it links no libcuda), and every
// call fails with a CUDA status code instead of crashing; the once-only initialisation raises it.
#include "cuda_dialect_runtime.h"
#include "test_image.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Read once during static initialisation and shared by both tests. The loader callback and the
// wrapper list both pass these bytes to _cudaLibraryLoadData.
std::vector<unsigned char> image = cdr_test::read_image();
// Each (kind, message) pair passed to raise, in call order. The first test expects exactly one
// entry after its first initialisation attempt.
std::vector<std::pair<std::string, std::string>> raised;
// Counts of how often the two callbacks ran. The test checks that the loader runs on every attempt
// and that the device step never runs after a failed load.
int loads = 0, device_loads = 0;

int32_t load(cudaLibrary_t* library) {
  ++loads;
  return _cudaLibraryLoadData(library, image.data(), nullptr, nullptr, 0, nullptr, nullptr, 0);
}
int32_t load_to_device(cudaLibrary_t, int32_t) {
  ++device_loads;
  return 0;
}
void raise(const char* kind, const char* message) { raised.emplace_back(kind, message); }

TEST(CudaBackend, InitialisationFailsWithACudaErrorAndRetries) {
  // The once-only state lives in this word. It starts at zero, and the test expects it back at
  // zero after the unload call.
  alignas(8) std::uint64_t word = 0;
  const int32_t code = cuda_dialect_init_library_once(&word, &load, &load_to_device, &raise);
  EXPECT_NE(code, 0);
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0].first, "RuntimeError");
  EXPECT_EQ(raised[0].second, std::string("CUDA Error: ") + cuda_dialect_get_error_name(code));
  // rfind from position 0 is a prefix test: the text after "CUDA Error: " must itself start with a
  // CUDA error name.
  EXPECT_EQ(raised[0].second.rfind("CUDA Error: cudaError", 0), 0u) << raised[0].second;
  EXPECT_EQ(device_loads, 0);
  // The first failure did not latch the word, so this call runs load again instead of returning a
  // remembered result.
  EXPECT_NE(cuda_dialect_init_library_once(&word, &load, &load_to_device, &raise), 0);
  EXPECT_EQ(loads, 2) << "a failed initialisation is retried";
  EXPECT_EQ(cuda_dialect_unload_library_once(&word), 0);
  EXPECT_EQ(word, 0u);
}

TEST(CudaBackend, EveryWrapperFailsWithoutADriver) {
  cudaLibrary_t library = nullptr;
  cudaKernel_t kernel = nullptr;
  int value = 0;
  cudaLaunchConfig_t config{};
  config.gridDim = dim3(1);
  config.blockDim = dim3(1);
  struct Call {
    const char* name;
    int32_t status;
  };
  // Each wrapper runs once, in list order, while the initializer list is built. The loop only
  // checks the recorded statuses afterwards.
  for (const Call& c : {
           Call{"_cudaLibraryLoadData",
                _cudaLibraryLoadData(&library, image.data(), nullptr, nullptr, 0, nullptr, nullptr, 0)},
           Call{"_cudaLibraryGetKernel", _cudaLibraryGetKernel(&kernel, library, "cdr_axpy_kernel")},
           Call{"_cudaDeviceGetAttribute",
                _cudaDeviceGetAttribute(&value, cudaDevAttrMaxSharedMemoryPerBlockOptin, 0)},
           Call{"_cuKernelGetAttribute",
                _cuKernelGetAttribute(&value, CU_FUNC_ATTRIBUTE_SHARED_SIZE_BYTES, nullptr, 0)},
           Call{"_cudaKernelSetAttributeForDevice",
                _cudaKernelSetAttributeForDevice(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, 0, 0)},
           Call{"_cudaFuncSetAttribute",
                _cudaFuncSetAttribute(kernel, cudaFuncAttributeNonPortableClusterSizeAllowed, 1)},
           Call{"_cudaGetDevice", _cudaGetDevice(&value)},
           Call{"_cudaSetDevice", _cudaSetDevice(0)},
           Call{"_cudaLaunchKernelEx", _cudaLaunchKernelEx(&config, kernel, nullptr)},
       }) {
    EXPECT_NE(c.status, 0) << c.name;
    EXPECT_STRNE(cuda_dialect_get_error_name(c.status), "cudaSuccess") << c.name;
  }
}

TEST(CudaBackend, NamesStatusCodes) {
  struct Case {
    int32_t code;
    const char* name;
  };
  for (const Case& c : {Case{0, "cudaSuccess"}, Case{1, "cudaErrorInvalidValue"},
                        Case{9, "cudaErrorInvalidConfiguration"}, Case{35, "cudaErrorInsufficientDriver"},
                        Case{100, "cudaErrorNoDevice"}, Case{500, "cudaErrorSymbolNotFound"}}) {
    EXPECT_STREQ(cuda_dialect_get_error_name(c.code), c.name);
  }
  // Codes outside the known table, one negative and one large, still get a non-null, non-empty
  // name, so any status can be passed in for printing.
  for (int32_t unknown : {-1, 12345}) {
    const char* name = cuda_dialect_get_error_name(unknown);
    ASSERT_NE(name, nullptr);
    EXPECT_NE(std::string(name), "");
  }
}

}  // namespace
