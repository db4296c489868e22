"""What the FP8 quantisation entries launch on the host backend: the kernel by name, grid, block, no
shared memory, the caller's stream and device, the four parameter records; launch failures; and the
exported launcher and its twin, which launch exactly what the entry launches."""
import ctypes
import json
import os
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import tvm_ffi

from kernel_libraries import BUILD, ROOT, HostRuntime
from quantisation_call import BUILDS, KERNEL, LAUNCHER_PATH, QuantCall, library

INVALID_CONFIGURATION, NOT_SUPPORTED = 9, 801

# Parameter records: mOut (data, n0, row stride), mScale (data, n0), mIn (data, n0, row stride),
# num_rows; 'x' marks padding.
LAYOUTS = ["<Qi4xq", "<Qi4x", "<Qi4xq", "<i"]


def decode(launch):
    assert len(launch["params"]) == len(LAYOUTS)
    fields = []
    for raw, layout in zip(launch["params"], LAYOUTS):
        assert struct.calcsize(layout) == len(raw), (layout, len(raw))
        fields.append(struct.unpack(layout, raw))
    return fields


def blocks(w, num_rows):
    return num_rows if w == 1 else (num_rows + 7) // 8


@pytest.fixture
def runtime():
    rt = HostRuntime.get()
    rt.set_device(0)
    for name in BUILDS:
        library(name)  # loaded, and bound to its own kernel, before the test begins
    rt.reset()
    yield rt
    rt.reset()
    rt.set_device(0)


@pytest.mark.parametrize("name", sorted(BUILDS))
@pytest.mark.parametrize("n0,num_rows", [(1, 1), (13, 13), (16, 13), (9, 8), (24, 17)])
def test_launch_shape_and_records(runtime, name, n0, num_rows):
    h, w = BUILDS[name]
    call = QuantCall(h, n0=n0, num_rows=num_rows, in_stride=h + 8, out_stride=h + 16, seed=n0)
    with tvm_ffi.use_raw_stream(tvm_ffi.device("cuda", 0), 0x5EED0):
        assert library(name).call(*call.args()) is None
    (launch,) = runtime.launches()
    assert launch["kernel"] == KERNEL.format(h=h)
    assert launch["grid"] == (blocks(w, num_rows), 1, 1)
    assert launch["block"] == (32 * w, 1, 1)
    assert launch["dynamic_shared_bytes"] == 0
    assert (launch["stream"], launch["device"], launch["status"]) == (0x5EED0, 0, 0)
    out, scale, x, rows = decode(launch)
    assert out == (call.records["mOut"].data, n0, h + 16)
    assert scale == (call.records["mScale"].data, n0)
    assert x == (call.records["mIn"].data, n0, h + 8)
    assert rows == (num_rows,)
    call.check_result()


@pytest.mark.parametrize("name", sorted(BUILDS))
def test_device_of_the_tensors_is_made_current_for_the_launch(runtime, name):
    h, _ = BUILDS[name]
    call = QuantCall(h, n0=2)
    args = call.args(**{n: r.replace(device_id=1) for n, r in call.records.items()})
    assert library(name).call(*args) is None
    assert runtime.launches()[-1]["device"] == 1
    assert runtime.calls("_cudaSetDevice") == 2 and runtime.current_device() == 0
    call.check_result()


@pytest.mark.parametrize("name", sorted(BUILDS))
@pytest.mark.parametrize("failure,expected,logged", [
    (None, "CUDA Error: cudaErrorInvalidConfiguration", 1),                  # num_rows 0: empty grid
    (("_cudaLaunchKernelEx", NOT_SUPPORTED), "CUDA Error: cudaErrorNotSupported", 0),
])
def test_launch_failures_are_reported(runtime, name, failure, expected, logged):
    h, _ = BUILDS[name]
    call = QuantCall(h, n0=4, num_rows=0 if failure is None else 4)
    if failure:
        runtime.fail_call(failure[0], failure[1], 1)
    assert library(name).call_raw(*call.args()) == ("RuntimeError", expected)
    launches = runtime.launches()
    assert len(launches) == logged
    if logged:
        assert launches[0]["grid"] == (0, 1, 1) and launches[0]["status"] == INVALID_CONFIGURATION
    assert call.untouched()


def launcher_arguments(call, stream):
    out, scale, x = (call.records[n] for n in ("mOut", "mScale", "mIn"))
    return [
        (ctypes.c_void_p, out.data), (ctypes.c_int32, call.n0), (ctypes.c_int64, call.out_stride),
        (ctypes.c_void_p, scale.data), (ctypes.c_int32, call.n0),
        (ctypes.c_void_p, x.data), (ctypes.c_int32, call.n0), (ctypes.c_int64, call.in_stride),
        (ctypes.c_int32, call.num_rows), (ctypes.c_void_p, stream),
    ]


