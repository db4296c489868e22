// The host backend: reading the GPU image, resolving kernel names, the emulated devices and their
// limits, launches through the parameter array, injected failures, call counts and the launch log.
#include "cuda_dialect_host.h"
#include "runtime_test_kernels.cuh"
#include "test_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using cdr_test::get;
using cdr_test::put;

// These static registrars run before any test, and each pairs a host function with a kernel name
// from the GPU image. A name resolves only when it is both registered and present in the image.
cuda_dialect_host_registrar<&cdr_axpy_kernel> axpy_registrar{"cdr_axpy_kernel"};
cuda_dialect_host_registrar<&cdr_shared_kernel> shared_registrar{"cdr_shared_kernel"};
cuda_dialect_host_registrar<&cdr_bounded_kernel> bounded_registrar{"cdr_bounded_kernel"};
cuda_dialect_host_registrar<&cdr_register_heavy_kernel> heavy_registrar{"cdr_register_heavy_kernel"};
// Registered but absent from the GPU image.
cuda_dialect_host_registrar<&cdr_axpy_kernel> missing_registrar{"cdr_registered_only_kernel"};

// The host form of cdr_shaped_kernel (runtime_test_shaped.ptx), which requires blocks of 64x2x1.
__global__ void cdr_shaped_kernel_host(int* out) {
  // Thread (x, y) of a 64x2 block writes x + 100*y at its row-major index. The shaped-launch test
  // reads these 128 values back.
  out[threadIdx.y * blockDim.x + threadIdx.x] = static_cast<int>(threadIdx.x + 100 * threadIdx.y);
}
cuda_dialect_host_registrar<&cdr_shaped_kernel_host> shaped_registrar{"cdr_shaped_kernel"};

// The static shared bytes of cdr_shared_kernel. The dynamic allowances below are the device limits
// minus this amount.
constexpr int kStaticShared = kCdrStaticInts * 4;

// Each test starts from a reset backend on device 0, with the common image loaded into library_.
// TearDown unloads library_ only if SetUp got that far.
class HostBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reset runs first so that failures, call counts and the launch log left by an earlier test do
    // not carry into this one.
    cuda_dialect_host_reset();
    ASSERT_EQ(_cudaSetDevice(0), cudaSuccess);
    image_ = cdr_test::read_image();
    // A failed ASSERT here skips the test body and leaves library_ null, so TearDown does not
    // unload it.
    ASSERT_EQ(load(image_, &library_), cudaSuccess);
  }
  void TearDown() override {
    if (library_ != nullptr) {
      EXPECT_EQ(cuda_dialect_host_library_unload(library_), cudaSuccess);
    }
  }

  // Loads any image copy, changed or not, into a separate handle. The fixture and the tests use it
  // to load modified images.
  static int32_t load(const std::vector<unsigned char>& image, cudaLibrary_t* library) {
    return _cudaLibraryLoadData(library, image.data(), nullptr, nullptr, 0, nullptr, nullptr, 0);
  }
  // On failure this returns null and records a non-fatal failure naming the kernel. Repeated calls
  // for the same name return the same handle.
  cudaKernel_t kernel(const char* name) {
    cudaKernel_t k = nullptr;
    EXPECT_EQ(_cudaLibraryGetKernel(&k, library_, name), cudaSuccess) << name;
    return k;
  }

  std::vector<unsigned char> image_;
  cudaLibrary_t library_ = nullptr;
};

// Value initialisation leaves numAttrs at zero and attrs null, so launches carry no launch
// attributes. The stream is null unless one is given.
cudaLaunchConfig_t config(dim3 grid, dim3 block, std::size_t dynamic = 0, cudaStream_t stream = nullptr) {
  cudaLaunchConfig_t c{};
  c.gridDim = grid;
  c.blockDim = block;
  c.dynamicSmemBytes = dynamic;
  c.stream = stream;
  return c;
}

// Runs cdr_shared_kernel with `dynamic_ints` dynamic entries on 32 threads and checks its output.
int32_t launch_shared(cudaKernel_t k, int dynamic_ints, std::size_t dynamic_bytes) {
  // The value -7 marks untouched slots, so a thread that never writes fails the check below.
  std::vector<int> out(32, -7);
  int* out_ptr = out.data();
  // Each params entry points at an argument's storage, not at its value: first the output pointer,
  // then the int count.
  void* params[] = {&out_ptr, &dynamic_ints};
  const cudaLaunchConfig_t c = config(dim3(1), dim3(32), dynamic_bytes);
  const int32_t status = _cudaLaunchKernelEx(&c, k, params);
  if (status == cudaSuccess) {
    for (int t = 0; t < 32; ++t) {
      // The expected value is (t+1)%32, plus dynamic_ints-1 when there are dynamic entries. For
      // t=31 and dynamic_ints=5 this gives 0 + 4 = 4; for t=3 with no dynamic entries it gives 4.
      const int expected = (t + 1) % 32 + (dynamic_ints > 0 ? dynamic_ints - 1 : 0);
      EXPECT_EQ(out[t], expected) << "thread " << t;
    }
  }
  // The status is returned even on failure, so callers can expect specific refusals. The output is
  // checked only after a successful launch.
  return status;
}

// ---- the GPU image ---------------------------------------------------------------------------

TEST_F(HostBackend, ReadsKernelsAndTheirStaticSharedMemory) {
  // Starting at -1 means a call that succeeds without writing still fails the comparison.
  int shared = -1;
  ASSERT_EQ(_cuKernelGetAttribute(&shared, CU_FUNC_ATTRIBUTE_SHARED_SIZE_BYTES,
                                  reinterpret_cast<CUkernel>(kernel("cdr_shared_kernel")), 0),
            CUDA_SUCCESS);
  EXPECT_EQ(shared, kStaticShared);
  // Read on device 1: cdr_axpy_kernel reports 0 static shared bytes.
  ASSERT_EQ(_cuKernelGetAttribute(&shared, CU_FUNC_ATTRIBUTE_SHARED_SIZE_BYTES,
                                  reinterpret_cast<CUkernel>(kernel("cdr_axpy_kernel")), 1),
            CUDA_SUCCESS);
  EXPECT_EQ(shared, 0);
}

TEST_F(HostBackend, FindsTheElfImageAfterOtherEntries) {
  // A PTX entry for sm_87 and an ELF entry for sm_80 before the real one: both are passed over.
  std::vector<unsigned char> entries;
  // Two fake entries, each a 72-byte header followed by 8 zero payload bytes. The kind is at
  // offset 0, the header size at 4, the payload size at 8 and the architecture at 28.
  for (const auto& [kind, arch] : {std::pair<std::uint16_t, std::uint32_t>{1, 87}, {2, 80}}) {
    std::vector<unsigned char> e(72 + 8, 0);
    put<std::uint16_t>(e, 0, kind);
    put<std::uint32_t>(e, 4, 72);
    put<std::uint64_t>(e, 8, 8);
    put<std::uint32_t>(e, 28, arch);
    entries.insert(entries.end(), e.begin(), e.end());
  }
  // The image's 16-byte header is kept, the fake entries come right after it, and the real entries
  // follow unchanged.
  std::vector<unsigned char> image(image_.begin(), image_.begin() + 16);
  image.insert(image.end(), entries.begin(), entries.end());
  image.insert(image.end(), image_.begin() + 16, image_.end());
  // The payload size at offset 8 grows by the 160 inserted bytes (2 x 80). Without this the real
  // entries would lie outside the declared payload.
  put<std::uint64_t>(image, 8, get<std::uint64_t>(image_, 8) + entries.size());
  cudaLibrary_t other = nullptr;
  ASSERT_EQ(load(image, &other), cudaSuccess);
  cudaKernel_t k = nullptr;
  EXPECT_EQ(_cudaLibraryGetKernel(&k, other, "cdr_shared_kernel"), cudaSuccess);
  EXPECT_EQ(cuda_dialect_host_library_unload(other), cudaSuccess);
}

// One way to damage a copy of the image, paired with the status its load must return.
struct Corruption {
  const char* what;
  void (*apply)(std::vector<unsigned char>&);
  int32_t status;
};

