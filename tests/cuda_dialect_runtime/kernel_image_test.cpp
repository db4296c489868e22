// The reader of the GPU image: what it takes from each kernel's sm_87 code (registers, launch
// bound, required block shape, parameter table) against ptxas's own report of the test kernels, and
// the block limit it derives from them.
#include "kernel_image.h"
#include "runtime_test_kernels.cuh"
#include "test_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace {

using cuda_dialect::host::ImageKernel;
using cuda_dialect::host::max_threads_per_block;

// The parameter space of a kernel's constant bank 0 starts after the driver's 0x160 bytes.
constexpr int kParamBase = 0x160;

// Parses the image's fatbin into its kernel list; a nonzero parser status is recorded as a
// non-fatal failure naming the file, and whatever list the parser produced is still returned.
std::vector<ImageKernel> read(const char* path) {
  const std::vector<unsigned char> image = cdr_test::read_image(path);
  std::vector<ImageKernel> kernels;
  EXPECT_EQ(cuda_dialect::host::read_fatbin(image.data(), kernels), 0) << path;
  return kernels;
}

// Re-reads and re-parses the whole image on every call and returns the first kernel with the exact
// name; a missing name throws, which gtest reports as a failure of the calling test.
ImageKernel find(const char* path, const std::string& name) {
  const std::vector<ImageKernel> kernels = read(path);
  const auto it = std::find_if(kernels.begin(), kernels.end(), [&](const ImageKernel& k) { return k.name == name; });
  if (it == kernels.end()) throw std::runtime_error("no kernel " + name);
  return *it;
}

TEST(KernelImage, RegistersAndParameterBytesAreWhatPtxasReports) {
  for (const char* path : {CDR_TEST_FATBIN, CDR_TEST_SHAPED_FATBIN}) {
    const std::vector<ImageKernel> kernels = read(path);
    const auto report = cdr_test::read_ptxas_report(path);
    // Equal sizes plus the count check below make kernels and report entries match one to one, so
    // a missed or extra kernel fails here.
    ASSERT_EQ(kernels.size(), report.size()) << path;
    for (const ImageKernel& k : kernels) {
      ASSERT_EQ(report.count(k.name), 1u) << k.name;
      const cdr_test::PtxasKernel& p = report.at(k.name);
      EXPECT_EQ(static_cast<int>(k.registers), p.registers) << k.name;
      // The test kernels' parameters pack without padding.
      std::size_t bytes = 0;
      for (std::size_t size : k.param_sizes) bytes += size;
      // ptxas reports the bank's total size, so the sum is offset by the driver area; for example,
      // axpy's 8+8+4+4 = 24 bytes gives 0x160 + 24 = 0x178.
      EXPECT_EQ(kParamBase + static_cast<int>(bytes), p.constant_bank0) << k.name;
    }
  }
}

TEST(KernelImage, ReadsParameterTablesLaunchBoundsAndRequiredShapes) {
  struct Case {
    const char* image;
    const char* kernel;
    std::vector<std::size_t> params;
    std::array<unsigned, 3> launch_bound, required_block;
  };
  // A triple of zeros here means the kernel declares no launch bound or required block shape.
  const Case cases[] = {
      {CDR_TEST_FATBIN, "cdr_axpy_kernel", {8, 8, 4, 4}, {0, 0, 0}, {0, 0, 0}},
      {CDR_TEST_FATBIN, "cdr_shared_kernel", {8, 4}, {0, 0, 0}, {0, 0, 0}},
      {CDR_TEST_FATBIN, "cdr_unregistered_kernel", {8}, {0, 0, 0}, {0, 0, 0}},
      {CDR_TEST_FATBIN, "cdr_bounded_kernel", {8}, {kCdrBound, 1, 1}, {0, 0, 0}},
      {CDR_TEST_FATBIN, "cdr_register_heavy_kernel", {8, 8, 4}, {0, 0, 0}, {0, 0, 0}},
      {CDR_TEST_SHAPED_FATBIN, "cdr_shaped_kernel", {8}, {0, 0, 0}, {64, 2, 1}},
  };
  for (const Case& c : cases) {
    const ImageKernel k = find(c.image, c.kernel);
    EXPECT_EQ(k.param_sizes, c.params) << c.kernel;
    EXPECT_EQ(k.launch_bound, c.launch_bound) << c.kernel;
    EXPECT_EQ(k.required_block, c.required_block) << c.kernel;
  }
}

TEST(KernelImage, TheRegisterHeavyKernelIsLimitedByItsRegisters) {
  const ImageKernel heavy = find(CDR_TEST_FATBIN, "cdr_register_heavy_kernel");
  // The budget is 64 registers for each of 1024 threads, so any count above 64 must force the
  // limit below 1024.
  ASSERT_GT(heavy.registers, 64u) << "the kernel must need more registers than 1024 threads leave";
  EXPECT_LT(max_threads_per_block(heavy), 1024u);
  EXPECT_EQ(max_threads_per_block(find(CDR_TEST_FATBIN, "cdr_bounded_kernel")), unsigned{kCdrBound});
  // The required shape 64×2×1 caps the block at 128 threads.
  EXPECT_EQ(max_threads_per_block(find(CDR_TEST_SHAPED_FATBIN, "cdr_shaped_kernel")), 128u);
}

TEST(KernelImage, BlockLimitIsTheLeastOfTheDeviceTheBoundAndTheRegisters) {
  struct Case {
    const char* what;
    unsigned registers;
    std::array<unsigned, 3> launch_bound, required_block;
    unsigned limit;
  };
  // The expected limit is the least of 1024, the product of a nonzero bound's or shape's
  // dimensions, and the whole warps that fit: registers × 32 is rounded up to a multiple of 256
  // and divided into 64 × 1024, e.g. 72 registers → 2304 → 28 warps → 896.
  const Case cases[] = {
      {"no register count", 0, {0, 0, 0}, {0, 0, 0}, 1024},
      {"64 registers fit 1024 threads", 64, {0, 0, 0}, {0, 0, 0}, 1024},
      {"65 registers: 2080 a warp, allocated as 2304, 28 warps", 65, {0, 0, 0}, {0, 0, 0}, 896},
      {"80 registers: 2560 a warp, 25 warps", 80, {0, 0, 0}, {0, 0, 0}, 800},
      {"72 registers: 2304 a warp, 28 warps", 72, {0, 0, 0}, {0, 0, 0}, 896},
      {"255 registers: 8192 a warp, 8 warps", 255, {0, 0, 0}, {0, 0, 0}, 256},
      {"a bound below the registers' limit", 80, {96, 1, 1}, {0, 0, 0}, 96},
      {"a bound above the registers' limit", 80, {1024, 1, 1}, {0, 0, 0}, 800},
      {"a bound in three dimensions", 8, {16, 4, 2}, {0, 0, 0}, 128},
      {"a bound above the device", 8, {2048, 1, 1}, {0, 0, 0}, 1024},
      {"a required shape", 8, {0, 0, 0}, {64, 2, 1}, 128},
      {"a required shape beyond the registers", 255, {0, 0, 0}, {512, 1, 1}, 256},
  };
  for (const Case& c : cases) {
    // Only registers, bound and shape are set, so the limit can depend on nothing else in the
    // kernel record.
    ImageKernel k;
    k.registers = c.registers;
    k.launch_bound = c.launch_bound;
    k.required_block = c.required_block;
    EXPECT_EQ(max_threads_per_block(k), c.limit) << c.what;
  }
}

}  // namespace
