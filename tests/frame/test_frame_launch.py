"""What a kernel-library entry does once its checks pass, on the host backend: the stream from TVM
FFI's environment, the once-only loading, the device switch and restore, the launch, every row of
the failure table, the two-kernel launcher, and the exported launcher and its twin."""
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

from kernel_libraries import BUILD, DELIVERABLES, HostRuntime, ROOT
from probe_call import (DOUBLE_KERNEL, LAUNCHER_PATH, ONE_KERNEL, ROWS_KERNEL, TWO_KERNELS,
                        ProbeCall, library)

# CUDA status codes used below.
INVALID_VALUE, INITIALIZATION_ERROR, INVALID_CONFIGURATION, INVALID_DEVICE = 1, 3, 9, 101
INVALID_KERNEL_IMAGE, SYMBOL_NOT_FOUND, NOT_SUPPORTED = 200, 500, 801
NAMES = {1: "cudaErrorInvalidValue", 3: "cudaErrorInitializationError",
         9: "cudaErrorInvalidConfiguration", 101: "cudaErrorInvalidDevice",
         200: "cudaErrorInvalidKernelImage", 500: "cudaErrorSymbolNotFound",
         801: "cudaErrorNotSupported"}


def cuda_error(code):
    return ("RuntimeError", "CUDA Error: " + NAMES[code])


@pytest.fixture
def runtime():
    rt = HostRuntime.get()
    rt.set_device(0)
    assert library().call(*ProbeCall().args()) is None  # loaded before the test begins
    rt.reset()
    yield rt
    rt.reset()
    rt.set_device(0)


def on_device(call, device):
    return call.args(**{name: r.replace(device_id=device) for name, r in call.records.items()})


def test_stream_from_environment_reaches_the_launch(runtime):
    call = ProbeCall()
    with tvm_ffi.use_raw_stream(tvm_ffi.device("cuda", 0), 0x5EED0):
        assert library().call(*call.args()) is None
    with tvm_ffi.use_raw_stream(tvm_ffi.device("cuda", 1), 0xD1CE0):
        assert library().call(*on_device(ProbeCall(), 1)) is None
    launches = runtime.launches()
    assert [(l["stream"], l["device"]) for l in launches] == [(0x5EED0, 0), (0xD1CE0, 1)]
    assert launches[0]["kernel"] == ROWS_KERNEL
    assert launches[0]["grid"] == (3, 1, 1) and launches[0]["block"] == (32, 1, 1)
    assert launches[0]["dynamic_shared_bytes"] == 64 * 1024
    np.testing.assert_array_equal(call.out, call.expected())


def test_current_device_kept_or_switched_and_restored(runtime):
    assert library().call(*ProbeCall().args()) is None
    assert runtime.calls("_cudaSetDevice") == 0, "no switch when the current device is right"
    call = ProbeCall()
    assert library().call(*on_device(call, 1)) is None
    assert runtime.calls("_cudaSetDevice") == 2
    assert runtime.current_device() == 0
    assert runtime.launches()[-1]["device"] == 1
    np.testing.assert_array_equal(call.out, call.expected())
    # From device 1 as current, a device-0 call switches there and back.
    runtime.set_device(1)
    runtime.reset()
    assert library().call(*ProbeCall().args()) is None
    assert runtime.calls("_cudaSetDevice") == 2 and runtime.current_device() == 1


# Failure rows after the loading: (id, device of the tensors, call sizes, injected failures as
# (wrapper, nth, status), expected error, launches expected in the log, current device after).
AFTER_LOAD = [
    ("current_device_unreadable", 0, {}, [("_cudaGetDevice", 1, INITIALIZATION_ERROR)],
     cuda_error(INITIALIZATION_ERROR), 0),
    ("switch_fails", 1, {}, [("_cudaSetDevice", 1, INVALID_DEVICE)], cuda_error(INVALID_DEVICE), 0),
    ("zero_grid", 0, {"n0": 0}, [], cuda_error(INVALID_CONFIGURATION), 1),
    ("zero_grid_restored", 1, {"n0": 0}, [], cuda_error(INVALID_CONFIGURATION), 1),
    ("launch_refused", 0, {}, [("_cudaLaunchKernelEx", 1, NOT_SUPPORTED)], cuda_error(NOT_SUPPORTED), 0),
    ("restore_fails", 1, {}, [("_cudaSetDevice", 2, INVALID_VALUE)], cuda_error(INVALID_VALUE), 1),
    ("restore_wins_over_launch", 1, {"n0": 0}, [("_cudaSetDevice", 2, INVALID_VALUE)],
     cuda_error(INVALID_VALUE), 1),
]


