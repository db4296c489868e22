// The decode-attention library's GPU code.
#include "flash_decode_kernels.cuh"
