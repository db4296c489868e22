// A kernel library's host image (<library name>.host.so): its kernels compiled for the host SIMT
// executor, registered with the host backend of the CUDA dialect runtime under their GPU names, so
// that the shipped library runs on the CPU when the host runtime and this image are loaded first.
//
//   #include "my_kernels.cuh"
//   TARNVIK_HOST_KERNEL(MY_KERNEL);   // once per kernel, MY_KERNEL the kernel's GPU symbol
#pragma once

#include "cuda_dialect_host.h"

#define TARNVIK_HOST_KERNEL_STRING_(x) #x
#define TARNVIK_HOST_KERNEL_(kernel, name)                                      \
  static cuda_dialect_host_registrar<&kernel> kernel##_host_registrar {         \
    name                                                                        \
  }
#define TARNVIK_HOST_KERNEL(kernel) TARNVIK_HOST_KERNEL_(kernel, TARNVIK_HOST_KERNEL_STRING_(kernel))
