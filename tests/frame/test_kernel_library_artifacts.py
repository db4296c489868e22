"""Every kernel library as built: it exports exactly its entry, three loaders, the launcher and its
twin; it embeds one uncompressed sm_87 fat binary holding every kernel its loader asks for; and it
needs nothing beyond TVM FFI, the CUDA dialect runtime (found beside it) and the C/C++ runtime."""
import runpy
import subprocess
from pathlib import Path

import pytest

from artifacts import defined_dynamic_symbols, elf_function_symbols, embedded_fatbins
from kernel_libraries import DELIVERABLES, TEST_LIBRARIES
from probe_call import DOUBLE_KERNEL, LAUNCHER_PATH, ONE_KERNEL, ROWS_KERNEL, TWO_KERNELS

# Each kernel library with its folder, the kernels its loader looks up and the kernel-class path of
# its launcher symbols: the probe libraries here, and the shipped ones from the
# `shipped_kernel_libraries.py` of each test group, whose LIBRARIES maps a library's name to
# (kernel names, launcher path), or (kernel names, (launcher path, twin path)).
LIBRARIES = {
    ONE_KERNEL: (TEST_LIBRARIES, [ROWS_KERNEL], LAUNCHER_PATH),
    TWO_KERNELS: (TEST_LIBRARIES, [ROWS_KERNEL, DOUBLE_KERNEL], LAUNCHER_PATH),
}
for catalogue in sorted(Path(__file__).parents[1].glob("*/shipped_kernel_libraries.py")):
    for name, (kernels, path) in runpy.run_path(str(catalogue))["LIBRARIES"].items():
        assert name not in LIBRARIES, f"{name} listed twice"
        LIBRARIES[name] = (DELIVERABLES, kernels, path)


def shipped_kernel_libraries():
    return sorted(p.stem for p in DELIVERABLES.glob("*.so")
                  if ".cpython-" not in p.name and p.name != "libcuda_dialect_runtime.so")


def test_every_shipped_kernel_library_is_known():
    assert set(shipped_kernel_libraries()) <= set(LIBRARIES)


@pytest.mark.parametrize("name", sorted(LIBRARIES))
def test_exports_exactly_its_six_symbols(name):
    folder, _, path = LIBRARIES[name]
    # A pair gives the launcher's and the twin's paths where the build cut them at different lengths.
    path, twin_path = (path, path) if isinstance(path, str) else path
    assert defined_dynamic_symbols(folder / f"{name}.so") == sorted([
        f"__tvm_ffi_{name}",
        f"__cute_internal_{name}_cuda_init",
        f"__cute_internal_{name}_cuda_load_to_device",
        f"__cute_internal_{name}_cuda_load",
        f"__cute_internal_{name}_cutlass___call___{path}",
        f"__cute_internal_{name}__mlir_ciface_cutlass___call___{twin_path}",
    ])


@pytest.mark.parametrize("name", sorted(LIBRARIES))
def test_embedded_fat_binary(name):
    folder, kernels, _ = LIBRARIES[name]
    fatbins = embedded_fatbins(folder / f"{name}.so")
    assert len(fatbins) == 1
    header, entries = fatbins[0]
    assert header["version"] == 1 and header["header_size"] == 16
    sm87 = [e for e in entries if e["arch"] == 87]
    assert len(sm87) == 1
    entry = sm87[0]
    assert entry["kind"] == 2, "an ELF image"
    assert entry["header_size"] == 72 and entry["name"] == "kernels"
    symbols = elf_function_symbols(entry["image"])  # an uncompressed ELF image
    for kernel in kernels:
        assert kernel in symbols


@pytest.mark.parametrize("name", sorted(LIBRARIES))
def test_dependencies_and_run_path(name):
    folder, _, _ = LIBRARIES[name]
    dynamic = subprocess.run(["readelf", "-d", str(folder / f"{name}.so")], capture_output=True,
                             text=True, check=True).stdout
    needed = sorted(line.split("[")[1].rstrip("]") for line in dynamic.splitlines() if "(NEEDED)" in line)
    assert set(needed) - {"libc.so.6", "libm.so.6", "libgcc_s.so.1", "libstdc++.so.6"} == {
        "libcuda_dialect_runtime.so", "libtvm_ffi.so"}
    run_paths = [line.split("[")[1].rstrip("]") for line in dynamic.splitlines()
                 if "(RUNPATH)" in line or "(RPATH)" in line]
    assert run_paths == ["$ORIGIN"]


def test_cuda_runtime_exports_only_its_interface():
    symbols = defined_dynamic_symbols(DELIVERABLES / "libcuda_dialect_runtime.so")
    assert symbols == sorted([
        "cuda_dialect_init_library_once", "cuda_dialect_unload_library_once",
        "cuda_dialect_get_error_name", "_cudaLibraryLoadData", "_cudaLibraryGetKernel",
        "_cudaDeviceGetAttribute", "_cuKernelGetAttribute", "_cudaKernelSetAttributeForDevice",
        "_cudaFuncSetAttribute", "_cudaGetDevice", "_cudaSetDevice", "_cudaLaunchKernelEx",
    ])
