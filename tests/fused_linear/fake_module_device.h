// The module-side device calls (guard, cudaGetDevice, current stream) on the recording fake, so
// that a test build of a module runs its whole body on a machine without a GPU. The guard makes
// the fake's current device the tensor's and restores it on exit, logging both.
#pragma once

#include <c10/core/Device.h>

#include "fake_lt.h"

namespace fake_lt {

struct ModuleDevice {
  class Guard {
   public:
    explicit Guard(c10::Device device) { Fake::get().guard_enter(device.index(), &previous_); }
    ~Guard() { Fake::get().guard_exit(previous_); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    int previous_ = 0;
  };
  static cudaError_t cudaGetDevice(int* device) { return Fake::get().get_device(device); }
  // A distinct, recognisable stream per device.
  static cudaStream_t current_stream(int device) {
    Fake::get().note(cat("current_stream(", device, ")"));
    return reinterpret_cast<cudaStream_t>(static_cast<std::uintptr_t>(0x57000 + device));
  }
};

}  // namespace fake_lt