@pytest.mark.parametrize("form", ["tvm_ffi", "raw"])
@pytest.mark.parametrize("case", AFTER_LOAD, ids=[c[0] for c in AFTER_LOAD])
def test_failure_after_loading(runtime, case, form):
    _, device, sizes, failures, expected, launches = case
    library().call(*ProbeCall().args())  # loaded before the failures are armed
    runtime.reset()
    for wrapper, nth, status in failures:
        runtime.fail_call(wrapper, status, nth)
    call = ProbeCall(**sizes)
    lib = library()
    result = (lib.call if form == "tvm_ffi" else lib.call_raw)(*on_device(call, device))
    assert result == expected
    assert len(runtime.launches()) == launches
    if expected != cuda_error(INVALID_VALUE):  # a failed restore leaves the call's device current
        assert runtime.current_device() == 0
    if failures and failures[0][0] in ("_cudaGetDevice", "_cudaSetDevice") and failures[0][1] == 1:
        assert np.all(call.out == -7.0), "nothing launched"


def test_launch_with_zero_rows_is_not_caught_before_the_launch(runtime):
    assert library().call(*ProbeCall(n0=0).args()) == cuda_error(INVALID_CONFIGURATION)
    assert runtime.launches()[0]["grid"] == (0, 1, 1)


def test_every_call_hands_the_same_state_and_callbacks_to_the_runtime(runtime):
    for _ in range(20):
        assert library().call(*ProbeCall().args()) is None
    assert runtime.calls("_cudaLibraryLoadData") == 0, "loaded once, before this test"
    assert runtime.calls("_cudaLibraryGetKernel") == 0


# ---- fresh processes: the first calls of a library ---------------------------------------------

FRESH = textwrap.dedent("""
    import json, sys, threading
    sys.path[:0] = {paths!r}
    import torch  # noqa: F401  (as every test process does)
    from kernel_libraries import HostRuntime
    from probe_call import ProbeCall, library
    rt = HostRuntime.get()
    lib = library({name!r})
    out = {{}}
""")


def run_fresh(body, name=ONE_KERNEL):
    paths = [str(ROOT / "tests" / "support"), str(ROOT / "tests" / "frame")]
    code = FRESH.format(paths=paths, name=name) + textwrap.dedent(body) + "\nprint(json.dumps(out))\n"
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300,
                          env={**os.environ, "TARNVIK_BUILD_DIR": str(BUILD)})
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


def test_loaded_once_over_many_calls_and_every_device_prepared():
    out = run_fresh("""
        results = [lib.call(*ProbeCall().args()) for _ in range(25)]
        args = ProbeCall().args(**{n: r.replace(device_id=1) for n, r in ProbeCall().records.items()})
        results.append(lib.call(*args))
        out["results"] = results
        out["loads"] = rt.calls("_cudaLibraryLoadData")
        out["lookups"] = rt.calls("_cudaLibraryGetKernel")
        out["attributes"] = rt.calls("_cudaKernelSetAttributeForDevice")
        out["devices"] = rt.calls("_cudaDeviceGetAttribute")
    """)
    assert out["results"] == [None] * 26
    assert out["loads"] == 1
    # One kernel, prepared for both devices at the first call (the 64 KiB launch on device 1 needs it).
    assert out["lookups"] == 2 and out["devices"] == 2 and out["attributes"] == 4


