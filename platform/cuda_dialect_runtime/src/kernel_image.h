// Reading a CUDA fat binary's sm_87 ELF image: the kernels it holds and what the driver takes from
// each of them to admit a launch (static shared memory, the launch bound or required block shape,
// registers per thread, the parameter table).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cuda_dialect::host {

// sm_87's limits on a block, as the driver applies them to a kernel.
inline constexpr unsigned kMaxThreadsPerBlock = 1024;
inline constexpr unsigned kRegistersPerBlock = 65536;
inline constexpr unsigned kRegisterUnitPerWarp = 256;  // a warp's registers are allocated in these
inline constexpr unsigned kWarpSize = 32;

struct ImageKernel {
  std::string name;                          // the kernel's symbol
  std::size_t static_shared = 0;             // bytes of its .nv.shared.<name> section, 0 without one
  unsigned registers = 0;                    // per thread
  std::array<unsigned, 3> launch_bound{};    // the compiler's maximum block extents; 0s without a bound
  std::array<unsigned, 3> required_block{};  // the block shape every launch must have; 0s without one
  std::vector<std::size_t> param_sizes;      // the kernel's parameter table: each parameter's bytes, in order
};

// The most threads a launch of `kernel` may put in a block (CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK):
// the least of the device's limit, the launch bound or required shape, and the threads of the
// whole warps whose registers fit in a block.
unsigned max_threads_per_block(const ImageKernel& kernel);

// Reads the fat binary at `code`, whose 16-byte header bounds every further read. Returns 0 and
// the kernels of its first ELF image for sm_87, cudaErrorInvalidKernelImage for data that is not a
// well-formed fat binary or ELF image, or cudaErrorNoKernelImageForDevice when it holds no sm_87
// ELF image.
int32_t read_fatbin(const void* code, std::vector<ImageKernel>& kernels);

}  // namespace cuda_dialect::host
