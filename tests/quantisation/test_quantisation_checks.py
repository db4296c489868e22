"""Every check of the FP8 quantisation entries, in order, with its exact kind and message, in all
three builds, through the real tvm_ffi client (tensor objects) and straight into the entry (raw
DLTensor pointers); and the refusal of a num_rows above the row count. A failed call writes
nothing."""
import pytest

from quantisation_call import BUILDS, QuantCall, library, signature

INT32_RANGE = ", expected to be in int32 range [-2147483648, 2147483647]"


def type_error(k, expected):
    return lambda sig, h: ("TypeError", f"Mismatched type on argument #{k}{sig}, expected {expected}")


def tensor_rule(k, expectation):
    return lambda sig, h: ("ValueError", f"Mismatched Tensor on argument #{k}{sig}, {expectation}")


def dim_rule(head, what, dim, k, expectation):
    return lambda sig, h: ("ValueError",
                           f"{head}{what}[{dim}] on argument #{k}{sig}, {expectation.format(h=h)}")


def value_error(text):
    return lambda sig, h: ("ValueError", text.format(sig=sig, h=h))


# Each case: an id, the arguments from a fresh call of H columns, the expected (kind, message) from
# the build's signature and H. Later rules are often broken too, to show the order.
CASES = [
    ("count_fewer", lambda c: c.args()[:3], lambda sig, h: ("TypeError", "Expects 4 parameters" + sig)),
    ("count_more", lambda c: c.args() + [0], lambda sig, h: ("TypeError", "Expects 4 parameters" + sig)),
    ("count_before_kinds", lambda c: [None] * 5, lambda sig, h: ("TypeError", "Expects 4 parameters" + sig)),
    # mOut
    ("out_not_a_tensor", lambda c: c.args(mOut=1), type_error(0, "Tensor")),
    ("out_none", lambda c: c.args(mOut=None), type_error(0, "Tensor")),
    ("out_misaligned", lambda c: c.args(**c.shift("mOut", 4)),
     value_error("Misaligned Tensor data on argument #0{sig}, expected data alignment=8 bytes")),
    ("out_misaligned_before_ndim", lambda c: c.args(mOut=c.records["mOut"].replace(
        data=c.records["mOut"].data + 1, shape=(c.n0,), strides=(1,))),
     value_error("Misaligned Tensor data on argument #0{sig}, expected data alignment=8 bytes")),
    ("out_ndim", lambda c: c.args(**c.change("mOut", shape=(c.n0, c.h, 1), strides=(c.h, 1, 1),
                                              device_type=1)),
     tensor_rule(0, "expected ndim=2")),
    ("out_device_type", lambda c: c.args(**c.change("mOut", device_type=1, dtype_code=(0, 8, 1))),
     tensor_rule(0, "expected device_type=cuda")),
    ("out_dtype", lambda c: c.args(**c.change("mOut", dtype_code=(0, 8, 1), byte_offset=8)),
     tensor_rule(0, "expected dtype=uint8")),
    ("out_byte_offset", lambda c: c.args(**c.change("mOut", byte_offset=8)),
     tensor_rule(0, "expected byte_offset=0")),
    ("out_rows_out_of_int32", lambda c: c.args(**c.change("mOut", shape=(2147483648, c.h))),
     dim_rule("Out of bound ", "mOut.shape", 0, 0, INT32_RANGE[2:])),
    ("out_width", lambda c: c.args(**c.change("mOut", shape=(c.n0, 512), strides=(12, 1))),
     dim_rule("Mismatched ", "mOut.shape", 1, 0, "expected to be {h}")),
    ("out_row_stride", lambda c: c.args(**c.change("mOut", strides=(c.h + 4, 2))),
     dim_rule("Invalid ", "mOut.strides", 0, 0, "expected to be divisible by 8")),
    ("out_inner_stride", lambda c: c.args(**c.change("mOut", strides=(c.h, 2))),
     dim_rule("Mismatched ", "mOut.strides", 1, 0, "expected to be 1")),
    # mScale
    ("scale_not_a_tensor", lambda c: c.args(mScale=0.5), type_error(1, "Tensor")),
    ("scale_misaligned", lambda c: c.args(**c.shift("mScale", 2)),
     value_error("Misaligned Tensor data on argument #1{sig}, expected data alignment=4 bytes")),
    ("scale_device_index", lambda c: c.args(**c.change("mScale", device_id=1, device_type=1)),
     value_error("Mismatched device index on argument #1{sig}, expected to match mOut.device.index")),
    ("scale_ndim", lambda c: c.args(**c.change("mScale", shape=(c.n0, 1), strides=(1, 1))),
     tensor_rule(1, "expected ndim=1")),
    ("scale_device_type", lambda c: c.args(**c.change("mScale", device_type=13, byte_offset=4)),
     tensor_rule(1, "expected device_type=cuda")),
    ("scale_dtype", lambda c: c.args(**c.change("mScale", dtype_code=(2, 64, 1), byte_offset=4)),
     tensor_rule(1, "expected dtype=float32")),
    ("scale_byte_offset", lambda c: c.args(**c.change("mScale", byte_offset=4)),
     tensor_rule(1, "expected byte_offset=0")),
    ("scale_rows", lambda c: c.args(**c.change("mScale", shape=(c.n0 + 1,))),
     dim_rule("Mismatched ", "mScale.shape", 0, 1, "expected to match mOut.shape[0]")),
    ("scale_stride", lambda c: c.args(**c.change("mScale", strides=(2,))),
     dim_rule("Mismatched ", "mScale.strides", 0, 1, "expected to be 1")),
    # mIn
    ("in_not_a_tensor", lambda c: c.args(mIn=None), type_error(2, "Tensor")),
    ("in_misaligned", lambda c: c.args(**c.shift("mIn", 8)),
     value_error("Misaligned Tensor data on argument #2{sig}, expected data alignment=16 bytes")),
    ("in_device_index", lambda c: c.args(**c.change("mIn", device_id=2)),
     value_error("Mismatched device index on argument #2{sig}, expected to match mOut.device.index")),
    ("in_ndim", lambda c: c.args(**c.change("mIn", shape=(c.n0, c.h, 1), strides=(c.h, 1, 1),
                                             dtype_code=(2, 16, 1))),
     tensor_rule(2, "expected ndim=2")),
    ("in_device_type", lambda c: c.args(**c.change("mIn", device_type=1, dtype_code=(2, 16, 1))),
     tensor_rule(2, "expected device_type=cuda")),
    ("in_dtype_float16", lambda c: c.args(**c.change("mIn", dtype_code=(2, 16, 1), byte_offset=2)),
     tensor_rule(2, "expected dtype=bfloat16")),
    ("in_byte_offset", lambda c: c.args(**c.change("mIn", byte_offset=16)),
     tensor_rule(2, "expected byte_offset=0")),
    ("in_rows", lambda c: c.args(**c.change("mIn", shape=(c.n0 - 1, c.h), strides=(c.h + 4, 1))),
     dim_rule("Mismatched ", "mIn.shape", 0, 2, "expected to match mOut.shape[0]")),
    ("in_width", lambda c: c.args(**c.change("mIn", shape=(c.n0, 3072))),
     dim_rule("Mismatched ", "mIn.shape", 1, 2, "expected to be {h}")),
    ("in_row_stride", lambda c: c.args(**c.change("mIn", strides=(c.h + 4, 1))),
     dim_rule("Invalid ", "mIn.strides", 0, 2, "expected to be divisible by 8")),
    ("in_inner_stride", lambda c: c.args(**c.change("mIn", strides=(2 * c.h, 2))),
     dim_rule("Mismatched ", "mIn.strides", 1, 2, "expected to be 1")),
    # num_rows
    ("num_rows_float", lambda c: c.args(num_rows=2.0), type_error(3, "int")),
    ("num_rows_none", lambda c: c.args(num_rows=None), type_error(3, "int")),
    ("num_rows_tensor", lambda c: c.args(num_rows=c.records["mScale"]), type_error(3, "int")),
    ("num_rows_above_int32", lambda c: c.args(num_rows=2147483648),
     value_error("Out of bound value on argument #3{sig}" + INT32_RANGE)),
    ("num_rows_below_int32", lambda c: c.args(num_rows=-2147483649),
     value_error("Out of bound value on argument #3{sig}" + INT32_RANGE)),
    # The entry's own rule, after every check of the table.
    ("num_rows_above_rows", lambda c: c.args(num_rows=c.n0 + 1),
     value_error("Out of bound value on argument #3{sig}, expected to be at most mOut.shape[0]")),
    ("num_rows_int32_maximum_above_rows", lambda c: c.args(num_rows=2147483647),
     value_error("Out of bound value on argument #3{sig}, expected to be at most mOut.shape[0]")),
    ("num_rows_above_empty_rows", lambda c: c.args(
        **c.change("mOut", shape=(0, c.h)), **c.change("mScale", shape=(0,)),
        **c.change("mIn", shape=(0, c.h)), num_rows=1),
     value_error("Out of bound value on argument #3{sig}, expected to be at most mOut.shape[0]")),
    ("table_checks_before_num_rows_rule", lambda c: c.args(**c.change("mIn", strides=(c.h, 2)),
                                                           num_rows=c.n0 + 5),
     dim_rule("Mismatched ", "mIn.strides", 1, 2, "expected to be 1")),
]


