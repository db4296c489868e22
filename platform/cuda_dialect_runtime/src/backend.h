// What the once-only initialisation needs from a backend beyond the exported wrappers.
#pragma once

#include <cuda_runtime_api.h>
#include <stdint.h>

namespace cuda_dialect {

// The number of devices to prepare, as cudaGetDeviceCount.
int32_t device_count(int* count);
// Releases a loaded library, as cudaLibraryUnload.
int32_t library_unload(cudaLibrary_t library);

}  // namespace cuda_dialect
