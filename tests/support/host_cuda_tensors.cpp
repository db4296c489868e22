// Test-only helper: PyTorch tensors whose device is CUDA but whose data lies in host memory, so
// that operators' checks run through their real Python bindings on a machine without a GPU. The
// tensors carry exactly the metadata of the host tensor they alias (sizes, strides, storage offset,
// dtype); PyTorch must never be asked to compute on them, only to describe them.
#include <torch/extension.h>

namespace {

at::Tensor alias_on(const at::Tensor& source, c10::Device device) {
  // The alias keeps the source's storage alive.
  auto* keep = new at::Tensor(source);
  return at::for_blob(source.storage().mutable_data(), source.sizes())
      .strides(source.strides())
      .storage_offset(source.storage_offset())
      .context(keep, [](void* p) { delete static_cast<at::Tensor*>(p); })
      .target_device(device)
      .options(source.options().device(device))
      .make_tensor();
}

// A tensor on cuda:<device_index> aliasing the memory of a CPU tensor.
at::Tensor cuda_alias(const at::Tensor& host, int64_t device_index) {
  TORCH_CHECK(host.device().is_cpu(), "cuda_alias takes a CPU tensor");
  TORCH_CHECK(device_index >= 0 && device_index < 64, "device index out of range");
  return alias_on(host, c10::Device(c10::kCUDA, static_cast<c10::DeviceIndex>(device_index)));
}

// The CPU view of a tensor made by cuda_alias, to read and write its memory.
at::Tensor host_alias(const at::Tensor& cuda) {
  TORCH_CHECK(cuda.is_cuda(), "host_alias takes a tensor made by cuda_alias");
  return alias_on(cuda, c10::Device(c10::kCPU));
}

}  // namespace

PYBIND11_MODULE(TORCH_EXTENSION_NAME, m) {
  m.doc() = "CUDA-device tensors laid over host memory, for tests without a GPU";
  m.def("cuda_alias", &cuda_alias, "A cuda:<device_index> tensor over a CPU tensor's memory",
        pybind11::arg("host"), pybind11::arg("device_index") = 0);
  m.def("host_alias", &host_alias, "The CPU view of a tensor made by cuda_alias", pybind11::arg("cuda"));
}
