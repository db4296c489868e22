// The modules' device calls around the runner: the device guard, cudaGetDevice and the current
// stream. Like the runner's backend, a type of static functions that tests replace (with
// TARNVIK_MODULE_DEVICE) to drive a module on a machine without a GPU; the real one is inline.
#pragma once

#include <c10/core/Device.h>
#include <c10/cuda/CUDAGuard.h>
#include <c10/cuda/CUDAStream.h>
#include <cuda_runtime_api.h>

namespace tarnvik {
namespace lt_backend {

struct CudaDevice {
  using Guard = c10::cuda::CUDAGuard;
  static cudaError_t cudaGetDevice(int* device) { return ::cudaGetDevice(device); }
  static cudaStream_t current_stream(int device) {
    return c10::cuda::getCurrentCUDAStream(static_cast<c10::DeviceIndex>(device)).stream();
  }
};

}  // namespace lt_backend
}  // namespace tarnvik
