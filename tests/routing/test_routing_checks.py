"""Every check of the routing library's entry in its order, with its exact kind and message,
through the tvm_ffi client (tensor objects) and straight into the entry (raw DLTensor pointers).
A failed check launches nothing and writes nothing."""
import numpy as np
import pytest

from routing_library import SIGNATURE, RoutingCall, library, reference_routing

INT32_RANGE = ", expected to be in int32 range [-2147483648, 2147483647]"


def mismatched_type(k):
    return ("TypeError", f"Mismatched type on argument #{k}{SIGNATURE}, expected Tensor")


def tensor_rule(k, expectation):
    return ("ValueError", f"Mismatched Tensor on argument #{k}{SIGNATURE}, expected {expectation}")


def dim_rule(head, what, dim, k, expectation):
    return ("ValueError", f"{head}{what}[{dim}] on argument #{k}{SIGNATURE}, {expectation}")


def misaligned(k, alignment):
    return ("ValueError", f"Misaligned Tensor data on argument #{k}{SIGNATURE}, "
                          f"expected data alignment={alignment} bytes")


def device_index(k):
    return ("ValueError", f"Mismatched device index on argument #{k}{SIGNATURE}, "
                          "expected to match mX.device.index")


def changed(call, name, **changes):
    return {name: call.records[name].replace(**changes)}


def shifted(call, name, nbytes, **changes):
    r = call.records[name]
    return {name: r.replace(data=r.data + nbytes, **changes)}