// Each entry changes one field of the container or entry header, the ELF64 header, a section
// header, or a kernel attribute. In the ELF64 header, the section table offset is at 40, the
// section count at 60 and the name-table index at 62. In a section header, sh_offset is at 24,
// sh_size at 32, sh_link at 40 and sh_entsize at 56.
const Corruption kCorruptions[] = {
    {"magic", [](auto& b) { b[0] ^= 1; }, cudaErrorInvalidKernelImage},
    {"version", [](auto& b) { put<std::uint16_t>(b, 4, 2); }, cudaErrorInvalidKernelImage},
    {"header size", [](auto& b) { put<std::uint16_t>(b, 6, 24); }, cudaErrorInvalidKernelImage},
    {"payload size past the entries",
     [](auto& b) {
       // The declared payload grows by 8 and 8 zero bytes are appended. The lengths then agree,
       // but the bytes after the last entry belong to no entry.
       put<std::uint64_t>(b, 8, get<std::uint64_t>(b, 8) + 8);
       b.resize(b.size() + 8, 0);
     },
     cudaErrorInvalidKernelImage},
    {"entry header size below the architecture field",
     [](auto& b) { put<std::uint32_t>(b, cdr_test::kEntry + 4, 16); }, cudaErrorInvalidKernelImage},
    {"entry header size past the end",
     [](auto& b) { put<std::uint32_t>(b, cdr_test::kEntry + 4, 0xFFFFFFF0u); },
     cudaErrorInvalidKernelImage},
    {"entry payload size past the end",
     [](auto& b) { put<std::uint64_t>(b, cdr_test::kEntry + 8, ~std::uint64_t{0} - 64); },
     cudaErrorInvalidKernelImage},
    {"no ELF entry", [](auto& b) { put<std::uint16_t>(b, cdr_test::kEntry, 1); },
     cudaErrorNoKernelImageForDevice},
    {"no sm_87 entry", [](auto& b) { put<std::uint32_t>(b, cdr_test::kEntry + 28, 80); },
     cudaErrorNoKernelImageForDevice},
    {"ELF magic", [](auto& b) { b[cdr_test::elf_start(b) + 1] = 'X'; }, cudaErrorInvalidKernelImage},
    {"ELF class", [](auto& b) { b[cdr_test::elf_start(b) + 4] = 1; }, cudaErrorInvalidKernelImage},
    {"ELF machine", [](auto& b) { put<std::uint16_t>(b, cdr_test::elf_start(b) + 18, 62); },
     cudaErrorInvalidKernelImage},
    {"section table offset",
     [](auto& b) { put<std::uint64_t>(b, cdr_test::elf_start(b) + 40, ~std::uint64_t{0} - 100); },
     cudaErrorInvalidKernelImage},
    {"section count", [](auto& b) { put<std::uint16_t>(b, cdr_test::elf_start(b) + 60, 200); },
     cudaErrorInvalidKernelImage},
    {"section name table index",
     [](auto& b) {
       // The name-table index is set equal to the section count, which is one past the last valid
       // index.
       put<std::uint16_t>(b, cdr_test::elf_start(b) + 62, get<std::uint16_t>(b, cdr_test::elf_start(b) + 60));
     },
     cudaErrorInvalidKernelImage},
    {"symbol table offset",
     [](auto& b) { put<std::uint64_t>(b, cdr_test::section_header(b, ".symtab") + 24, 1u << 30); },
     cudaErrorInvalidKernelImage},
    {"symbol entry size",
     [](auto& b) { put<std::uint64_t>(b, cdr_test::section_header(b, ".symtab") + 56, 16); },
     cudaErrorInvalidKernelImage},
    {"symbol string table link",
     [](auto& b) { put<std::uint32_t>(b, cdr_test::section_header(b, ".symtab") + 40, 1000); },
     cudaErrorInvalidKernelImage},
    {"string table cut before its last terminator",
     [](auto& b) {
       const std::size_t s = cdr_test::section_header(b, ".strtab");
       // Shrinking sh_size of .strtab by one drops its final NUL, so the last string would run off
       // the end of the table.
       put<std::uint64_t>(b, s + 32, get<std::uint64_t>(b, s + 32) - 1);
     },
     cudaErrorInvalidKernelImage},
    {"section name offset",
     [](auto& b) { put<std::uint32_t>(b, cdr_test::section_header(b, ".symtab"), 1u << 30); },
     cudaErrorInvalidKernelImage},
    // A kernel's attributes: the launch bound is attribute 0x05, a parameter 0x17.
    {"kernel attribute of an unknown format",
     [](auto& b) { b[cdr_test::kernel_attribute(b, "cdr_bounded_kernel", 0x05)] = 9; }, cudaErrorInvalidKernelImage},
    {"kernel attribute longer than its section",
     [](auto& b) { put<std::uint16_t>(b, cdr_test::kernel_attribute(b, "cdr_bounded_kernel", 0x05) + 2, 0xFFF0); },
     cudaErrorInvalidKernelImage},
    {"launch bound of a zero extent",
     [](auto& b) { put<std::uint32_t>(b, cdr_test::kernel_attribute(b, "cdr_bounded_kernel", 0x05) + 8, 0); },
     cudaErrorInvalidKernelImage},
    {"launch bound of two extents",
     [](auto& b) { put<std::uint16_t>(b, cdr_test::kernel_attribute(b, "cdr_bounded_kernel", 0x05) + 2, 8); },
     cudaErrorInvalidKernelImage},
    {"parameter ordinal out of the table",
     [](auto& b) { put<std::uint16_t>(b, cdr_test::kernel_attribute(b, "cdr_axpy_kernel", 0x17) + 8, 4); },
     cudaErrorInvalidKernelImage},
    {"parameter ordinal twice",
     [](auto& b) {
       // Copies the ordinal of the next 16-byte parameter record into the first one, so the same
       // ordinal appears twice.
       const std::size_t first = cdr_test::kernel_attribute(b, "cdr_axpy_kernel", 0x17);
       put<std::uint16_t>(b, first + 8, get<std::uint16_t>(b, first + 16 + 8));
     },
     cudaErrorInvalidKernelImage},
    {"kernel code section index",
     [](auto& b) {
       // The symbol table's entry of the last kernel symbol, pointed past the section table.
       const std::size_t symtab = cdr_test::section_header(b, ".symtab");
       // The symbol table's bounds, taken from its sh_offset and sh_size and measured from the ELF
       // start.
       const std::size_t start = cdr_test::elf_start(b) + get<std::uint64_t>(b, symtab + 24);
       const std::size_t end = start + get<std::uint64_t>(b, symtab + 32);
       // Walks the 24-byte ELF64 symbols from the last one backwards. It stops at the first symbol
       // whose type nibble is 2 (a function in ELF) and whose st_other has bit 0x10 set, then sets
       // its st_shndx, at offset 6, beyond the section table.
       for (std::size_t at = end - 24; at >= start; at -= 24) {
         if ((b[at + 4] & 0xf) == 2 && (b[at + 5] & 0x10) != 0) {
           put<std::uint16_t>(b, at + 6, 0xFFF0);
           return;
         }
       }
     },
     cudaErrorInvalidKernelImage},
};

TEST_F(HostBackend, RefusesMalformedImages) {
  for (const Corruption& c : kCorruptions) {
    // A fresh copy each round, so only one corruption applies at a time.
    std::vector<unsigned char> image = image_;
    c.apply(image);
    image.shrink_to_fit();  // any read past the end is caught by the AddressSanitizer build
    cudaLibrary_t other = nullptr;
    EXPECT_EQ(load(image, &other), c.status) << c.what;
    // A refused load must leave the output handle at null.
    EXPECT_EQ(other, nullptr) << c.what;
  }
}

