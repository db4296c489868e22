"""How nelvadi_bfloat16_h1024_sm87 launches, from the host backend's launch log: grid (n0, 1, 1),
block 128, no shared memory, the stream of the first tensor's device, the two kernel parameter
records {data, n0, row stride}, the device switch; and the exported launcher and its twin, which
launch the same from loose arguments without any check."""
import ctypes
import struct

import numpy as np
import pytest
import tvm_ffi

from gelu_gate_call import KERNEL, LAUNCHER_PATH, NAME, GeluCall, library

INVALID_CONFIGURATION = 9
# A kernel parameter record: data pointer, n0 as int32, 4 bytes of padding, row stride as int64.
RECORD = "<Qi4xq"


@pytest.fixture
def runtime():
    lib = library()
    rt = lib.runtime
    rt.set_device(0)
    assert lib.call(*GeluCall(n0=1).args()) is None  # the GPU code is loaded before the test
    rt.reset()
    yield rt
    rt.reset()
    rt.set_device(0)


def records(launch):
    assert [len(p) for p in launch["params"]] == [24, 24]
    return [struct.unpack(RECORD, p) for p in launch["params"]]


LAYOUTS = [
    ("compact", dict(n0=5)),
    ("padded", dict(n0=3, out_stride=1032, in_stride=2056)),
    ("backwards", dict(n0=2, out_stride=-1024, in_stride=-4096)),
    ("single_row_odd_strides", dict(n0=1, out_stride=1029, in_stride=7)),
]


@pytest.mark.parametrize("case", LAYOUTS, ids=[c[0] for c in LAYOUTS])
def test_launch_shape_and_parameters(runtime, case):
    _, sizes = case
    c = GeluCall(**sizes)
    with tvm_ffi.use_raw_stream(tvm_ffi.device("cuda", 0), 0x5EED0):
        assert library().call(*c.args()) is None
    (launch,) = runtime.launches()
    assert launch["kernel"] == KERNEL
    assert (launch["grid"], launch["block"], launch["dynamic_shared_bytes"]) == ((c.n0, 1, 1), (128, 1, 1), 0)
    assert (launch["stream"], launch["device"], launch["status"]) == (0x5EED0, 0, 0)
    out, inp = c.records["mOut"], c.records["mIn"]
    assert records(launch) == [(out.data, c.n0, out.strides[0]), (inp.data, c.n0, inp.strides[0])]
    c.check()


def test_tensors_on_another_device_launch_there(runtime):
    c = GeluCall(n0=2)
    args = c.args(**{k: r.replace(device_id=1) for k, r in c.records.items()})
    with tvm_ffi.use_raw_stream(tvm_ffi.device("cuda", 1), 0xD1CE0):
        assert library().call(*args) is None
    (launch,) = runtime.launches()
    assert (launch["device"], launch["stream"]) == (1, 0xD1CE0)
    assert runtime.calls("_cudaSetDevice") == 2 and runtime.current_device() == 0
    c.check()


def test_failed_launch_is_reported_after_the_restore(runtime):
    runtime.fail_call("_cudaLaunchKernelEx", 801, 1)  # cudaErrorNotSupported
    c = GeluCall(n0=2)
    args = c.args(**{k: r.replace(device_id=1) for k, r in c.records.items()})
    assert library().call_raw(*args) == ("RuntimeError", "CUDA Error: cudaErrorNotSupported")
    assert runtime.current_device() == 0
    assert c.untouched()


SYMBOLS = [f"__cute_internal_{NAME}_cutlass___call___{LAUNCHER_PATH}",
           f"__cute_internal_{NAME}__mlir_ciface_cutlass___call___{LAUNCHER_PATH}"]


def launcher(symbol):
    f = library().so[symbol]
    f.argtypes = [ctypes.c_void_p, ctypes.c_int32, ctypes.c_int64, ctypes.c_void_p, ctypes.c_int32,
                  ctypes.c_int64, ctypes.c_void_p]
    f.restype = ctypes.c_int32
    return f


def loose(c, stream, out_rows=None, in_rows=None):
    out, inp = c.records["mOut"], c.records["mIn"]
    return (out.data, c.n0 if out_rows is None else out_rows, out.strides[0],
            inp.data, c.n0 if in_rows is None else in_rows, inp.strides[0], stream)


@pytest.mark.parametrize("symbol", SYMBOLS, ids=["launcher", "twin"])
def test_launcher_launches_what_the_entry_launches(runtime, symbol):
    entry_call = GeluCall(n0=3, out_stride=1040, in_stride=2064, seed=3)
    with tvm_ffi.use_raw_stream(tvm_ffi.device("cuda", 0), 0xABC0):
        assert library().call(*entry_call.args()) is None
    (reference,) = runtime.launches()
    runtime.reset()
    c = GeluCall(n0=3, out_stride=1040, in_stride=2064, seed=3)
    assert launcher(symbol)(*loose(c, 0xABC0)) == 0
    (launch,) = runtime.launches()
    same = ("kernel", "grid", "block", "dynamic_shared_bytes", "stream", "device")
    assert {k: launch[k] for k in same} == {k: reference[k] for k in same}
    # The same records apart from the data pointers of this call's own arrays.
    assert [r[1:] for r in records(launch)] == [r[1:] for r in records(reference)]
    np.testing.assert_array_equal(c.out, entry_call.out)
    c.check()
    assert runtime.calls("_cudaGetDevice") == 0 and runtime.calls("_cudaSetDevice") == 0


@pytest.mark.parametrize("symbol", SYMBOLS, ids=["launcher", "twin"])
def test_launcher_takes_the_grid_from_the_input_extent_and_checks_nothing(runtime, symbol):
    c = GeluCall(n0=4)
    assert launcher(symbol)(*loose(c, 0, out_rows=9, in_rows=2)) == 0
    (launch,) = runtime.launches()
    assert launch["grid"] == (2, 1, 1)
    assert [r[1] for r in records(launch)] == [9, 2], "each extent travels as given"
    written = ~np.all(c.out == 0x7FBF, axis=1)
    assert written.tolist() == [True, True, False, False]
    runtime.reset()
    assert launcher(symbol)(*loose(c, 0, in_rows=0)) == INVALID_CONFIGURATION
    assert runtime.calls("_cudaGetDevice") == 0 and runtime.calls("_cudaSetDevice") == 0