@pytest.mark.parametrize("name", sorted(BUILDS))
def test_launcher_and_twin_launch_what_the_entry_launches(runtime, name):
    h, _ = BUILDS[name]
    lib = library(name)
    entry_call = QuantCall(h, n0=11, num_rows=10, in_stride=h + 8, seed=3)
    with tvm_ffi.use_raw_stream(tvm_ffi.device("cuda", 0), 0xABC0):
        assert lib.call(*entry_call.args()) is None
    (reference,) = runtime.launches()
    for prefix in ("_cutlass___call___", "__mlir_ciface_cutlass___call___"):
        launcher = lib.so[f"__cute_internal_{name}{prefix}{LAUNCHER_PATH.format(h=h)}"]
        call = QuantCall(h, n0=11, num_rows=10, in_stride=h + 8, seed=3)
        launch_args = launcher_arguments(call, 0xABC0)
        launcher.argtypes = [t for t, _ in launch_args]
        launcher.restype = ctypes.c_int32
        runtime.reset()
        assert launcher(*[v for _, v in launch_args]) == 0
        (got,) = runtime.launches()
        keys = ("kernel", "grid", "block", "dynamic_shared_bytes", "stream")
        assert [got[k] for k in keys] == [reference[k] for k in keys]
        # The same records apart from the data pointers of this call's own arrays.
        assert [f[1:] for f in decode(got)[:3]] == [f[1:] for f in decode(reference)[:3]]
        assert decode(got)[3] == decode(reference)[3]
        np.testing.assert_array_equal(call.out, entry_call.out)
        np.testing.assert_array_equal(call.scale, entry_call.scale)
    entry_call.check_result()


@pytest.mark.parametrize("name", sorted(BUILDS))
def test_launcher_checks_nothing(runtime, name):
    # num_rows 0 reaches the launch, with no device query or switch around it.
    h, _ = BUILDS[name]
    call = QuantCall(h, n0=2, num_rows=0)
    launcher = library(name).so[f"__cute_internal_{name}_cutlass___call___{LAUNCHER_PATH.format(h=h)}"]
    launch_args = launcher_arguments(call, 0)
    launcher.argtypes = [t for t, _ in launch_args]
    launcher.restype = ctypes.c_int32
    assert launcher(*[v for _, v in launch_args]) == INVALID_CONFIGURATION
    assert runtime.calls("_cudaGetDevice") == 0 and runtime.calls("_cudaSetDevice") == 0
    assert call.untouched()


@pytest.mark.parametrize("name", sorted(BUILDS))
def test_num_rows_above_rows_is_refused_before_the_stream_and_device_work(runtime, name):
    h, _ = BUILDS[name]
    call = QuantCall(h, n0=5)
    kind, message = library(name).call(*call.args(num_rows=6))
    assert kind == "ValueError" and message.endswith(", expected to be at most mOut.shape[0]")
    assert runtime.launches() == []
    assert runtime.calls("_cudaGetDevice") == 0 and runtime.calls("_cudaSetDevice") == 0
    assert call.untouched()


def test_refused_first_call_loads_no_gpu_code():
    # In a fresh process: the refusal comes before the once-only loading, which the next, passing
    # call then does.
    name = "lusmedra_bfloat16_h1024_w8_sm87"
    code = textwrap.dedent(f"""
        import json, sys
        sys.path[:0] = {[str(ROOT / "tests" / "support"), str(ROOT / "tests" / "quantisation")]!r}
        import torch  # noqa: F401  (as every test process does)
        from kernel_libraries import DELIVERABLES, HostRuntime, Library
        from quantisation_call import QuantCall
        rt = HostRuntime.get()
        lib = Library({name!r}, DELIVERABLES)
        call = QuantCall(1024, n0=3)
        out = dict(refused=lib.call(*call.args(num_rows=4)), loads=rt.calls("_cudaLibraryLoadData"),
                   untouched=call.untouched())
        out["passing"] = lib.call(*call.args())
        out["loads_after"] = rt.calls("_cudaLibraryLoadData")
        print(json.dumps(out))
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300,
                          env={**os.environ, "TARNVIK_BUILD_DIR": str(BUILD)})
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    assert out["refused"][0] == "ValueError" and out["loads"] == 0 and out["untouched"]
    assert out["passing"] is None and out["loads_after"] == 1