TEST_F(HostBackend, RefusesTruncatedImages) {
  // The image cut at every 13th byte, its sizes cut to match. What the reader needs ends with the
  // ELF section table (the program headers follow it): any cut before that end is refused, and
  // nothing past the cut is read.
  const std::size_t entry_header = get<std::uint32_t>(image_, cdr_test::kEntry + 4);
  const std::size_t elf = cdr_test::elf_start(image_);
  // The bytes the reader needs: ELF start + section table offset + 64 bytes for each section
  // header, which is the end of the section table.
  const std::size_t needed = elf + get<std::uint64_t>(image_, elf + 40) + 64 * get<std::uint16_t>(image_, elf + 60);
  ASSERT_LT(needed, image_.size());
  // The first cut is at 32 bytes, the 16-byte file header plus 16 more. Stepping by 13 makes the
  // cuts land at varied offsets inside every structure.
  for (std::size_t size = 16 + 16; size < image_.size(); size += 13) {
    std::vector<unsigned char> image(image_.begin(), image_.begin() + size);
    // Both the file's payload size and, once the entry header fits, the entry's payload size
    // shrink to match the cut. The sizes then agree, and only the missing bytes can cause a
    // refusal. For example, a cut at 32 declares a payload of 16.
    put<std::uint64_t>(image, 8, size - 16);
    if (size >= 16 + entry_header) put<std::uint64_t>(image, cdr_test::kEntry + 8, size - 16 - entry_header);
    cudaLibrary_t other = nullptr;
    const int32_t status = load(image, &other);
    // Cuts before the end of the section table must be refused, and every cut at or after it must
    // load.
    if (size < needed) {
      EXPECT_EQ(status, cudaErrorInvalidKernelImage) << "cut at " << size;
    } else {
      EXPECT_EQ(status, cudaSuccess) << "cut at " << size;
      EXPECT_EQ(cuda_dialect_host_library_unload(other), cudaSuccess);
    }
  }
}

TEST_F(HostBackend, SurvivesRandomCorruption) {
  // Random bytes in what the reader parses: the headers, the section table, the tables it reads
  // through and kernels' attributes. The header's payload size stays: it is the one bound the
  // reader has to trust.
  const std::size_t elf = cdr_test::elf_start(image_);
  const std::size_t table = elf + get<std::uint64_t>(image_, elf + 40);
  // The regions that get random bytes are: bytes 0-8 (magic, version and header size); from 16 to
  // the end of the 64-byte ELF header (the entries before it and the ELF header); and the section
  // table. Bytes 8-16 hold the payload size and stay intact.
  std::vector<std::pair<std::size_t, std::size_t>> regions = {
      {0, 8}, {16, elf + 64}, {table, table + 64 * get<std::uint16_t>(image_, elf + 60)}};
  for (const char* section :
       {".symtab", ".strtab", ".shstrtab", ".nv.info.cdr_axpy_kernel", ".nv.info.cdr_bounded_kernel"}) {
    const std::size_t header = cdr_test::section_header(image_, section);
    const std::size_t start = elf + get<std::uint64_t>(image_, header + 24);
    regions.emplace_back(start, start + get<std::uint64_t>(image_, header + 32));
  }
  // A fixed seed, so every run writes the same bytes and any failure reproduces.
  std::mt19937 random(87);
  int refused = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<unsigned char> image = image_;
    // Each round makes 1 to 4 random byte writes, cycling with the round number. A write may
    // happen to store the byte's current value.
    for (int flips = 1 + round % 4; flips > 0; --flips) {
      const auto& [begin, end] = regions[random() % regions.size()];
      image[begin + random() % (end - begin)] = static_cast<unsigned char>(random());
    }
    cudaLibrary_t other = nullptr;
    const int32_t status = load(image, &other);
    // Any status other than success or the two image errors counts as a failure, and so does a
    // crash under the sanitizer build.
    EXPECT_TRUE(status == cudaSuccess || status == cudaErrorInvalidKernelImage ||
                status == cudaErrorNoKernelImageForDevice)
        << status;
    refused += status != cudaSuccess;
    if (status == cudaSuccess) {
      EXPECT_EQ(cuda_dialect_host_library_unload(other), cudaSuccess);
    }
  }
  // More than a third of the 3000 rounds must be refused, which shows that the writes land in
  // bytes the reader checks.
  EXPECT_GT(refused, 1000) << "the corruption reaches the reader";
}

TEST_F(HostBackend, RefusesNullArguments) {
  cudaLibrary_t other = nullptr;
  EXPECT_EQ(_cudaLibraryLoadData(nullptr, image_.data(), nullptr, nullptr, 0, nullptr, nullptr, 0),
            cudaErrorInvalidValue);
  EXPECT_EQ(_cudaLibraryLoadData(&other, nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0),
            cudaErrorInvalidValue);
}

// ---- kernel names ----------------------------------------------------------------------------

