// The executor's test kernels, built by nvcc and embedded as a fat binary: its header is a CUDA
// fat binary's, its one image is an uncompressed ELF for each configured architecture, and every
// kernel is in it under its mangled name.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string_view>

extern "C" const unsigned char simt_test_kernels_fatbin[];

namespace {

struct FatbinHeader {
  std::uint32_t magic;
  std::uint16_t version;
  std::uint16_t header_size;
  std::uint64_t payload_size;
};

struct FatbinEntry {
  std::uint16_t kind;
  std::uint16_t version;
  std::uint32_t header_size;
  std::uint64_t payload_size;
  std::uint32_t unknown0;
  std::uint32_t unknown1;
  std::uint32_t minor;
  std::uint32_t arch;
  std::uint32_t name_offset;
  std::uint32_t name_size;
  std::uint64_t flags;
};

TEST(DeviceBuild, FatBinaryHeaderAndKernels) {
  FatbinHeader header;
  std::memcpy(&header, simt_test_kernels_fatbin, sizeof header);
  EXPECT_EQ(header.magic, 0xBA55ED50u);
  EXPECT_EQ(header.version, 1);
  EXPECT_EQ(header.header_size, 16);
  ASSERT_GT(header.payload_size, 0u);

  FatbinEntry entry;
  std::memcpy(&entry, simt_test_kernels_fatbin + header.header_size, sizeof entry);
  EXPECT_EQ(entry.kind, 2) << "an ELF image, not PTX";
  EXPECT_EQ(entry.arch, 87u);

  const std::string_view blob(reinterpret_cast<const char*>(simt_test_kernels_fatbin),
                              header.header_size + header.payload_size);
  EXPECT_NE(blob.find("\x7f" "ELF"), std::string_view::npos) << "the image is not compressed";
  for (const char* kernel :
       {"block_reduce_kernel", "four_barriers_kernel", "shuffle_kernel", "shuffle_types_kernel",
        "vote_kernel", "barrier_predicates_kernel", "rendezvous_kernel", "atomics_kernel", "dynamic_shared_kernel",
        "async_copy_kernel", "early_return_kernel", "coordinates_kernel", "math_kernel",
        "static_and_dynamic_shared_kernel", "ldg_vector_kernel"}) {
    EXPECT_NE(blob.find(kernel), std::string_view::npos) << kernel;
  }
}

}  // namespace
