// The host backend reads the GPU image as the kernel libraries' build rule embeds it.
#include "cuda_dialect_host.h"
#include "runtime_test_kernels.cuh"

#include <gtest/gtest.h>

// The array's bound is not declared here. The load call below passes only its address.
extern "C" const unsigned char cdr_embedded_kernels[];

namespace {

// Registers the host launcher under the GPU name so that the lookup can resolve it.
// cdr_unregistered_kernel gets no registrar, so its lookup fails below.
cuda_dialect_host_registrar<&cdr_shared_kernel> shared_registrar{"cdr_shared_kernel"};

TEST(EmbeddedImage, LoadsAndResolvesItsKernels) {
  cudaLibrary_t library = nullptr;
  ASSERT_EQ(_cudaLibraryLoadData(&library, cdr_embedded_kernels, nullptr, nullptr, 0, nullptr, nullptr, 0),
            cudaSuccess);
  cudaKernel_t kernel = nullptr;
  ASSERT_EQ(_cudaLibraryGetKernel(&kernel, library, "cdr_shared_kernel"), cudaSuccess);
  int shared = 0;
  ASSERT_EQ(_cuKernelGetAttribute(&shared, CU_FUNC_ATTRIBUTE_SHARED_SIZE_BYTES,
                                  reinterpret_cast<CUkernel>(kernel), 0),
            CUDA_SUCCESS);
  // The static shared size in bytes: kCdrStaticInts ints of 4 bytes each.
  EXPECT_EQ(shared, kCdrStaticInts * 4);
  EXPECT_EQ(_cudaLibraryGetKernel(&kernel, library, "cdr_unregistered_kernel"), cudaErrorSymbolNotFound);
  EXPECT_EQ(cuda_dialect_host_library_unload(library), cudaSuccess);
}

}  // namespace