TEST_F(HostBackend, ResolvesOnlyNamesInTheImageAndRegistered) {
  cudaKernel_t first = kernel("cdr_axpy_kernel");
  EXPECT_NE(first, nullptr);
  // A second lookup of the same name in the same library returns the same handle.
  EXPECT_EQ(kernel("cdr_axpy_kernel"), first) << "one handle per kernel";
  EXPECT_NE(kernel("cdr_shared_kernel"), first);

  struct Case {
    const char* name;
    const char* why;
  };
  // A name resolves only if it is both in the image and registered, and it must match a whole
  // kernel symbol name. A prefix, a section name or an empty string is not found.
  for (const Case& c : {Case{"cdr_unregistered_kernel", "in the image only"},
                        Case{"cdr_registered_only_kernel", "registered only"},
                        Case{"cdr_axpy", "a prefix of a kernel name"},
                        Case{".text.cdr_axpy_kernel", "a section name"}, Case{"", "empty"}}) {
    cudaKernel_t k = nullptr;
    EXPECT_EQ(_cudaLibraryGetKernel(&k, library_, c.name), cudaErrorSymbolNotFound) << c.why;
  }
  cudaKernel_t k = nullptr;
  // A null library gives an invalid-handle error. A null output pointer or a null name gives an
  // invalid-value error.
  EXPECT_EQ(_cudaLibraryGetKernel(&k, nullptr, "cdr_axpy_kernel"), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(_cudaLibraryGetKernel(nullptr, library_, "cdr_axpy_kernel"), cudaErrorInvalidValue);
  EXPECT_EQ(_cudaLibraryGetKernel(&k, library_, nullptr), cudaErrorInvalidValue);
}

TEST_F(HostBackend, KernelsOfTwoLibrariesAreSeparate) {
  cudaLibrary_t other = nullptr;
  // A second load of the same image gets its own kernel handles, each with its own attributes.
  ASSERT_EQ(load(image_, &other), cudaSuccess);
  cudaKernel_t mine = kernel("cdr_shared_kernel"), theirs = nullptr;
  ASSERT_EQ(_cudaLibraryGetKernel(&theirs, other, "cdr_shared_kernel"), cudaSuccess);
  EXPECT_NE(mine, theirs);
  ASSERT_EQ(_cudaKernelSetAttributeForDevice(mine, cudaFuncAttributeMaxDynamicSharedMemorySize, 60000, 0),
            cudaSuccess);
  // 15000 ints are 60000 bytes, which is above the default allowance of 49152 minus the static
  // bytes. Only mine was raised to 60000, so the launch through theirs is refused.
  EXPECT_EQ(launch_shared(theirs, 15000, 60000), cudaErrorInvalidValue) << "attributes are per kernel";
  EXPECT_EQ(cuda_dialect_host_library_unload(other), cudaSuccess);
  // After the unload, the handle from that library is refused, while the fixture's library still
  // launches.
  EXPECT_EQ(launch_shared(theirs, 1, 4), cudaErrorInvalidDeviceFunction) << "handle of an unloaded library";
  EXPECT_EQ(launch_shared(mine, 1, 4), cudaSuccess);
  // A second unload of the same handle is refused.
  EXPECT_EQ(cuda_dialect_host_library_unload(other), cudaErrorInvalidResourceHandle);
}

TEST_F(HostBackend, UnregisteringWithdrawsOnlyTheSameLauncher) {
  // Registers a launcher for a name that is in the image but had none, so lookups for it now
  // succeed.
  ASSERT_EQ(cuda_dialect_host_register<&cdr_unregistered_kernel>("cdr_unregistered_kernel"), 0);
  // Unregistering needs the same launcher that was registered. A different one returns -1 and
  // leaves the registration in place.
  EXPECT_EQ(cuda_dialect_host_unregister_kernel("cdr_unregistered_kernel",
                                                &simt::param_launcher<&cdr_axpy_kernel>),
            -1);
  EXPECT_NE(kernel("cdr_unregistered_kernel"), nullptr);
  EXPECT_EQ(cuda_dialect_host_unregister_kernel("cdr_unregistered_kernel",
                                                &simt::param_launcher<&cdr_unregistered_kernel>),
            0);
  cudaLibrary_t other = nullptr;
  ASSERT_EQ(load(image_, &other), cudaSuccess);
  cudaKernel_t k = nullptr;
  // A library loaded after the name was withdrawn no longer resolves it.
  EXPECT_EQ(_cudaLibraryGetKernel(&k, other, "cdr_unregistered_kernel"), cudaErrorSymbolNotFound);
  EXPECT_EQ(cuda_dialect_host_library_unload(other), cudaSuccess);
  // A null name or a null launcher is refused with -1.
  EXPECT_EQ(cuda_dialect_host_register_kernel(nullptr, &simt::param_launcher<&cdr_axpy_kernel>, nullptr, 0), -1);
  EXPECT_EQ(cuda_dialect_host_register_kernel("x", nullptr, nullptr, 0), -1);
}

// ---- devices ---------------------------------------------------------------------------------

TEST_F(HostBackend, CurrentDeviceIsPerThread) {
  int device = -1;
  // This thread moves to device 1. The new thread must still start on device 0, and its own switch
  // must not change this thread's device.
  ASSERT_EQ(_cudaSetDevice(1), cudaSuccess);
  std::thread other([] {
    int d = -1;
    EXPECT_EQ(_cudaGetDevice(&d), cudaSuccess);
    EXPECT_EQ(d, 0) << "a new thread starts on device 0";
    EXPECT_EQ(_cudaSetDevice(0), cudaSuccess);
  });
  other.join();
  ASSERT_EQ(_cudaGetDevice(&device), cudaSuccess);
  EXPECT_EQ(device, 1);
  // Only devices 0 and 1 exist, so 2, a negative index and a large index are all refused.
  for (int bad : {2, -1, 1000}) {
    EXPECT_EQ(_cudaSetDevice(bad), cudaErrorInvalidDevice) << bad;
  }
  ASSERT_EQ(_cudaGetDevice(&device), cudaSuccess);
  EXPECT_EQ(device, 1) << "a refused switch keeps the device";
  EXPECT_EQ(_cudaGetDevice(nullptr), cudaErrorInvalidValue);
}

TEST_F(HostBackend, DeviceAttributes) {
  struct Case {
    cudaDeviceAttr attribute;
    int value;
  };
  // Both emulated devices must report the same values.
  for (int device : {0, 1}) {
    for (const Case& c : {Case{cudaDevAttrMaxSharedMemoryPerBlockOptin, 166912},
                          Case{cudaDevAttrMaxSharedMemoryPerBlock, 49152},
                          Case{cudaDevAttrMultiProcessorCount, 16}, Case{cudaDevAttrComputeCapabilityMajor, 8},
                          Case{cudaDevAttrComputeCapabilityMinor, 7}, Case{cudaDevAttrMaxThreadsPerBlock, 1024},
                          Case{cudaDevAttrWarpSize, 32}}) {
      int value = -1;
      EXPECT_EQ(_cudaDeviceGetAttribute(&value, c.attribute, device), cudaSuccess) << c.attribute;
      EXPECT_EQ(value, c.value) << c.attribute;
    }
  }
  int value = 0;
  EXPECT_EQ(_cudaDeviceGetAttribute(&value, cudaDevAttrMaxSharedMemoryPerBlockOptin, 2), cudaErrorInvalidDevice);
  // A value outside the attribute enum gives invalid-value rather than a result.
  EXPECT_EQ(_cudaDeviceGetAttribute(&value, static_cast<cudaDeviceAttr>(100000), 0), cudaErrorInvalidValue);
  EXPECT_EQ(_cudaDeviceGetAttribute(nullptr, cudaDevAttrWarpSize, 0), cudaErrorInvalidValue);
}

TEST_F(HostBackend, KernelAttributesPerDevice) {
  cudaKernel_t k = kernel("cdr_shared_kernel");
  auto get_attr = [&](CUfunction_attribute a, int device) {
    int v = -1;
    EXPECT_EQ(_cuKernelGetAttribute(&v, a, reinterpret_cast<CUkernel>(k), device), CUDA_SUCCESS);
    return v;
  };
  // The most dynamic shared memory one block can use: the opt-in limit 166912 minus the kernel's
  // static bytes. One byte more, or a negative value, is refused.
  const int room = 166912 - kStaticShared;
  EXPECT_EQ(get_attr(CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES, 0), 49152 - kStaticShared)
      << "the default allowance";
  EXPECT_EQ(_cudaKernelSetAttributeForDevice(k, cudaFuncAttributeMaxDynamicSharedMemorySize, room + 1, 1),
            cudaErrorInvalidValue);
  EXPECT_EQ(_cudaKernelSetAttributeForDevice(k, cudaFuncAttributeMaxDynamicSharedMemorySize, -1, 1),
            cudaErrorInvalidValue);
  EXPECT_EQ(_cudaKernelSetAttributeForDevice(k, cudaFuncAttributeMaxDynamicSharedMemorySize, room, 1),
            cudaSuccess);
  // The allowance set for device 1 shows only there. Device 0 keeps its default, because
  // attributes are stored per device.
  EXPECT_EQ(get_attr(CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES, 1), room);
  EXPECT_EQ(get_attr(CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES, 0), 49152 - kStaticShared);

  EXPECT_EQ(_cudaKernelSetAttributeForDevice(k, cudaFuncAttributeNonPortableClusterSizeAllowed, 1, 0),
            cudaSuccess);
  EXPECT_EQ(get_attr(CU_FUNC_ATTRIBUTE_NON_PORTABLE_CLUSTER_SIZE_ALLOWED, 0), 1);
  EXPECT_EQ(get_attr(CU_FUNC_ATTRIBUTE_NON_PORTABLE_CLUSTER_SIZE_ALLOWED, 1), 0);

  // The current device's setter.
  ASSERT_EQ(_cudaSetDevice(1), cudaSuccess);
  // _cudaFuncSetAttribute takes no device argument and applies to the current device, here 1.
  EXPECT_EQ(_cudaFuncSetAttribute(k, cudaFuncAttributeMaxDynamicSharedMemorySize, 1000), cudaSuccess);
  EXPECT_EQ(_cudaFuncSetAttribute(k, cudaFuncAttributeNonPortableClusterSizeAllowed, 1), cudaSuccess);
  EXPECT_EQ(get_attr(CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES, 1), 1000);
  EXPECT_EQ(get_attr(CU_FUNC_ATTRIBUTE_NON_PORTABLE_CLUSTER_SIZE_ALLOWED, 1), 1);
  EXPECT_EQ(get_attr(CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES, 0), 49152 - kStaticShared);

  int v = 0;
  EXPECT_EQ(_cudaKernelSetAttributeForDevice(k, cudaFuncAttributeMaxDynamicSharedMemorySize, 0, 2),
            cudaErrorInvalidDevice);
  EXPECT_EQ(_cudaKernelSetAttributeForDevice(nullptr, cudaFuncAttributeMaxDynamicSharedMemorySize, 0, 0),
            cudaErrorInvalidDeviceFunction);
  // An address that is not a kernel handle, here an int's, is refused as an invalid device
  // function.
  EXPECT_EQ(_cudaFuncSetAttribute(&v, cudaFuncAttributeMaxDynamicSharedMemorySize, 0),
            cudaErrorInvalidDeviceFunction);
  // The driver-style getter reports a bad handle or a bad device with CUresult codes rather than
  // cudaError codes.
  EXPECT_EQ(_cuKernelGetAttribute(&v, CU_FUNC_ATTRIBUTE_SHARED_SIZE_BYTES, reinterpret_cast<CUkernel>(&v), 0),
            CUDA_ERROR_INVALID_HANDLE);
  EXPECT_EQ(_cuKernelGetAttribute(&v, CU_FUNC_ATTRIBUTE_SHARED_SIZE_BYTES, reinterpret_cast<CUkernel>(k), 2),
            CUDA_ERROR_INVALID_DEVICE);
}

// ---- launches --------------------------------------------------------------------------------

TEST_F(HostBackend, LaunchesWithTheParameterArray) {
  cudaKernel_t k = kernel("cdr_axpy_kernel");
  const int n = 1000;
  // With these inputs, y[i] + 2*x[i] = (3 - i) + i = 3, so every expected element is exactly 3.
  std::vector<float> x(n), y(n), expected(n);
  for (int i = 0; i < n; ++i) {
    x[i] = 0.5f * i;
    y[i] = 3.0f - i;
    expected[i] = y[i] + 2.0f * x[i];
  }
  const float* x_ptr = x.data();
  float* y_ptr = y.data();
  float alpha = 2.0f;
  int count = n;
  // Each entry points at an argument's storage, and the launch reads the two pointers, alpha and
  // the count through these addresses.
  void* params[] = {&x_ptr, &y_ptr, &alpha, &count};
  // A made-up stream handle. The test checks only that the log records it as given.
  auto* stream = reinterpret_cast<cudaStream_t>(0x5eed);
  ASSERT_EQ(_cudaSetDevice(1), cudaSuccess);
  // 8 blocks of 128 threads give 1024 threads for the 1000 elements, and the launch runs on device
  // 1.
  const cudaLaunchConfig_t c = config(dim3(8), dim3(128), 0, stream);
  ASSERT_EQ(_cudaLaunchKernelEx(&c, k, params), cudaSuccess);
  EXPECT_EQ(y, expected);

  // SetUp's reset emptied the log, so this launch is entry 0.
  ASSERT_EQ(cuda_dialect_host_launch_count(), 1);
  cuda_dialect_host_launch launch{};
  ASSERT_EQ(cuda_dialect_host_get_launch(0, &launch), 0);
  EXPECT_STREQ(launch.kernel, "cdr_axpy_kernel");
  EXPECT_EQ(launch.grid[0], 8u);
  EXPECT_EQ(launch.grid[1], 1u);
  EXPECT_EQ(launch.block[0], 128u);
  EXPECT_EQ(launch.block[2], 1u);
  EXPECT_EQ(launch.dynamic_shared_bytes, 0u);
  EXPECT_EQ(launch.stream, stream);
  EXPECT_EQ(launch.device, 1);
  EXPECT_EQ(launch.status, cudaSuccess);
  ASSERT_EQ(launch.param_count, 4);
  const float* logged_x = nullptr;
  // Copies the parameter out and returns its size in bytes: 8 for a pointer, and 4 for the float
  // alpha or the int count.
  EXPECT_EQ(cuda_dialect_host_get_launch_param(0, 0, &logged_x, sizeof logged_x), 8);
  EXPECT_EQ(logged_x, x.data());
  alpha = -1.0f;  // the log holds the values at the launch
  float logged_alpha = 0;
  EXPECT_EQ(cuda_dialect_host_get_launch_param(0, 2, &logged_alpha, sizeof logged_alpha), 4);
  EXPECT_EQ(logged_alpha, 2.0f);
  // A null buffer with size 0 still returns the parameter's size.
  EXPECT_EQ(cuda_dialect_host_get_launch_param(0, 3, nullptr, 0), 4);
  // Parameter 4 and launch 1 do not exist, and neither does launch -1; each of them returns -1.
  EXPECT_EQ(cuda_dialect_host_get_launch_param(0, 4, nullptr, 0), -1);
  EXPECT_EQ(cuda_dialect_host_get_launch_param(1, 0, nullptr, 0), -1);
  EXPECT_EQ(cuda_dialect_host_get_launch(1, &launch), -1);
  EXPECT_EQ(cuda_dialect_host_get_launch(-1, &launch), -1);
}

TEST_F(HostBackend, RefusedLaunches) {
  cudaKernel_t k = kernel("cdr_axpy_kernel");
  float* none = nullptr;
  float alpha = 1;
  int n = 0;
  void* params[] = {&none, &none, &alpha, &n};
  // A zero extent in any grid dimension is a configuration error. These launches reach the
  // executor and are logged with their status.
  cudaLaunchConfig_t zero = config(dim3(0), dim3(32));
  EXPECT_EQ(_cudaLaunchKernelEx(&zero, k, params), cudaErrorInvalidConfiguration) << "a zero grid";
  zero = config(dim3(1, 0), dim3(32));
  EXPECT_EQ(_cudaLaunchKernelEx(&zero, k, params), cudaErrorInvalidConfiguration);
  ASSERT_EQ(cuda_dialect_host_launch_count(), 2) << "refused configurations are logged";
  cuda_dialect_host_launch launch{};
  ASSERT_EQ(cuda_dialect_host_get_launch(0, &launch), 0);
  EXPECT_EQ(launch.status, cudaErrorInvalidConfiguration);
  EXPECT_EQ(launch.grid[0], 0u);

  // Any launch attribute is refused as unsupported, even a zero-initialised one.
  cudaLaunchAttribute attribute{};
  cudaLaunchConfig_t with_attribute = config(dim3(1), dim3(32));
  with_attribute.attrs = &attribute;
  with_attribute.numAttrs = 1;
  // This refusal is not logged either, since the count below stays at 2.
  EXPECT_EQ(_cudaLaunchKernelEx(&with_attribute, k, params), cudaErrorNotSupported);
  const cudaLaunchConfig_t fine = config(dim3(1), dim3(32));
  EXPECT_EQ(_cudaLaunchKernelEx(nullptr, k, params), cudaErrorInvalidValue);
  EXPECT_EQ(_cudaLaunchKernelEx(&fine, nullptr, params), cudaErrorInvalidDeviceFunction);
  EXPECT_EQ(_cudaLaunchKernelEx(&fine, k, nullptr), cudaErrorInvalidValue);
  EXPECT_EQ(cuda_dialect_host_launch_count(), 2) << "calls refused before the executor are not logged";
}

TEST_F(HostBackend, DynamicSharedMemoryWithinTheKernelsAllowance) {
  cudaKernel_t k = kernel("cdr_shared_kernel");
  const int default_room = 49152 - kStaticShared;
  const int optin_room = 166912 - kStaticShared;
  // default_room/4 ints fill the default allowance exactly; 4 bytes more are refused.
  EXPECT_EQ(launch_shared(k, default_room / 4, default_room), cudaSuccess) << "all of the default";
  EXPECT_EQ(launch_shared(k, 1, default_room + 4), cudaErrorInvalidValue) << "above the default";
  ASSERT_EQ(_cudaKernelSetAttributeForDevice(k, cudaFuncAttributeMaxDynamicSharedMemorySize, optin_room, 0),
            cudaSuccess);
  // After device 0's allowance is raised to the opt-in room, the whole room fits, and 4 bytes more
  // are still refused.
  EXPECT_EQ(launch_shared(k, optin_room / 4, optin_room), cudaSuccess) << "all the device allows";
  EXPECT_EQ(launch_shared(k, 1, optin_room + 4), cudaErrorInvalidValue);
  ASSERT_EQ(_cudaSetDevice(1), cudaSuccess);
  EXPECT_EQ(launch_shared(k, 1, default_room + 4), cudaErrorInvalidValue)
      << "device 1 was not prepared: the default limit holds there";
}

// ---- the kernels' own limits ------------------------------------------------------------------

int attribute_of(cudaKernel_t k, CUfunction_attribute attribute) {
  // Returns -1 when the call fails, in addition to the recorded failure.
  int value = -1;
  EXPECT_EQ(_cuKernelGetAttribute(&value, attribute, reinterpret_cast<CUkernel>(k), 0), CUDA_SUCCESS);
  return value;
}

// The shaped kernel's own library: its image is a file of its own.
class HostBackendShaped : public HostBackend {
 protected:
  // The base setup runs first, so the common library and device 0 are ready before the shaped
  // image loads into its own handle.
  void SetUp() override {
    HostBackend::SetUp();
    shaped_image_ = cdr_test::read_image(CDR_TEST_SHAPED_FATBIN);
    ASSERT_EQ(load(shaped_image_, &shaped_), cudaSuccess);
    ASSERT_EQ(_cudaLibraryGetKernel(&shaped_kernel_, shaped_, "cdr_shaped_kernel"), cudaSuccess);
  }
  void TearDown() override {
    // The shaped library is unloaded before the base TearDown unloads library_.
    EXPECT_EQ(cuda_dialect_host_library_unload(shaped_), cudaSuccess);
    HostBackend::TearDown();
  }
  std::vector<unsigned char> shaped_image_;
  cudaLibrary_t shaped_ = nullptr;
  cudaKernel_t shaped_kernel_ = nullptr;
};

TEST_F(HostBackendShaped, ReportsEachKernelsLimitAndRegistersFromItsCode) {
  struct Case {
    const char* kernel;
    int limit;  // -1: below 1024, by the registers
  };
  // cdr_axpy_kernel has no bound and gets the device's 1024. cdr_bounded_kernel gets its launch
  // bound, and the heavy kernel gets a limit set by its register count.
  for (const Case& c : {Case{"cdr_axpy_kernel", 1024}, Case{"cdr_bounded_kernel", kCdrBound},
                        Case{"cdr_register_heavy_kernel", -1}}) {
    cudaKernel_t k = kernel(c.kernel);
    const int registers = attribute_of(k, CU_FUNC_ATTRIBUTE_NUM_REGS);
    const int limit = attribute_of(k, CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK);
    EXPECT_GT(registers, 0) << c.kernel;
    if (c.limit > 0) {
      EXPECT_EQ(limit, c.limit) << c.kernel;
    } else {
      // Whole warps of registers allocated 256 at a time, 65536 for the block.
      const int per_warp = (registers * 32 + 255) / 256 * 256;
      // For example, with 100 registers a warp needs 3200, which rounds up to 3328. Then 65536 /
      // 3328 = 19 warps, or 608 threads.
      EXPECT_EQ(limit, 65536 / per_warp * 32) << c.kernel << " with " << registers << " registers";
      EXPECT_LT(limit, 1024) << c.kernel;
    }
  }
  // The shaped kernel's required 64x2x1 block makes its limit exactly 128 threads.
  EXPECT_EQ(attribute_of(shaped_kernel_, CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK), 128);
}

// One launch of a kernel with the block `block`: its status, and whether it ran (wrote its output)
// and was logged.
struct LaunchOutcome {
  int32_t status;
  bool ran;
  bool logged;
};

TEST_F(HostBackendShaped, LaunchesUpToTheKernelsLimitAndRefusesWhatItsCodeDoesNotAdmit) {
  const int heavy_limit =
      attribute_of(kernel("cdr_register_heavy_kernel"), CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK);
  std::vector<int> ints(2048);
  // 2048 * kCdrHeavyValues input words, all 3, passed as the heavy kernel's input pointer.
  std::vector<unsigned> words(2048 * kCdrHeavyValues, 3u);
  // Each kernel with its parameters; whether it ran shows in the first element it writes.
  auto launch = [&](cudaKernel_t k, dim3 block) {
    // The outputs get sentinel values (-1, 7, 0.0f) before each launch, so ran shows whether the
    // kernel wrote its first element.
    std::fill(ints.begin(), ints.end(), -1);
    std::vector<unsigned> out(2048, 7u);
    std::vector<float> x(2048, 1.0f), y(2048, 0.0f);
    int* ints_ptr = ints.data();
    unsigned* out_ptr = out.data();
    const unsigned* in_ptr = words.data();
    const float* x_ptr = x.data();
    float* y_ptr = y.data();
    int stride = 2048, n = 2048;
    float alpha = 1.0f;
    void* int_params[] = {&ints_ptr};
    void* heavy_params[] = {&out_ptr, &in_ptr, &stride};
    void* axpy_params[] = {&x_ptr, &y_ptr, &alpha, &n};
    // kernel() returns one handle per name, so comparing handles picks the matching parameter
    // array.
    const bool heavy = k == kernel("cdr_register_heavy_kernel");
    const bool axpy = k == kernel("cdr_axpy_kernel");
    // The log count before the launch, used to tell whether this launch added exactly one entry.
    const int before = cuda_dialect_host_launch_count();
    const cudaLaunchConfig_t c = config(dim3(1), block);
    LaunchOutcome o{_cudaLaunchKernelEx(&c, k, heavy ? heavy_params : axpy ? axpy_params : int_params), false,
                    false};
    o.ran = heavy ? out[0] != 7u : axpy ? y[0] != 0.0f : ints[0] != -1;
    o.logged = cuda_dialect_host_launch_count() == before + 1;
    return o;
  };
  struct Case {
    const char* what;
    cudaKernel_t kernel;
    dim3 block;
    int32_t status;
  };
  // Up to a kernel's limit the launch runs. One thread more, or the right thread count in the
  // wrong shape, is refused as out of resources.
  const Case cases[] = {
      {"the device's limit", kernel("cdr_axpy_kernel"), dim3(1024), cudaSuccess},
      {"the bound", kernel("cdr_bounded_kernel"), dim3(kCdrBound), cudaSuccess},
      {"the bound in two dimensions", kernel("cdr_bounded_kernel"), dim3(kCdrBound / 2, 2), cudaSuccess},
      {"a thread above the bound", kernel("cdr_bounded_kernel"), dim3(kCdrBound + 1), cudaErrorLaunchOutOfResources},
      {"two dimensions above the bound", kernel("cdr_bounded_kernel"), dim3(kCdrBound / 2 + 1, 2),
       cudaErrorLaunchOutOfResources},
      {"the registers' limit", kernel("cdr_register_heavy_kernel"), dim3(heavy_limit), cudaSuccess},
      {"a thread above the registers' limit", kernel("cdr_register_heavy_kernel"), dim3(heavy_limit + 1),
       cudaErrorLaunchOutOfResources},
      {"the required shape", shaped_kernel_, dim3(64, 2), cudaSuccess},
      {"the required number of threads in another shape", shaped_kernel_, dim3(128), cudaErrorLaunchOutOfResources},
      {"fewer threads than the required shape", shaped_kernel_, dim3(64), cudaErrorLaunchOutOfResources},
  };
  for (const Case& c : cases) {
    const LaunchOutcome o = launch(c.kernel, c.block);
    EXPECT_EQ(o.status, c.status) << c.what;
    EXPECT_EQ(o.ran, c.status == cudaSuccess) << c.what;
    // A refused launch neither runs nor is logged, and it leaves a fault message naming the
    // kernel. A successful launch leaves the fault empty.
    EXPECT_EQ(o.logged, c.status == cudaSuccess) << c.what << ": a refused launch is not logged";
    if (c.status != cudaSuccess) {
      EXPECT_NE(std::string(cuda_dialect_host_launch_fault()).find("kernel cdr_"), std::string::npos)
          << c.what << ": " << cuda_dialect_host_launch_fault();
    } else {
      EXPECT_STREQ(cuda_dialect_host_launch_fault(), "") << c.what;
    }
  }
  // The shaped kernel's output: thread (x, y) wrote x + 100 y.
  launch(shaped_kernel_, dim3(64, 2));
  // Reads back the 64x2 launch just made, which ran.
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 64; ++x) EXPECT_EQ(ints[y * 64 + x], x + 100 * y);
  }
  // What the device refuses is refused first, as a configuration error, and logged.
  const LaunchOutcome over = launch(kernel("cdr_bounded_kernel"), dim3(1025));
  EXPECT_EQ(over.status, cudaErrorInvalidConfiguration);
  EXPECT_TRUE(over.logged);
}