@pytest.mark.parametrize("form", ["tvm_ffi", "raw"])
@pytest.mark.parametrize("name", sorted(BUILDS))
@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_failure(case, name, form):
    _, make, expected = case
    h, _ = BUILDS[name]
    call = QuantCall(h, n0=3)
    lib = library(name)
    result = (lib.call if form == "tvm_ffi" else lib.call_raw)(*make(call))
    assert result == expected(signature(h), h)
    assert call.untouched(), "nothing may be written after a failed check"


# Calls that pass every check: the rows they quantise.
PASSING = [
    ("baseline", lambda c: c.args(), 3),
    ("fewer_rows", lambda c: c.args(num_rows=2), 2),
    ("bool_for_num_rows", lambda c: c.args(num_rows=True), 1),
    ("null_strides_compact", lambda c: c.args(**c.change("mOut", null_strides=True, strides=None),
                                              **c.change("mIn", null_strides=True, strides=None)), 3),
]


@pytest.mark.parametrize("form", ["tvm_ffi", "raw"])
@pytest.mark.parametrize("name", sorted(BUILDS))
@pytest.mark.parametrize("case", PASSING, ids=[c[0] for c in PASSING])
def test_passing(case, name, form):
    _, make, rows = case
    h, _ = BUILDS[name]
    call = QuantCall(h, n0=3, seed=len(case[0]))
    lib = library(name)
    assert (lib.call if form == "tvm_ffi" else lib.call_raw)(*make(call)) is None
    call.check_result(rows)


