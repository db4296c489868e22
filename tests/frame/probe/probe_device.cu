// The probe library's GPU code.
#include "probe_kernels.cuh"
