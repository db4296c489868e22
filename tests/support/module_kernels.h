// The GPU code of an extension module as the driver sees it: the sm_87 kernels that nvcc embedded
// in the module's shared object (the fat binaries of its .nv_fatbin section), each with the most
// threads a block of it may have. A test holds them against the blocks the module's launch plans
// choose, so that a launch bound or a register count that the GPU would refuse fails here.
#pragma once

#include "kernel_image.h"

#include <string>
#include <vector>

namespace tarnvik_test {

struct ModuleKernel {
  std::string name;  // demangled
  cuda_dialect::host::ImageKernel image;
  unsigned max_threads = 0;  // CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK
};

// Throws std::runtime_error when the file is not a readable ELF shared object or holds no sm_87
// kernel.
std::vector<ModuleKernel> read_module_kernels(const std::string& path);

// Kernels that a launch plan chooses (those whose demangled names match `pattern`, an ECMAScript
// regular expression searched for) and the largest block it launches them with.
struct PlannedKernel {
  std::string pattern;
  unsigned largest_block;
};

// `name` as a regular expression that matches it literally.
std::string literal(const std::string& name);

// Expects every planned kernel to be in `kernels` and to admit its largest block, and every kernel
// in `kernels` to be planned (so that a new kernel cannot escape the check). Prints the limits.
void expect_plans_admitted(const std::vector<ModuleKernel>& kernels, const std::vector<PlannedKernel>& planned);

}  // namespace tarnvik_test