// Host kernels registered under cdr_axpy_kernel's name whose parameters differ from its GPU code's
// (const float*, float*, float, int). Each writes y[0] when it runs.
__global__ void axpy_with_double_alpha(const float*, float* y, double, int) { y[0] = 99.0f; }
// Without n this host kernel has 3 parameters, against the GPU code's 4.
__global__ void axpy_without_n(const float*, float* y, float) { y[0] = 99.0f; }
// One int too many: 5 parameters against 4.
__global__ void axpy_with_one_more(const float*, float* y, float, int, int) { y[0] = 99.0f; }

TEST_F(HostBackend, AParameterTableThatDiffersFromTheRegistrationFailsEveryLaunch) {
  struct Case {
    simt::ParamLauncher launcher;
    std::vector<std::size_t> sizes;
    const char* message;
  };
  // Each registration gives a launcher and its parameter sizes. Launching compares them with the
  // GPU code's parameter table, and the message names the first mismatch.
  const Case cases[] = {
      {&simt::param_launcher<&axpy_with_double_alpha>, {8, 8, 8, 4},
       "kernel cdr_axpy_kernel: parameter 2 is 8 bytes in the host image and 4 bytes in the GPU code"},
      {&simt::param_launcher<&axpy_without_n>, {8, 8, 4},
       "kernel cdr_axpy_kernel: the host image registers 3 parameters and the GPU code has 4, "
       "parameter 3 is in the GPU code only"},
      {&simt::param_launcher<&axpy_with_one_more>, {8, 8, 4, 4, 4},
       "kernel cdr_axpy_kernel: the host image registers 5 parameters and the GPU code has 4, "
       "parameter 4 is in the host image only"},
  };
  std::vector<float> x(32, 1.0f), y(32, 0.0f);
  const float* x_ptr = x.data();
  float* y_ptr = y.data();
  // alpha is 8 bytes, so an 8-byte read of parameter 2 stays inside it. Its first float is the
  // value cdr_axpy_kernel reads.
  struct {
    float value = 2.0f;  // alpha as cdr_axpy_kernel reads it
    float rest = 0.0f;
  } alpha;
  int n = 32, more = 0;
  // Five entries, enough for the five-parameter registration.
  void* params[] = {&x_ptr, &y_ptr, &alpha, &n, &more};
  const cudaLaunchConfig_t launch = config(dim3(1), dim3(32));
  for (const Case& c : cases) {
    ASSERT_EQ(cuda_dialect_host_register_kernel("cdr_axpy_kernel", c.launcher, c.sizes.data(), c.sizes.size()), 0);
    // A library loaded now resolves the name to the latest registration.
    cudaLibrary_t other = nullptr;
    ASSERT_EQ(load(image_, &other), cudaSuccess);
    cudaKernel_t k = nullptr;
    ASSERT_EQ(_cudaLibraryGetKernel(&k, other, "cdr_axpy_kernel"), cudaSuccess);
    // Two attempts, to show the mismatch fails every launch and not just the first. Each attempt
    // prints the same message to stderr and sets the same fault.
    for (int attempt = 0; attempt < 2; ++attempt) {
      testing::internal::CaptureStderr();
      EXPECT_EQ(_cudaLaunchKernelEx(&launch, k, params), cudaErrorInvalidKernelImage) << c.message;
      const std::string printed = testing::internal::GetCapturedStderr();
      EXPECT_STREQ(cuda_dialect_host_launch_fault(), c.message);
      EXPECT_NE(printed.find(c.message), std::string::npos) << printed;
    }
    EXPECT_EQ(y[0], 0.0f) << c.message << ": nothing ran";
    EXPECT_EQ(cuda_dialect_host_launch_count(), 0) << c.message << ": nothing logged";
    EXPECT_EQ(cuda_dialect_host_library_unload(other), cudaSuccess);
    // Once all three are withdrawn, the lookup in library_ below finds the kernel's own
    // registration again.
    EXPECT_EQ(cuda_dialect_host_unregister_kernel("cdr_axpy_kernel", c.launcher), 0);
  }
  // The kernel's own registration agrees with its code: the same call runs.
  EXPECT_EQ(_cudaLaunchKernelEx(&launch, kernel("cdr_axpy_kernel"), params), cudaSuccess);
  EXPECT_STREQ(cuda_dialect_host_launch_fault(), "");
  // y[31] = 0 + 2 * 1 = 2, because alpha's first float is 2 and x is all 1.
  EXPECT_EQ(y[31], 2.0f);
}

