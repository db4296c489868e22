// Reading a CUDA fat binary's sm_87 ELF image: the kernels it holds and their static shared memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cuda_dialect::host {

struct ImageKernel {
  std::string name;            // the kernel's symbol
  std::size_t static_shared;   // bytes of its .nv.shared.<name> section, 0 without one
};

// Reads the fat binary at `code`, whose 16-byte header bounds every further read. Returns 0 and
// the kernels of its first ELF image for sm_87, cudaErrorInvalidKernelImage for data that is not a
// well-formed fat binary or ELF image, or cudaErrorNoKernelImageForDevice when it holds no sm_87
// ELF image.
int32_t read_fatbin(const void* code, std::vector<ImageKernel>& kernels);

}  // namespace cuda_dialect::host
