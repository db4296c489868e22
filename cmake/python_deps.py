"""Prints, as CMake `set` commands, where the venv's PyTorch, TVM FFI and Python 3.10 live."""
import sysconfig

import torch
import tvm_ffi.libinfo as tvm_ffi_libinfo
from torch.utils import cpp_extension


def emit(name, value):
    if isinstance(value, (list, tuple)):
        value = ";".join(value)
    print(f'set({name} "{value}")')


torch_lib = cpp_extension.library_paths(device_type="cuda")[0]
emit("TARNVIK_TORCH_VERSION", torch.__version__)
emit("TARNVIK_TORCH_CUDA_VERSION", torch.version.cuda or "")
emit("TARNVIK_TORCH_CXX11_ABI", "1" if torch._C._GLIBCXX_USE_CXX11_ABI else "0")
emit("TARNVIK_TORCH_INCLUDE_DIRS", cpp_extension.include_paths(device_type="cpu"))
emit("TARNVIK_TORCH_LIBRARY_DIR", torch_lib)
emit("TARNVIK_PYTHON_INCLUDE_DIR", sysconfig.get_paths()["include"])
emit("TARNVIK_PYTHON_EXT_SUFFIX", sysconfig.get_config_var("EXT_SUFFIX"))
emit("TARNVIK_TVM_FFI_INCLUDE_DIRS", [tvm_ffi_libinfo.find_include_path(), tvm_ffi_libinfo.find_dlpack_include_path()])
emit("TARNVIK_TVM_FFI_LIBRARY", tvm_ffi_libinfo.find_libtvm_ffi())