@pytest.mark.parametrize("name", sorted(BUILDS))
def test_single_row_takes_any_row_strides(name):
    # With n0 == 1 neither row stride is checked, and the kernel reads and writes row 0 only.
    h, _ = BUILDS[name]
    call = QuantCall(h, n0=1, seed=9)
    for out_stride, in_stride in [(3, 5), (-12, 7), (0, 0), (1, 1)]:
        call.out[...] = 0xA5
        args = call.args(**call.change("mOut", strides=(out_stride, 1)),
                         **call.change("mIn", strides=(in_stride, 1)))
        assert library(name).call_raw(*args) is None
        call.check_result(1)
    # The last stride of an extent of H is still checked.
    assert library(name).call(*call.args(**call.change("mIn", strides=(5, 3))))[1].startswith(
        "Mismatched mIn.strides[1] ")


@pytest.mark.parametrize("name", sorted(BUILDS))
@pytest.mark.parametrize("num_rows", [0, -1, -9, -2147483648])
def test_rows_at_or_below_zero_pass_the_checks_and_fail_at_the_launch(name, num_rows):
    h, _ = BUILDS[name]
    call = QuantCall(h, n0=3)
    kind, message = library(name).call(*call.args(num_rows=num_rows))
    assert kind == "RuntimeError" and message.startswith("CUDA Error: "), message
    assert call.untouched()
