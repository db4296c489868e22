// The KV-cache write operation of module cadrune: checks, launch plan and kernel launch.
#pragma once

#include <ATen/core/Tensor.h>

#include <string>

namespace tarnvik {
namespace kv_cache {

// Checks the eight arguments in a fixed order; the first failure throws c10::Error.
void check_inputs(const at::Tensor& key, const at::Tensor& value, const at::Tensor& key_cache,
                  const at::Tensor& value_cache, const at::Tensor& slot_mapping,
                  const std::string& kv_cache_dtype, const at::Tensor& k_scale,
                  const at::Tensor& v_scale);

// Stores key[t] and value[t] in slot slot_mapping[t] of key_cache and value_cache (negative slots
// are skipped), as bit copies ("auto") or FP8 E4M3 codes of x / scale ("fp8", "fp8_e4m3").
// Enqueues one kernel on the current stream of key's device and returns without waiting.
void reshape_and_cache_flash(at::Tensor& key, at::Tensor& value, at::Tensor& key_cache,
                             at::Tensor& value_cache, at::Tensor& slot_mapping,
                             const std::string& kv_cache_dtype, at::Tensor& k_scale,
                             at::Tensor& v_scale);

}  // namespace kv_cache
}  // namespace tarnvik
