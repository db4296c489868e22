"""The runtime's two builds as files, and a library linked against the product runtime run on the
CPU by loading the host runtime and a host image first, driven through ctypes as Python tests drive
the kernel libraries."""
import json
import subprocess
import sys

import pytest

from conftest import BUILD, gpu_present

PRODUCT = BUILD / "deliverables" / "libcuda_dialect_runtime.so"
HOST = BUILD / "host-device" / "libcuda_dialect_runtime.so"
PROBE = BUILD / "tests" / "cuda_dialect_runtime" / "cdr_probe.so"
PROBE_HOST_IMAGE = BUILD / "tests" / "cuda_dialect_runtime" / "cdr_probe.host.so"

INTERFACE = {
    "cuda_dialect_init_library_once", "cuda_dialect_unload_library_once", "cuda_dialect_get_error_name",
    "_cudaLibraryLoadData", "_cudaLibraryGetKernel", "_cudaDeviceGetAttribute", "_cuKernelGetAttribute",
    "_cudaKernelSetAttributeForDevice", "_cudaFuncSetAttribute", "_cudaGetDevice", "_cudaSetDevice",
    "_cudaLaunchKernelEx",
}
HOST_TEST_API = {
    "cuda_dialect_host_register_kernel", "cuda_dialect_host_unregister_kernel", "cuda_dialect_host_fail_call",
    "cuda_dialect_host_call_count", "cuda_dialect_host_launch_count", "cuda_dialect_host_get_launch",
    "cuda_dialect_host_get_launch_param", "cuda_dialect_host_reset", "cuda_dialect_host_library_unload",
    "cuda_dialect_host_launch_fault",
}


def defined_symbols(path):
    out = subprocess.run(["nm", "-D", "--defined-only", str(path)], check=True, capture_output=True, text=True)
    return {line.split()[-1] for line in out.stdout.splitlines() if line.strip()}


def dynamic_section(path):
    out = subprocess.run(["readelf", "-d", str(path)], check=True, capture_output=True, text=True).stdout
    entries = {}
    for line in out.splitlines():
        if "(" in line and "[" in line:
            tag = line.split("(")[1].split(")")[0]
            entries.setdefault(tag, []).append(line.split("[")[1].rstrip("]"))
    return entries


@pytest.mark.parametrize("path, exports", [(PRODUCT, INTERFACE), (HOST, INTERFACE | HOST_TEST_API)])
def test_exports_exactly_its_interface(path, exports):
    assert defined_symbols(path) == exports
    assert dynamic_section(path)["SONAME"] == ["libcuda_dialect_runtime.so"]


def test_product_runtime_needs_no_driver_and_no_shared_cuda_runtime():
    dynamic = dynamic_section(PRODUCT)
    assert not [n for n in dynamic["NEEDED"] if n.startswith(("libcuda", "libcudart"))], dynamic["NEEDED"]
    assert "RUNPATH" not in dynamic and "RPATH" not in dynamic


def run_isolated(script):
    """Runs a script in a fresh interpreter, so that what it loads stays out of this process."""
    out = subprocess.run([sys.executable, "-c", script], check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


PROLOGUE = f"""
import ctypes, json
def load(path, mode=ctypes.RTLD_GLOBAL):
    return ctypes.CDLL(path, mode=mode)
def axpy(probe, device, x, y, alpha):
    n = len(x)
    xs, ys = (ctypes.c_float * n)(*x), (ctypes.c_float * n)(*y)
    status = probe.cdr_probe_axpy(device, xs, ys, ctypes.c_float(alpha), n)
    return status, list(ys)
def mapped(name):
    return [l.split()[-1] for l in open("/proc/self/maps") if l.rstrip().endswith(name)]
probe_path, host_path, image_path = {str(PROBE)!r}, {str(HOST)!r}, {str(PROBE_HOST_IMAGE)!r}
"""


def test_library_runs_on_the_host_runtime_loaded_first():
    result = run_isolated(PROLOGUE + """
host = load(host_path)
load(image_path)
probe = load(probe_path)
probe.cdr_probe_raised.restype = ctypes.c_char_p
host.cuda_dialect_host_call_count.restype = ctypes.c_longlong
count = lambda name: host.cuda_dialect_host_call_count(name.encode())

class Launch(ctypes.Structure):
    _fields_ = [("kernel", ctypes.c_char_p), ("grid", ctypes.c_uint * 3), ("block", ctypes.c_uint * 3),
                ("dynamic_shared_bytes", ctypes.c_ulonglong), ("stream", ctypes.c_void_p),
                ("device", ctypes.c_int), ("status", ctypes.c_int), ("param_count", ctypes.c_int)]

first = axpy(probe, 1, [1.0, 2.0, 3.0], [10.0, 20.0, 30.0], 2.0)
second = axpy(probe, 0, [1.0] * 300, [0.5] * 300, -1.0)
launch = Launch()
assert host.cuda_dialect_host_get_launch(0, ctypes.byref(launch)) == 0
alpha = ctypes.c_float()
param_size = host.cuda_dialect_host_get_launch_param(0, 2, ctypes.byref(alpha), ctypes.sizeof(alpha))
host.cuda_dialect_host_fail_call(b"_cudaLaunchKernelEx", 1, 719)
failed = axpy(probe, 0, [1.0], [1.0], 1.0)
print(json.dumps({
    "first": first, "second": second, "failed": failed[0],
    "loads": count("_cudaLibraryLoadData"), "set_device": count("_cudaSetDevice"),
    "launches": host.cuda_dialect_host_launch_count(),
    "launch": [launch.kernel.decode(), list(launch.grid), list(launch.block), launch.device, launch.status,
               launch.param_count, alpha.value, param_size],
    "product_mapped": mapped("deliverables/libcuda_dialect_runtime.so"),
}))
""")
    assert result["first"] == [0, [12.0, 24.0, 36.0]]
    assert result["second"] == [0, [-0.5] * 300]
    assert result["failed"] == 719
    assert result["loads"] == 1, "the GPU code is loaded once"
    assert result["set_device"] == 2, "switched to device 1 and back, device 0 was current"
    assert result["launches"] == 2
    assert result["launch"] == ["cdr_axpy_kernel", [1, 1, 1], [128, 1, 1], 1, 0, 4, 2.0, 4]
    assert result["product_mapped"] == [], "the library bound to the host runtime, not the product one"


@pytest.mark.skipif(gpu_present(), reason="needs a machine without a GPU driver")
def test_library_on_the_product_runtime_fails_with_a_cuda_error():
    result = run_isolated(PROLOGUE + """
probe = load(probe_path, ctypes.RTLD_LOCAL)
probe.cdr_probe_raised.restype = ctypes.c_char_p
status, y = axpy(probe, 0, [1.0], [1.0], 1.0)
print(json.dumps({"status": status, "y": y, "raised": probe.cdr_probe_raised().decode(),
                  "host_mapped": mapped("host-device/libcuda_dialect_runtime.so")}))
""")
    assert result["status"] != 0
    assert result["y"] == [1.0]
    assert result["raised"].startswith("RuntimeError: CUDA Error: cudaError"), result["raised"]
    assert result["host_mapped"] == []
