// Python module taldrim: one function, positional arguments only.
#include "taldrim.h"

#include <torch/extension.h>

PYBIND11_MODULE(TORCH_EXTENSION_NAME, m) {
  m.def("taldrim", &tarnvik::moe::taldrim, "taldrim (CUDA)");
}
