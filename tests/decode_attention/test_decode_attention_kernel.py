"""The decode-attention library end to end on the host backend, through tvm_ffi and through raw
DLTensor pointers, against the float64 closed form over the decoded codes (tolerance stated in
decode_attention_call.AttentionCall.check); the launch as logged; the launcher and its twin."""
import ctypes
import struct
from ctypes import c_float, c_int32, c_int64, c_void_p

import numpy as np
import pytest

from decode_attention_call import (KERNEL, LAUNCHER_PATH, NAME, SENTINEL, AttentionCall, decode_e4m3,
                                   library)
from kernel_libraries import HostRuntime, bf16_bits, bf16_values

ALL_7F = 0x7F

# (id, AttentionCall arguments). Each runs through both forms of the call.
CASES = [
    ("no_keys", dict(n0=1, n5=16, used=[0])),
    ("one_key", dict(n0=1, n5=1, used=[1], v_scale=0.75)),
    ("partial_tile_65", dict(n0=1, n5=65)),
    ("partial_tiles_130", dict(n0=1, n2=3, n5=130, k_scale=0.25)),
    ("offsets_refilled_300", dict(n0=1, n2=1, n3=400, n5=300)),
    ("offsets_refilled_1000", dict(n0=1, n2=1, n3=1200, n5=1000, softmax_scale=0.05)),
    ("count_above_width", dict(n0=2, n5=70, used=[500, 70])),
    ("count_below_zero", dict(n0=2, n5=20, used=[-3, 20])),
    ("keys_of_code_7f", dict(n0=1, n5=9, key_codes=ALL_7F, softmax_scale=0.0001)),
    ("all_zero_keys", dict(n0=1, n5=50, key_codes=0)),
    ("query_positions_beyond_0_untouched", dict(n0=2, n1=3, n5=33)),
    ("sequences_of_different_lengths", dict(n0=5, n5=140, used=[5, 64, 129, 0, 140])),
    ("scales", dict(n0=2, n5=100, softmax_scale=0.3, k_scale=0.02, v_scale=8.0)),
    ("negative_scales", dict(n0=1, n5=30, k_scale=-0.5, v_scale=-3.0)),
    ("compact_strides", dict(n0=2, n5=70, compact=True)),
    ("values_of_nan_codes", dict(n0=1, n5=20, value_codes=[0x7F, 0xFF, 0x80, 0x01])),
    ("empty_page_table", dict(n0=2, n5=0, used=[0, 5])),
]


@pytest.mark.parametrize("form", ["tvm_ffi", "raw"])
@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_attention_matches_reference(case, form):
    call = AttentionCall(**case[1])
    lib = library()
    assert (lib.call if form == "tvm_ffi" else lib.call_raw)(*call.args()) is None
    call.check()


def test_no_keys_write_zeros():
    call = AttentionCall(n0=2, n5=8, used=[0, -1])
    assert library().call(*call.args()) is None
    for b in range(2):
        for h in range(2):
            assert np.all(call.out_row(b, h) == 0)


def test_one_key_is_v_scale_times_its_value_in_bf16():
    for v_scale in (1.0, 0.3, -7.5):
        call = AttentionCall(n0=2, n2=3, n5=4, used=[1, 1], v_scale=v_scale)
        assert library().call(*call.args()) is None
        for b in range(2):
            for h in range(3):
                _, values = call.key_row(int(call.pages[b * call.pt_stride]), h)
                want = bf16_bits(np.float32(v_scale) * decode_e4m3(values).astype(np.float32))
                np.testing.assert_array_equal(call.out_row(b, h), want)


def test_keys_of_code_7f_are_finite():
    call = AttentionCall(n0=1, n5=12, key_codes=ALL_7F, value_codes=ALL_7F, softmax_scale=0.01)
    assert library().call(*call.args()) is None
    # Every score equal: the plain average of +480 values, times v_scale.
    np.testing.assert_array_equal(bf16_values(call.out_row(0, 0)), np.full(64, 480.0, np.float32))


# ---- the launch ----------------------------------------------------------------------------------

def unpack_tensor4(raw):
    data, e0, e1, e2 = struct.unpack_from("<Qiii", raw, 0)
    strides = struct.unpack_from("<qqq", raw, 24)  # after 4 bytes of padding
    return data, (e0, e1, e2), strides


@pytest.fixture
def runtime():
    rt = HostRuntime.get()
    rt.set_device(0)
    assert library().call(*AttentionCall(n0=1, n5=1).args()) is None  # loaded before the test
    rt.reset()
    yield rt
    rt.reset()


