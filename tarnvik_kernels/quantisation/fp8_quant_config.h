// The configuration of one build, from the build's definitions FP8_QUANT_H (row width, 1024 or
// 2048) and FP8_QUANT_W (rows per block, 1 or 8): its kernel's name and launcher path.
#pragma once

#include "fp8_quant_params.h"

#if !defined(FP8_QUANT_H) || !defined(FP8_QUANT_W)
#error "FP8_QUANT_H and FP8_QUANT_W configure the library"
#endif

#if FP8_QUANT_H == 1024
#define FP8_QUANT_KERNEL FP8_QUANT_KERNEL_H1024
#define FP8_QUANT_LAUNCHER_PATH FP8_QUANT_LAUNCHER_PATH_H1024
#elif FP8_QUANT_H == 2048
#define FP8_QUANT_KERNEL FP8_QUANT_KERNEL_H2048
#define FP8_QUANT_LAUNCHER_PATH FP8_QUANT_LAUNCHER_PATH_H2048
#else
#error "FP8_QUANT_H is 1024 or 2048"
#endif

#if FP8_QUANT_W != 1 && FP8_QUANT_W != 8
#error "FP8_QUANT_W is 1 or 8"
#endif
