// The probe library's kernels for the host executor.
#include "kernel_library_frame/host_image.h"
#include "probe_kernels.cuh"

TARNVIK_HOST_KERNEL(PROBE_ROWS_KERNEL);
TARNVIK_HOST_KERNEL(PROBE_DOUBLE_KERNEL);