def test_racing_first_calls_load_once():
    out = run_fresh("""
        lib.function.release_gil = True
        calls = [ProbeCall(seed=i) for i in range(16)]
        start = threading.Barrier(16)
        results = [None] * 16
        def worker(i):
            start.wait()
            results[i] = lib.call(*calls[i].args())
        threads = [threading.Thread(target=worker, args=(i,)) for i in range(16)]
        [t.start() for t in threads]
        [t.join() for t in threads]
        import numpy as np
        out["results"] = results
        out["correct"] = all(bool(np.array_equal(c.out, c.expected())) for c in calls)
        out["loads"] = rt.calls("_cudaLibraryLoadData")
        out["launches"] = len(rt.launches())
    """)
    assert out["results"] == [None] * 16
    assert out["correct"] and out["loads"] == 1 and out["launches"] == 16


INIT_FAILURES = [
    ("_cudaLibraryLoadData", INVALID_KERNEL_IMAGE),
    ("_cudaDeviceGetAttribute", INVALID_DEVICE),
    ("_cudaLibraryGetKernel", SYMBOL_NOT_FOUND),
    ("_cuKernelGetAttribute", INVALID_VALUE),
    ("_cudaKernelSetAttributeForDevice", INVALID_VALUE),
]


@pytest.mark.parametrize("wrapper,status", INIT_FAILURES, ids=[w for w, _ in INIT_FAILURES])
def test_failed_initialisation(wrapper, status):
    out = run_fresh(f"""
        rt.set_device(1)
        rt.fail_call({wrapper!r}, {status}, 1)
        call = ProbeCall()
        out["first"] = lib.call(*call.args())
        out["launches"] = len(rt.launches())
        out["switches"] = rt.calls("_cudaSetDevice")
        out["device"] = rt.current_device()
        out["untouched"] = bool((call.out == -7.0).all())
        out["second"] = lib.call(*call.args())
    """)
    assert tuple(out["first"]) == cuda_error(status)
    assert out["launches"] == 0 and out["untouched"]
    assert out["switches"] == 1 and out["device"] == 1, "only the test's own switch; device untouched"
    assert out["second"] is None, "the next call initialises again"