# (id, arguments from a fresh RoutingCall of two tokens, expected (kind, message)), in the order of
# the entry's steps. Where a case breaks more than one rule, the earlier step must be the one named.
CASES = [
    # 1: the count, before any argument is looked at
    ("count_two", lambda c: c.args()[:2], ("TypeError", "Expects 3 parameters" + SIGNATURE)),
    ("count_four", lambda c: c.args() + [None], ("TypeError", "Expects 3 parameters" + SIGNATURE)),
    ("count_before_kinds", lambda c: [1, 2.0, None, 4], ("TypeError", "Expects 3 parameters" + SIGNATURE)),
    # 2-11: mX
    ("x_int", lambda c: c.args(mX=3), mismatched_type(0)),
    ("x_none", lambda c: c.args(mX=None), mismatched_type(0)),
    ("x_misaligned", lambda c: c.args(**shifted(c, "mX", 8)), misaligned(0, 16)),
    ("x_misaligned_before_ndim", lambda c: c.args(**shifted(c, "mX", 2, shape=(2, 64, 1), strides=(64, 1, 1))),
     misaligned(0, 16)),
    ("x_ndim", lambda c: c.args(**changed(c, "mX", shape=(128,), strides=(1,))), tensor_rule(0, "ndim=2")),
    ("x_ndim_before_device_type", lambda c: c.args(**changed(c, "mX", shape=(2, 64, 1), strides=(64, 1, 1),
                                                              device_type=1)), tensor_rule(0, "ndim=2")),
    ("x_device_type", lambda c: c.args(**changed(c, "mX", device_type=1)), tensor_rule(0, "device_type=cuda")),
    ("x_device_type_before_dtype", lambda c: c.args(**changed(c, "mX", device_type=1, dtype_code=(2, 16, 1))),
     tensor_rule(0, "device_type=cuda")),
    ("x_dtype_float16", lambda c: c.args(**changed(c, "mX", dtype_code=(2, 16, 1))), tensor_rule(0, "dtype=bfloat16")),
    ("x_dtype_lanes", lambda c: c.args(**changed(c, "mX", dtype_code=(4, 16, 2))), tensor_rule(0, "dtype=bfloat16")),
    ("x_dtype_before_byte_offset", lambda c: c.args(**changed(c, "mX", dtype_code=(2, 32, 1), byte_offset=16)),
     tensor_rule(0, "dtype=bfloat16")),
    ("x_byte_offset", lambda c: c.args(**changed(c, "mX", byte_offset=128)), tensor_rule(0, "byte_offset=0")),
    ("x_rows_out_of_int32", lambda c: c.args(**changed(c, "mX", shape=(2147483648, 64))),
     dim_rule("Out of bound ", "mX.shape", 0, 0, INT32_RANGE[2:])),
    ("x_rows_out_of_int32_before_width", lambda c: c.args(**changed(c, "mX", shape=(-2147483649, 63))),
     dim_rule("Out of bound ", "mX.shape", 0, 0, INT32_RANGE[2:])),
    ("x_width", lambda c: c.args(**changed(c, "mX", shape=(2, 63))),
     dim_rule("Mismatched ", "mX.shape", 1, 0, "expected to be 64")),
    ("x_width_before_strides", lambda c: c.args(**changed(c, "mX", shape=(2, 128), strides=(12, 2))),
     dim_rule("Mismatched ", "mX.shape", 1, 0, "expected to be 64")),
    ("x_row_stride_12", lambda c: c.args(**changed(c, "mX", strides=(12, 1))),
     dim_rule("Invalid ", "mX.strides", 0, 0, "expected to be divisible by 8")),
    ("x_row_stride_before_column", lambda c: c.args(**changed(c, "mX", strides=(65, 2))),
     dim_rule("Invalid ", "mX.strides", 0, 0, "expected to be divisible by 8")),
    ("x_column_stride", lambda c: c.args(**changed(c, "mX", strides=(64, 2))),
     dim_rule("Mismatched ", "mX.strides", 1, 0, "expected to be 1")),
    # 12-19: mValues
    ("values_float", lambda c: c.args(mValues=1.0), mismatched_type(1)),
    ("values_misaligned", lambda c: c.args(**shifted(c, "mValues", 8)), misaligned(1, 16)),
    ("values_misaligned_before_device", lambda c: c.args(**shifted(c, "mValues", 4, device_id=1)),
     misaligned(1, 16)),
    ("values_device_index", lambda c: c.args(**changed(c, "mValues", device_id=1)), device_index(1)),
    ("values_device_index_before_type", lambda c: c.args(**changed(c, "mValues", device_id=1, device_type=1)),
     device_index(1)),
    ("values_ndim", lambda c: c.args(**changed(c, "mValues", shape=(2, 8, 1), strides=(8, 1, 1))),
     tensor_rule(1, "ndim=2")),
    ("values_device_type", lambda c: c.args(**changed(c, "mValues", device_type=1)),
     tensor_rule(1, "device_type=cuda")),
    ("values_dtype_float32", lambda c: c.args(**changed(c, "mValues", dtype_code=(2, 32, 1))),
     tensor_rule(1, "dtype=bfloat16")),
    ("values_byte_offset", lambda c: c.args(**changed(c, "mValues", byte_offset=16)),
     tensor_rule(1, "byte_offset=0")),
    ("values_rows", lambda c: c.args(**changed(c, "mValues", shape=(3, 8))),
     dim_rule("Mismatched ", "mValues.shape", 0, 1, "expected to match mX.shape[0]")),
    ("values_rows_huge", lambda c: c.args(**changed(c, "mValues", shape=(2147483650, 8))),
     dim_rule("Mismatched ", "mValues.shape", 0, 1, "expected to match mX.shape[0]")),
    ("values_width", lambda c: c.args(**changed(c, "mValues", shape=(2, 16))),
     dim_rule("Mismatched ", "mValues.shape", 1, 1, "expected to be 8")),
    ("values_row_stride", lambda c: c.args(**changed(c, "mValues", strides=(12, 1))),
     dim_rule("Invalid ", "mValues.strides", 0, 1, "expected to be divisible by 8")),
    ("values_column_stride", lambda c: c.args(**changed(c, "mValues", strides=(8, 8))),
     dim_rule("Mismatched ", "mValues.strides", 1, 1, "expected to be 1")),
    # 20-27: mIndices
    ("indices_none", lambda c: c.args(mIndices=None), mismatched_type(2)),
    ("indices_16_not_32_aligned", lambda c: c.args(**shifted(c, "mIndices", 16)), misaligned(2, 32)),
    ("indices_device_index", lambda c: c.args(**changed(c, "mIndices", device_id=3)), device_index(2)),
    ("indices_ndim", lambda c: c.args(**changed(c, "mIndices", shape=(16,), strides=(1,))),
     tensor_rule(2, "ndim=2")),
    ("indices_device_type", lambda c: c.args(**changed(c, "mIndices", device_type=1)),
     tensor_rule(2, "device_type=cuda")),
    ("indices_int64", lambda c: c.args(**changed(c, "mIndices", dtype_code=(0, 64, 1))),
     tensor_rule(2, "dtype=int32")),
    ("indices_uint32", lambda c: c.args(**changed(c, "mIndices", dtype_code=(1, 32, 1))),
     tensor_rule(2, "dtype=int32")),
    ("indices_byte_offset", lambda c: c.args(**changed(c, "mIndices", byte_offset=32)),
     tensor_rule(2, "byte_offset=0")),
    ("indices_rows", lambda c: c.args(**changed(c, "mIndices", shape=(1, 8))),
     dim_rule("Mismatched ", "mIndices.shape", 0, 2, "expected to match mX.shape[0]")),
    ("indices_width", lambda c: c.args(**changed(c, "mIndices", shape=(2, 4))),
     dim_rule("Mismatched ", "mIndices.shape", 1, 2, "expected to be 8")),
    ("indices_row_stride", lambda c: c.args(**changed(c, "mIndices", strides=(12, 1))),
     dim_rule("Invalid ", "mIndices.strides", 0, 2, "expected to be divisible by 8")),
    ("indices_column_stride", lambda c: c.args(**changed(c, "mIndices", strides=(8, 0))),
     dim_rule("Mismatched ", "mIndices.strides", 1, 2, "expected to be 1")),
    # Arguments are checked in order: a fault in mValues is named before one in mIndices.
    ("earlier_argument_first", lambda c: c.args(**changed(c, "mValues", strides=(8, 2)),
                                                 **changed(c, "mIndices", dtype_code=(0, 64, 1))),
     dim_rule("Mismatched ", "mValues.strides", 1, 1, "expected to be 1")),
]


