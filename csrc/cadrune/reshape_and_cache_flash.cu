#include "reshape_and_cache_flash.h"

#include "launch_plan.h"
#include "reshape_and_cache_flash_kernel.cuh"

#include <ATen/ATen.h>
#include <ATen/cuda/CUDAContext.h>
#include <c10/cuda/CUDAException.h>
#include <c10/cuda/CUDAGuard.h>

#include <cstdint>

namespace tarnvik {
namespace kv_cache {

void check_inputs(const at::Tensor& key, const at::Tensor& value, const at::Tensor& key_cache,
                  const at::Tensor& value_cache, const at::Tensor& slot_mapping,
                  const std::string& kv_cache_dtype, const at::Tensor& k_scale,
                  const at::Tensor& v_scale) {
  TORCH_CHECK(key.is_cuda(), "key must be CUDA");
  TORCH_CHECK(value.is_cuda(), "value must be CUDA");
  TORCH_CHECK(key_cache.is_cuda(), "key_cache must be CUDA");
  TORCH_CHECK(value_cache.is_cuda(), "value_cache must be CUDA");
  TORCH_CHECK(slot_mapping.is_cuda(), "slot_mapping must be CUDA");
  TORCH_CHECK(k_scale.is_cuda(), "k_scale must be CUDA");
  TORCH_CHECK(v_scale.is_cuda(), "v_scale must be CUDA");

  TORCH_CHECK(value.device() == key.device(), "key and value must be on the same device");
  TORCH_CHECK(key_cache.device() == key.device(), "key_cache and key must be on the same device");
  TORCH_CHECK(value_cache.device() == key.device(),
              "value_cache and key must be on the same device");
  TORCH_CHECK(slot_mapping.device() == key.device(),
              "slot_mapping and key must be on the same device");
  TORCH_CHECK(k_scale.device() == key.device(), "k_scale and key must be on the same device");
  TORCH_CHECK(v_scale.device() == key.device(), "v_scale and key must be on the same device");

  TORCH_CHECK(slot_mapping.is_contiguous(), "slot_mapping must be contiguous");
  TORCH_CHECK(key.dim() == 3, "key must have shape [T, H, D]");
  TORCH_CHECK(value.dim() == 3, "value must have shape [T, H, D]");
  TORCH_CHECK(key_cache.dim() == 4, "key_cache must have shape [B, block_size, H, D]");
  TORCH_CHECK(value_cache.dim() == 4, "value_cache must have shape [B, block_size, H, D]");
  TORCH_CHECK(slot_mapping.dim() == 1, "slot_mapping must have shape [T]");
  TORCH_CHECK(key.sizes() == value.sizes(), "key and value must match shape");
  TORCH_CHECK(slot_mapping.size(0) == key.size(0), "slot_mapping and key must have matching T");
  TORCH_CHECK(key_cache.size(2) == key.size(1), "key_cache H must match key H");
  TORCH_CHECK(value_cache.size(2) == key.size(1), "value_cache H must match key H");
  TORCH_CHECK(key_cache.size(3) == key.size(2), "key_cache D must match key D");
  TORCH_CHECK(value_cache.size(3) == key.size(2), "value_cache D must match key D");

  TORCH_CHECK(key.stride(2) == 1, "key last dimension must be contiguous");
  TORCH_CHECK(value.stride(2) == 1, "value last dimension must be contiguous");
  TORCH_CHECK(key.stride(1) == key.size(2), "key head dimension must be contiguous");
  TORCH_CHECK(value.stride(1) == value.size(2), "value head dimension must be contiguous");
  TORCH_CHECK(key.stride(0) >= key.size(1) * key.size(2), "key stride(0) must be >= H*D");
  TORCH_CHECK(value.stride(0) >= value.size(1) * value.size(2), "value stride(0) must be >= H*D");

  TORCH_CHECK(key.scalar_type() == at::kHalf || key.scalar_type() == at::kBFloat16,
              "key must be float16 or bfloat16");
  TORCH_CHECK(value.scalar_type() == key.scalar_type(), "value dtype must match key dtype");
  TORCH_CHECK(k_scale.scalar_type() == at::kFloat, "k_scale must be float32");
  TORCH_CHECK(v_scale.scalar_type() == at::kFloat, "v_scale must be float32");
  TORCH_CHECK(k_scale.numel() == 1, "k_scale must be a scalar tensor");
  TORCH_CHECK(v_scale.numel() == 1, "v_scale must be a scalar tensor");

  const bool is_fp8 = kv_cache_dtype == "fp8" || kv_cache_dtype == "fp8_e4m3";
  if (!is_fp8 && key_cache.stride(2) != key.size(2)) {
    TORCH_CHECK(key.size(1) * key.size(2) >= 32,
                "HND kv_cache layout requires num_heads * head_size >= 32");
  }
  if (is_fp8) {
    TORCH_CHECK(key_cache.scalar_type() == at::kByte, "fp8 kv-cache requires key_cache uint8 view");
    TORCH_CHECK(value_cache.scalar_type() == at::kByte,
                "fp8 kv-cache requires value_cache uint8 view");
  } else {
    TORCH_CHECK(kv_cache_dtype == "auto", "Unsupported kv_cache_dtype: ", kv_cache_dtype);
    TORCH_CHECK(key_cache.scalar_type() == key.scalar_type(),
                "key_cache dtype must match key dtype for kv_cache_dtype=auto");
    TORCH_CHECK(value_cache.scalar_type() == key.scalar_type(),
                "value_cache dtype must match key dtype for kv_cache_dtype=auto");
  }
  TORCH_CHECK(key_cache.size(1) > 0, "block_size must be positive");
}

namespace {

// The PyTorch element type whose storage a kernel element type reinterprets.
template <class T>
struct TorchElement;
template <>
struct TorchElement<__half> { using type = at::Half; };
template <>
struct TorchElement<__nv_bfloat16> { using type = at::BFloat16; };
template <>
struct TorchElement<unsigned char> { using type = std::uint8_t; };

template <class T>
T* typed_data(const at::Tensor& t) {
  return reinterpret_cast<T*>(t.data_ptr<typename TorchElement<T>::type>());
}

// Enqueues one instance; the caller checks the launch.
template <class T, class CacheT, bool fp8>
void launch_write(const at::Tensor& key, const at::Tensor& value, const at::Tensor& key_cache,
                  const at::Tensor& value_cache, const at::Tensor& slot_mapping,
                  const at::Tensor& k_scale, const at::Tensor& v_scale, const LaunchPlan& plan,
                  cudaStream_t stream) {
  // Typed access in parameter order; a slot_mapping that is not int64 is refused here.
  const T* key_data = typed_data<T>(key);
  const T* value_data = typed_data<T>(value);
  CacheT* key_cache_data = typed_data<CacheT>(key_cache);
  CacheT* value_cache_data = typed_data<CacheT>(value_cache);
  const std::int64_t* slots = slot_mapping.data_ptr<std::int64_t>();
  const float* k_scale_data = k_scale.data_ptr<float>();
  const float* v_scale_data = v_scale.data_ptr<float>();

  const dim3 grid(static_cast<unsigned>(plan.grid_x), static_cast<unsigned>(plan.head_splits),
                  static_cast<unsigned>(plan.dim_splits));
  const dim3 block(static_cast<unsigned>(plan.threads));
  reshape_and_cache_flash_kernel<T, CacheT, fp8><<<grid, block, 0, stream>>>(
      key_data, value_data, key_cache_data, value_cache_data, slots, key_cache.stride(0),
      key_cache.stride(1), key_cache.stride(2), key.stride(0), value.stride(0),
      static_cast<int>(key.size(1)), static_cast<int>(key.size(2)),
      static_cast<int>(key_cache.size(1)), plan.heads_per_block, plan.dims_per_split,
      plan.threads_per_head, k_scale_data, v_scale_data);
}

}  // namespace

void reshape_and_cache_flash(at::Tensor& key, at::Tensor& value, at::Tensor& key_cache,
                             at::Tensor& value_cache, at::Tensor& slot_mapping,
                             const std::string& kv_cache_dtype, at::Tensor& k_scale,
                             at::Tensor& v_scale) {
  check_inputs(key, value, key_cache, value_cache, slot_mapping, kv_cache_dtype, k_scale, v_scale);
  if (slot_mapping.numel() == 0) return;
  TORCH_CHECK(key_cache.stride(0) == value_cache.stride(0),
              "key_cache and value_cache must have matching stride(0)");

  const c10::cuda::CUDAGuard device_guard(key.device());
  const cudaStream_t stream = at::cuda::getCurrentCUDAStream(key.get_device()).stream();

  const bool is_fp8 = kv_cache_dtype == "fp8" || kv_cache_dtype == "fp8_e4m3";
  const int num_tokens = static_cast<int>(slot_mapping.size(0));
  const int num_heads = static_cast<int>(key.size(1));
  const int head_size = static_cast<int>(key.size(2));
  const bool nhd = key_cache.stride(2) == key.size(2);
  const cudaDeviceProp* props = at::cuda::getDeviceProperties(key.get_device());
  const int sms = props != nullptr ? props->multiProcessorCount : 0;
  const LaunchPlan plan = plan_launch(num_tokens, num_heads, head_size,
                                      static_cast<int>(key_cache.size(1)), nhd, is_fp8, sms);

  const bool bf16 = key.scalar_type() == at::kBFloat16;
  if (is_fp8) {
    if (bf16) {
      launch_write<__nv_bfloat16, unsigned char, true>(key, value, key_cache, value_cache,
                                                       slot_mapping, k_scale, v_scale, plan, stream);
    } else {
      launch_write<__half, unsigned char, true>(key, value, key_cache, value_cache, slot_mapping,
                                                k_scale, v_scale, plan, stream);
    }
  } else if (bf16) {
    launch_write<__nv_bfloat16, __nv_bfloat16, false>(key, value, key_cache, value_cache,
                                                      slot_mapping, k_scale, v_scale, plan, stream);
  } else {
    launch_write<__half, __half, false>(key, value, key_cache, value_cache, slot_mapping, k_scale,
                                        v_scale, plan, stream);
  }
  // A refused launch (a grid extent out of range, say) must fail this call, not a later one.
  C10_CUDA_KERNEL_LAUNCH_CHECK();
}

}  // namespace kv_cache
}  // namespace tarnvik