def test_cuda_backend_loads_without_a_driver_and_fails_with_a_cuda_error():
    code = textwrap.dedent(f"""
        import ctypes, sys
        sys.path[:0] = {[str(ROOT / "tests" / "support"), str(ROOT / "tests" / "frame")]!r}
        import torch  # noqa: F401
        ctypes.CDLL({str(DELIVERABLES / "libcuda_dialect_runtime.so")!r}, mode=ctypes.RTLD_GLOBAL)
        import tvm_ffi
        from kernel_libraries import TEST_LIBRARIES
        from probe_call import ProbeCall
        mod = tvm_ffi.load_module(str(TEST_LIBRARIES / "{ONE_KERNEL}.so"))
        keep = []
        args = [a.tvm_tensor(keep) if hasattr(a, "tvm_tensor") else a for a in ProbeCall().args()]
        try:
            mod.{ONE_KERNEL}(*args)
            print("no error")
        except RuntimeError as e:
            print("RuntimeError", str(e).splitlines()[0])
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    line = proc.stdout.strip().splitlines()[-1]
    assert line.startswith("RuntimeError CUDA Error: cudaError"), line


# ---- two kernels, and the exported launchers ---------------------------------------------------

def test_two_kernel_library_launches_both_in_order(runtime):
    lib = library(TWO_KERNELS)
    call = ProbeCall()
    original = call.idx.copy()
    runtime.reset()
    assert lib.call(*call.args()) is None
    assert [l["kernel"] for l in runtime.launches()] == [ROWS_KERNEL, DOUBLE_KERNEL]
    # The first kernel read idx[0] before the second doubled every index.
    np.testing.assert_array_equal(call.out, ProbeCall().expected())
    np.testing.assert_array_equal(call.idx[:call.n2], original[:call.n2] * 2)


def test_two_kernel_library_skips_an_empty_second_launch(runtime):
    lib = library(TWO_KERNELS)
    call = ProbeCall(n2=0)
    runtime.reset()
    assert lib.call(*call.args()) is None
    assert [l["kernel"] for l in runtime.launches()] == [ROWS_KERNEL]


def test_two_kernel_library_stops_after_a_failed_first_launch(runtime):
    lib = library(TWO_KERNELS)
    call = ProbeCall(n0=0)
    original = call.idx.copy()
    runtime.reset()
    assert lib.call(*call.args()) == cuda_error(INVALID_CONFIGURATION)
    assert [l["kernel"] for l in runtime.launches()] == [ROWS_KERNEL]
    np.testing.assert_array_equal(call.idx, original)


def launcher_arguments(call, stream):
    """The launcher's parameters for the probe, from the call's arrays."""
    c = call
    x, w, tab, out = c.records["mX"], c.records["mW"], c.records["mTab"], c.records["mOut"]
    return [
        (ctypes.c_void_p, x.data), (ctypes.c_int32, c.n0), (ctypes.c_int32, c.n1),
        (ctypes.c_int64, x.strides[0]), (ctypes.c_int64, x.strides[1]),
        (ctypes.c_void_p, w.data), (ctypes.c_int32, c.n0), (ctypes.c_int32, c.n1),
        (ctypes.c_int64, w.strides[0]),
        (ctypes.c_void_p, stream), (ctypes.c_float, c.scale), (ctypes.c_int32, c.bias),
        (ctypes.c_void_p, c.records["mIdx"].data), (ctypes.c_int32, c.n2),
        (ctypes.c_void_p, tab.data), (ctypes.c_int32, c.n0), (ctypes.c_int64, tab.strides[0]),
        (ctypes.c_void_p, c.records["mBytes"].data), (ctypes.c_int32, c.n1),
        (ctypes.c_void_p, out.data), (ctypes.c_int32, c.n0), (ctypes.c_int32, c.n1),
        (ctypes.c_int64, out.strides[0]),
    ]


@pytest.mark.parametrize("name", [ONE_KERNEL, TWO_KERNELS])
def test_launcher_and_twin_launch_what_the_entry_launches(runtime, name):
    lib = library(name)
    entry_call = ProbeCall()
    runtime.reset()
    with tvm_ffi.use_raw_stream(tvm_ffi.device("cuda", 0), 0xABC0):
        assert lib.call(*entry_call.args()) is None
    reference = runtime.launches()
    for symbol in (f"__cute_internal_{name}_cutlass___call___{LAUNCHER_PATH}",
                   f"__cute_internal_{name}__mlir_ciface_cutlass___call___{LAUNCHER_PATH}"):
        launcher = lib.so[symbol]
        call = ProbeCall()
        launch_args = launcher_arguments(call, 0xABC0)
        launcher.argtypes = [t for t, _ in launch_args]
        launcher.restype = ctypes.c_int32
        runtime.reset()
        assert launcher(*[v for _, v in launch_args]) == 0
        got = runtime.launches()
        # Same kernels, shapes, stream and parameter records, apart from the data pointers of this
        # call's own arrays.
        assert [(l["kernel"], l["grid"], l["block"], l["dynamic_shared_bytes"], l["stream"])
                for l in got] == [(l["kernel"], l["grid"], l["block"], l["dynamic_shared_bytes"],
                                   l["stream"]) for l in reference]
        assert [decode(l) for l in got] == [decode(l) for l in reference]
        np.testing.assert_array_equal(call.out, entry_call.out)
    # The entry's records: extents and strides in each kernel's mode order (mX as dimensions 1, 0).
    c = entry_call
    rows = decode(reference[0])
    assert rows == [(c.n1, c.n0, 8, 40), (c.n0, c.n1, 5), (0.5,), (3,), (c.n2,), (c.n0, 8), (c.n1,),
                    (c.n0, c.n1, 5)]


# Byte layout of each kernel parameter: tensor records begin with their data pointer (dropped
# below, as each call has its own arrays); 'x' marks padding, whose bytes are unspecified.
LAYOUTS = {
    ROWS_KERNEL: ["<Qiiqq", "<Qiiq", "<f", "<i", "<Qi4x", "<Qi4xq", "<Qi4x", "<Qiiq"],
    DOUBLE_KERNEL: ["<Qi4x"],
}


def decode(launch):
    layouts = LAYOUTS[launch["kernel"]]
    assert len(launch["params"]) == len(layouts)
    fields = []
    for raw, layout in zip(launch["params"], layouts):
        assert struct.calcsize(layout) == len(raw), (layout, len(raw))
        values = struct.unpack(layout, raw)
        fields.append(values[1:] if layout.startswith("<Q") else values)
    return fields


def test_launcher_checks_nothing_and_launches_the_zero_grid(runtime):
    lib = library()
    call = ProbeCall(n0=0)
    launch_args = launcher_arguments(call, 0)
    launcher = lib.so[f"__cute_internal_{ONE_KERNEL}_cutlass___call___{LAUNCHER_PATH}"]
    launcher.argtypes = [t for t, _ in launch_args]
    launcher.restype = ctypes.c_int32
    assert launcher(*[v for _, v in launch_args]) == INVALID_CONFIGURATION
    assert runtime.calls("_cudaGetDevice") == 0 and runtime.calls("_cudaSetDevice") == 0


def test_current_device_loader_prepares_for_the_current_device():
    # `_cuda_load`, exported for callers that load by hand: the per-device work for the current
    # device, with the attributes set through the current-device setter.
    out = run_fresh(f"""
        import ctypes
        so = lib.so
        init = so["__cute_internal_{ONE_KERNEL}_cuda_init"]
        load = so["__cute_internal_{ONE_KERNEL}_cuda_load"]
        init.argtypes = [ctypes.POINTER(ctypes.c_void_p)]
        load.argtypes = [ctypes.c_void_p]
        handle = ctypes.c_void_p()
        out["init"] = init(ctypes.byref(handle))
        rt.set_device(1)
        rt.reset()
        out["load"] = load(handle)
        out["calls"] = [rt.calls(w) for w in ("_cudaGetDevice", "_cudaDeviceGetAttribute",
                                              "_cudaLibraryGetKernel", "_cuKernelGetAttribute",
                                              "_cudaFuncSetAttribute",
                                              "_cudaKernelSetAttributeForDevice")]
        rt.fail_call("_cudaGetDevice", 3, 1)
        out["failed"] = load(handle)
        out["after_failure"] = rt.calls("_cudaLibraryGetKernel")
    """)
    assert out["init"] == 0 and out["load"] == 0
    assert out["calls"] == [1, 1, 1, 1, 2, 0]
    assert out["failed"] == INITIALIZATION_ERROR and out["after_failure"] == 1


def test_unloading_the_library_releases_its_code():
    # The destructor has the runtime release the loaded code when the library is unloaded.
    out = run_fresh("""
        import _ctypes, ctypes
        import kernel_libraries as kl
        ctypes.CDLL(str(kl.HOST_DEVICE / "tarnvik_frame_probe_pair_sm87.host.so"), mode=ctypes.RTLD_GLOBAL)
        raw = ctypes.CDLL(str(kl.TEST_LIBRARIES / "tarnvik_frame_probe_pair_sm87.so"))
        probe = object.__new__(kl.Library)  # the raw call form only, without tvm_ffi's module
        probe.entry = raw["__tvm_ffi_tarnvik_frame_probe_pair_sm87"]
        probe.entry.argtypes = [ctypes.c_void_p, ctypes.POINTER(kl.TVMFFIAny), ctypes.c_int32,
                                ctypes.POINTER(kl.TVMFFIAny)]
        probe.entry.restype = ctypes.c_int32
        probe.ffi = lib.ffi
        rt.reset()
        out["call"] = probe.call_raw(*ProbeCall().args())
        out["loads"] = rt.calls("_cudaLibraryLoadData")
        out["before"] = rt.calls("cudaLibraryUnload")
        _ctypes.dlclose(raw._handle)
        out["after"] = rt.calls("cudaLibraryUnload")
    """)
    assert out["call"] is None and out["loads"] == 1
    assert out["before"] == 0 and out["after"] == 1
