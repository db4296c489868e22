// The GPU code of one top-p sampling library (TOP_P_VOCAB selects the build).
#include "top_p_kernels.cuh"
