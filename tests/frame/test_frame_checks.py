"""Every check of a kernel-library entry, in its order and with its exact kind and message, through
the real tvm_ffi client (tensor objects) and straight into the entry (raw DLTensor pointers). The
probe library's table uses every kind, data type, alignment and extent and stride rule."""
import numpy as np
import pytest

from probe_call import SIGNATURE, ProbeCall, library

INT32_RANGE = ", expected to be in int32 range [-2147483648, 2147483647]"


def mismatched_type(k, expected):
    return ("TypeError", f"Mismatched type on argument #{k}{SIGNATURE}, expected {expected}")


def tensor_rule(k, expectation):
    return ("ValueError", f"Mismatched Tensor on argument #{k}{SIGNATURE}, {expectation}")


def dim_rule(head, what, dim, k, expectation):
    return ("ValueError", f"{head}{what}[{dim}] on argument #{k}{SIGNATURE}, {expectation}")


def record(call, name, **changes):
    return {name: call.records[name].replace(**changes)}


def offset(call, name, nbytes):
    r = call.records[name]
    return {name: r.replace(data=r.data + nbytes)}


# Each case: an id, a function of a fresh ProbeCall giving the argument list, and the expected
# (kind, message). Later rules are often broken too, to show the order.
CASES = [
    ("count_fewer", lambda c: c.args()[:8], ("TypeError", "Expects 9 parameters" + SIGNATURE)),
    ("count_more", lambda c: c.args() + [None], ("TypeError", "Expects 9 parameters" + SIGNATURE)),
    ("count_before_kinds", lambda c: [1.5] * 3, ("TypeError", "Expects 9 parameters" + SIGNATURE)),
    ("tensor_given_int", lambda c: c.args(mX=1), mismatched_type(0, "Tensor")),
    ("tensor_given_none", lambda c: c.args(mIdx=None), mismatched_type(5, "Tensor")),
    ("tensor_given_float", lambda c: c.args(mOut=2.0), mismatched_type(8, "Tensor")),
    ("none_given_tensor", lambda c: c.args(mLSE=c.records["mW"]), mismatched_type(2, "None")),
    ("none_given_int", lambda c: c.args(mLSE=0), mismatched_type(2, "None")),
    ("none_given_float", lambda c: c.args(mLSE=0.0), mismatched_type(2, "None")),
    ("float_given_tensor", lambda c: c.args(scale=c.records["mW"]), mismatched_type(3, "float")),
    ("float_given_none", lambda c: c.args(scale=None), mismatched_type(3, "float")),
    ("float_given_string", lambda c: c.args(scale="0.5"), mismatched_type(3, "float")),
    ("int_given_float", lambda c: c.args(bias=1.0), mismatched_type(4, "int")),
    ("int_given_none", lambda c: c.args(bias=None), mismatched_type(4, "int")),
    ("int_above_int32", lambda c: c.args(bias=2147483648),
     ("ValueError", f"Out of bound value on argument #4{SIGNATURE}{INT32_RANGE}")),
    ("int_below_int32", lambda c: c.args(bias=-2147483649),
     ("ValueError", f"Out of bound value on argument #4{SIGNATURE}{INT32_RANGE}")),
    ("misaligned_16", lambda c: c.args(**offset(c, "mX", 8)),
     ("ValueError", f"Misaligned Tensor data on argument #0{SIGNATURE}, expected data alignment=16 bytes")),
    ("misaligned_32", lambda c: c.args(**offset(c, "mW", 16)),
     ("ValueError", f"Misaligned Tensor data on argument #1{SIGNATURE}, expected data alignment=32 bytes")),
    ("misaligned_4", lambda c: c.args(**offset(c, "mIdx", 2)),
     ("ValueError", f"Misaligned Tensor data on argument #5{SIGNATURE}, expected data alignment=4 bytes")),
    ("misaligned_8_before_device", lambda c: c.args(
        mTab=c.records["mTab"].replace(data=c.records["mTab"].data + 4, device_id=1)),
     ("ValueError", f"Misaligned Tensor data on argument #6{SIGNATURE}, expected data alignment=8 bytes")),
    ("device_id", lambda c: c.args(**record(c, "mW", device_id=1)),
     ("ValueError", f"Mismatched device index on argument #1{SIGNATURE}, expected to match mX.device.index")),
    ("device_id_before_device_type", lambda c: c.args(**record(c, "mOut", device_id=3, device_type=1)),
     ("ValueError", f"Mismatched device index on argument #8{SIGNATURE}, expected to match mX.device.index")),
    ("first_tensor_sets_device", lambda c: c.args(**record(c, "mX", device_id=1)),
     ("ValueError", f"Mismatched device index on argument #1{SIGNATURE}, expected to match mX.device.index")),
    ("ndim_before_device_type", lambda c: c.args(**record(c, "mW", shape=(3, 5, 1), strides=(5, 1, 1),
                                                         device_type=1)),
     tensor_rule(1, "expected ndim=2")),
    ("device_type", lambda c: c.args(**record(c, "mOut", device_type=1)),
     tensor_rule(8, "expected device_type=cuda")),
    ("device_type_of_first", lambda c: c.args(**record(c, "mX", device_type=13)),
     tensor_rule(0, "expected device_type=cuda")),
    ("dtype_code", lambda c: c.args(**record(c, "mW", dtype_code=(0, 32, 1))),
     tensor_rule(1, "expected dtype=float32")),
    ("dtype_bits", lambda c: c.args(**record(c, "mTab", dtype_code=(0, 32, 1))),
     tensor_rule(6, "expected dtype=int64")),
    ("dtype_lanes", lambda c: c.args(**record(c, "mBytes", dtype_code=(1, 8, 2))),
     tensor_rule(7, "expected dtype=uint8")),
    ("dtype_before_byte_offset", lambda c: c.args(**record(c, "mX", dtype_code=(2, 16, 1), byte_offset=16)),
     tensor_rule(0, "expected dtype=bfloat16")),
    ("byte_offset", lambda c: c.args(**record(c, "mIdx", byte_offset=4)),
     tensor_rule(5, "expected byte_offset=0")),
    ("symbol_first_out_of_int32", lambda c: c.args(**record(c, "mX", shape=(2147483648, 5, 8))),
     dim_rule("Out of bound ", "mX.shape", 0, 0, INT32_RANGE[2:])),
    ("symbol_first_negative_out_of_int32", lambda c: c.args(**record(c, "mIdx", shape=(-2147483649,))),
     dim_rule("Out of bound ", "mIdx.shape", 0, 5, INT32_RANGE[2:])),
    ("fixed_extent", lambda c: c.args(**record(c, "mX", shape=(3, 5, 9))),
     dim_rule("Mismatched ", "mX.shape", 2, 0, "expected to be 8")),
    ("fixed_extent_of_later_tensor", lambda c: c.args(**record(c, "mBytes", shape=(5, 17))),
     dim_rule("Mismatched ", "mBytes.shape", 1, 7, "expected to be 16")),
    ("repeated_symbol", lambda c: c.args(**record(c, "mW", shape=(3, 6))),
     dim_rule("Mismatched ", "mW.shape", 1, 1, "expected to match mX.shape[1]")),
    ("repeated_symbol_huge_names_first", lambda c: c.args(**record(c, "mOut", shape=(2147483651, 5))),
     dim_rule("Mismatched ", "mOut.shape", 0, 8, "expected to match mX.shape[0]")),
    ("extents_before_strides", lambda c: c.args(**record(c, "mW", shape=(3, 6), strides=(5, 3))),
     dim_rule("Mismatched ", "mW.shape", 1, 1, "expected to match mX.shape[1]")),
    ("stride_not_divisible", lambda c: c.args(**record(c, "mX", strides=(44, 8, 1))),
     dim_rule("Invalid ", "mX.strides", 0, 0, "expected to be divisible by 8")),
    ("stride_12", lambda c: c.args(**record(c, "mTab", strides=(12, 1))),
     dim_rule("Invalid ", "mTab.strides", 0, 6, "expected to be divisible by 8")),
    ("stride_fixed_innermost", lambda c: c.args(**record(c, "mW", strides=(5, 2))),
     dim_rule("Mismatched ", "mW.strides", 1, 1, "expected to be 1")),
    ("stride_fixed_row", lambda c: c.args(**record(c, "mBytes", strides=(32, 1))),
     dim_rule("Mismatched ", "mBytes.strides", 0, 7, "expected to be 16")),
    ("earlier_parameter_first", lambda c: c.args(**record(c, "mW", strides=(5, 2)),
                                                 **record(c, "mIdx", byte_offset=4)),
     dim_rule("Mismatched ", "mW.strides", 1, 1, "expected to be 1")),
]