// ---- injected failures, counts, log ----------------------------------------------------------

TEST_F(HostBackend, InjectedFailuresHitTheChosenCall) {
  // Clears the counts again so that SetUp's _cudaSetDevice call is not included in the counts
  // checked below.
  cuda_dialect_host_reset();
  // Counting from here, the second _cudaSetDevice call fails with this code. The first and third
  // calls succeed.
  ASSERT_EQ(cuda_dialect_host_fail_call("_cudaSetDevice", 2, cudaErrorDevicesUnavailable), 0);
  EXPECT_EQ(_cudaSetDevice(1), cudaSuccess);
  EXPECT_EQ(_cudaSetDevice(0), cudaErrorDevicesUnavailable);
  int device = -1;
  ASSERT_EQ(_cudaGetDevice(&device), cudaSuccess);
  EXPECT_EQ(device, 1) << "a failed call does not do its work";
  EXPECT_EQ(_cudaSetDevice(0), cudaSuccess);
  // The failed call is counted too, which makes 3 calls.
  EXPECT_EQ(cuda_dialect_host_call_count("_cudaSetDevice"), 3);
  EXPECT_EQ(cuda_dialect_host_call_count("_cudaGetDevice"), 1);

  // A failed launch runs nothing and is not logged.
  cudaKernel_t k = kernel("cdr_axpy_kernel");
  std::vector<float> x{1}, y{1};
  const float* x_ptr = x.data();
  float* y_ptr = y.data();
  float alpha = 1;
  int n = 1;
  void* params[] = {&x_ptr, &y_ptr, &alpha, &n};
  const cudaLaunchConfig_t c = config(dim3(1), dim3(1));
  // The next launch fails, so y[0] keeps 1 and nothing is logged. The launch after it computes 1 +
  // 1*1 = 2.
  ASSERT_EQ(cuda_dialect_host_fail_call("_cudaLaunchKernelEx", 1, cudaErrorLaunchOutOfResources), 0);
  EXPECT_EQ(_cudaLaunchKernelEx(&c, k, params), cudaErrorLaunchOutOfResources);
  EXPECT_EQ(y[0], 1.0f);
  EXPECT_EQ(cuda_dialect_host_launch_count(), 0);
  EXPECT_EQ(_cudaLaunchKernelEx(&c, k, params), cudaSuccess);
  EXPECT_EQ(y[0], 2.0f);

  // Every wrapper can be failed; several failures may be pending.
  for (const char* name : {"_cudaLibraryLoadData", "_cudaLibraryGetKernel", "_cudaDeviceGetAttribute",
                           "_cuKernelGetAttribute", "_cudaKernelSetAttributeForDevice", "_cudaFuncSetAttribute",
                           "_cudaGetDevice", "_cudaSetDevice", "_cudaLaunchKernelEx", "cudaGetDeviceCount",
                           "cudaLibraryUnload"}) {
    // Each named wrapper's next call returns 999. All of these failures are pending at once, one
    // per wrapper.
    EXPECT_EQ(cuda_dialect_host_fail_call(name, 1, 999), 0) << name;
  }
  cudaLibrary_t other = nullptr;
  cudaKernel_t handle = nullptr;
  int value = 0;
  EXPECT_EQ(_cudaLibraryLoadData(&other, image_.data(), nullptr, nullptr, 0, nullptr, nullptr, 0), 999);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(_cudaLibraryGetKernel(&handle, library_, "cdr_axpy_kernel"), 999);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(_cudaDeviceGetAttribute(&value, cudaDevAttrWarpSize, 0), 999);
  EXPECT_EQ(_cuKernelGetAttribute(&value, CU_FUNC_ATTRIBUTE_SHARED_SIZE_BYTES, reinterpret_cast<CUkernel>(k), 0),
            999);
  EXPECT_EQ(_cudaKernelSetAttributeForDevice(k, cudaFuncAttributeMaxDynamicSharedMemorySize, 0, 0), 999);
  EXPECT_EQ(_cudaFuncSetAttribute(k, cudaFuncAttributeMaxDynamicSharedMemorySize, 0), 999);
  EXPECT_EQ(_cudaGetDevice(&value), 999);
  EXPECT_EQ(_cudaSetDevice(0), 999);
  EXPECT_EQ(_cudaLaunchKernelEx(&c, k, params), 999);
  // The unload is failed under the name cudaLibraryUnload, and since a failed call does not do its
  // work, library_ stays loaded for TearDown.
  EXPECT_EQ(cuda_dialect_host_library_unload(library_), 999);
  EXPECT_EQ(_cudaSetDevice(0), cudaSuccess) << "only the chosen call fails";

  // Only exact wrapper names are accepted. A call number of 0 or a status of 0 is also refused
  // with -1.
  EXPECT_EQ(cuda_dialect_host_fail_call("cudaSetDevice", 1, 1), -1) << "unknown wrapper";
  EXPECT_EQ(cuda_dialect_host_fail_call(nullptr, 1, 1), -1);
  EXPECT_EQ(cuda_dialect_host_fail_call("_cudaSetDevice", 0, 1), -1);
  EXPECT_EQ(cuda_dialect_host_fail_call("_cudaSetDevice", 1, 0), -1);
  EXPECT_EQ(cuda_dialect_host_call_count("cudaSetDevice"), -1);
}

