// Python module cadrune: the paged KV-cache write.
#include "reshape_and_cache_flash.h"

#include <torch/extension.h>

PYBIND11_MODULE(cadrune, m) {
  m.def("reshape_and_cache_flash", &tarnvik::kv_cache::reshape_and_cache_flash,
        "reshape_and_cache_flash (CUDA)");
}