@pytest.mark.parametrize("form", ["tvm_ffi", "raw"])
@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_failure(case, form):
    _, make, expected = case
    call = ProbeCall()
    lib = library()
    result = (lib.call if form == "tvm_ffi" else lib.call_raw)(*make(call))
    assert result == expected
    assert np.all(call.out == -7.0), "nothing may be written after a failed check"


def shifted(call, name, rows, stride):
    """The record of `name` starting at its last row and walking backwards with a negative stride."""
    r = call.records[name]
    element = r.array.itemsize
    return r.replace(data=r.data + (rows - 1) * abs(stride) * element,
                     strides=(stride,) + tuple(r.strides[1:]))


# Calls that pass every check; the kernel's result shows what reached it.
PASSING = [
    ("baseline", lambda c: c.args(), {}),
    ("bool_for_float", lambda c: c.args(scale=True), {"scale": 1.0}),
    ("int_for_float", lambda c: c.args(scale=-2), {"scale": -2.0}),
    ("bool_for_int", lambda c: c.args(bias=True), {"bias": 1}),
    ("int32_minimum", lambda c: c.args(bias=-2147483648), {"bias": -2147483648}),
    ("negative_multiple_of_8_stride", lambda c: c.args(mTab=shifted(c, "mTab", c.n0, -8)), {"tab_reversed": True}),
]