TEST_F(HostBackend, ResetForgetsFailuresCountsAndLog) {
  cudaKernel_t k = kernel("cdr_shared_kernel");
  // One launch with no dynamic memory gives one log entry. The kernel lookup above is the one
  // counted _cudaLibraryGetKernel call.
  EXPECT_EQ(launch_shared(k, 0, 0), cudaSuccess);
  ASSERT_EQ(cuda_dialect_host_fail_call("_cudaGetDevice", 1, cudaErrorUnknown), 0);
  ASSERT_EQ(cuda_dialect_host_launch_count(), 1);
  ASSERT_EQ(cuda_dialect_host_call_count("_cudaLibraryGetKernel"), 1);
  // Reset clears the log, the counts and pending failures, but keeps loaded libraries and their
  // kernel handles.
  cuda_dialect_host_reset();
  EXPECT_EQ(cuda_dialect_host_launch_count(), 0);
  EXPECT_EQ(cuda_dialect_host_call_count("_cudaLibraryGetKernel"), 0);
  EXPECT_EQ(cuda_dialect_host_call_count("_cudaLaunchKernelEx"), 0);
  int device = -1;
  EXPECT_EQ(_cudaGetDevice(&device), cudaSuccess) << "the pending failure is gone";
  EXPECT_EQ(launch_shared(k, 0, 0), cudaSuccess) << "loaded kernels stay";
}

