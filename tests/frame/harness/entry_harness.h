// The probe library's entry compiled into a test program with a stand-in for everything outside
// the library: TVM FFI's stream and error functions and the CUDA dialect runtime. The stand-ins
// record what they are given and allocate nothing, so the entry's own cost and behaviour show.
#pragma once

#include <cstdint>

namespace harness {

// The probe entry (__tvm_ffi_harness_probe_sm87).
int32_t call_entry(const void* packed_args, int32_t num_args);  // TVMFFIAny records

struct Counters {
  int errors = 0;      // errors raised, through either TVM FFI raiser
  int launches = 0;    // _cudaLaunchKernelEx calls
  int inits = 0;       // cuda_dialect_init_library_once calls
};
Counters& counters();
void reset();

}  // namespace harness