def test_launch_shape_and_records(runtime):
    call = AttentionCall(n0=3, n1=2, n2=5, n3=20, n5=17, softmax_scale=0.1, k_scale=0.2, v_scale=0.3)
    # mV with strides of its own: they travel in its record, the kernel addresses values with mK's.
    v = call.records["mV"]
    call.records["mV"] = v.replace(shape=(20, 1, 5, 64), strides=(v.strides[0], 8, v.strides[2], 1))
    assert library().call(*call.args()) is None
    (launch,) = runtime.launches()
    assert launch["kernel"] == KERNEL
    assert launch["grid"] == (3, 5, 1) and launch["block"] == (4, 1, 32)
    assert launch["dynamic_shared_bytes"] == 17920
    p = launch["params"]
    assert len(p) == 9
    q_s, kv_s = call.q_strides, call.kv_strides
    assert unpack_tensor4(p[0]) == (call.q.ctypes.data, (2, 5, 3), (q_s[1], q_s[2], q_s[0]))
    assert unpack_tensor4(p[1]) == (call.k.ctypes.data, (1, 5, 20), (kv_s[1], kv_s[2], kv_s[0]))
    assert unpack_tensor4(p[2]) == (call.v.ctypes.data, (1, 5, 20), (8, kv_s[2], kv_s[0]))
    assert unpack_tensor4(p[3]) == (call.o.ctypes.data, (2, 5, 3), (q_s[1], q_s[2], q_s[0]))
    assert struct.unpack("<Qi", p[4][:12]) == (call.used.ctypes.data, 3)
    assert struct.unpack("<Qiiq", p[5]) == (call.pages.ctypes.data, 3, 17, call.pt_stride)
    assert [struct.unpack("<f", x)[0] for x in p[6:]] == [np.float32(0.1), np.float32(0.2), np.float32(0.3)]


def test_empty_batch_fails_at_the_launch(runtime):
    assert library().call(*AttentionCall(n0=0, n5=4).args()) == ("RuntimeError",
                                                                 "CUDA Error: cudaErrorInvalidConfiguration")
    assert library().call(*AttentionCall(n0=1, n2=0, n5=4).args()) == (
        "RuntimeError", "CUDA Error: cudaErrorInvalidConfiguration")


def launcher_arguments(call, stream, v_shape=None):
    def tensor4(array, shape, strides):
        return [c_void_p(array.ctypes.data)] + [c_int32(e) for e in shape[:3]] + [c_int64(s) for s in strides[:3]]
    q_shape, kv_shape = (call.n0, call.n1, call.n2), (call.n3, 1, call.n2)
    return (tensor4(call.q, q_shape, call.q_strides) + tensor4(call.k, kv_shape, call.kv_strides) +
            tensor4(call.v, v_shape or kv_shape, call.kv_strides) + tensor4(call.o, q_shape, call.q_strides) +
            [c_void_p(stream), c_float(call.softmax_scale), c_float(call.k_scale), c_float(call.v_scale),
             c_void_p(call.used.ctypes.data), c_int32(call.n0), c_void_p(call.pages.ctypes.data),
             c_int32(call.n0), c_int32(call.n5), c_int64(call.pt_stride)])


@pytest.mark.parametrize("symbol", ["_cutlass___call___", "__mlir_ciface_cutlass___call___"])
def test_launcher_and_twin_launch_what_the_entry_launches(runtime, symbol):
    direct = AttentionCall(n0=2, n2=3, n5=90, used=[90, 41], seed=4, v_scale=2.0)
    assert library().call(*direct.args()) is None
    from_entry = direct.o.copy()
    direct.o[:] = SENTINEL
    fn = library().so[f"__cute_internal_{NAME}{symbol}{LAUNCHER_PATH}"]
    fn.restype = c_int32
    # mV's record carries mV's own extents, which nothing checks and the kernel never reads.
    assert fn(*launcher_arguments(direct, 0xABC0, v_shape=(7, 2, 9))) == 0
    first, second = runtime.launches()
    assert second["stream"] == 0xABC0
    for key in ("kernel", "grid", "block", "dynamic_shared_bytes"):
        assert first[key] == second[key]
    assert first["grid"] == (2, 3, 1)
    assert unpack_tensor4(second["params"][2])[1] == (2, 9, 7)
    for index in (0, 1, 3):  # the records' padding bytes are not compared
        assert unpack_tensor4(first["params"][index]) == unpack_tensor4(second["params"][index])
    assert unpack_tensor4(first["params"][2])[::2] == unpack_tensor4(second["params"][2])[::2]
    assert first["params"][4][:12] == second["params"][4][:12]
    assert first["params"][5:] == second["params"][5:]
    np.testing.assert_array_equal(direct.o, from_entry)
    direct.check()