@pytest.mark.parametrize("form", ["tvm_ffi", "raw"])
@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_failure(case, form):
    _, make, expected = case
    call = RoutingCall(np.ones((2, 64), np.float32), v_stride=16, i_stride=16)
    lib = library()
    lib.runtime.reset()
    result = (lib.call if form == "tvm_ffi" else lib.call_raw)(*make(call))
    assert result == expected
    assert lib.runtime.launches() == [], "nothing launched after a failed check"
    assert call.nothing_written()


# Calls that pass every check: a single token's row strides are never judged (not even a stride
# that is no multiple of 8), and null strides read as compact rows.
def test_one_token_row_strides_are_not_judged():
    for form in ("tvm_ffi", "raw"):
        call = RoutingCall(np.random.default_rng(1).standard_normal((1, 64)).astype(np.float32),
                           x_stride=72, v_stride=16, i_stride=16)
        args = call.args(**changed(call, "mX", strides=(12, 1)), **changed(call, "mValues", strides=(3, 1)),
                         **changed(call, "mIndices", strides=(5, 1)))
        lib = library()
        assert (lib.call if form == "tvm_ffi" else lib.call_raw)(*args) is None, form
        np.testing.assert_array_equal(call.indices(), reference_routing(call.logit_bits)[0])


def test_null_strides_read_as_compact_rows():
    # Only the raw form can carry a null strides pointer.
    call = RoutingCall(np.random.default_rng(4).standard_normal((3, 64)).astype(np.float32))
    args = call.args(**{n: call.records[n].replace(null_strides=True, strides=None) for n in call.records})
    assert library().call_raw(*args) is None
    np.testing.assert_array_equal(call.indices(), reference_routing(call.logit_bits)[0])