@pytest.mark.parametrize("form", ["tvm_ffi", "raw"])
@pytest.mark.parametrize("case", PASSING, ids=[c[0] for c in PASSING])
def test_passing(case, form):
    _, make, effect = case
    call = ProbeCall()
    lib = library()
    result = (lib.call if form == "tvm_ffi" else lib.call_raw)(*make(call))
    assert result is None
    if effect.get("tab_reversed"):
        call.tab_storage[...] = call.tab_storage[::-1].copy()
    expected = call.expected(scale=effect.get("scale"), bias=effect.get("bias"))
    np.testing.assert_array_equal(call.out, expected)


EXTENT_ONE = [
    # With an extent of 1 a dimension's stride is never judged: not a multiple of 8, not the fixed 1.
    ("div8_rule", dict(n0=1), lambda c: c.args(**record(c, "mX", strides=(3, 8, 1)))),
    ("fixed_rule_symbolic", dict(n1=1), lambda c: c.args(**record(c, "mW", strides=(1, 7)),
                                                          **record(c, "mBytes", strides=(5, 1)),
                                                          **record(c, "mOut", strides=(1, 9)))),
    ("single_index", dict(n2=1), lambda c: c.args(**record(c, "mIdx", strides=(13,)))),
]


@pytest.mark.parametrize("form", ["tvm_ffi", "raw"])
@pytest.mark.parametrize("case", EXTENT_ONE, ids=[c[0] for c in EXTENT_ONE])
def test_extent_one_skips_stride_rules(case, form):
    _, sizes, make = case
    call = ProbeCall(**sizes)
    lib = library()
    assert (lib.call if form == "tvm_ffi" else lib.call_raw)(*make(call)) is None
    np.testing.assert_array_equal(call.out, call.expected())


def test_null_strides_are_compact_row_major():
    # Only a raw record can carry a null strides pointer (the tvm_ffi client fills them in).
    call = ProbeCall()
    args = call.args(**{name: call.records[name].replace(null_strides=True, strides=None)
                        for name in ["mX", "mW", "mBytes", "mOut"]})
    assert library().call_raw(*args) is None
    np.testing.assert_array_equal(call.out, call.expected())
    # Null strides of padded rows are judged as the compact strides the shape implies.
    padded = ProbeCall()
    bad = padded.records["mTab"].replace(null_strides=True, strides=None)
    assert library().call_raw(*padded.args(mTab=bad)) == dim_rule(
        "Invalid ", "mTab.strides", 0, 6, "expected to be divisible by 8")
