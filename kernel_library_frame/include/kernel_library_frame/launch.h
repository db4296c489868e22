// Launch records every kernel library builds on the stack: the launch configuration and the
// by-value tensor parameters of its kernels.
#pragma once

#include "kernel_library_frame/kernel_tensor_arg.h"

#include <cuda_runtime_api.h>

#include <cstddef>

namespace tarnvik::frame {

// No launch attributes, no clusters.
inline cudaLaunchConfig_t launch_config(dim3 grid, dim3 block, std::size_t dynamic_shared_bytes,
                                        void* stream) {
  cudaLaunchConfig_t config;
  config.gridDim = grid;
  config.blockDim = block;
  config.dynamicSmemBytes = dynamic_shared_bytes;
  config.stream = static_cast<cudaStream_t>(stream);
  config.attrs = nullptr;
  config.numAttrs = 0;
  return config;
}

}  // namespace tarnvik::frame