TEST_F(HostBackend, LaunchesFromSeveralThreads) {
  cudaKernel_t k = kernel("cdr_shared_kernel");
  constexpr int kThreads = 4, kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Thread t takes device t%2 (0, 1, 0, 1) and makes 10 launches, each with i ints (4*i bytes)
    // of dynamic memory.
    threads.emplace_back([k, t] {
      ASSERT_EQ(_cudaSetDevice(t % 2), cudaSuccess);
      for (int i = 0; i < kEach; ++i) EXPECT_EQ(launch_shared(k, i, 4 * i), cudaSuccess);
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(cuda_dialect_host_launch_count(), kThreads * kEach);
  EXPECT_EQ(cuda_dialect_host_call_count("_cudaLaunchKernelEx"), kThreads * kEach);
  int on_device_1 = 0;
  for (int i = 0; i < kThreads * kEach; ++i) {
    cuda_dialect_host_launch launch{};
    ASSERT_EQ(cuda_dialect_host_get_launch(i, &launch), 0);
    // The device is 0 or 1, so the sum counts launches on device 1: 2 threads x 10 = 20.
    on_device_1 += launch.device;
    int dynamic_ints = -1;
    ASSERT_EQ(cuda_dialect_host_get_launch_param(i, 1, &dynamic_ints, sizeof dynamic_ints), 4);
    // Parameter 1 holds each launch's dynamic_ints, and the logged byte count is 4 times it, which
    // shows each entry is whole under concurrent launches.
    EXPECT_EQ(launch.dynamic_shared_bytes, 4u * dynamic_ints);
  }
  EXPECT_EQ(on_device_1, kThreads / 2 * kEach);
}

// A long run on the CPU, first from short-lived host threads that make one call each, then from one
// thread: the log keeps only the latest launches, while every call is still counted.
TEST_F(HostBackend, ALongRunKeepsABoundedLaunchLog) {
  cudaKernel_t k = kernel("cdr_shared_kernel");
  // 75 waves of 4 short-lived threads, each making one launch with i ints of dynamic memory, for
  // 300 launches in all.
  constexpr int kShortLived = 300, kAtOnce = 4;
  for (int wave = 0; wave < kShortLived; wave += kAtOnce) {
    std::vector<std::thread> threads;
    for (int i = wave; i < wave + kAtOnce; ++i) {
      threads.emplace_back([k, i] { EXPECT_EQ(launch_shared(k, i, 4 * i), cudaSuccess); });
    }
    for (auto& t : threads) t.join();
  }
  ASSERT_EQ(cuda_dialect_host_launch_count(), kShortLived);
  // Enough single-thread launches to bring the total to the log's capacity plus 100.
  constexpr int kMore = CUDA_DIALECT_HOST_LOGGED_LAUNCHES + 100 - kShortLived;
  // dynamic_ints of 1000+i tells these launches apart from the threads' 0-299.
  for (int i = 0; i < kMore; ++i) ASSERT_EQ(launch_shared(k, 1000 + i, 4 * (1000 + i)), cudaSuccess);

  // The call count is not bounded by the log, so every launch is counted.
  EXPECT_EQ(cuda_dialect_host_call_count("_cudaLaunchKernelEx"), kShortLived + kMore);
  ASSERT_EQ(cuda_dialect_host_launch_count(), CUDA_DIALECT_HOST_LOGGED_LAUNCHES);
  auto dynamic_ints_of = [](int index) {
    int dynamic_ints = -1;
    EXPECT_EQ(cuda_dialect_host_get_launch_param(index, 1, &dynamic_ints, sizeof dynamic_ints), 4);
    return dynamic_ints;
  };
  // The first 100 launches have left the log: the oldest kept is the 101st, made by one of the
  // four threads of its wave.
  const int oldest = dynamic_ints_of(0);
  EXPECT_TRUE(oldest >= 100 && oldest < 100 + kAtOnce) << oldest;
  // Entries 0-199 hold threaded launches 100-299, so entry 200 is the first single-thread launch,
  // whose value is 1000.
  EXPECT_EQ(dynamic_ints_of(kShortLived - 100), 1000);
  // The newest entry holds the last launch.
  EXPECT_EQ(dynamic_ints_of(CUDA_DIALECT_HOST_LOGGED_LAUNCHES - 1), 1000 + kMore - 1);
  cuda_dialect_host_launch launch{};
  ASSERT_EQ(cuda_dialect_host_get_launch(CUDA_DIALECT_HOST_LOGGED_LAUNCHES - 1, &launch), 0);
  EXPECT_STREQ(launch.kernel, "cdr_shared_kernel");
  EXPECT_EQ(launch.dynamic_shared_bytes, 4u * (1000 + kMore - 1));
  // An index equal to the capacity is past the last entry.
  EXPECT_EQ(cuda_dialect_host_get_launch(CUDA_DIALECT_HOST_LOGGED_LAUNCHES, &launch), -1);
}

}  // namespace
