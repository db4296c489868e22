// The probe library's host image: its kernel compiled for the host, registered while it is loaded.
#include "cuda_dialect_host.h"
#include "runtime_test_kernels.cuh"

namespace {
cuda_dialect_host_registrar<&cdr_axpy_kernel> axpy{"cdr_axpy_kernel"};
}
