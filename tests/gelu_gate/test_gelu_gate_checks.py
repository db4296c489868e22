"""The checks of nelvadi_bfloat16_h1024_sm87 in their order, each with its exact kind and message,
through the real tvm_ffi client (tensor objects) and straight into the entry (raw DLTensor
pointers); a failed check launches nothing and writes nothing. Then the layouts the checks let
through: padded and negative row strides, a single row at any stride, null strides."""
import numpy as np
import pytest

from gelu_gate_call import SIGNATURE, GeluCall, library

INT32_RANGE = "expected to be in int32 range [-2147483648, 2147483647]"
FORMS = ["tvm_ffi", "raw"]


def call_in(form):
    lib = library()
    return lib.call if form == "tvm_ffi" else lib.call_raw


def count():
    return ("TypeError", "Expects 2 parameters" + SIGNATURE)


def not_tensor(k):
    return ("TypeError", f"Mismatched type on argument #{k}{SIGNATURE}, expected Tensor")


def misaligned(k):
    return ("ValueError", f"Misaligned Tensor data on argument #{k}{SIGNATURE}, expected data alignment=16 bytes")


def tensor_rule(k, expectation):
    return ("ValueError", f"Mismatched Tensor on argument #{k}{SIGNATURE}, expected {expectation}")


def dim_rule(head, what, dim, k, expectation):
    return ("ValueError", f"{head}{what}[{dim}] on argument #{k}{SIGNATURE}, {expectation}")


DEVICE = ("ValueError", f"Mismatched device index on argument #1{SIGNATURE}, expected to match mOut.device.index")


def out(c, **changes):
    return {"mOut": c.records["mOut"].replace(**changes)}


def inp(c, **changes):
    return {"mIn": c.records["mIn"].replace(**changes)}


def shifted(c, name, nbytes):
    r = c.records[name]
    return {name: r.replace(data=r.data + nbytes)}


# (id, step, arguments from a fresh GeluCall of 4 compact rows, expected (kind, message)). Cases
# that break a later rule too show that the earlier one is reported.
CASES = [
    ("no_arguments", 1, lambda c: [], count()),
    ("one_argument", 1, lambda c: c.args()[:1], count()),
    ("three_arguments", 1, lambda c: c.args() + [c.records["mIn"]], count()),
    ("count_before_kinds", 1, lambda c: [1, 2.0, None], count()),
    ("out_is_int", 2, lambda c: c.args(mOut=3), not_tensor(0)),
    ("out_is_none", 2, lambda c: c.args(mOut=None), not_tensor(0)),
    ("out_is_float", 2, lambda c: c.args(mOut=1.5), not_tensor(0)),
    ("out_misaligned_by_2", 3, lambda c: c.args(**shifted(c, "mOut", 2)), misaligned(0)),
    ("out_misaligned_by_8", 3, lambda c: c.args(**shifted(c, "mOut", 8)), misaligned(0)),
    ("out_misaligned_before_ndim", 3, lambda c: c.args(
        mOut=c.records["mOut"].replace(data=c.records["mOut"].data + 4, shape=(4096,), strides=(1,))),
     misaligned(0)),
    ("out_ndim_1", 4, lambda c: c.args(**out(c, shape=(4096,), strides=(1,))), tensor_rule(0, "ndim=2")),
    ("out_ndim_3", 4, lambda c: c.args(**out(c, shape=(4, 1024, 1), strides=(1024, 1, 1))),
     tensor_rule(0, "ndim=2")),
    ("out_ndim_before_device_type", 4, lambda c: c.args(
        **out(c, shape=(4096,), strides=(1,), device_type=1)), tensor_rule(0, "ndim=2")),
    ("out_on_cpu", 5, lambda c: c.args(**out(c, device_type=1)), tensor_rule(0, "device_type=cuda")),
    ("out_device_type_before_dtype", 5, lambda c: c.args(**out(c, device_type=13, dtype_code=(2, 32, 1))),
     tensor_rule(0, "device_type=cuda")),
    ("out_float32", 6, lambda c: c.args(**out(c, dtype_code=(2, 32, 1))), tensor_rule(0, "dtype=bfloat16")),
    ("out_float16", 6, lambda c: c.args(**out(c, dtype_code=(2, 16, 1))), tensor_rule(0, "dtype=bfloat16")),
    ("out_two_lanes", 6, lambda c: c.args(**out(c, dtype_code=(4, 16, 2))), tensor_rule(0, "dtype=bfloat16")),
    ("out_dtype_before_byte_offset", 6, lambda c: c.args(**out(c, dtype_code=(1, 8, 1), byte_offset=16)),
     tensor_rule(0, "dtype=bfloat16")),
    ("out_byte_offset", 7, lambda c: c.args(**out(c, byte_offset=2048)), tensor_rule(0, "byte_offset=0")),
    ("out_rows_above_int32", 8, lambda c: c.args(**out(c, shape=(2147483648, 1024))),
     dim_rule("Out of bound ", "mOut.shape", 0, 0, INT32_RANGE)),
    ("out_rows_below_int32", 8, lambda c: c.args(**out(c, shape=(-2147483649, 1024))),
     dim_rule("Out of bound ", "mOut.shape", 0, 0, INT32_RANGE)),
    ("out_width_2048", 9, lambda c: c.args(**out(c, shape=(4, 2048), strides=(2048, 1))),
     dim_rule("Mismatched ", "mOut.shape", 1, 0, "expected to be 1024")),
    ("out_width_1023", 9, lambda c: c.args(**out(c, shape=(4, 1023))),
     dim_rule("Mismatched ", "mOut.shape", 1, 0, "expected to be 1024")),
    ("out_extents_before_strides", 9, lambda c: c.args(**out(c, shape=(4, 512), strides=(1028, 2))),
     dim_rule("Mismatched ", "mOut.shape", 1, 0, "expected to be 1024")),
    ("out_row_stride_1028", 10, lambda c: c.args(**out(c, strides=(1028, 1))),
     dim_rule("Invalid ", "mOut.strides", 0, 0, "expected to be divisible by 8")),
    ("out_row_stride_negative_1020", 10, lambda c: c.args(**out(c, strides=(-1020, 1))),
     dim_rule("Invalid ", "mOut.strides", 0, 0, "expected to be divisible by 8")),
    ("out_column_stride_2", 11, lambda c: c.args(**out(c, strides=(2048, 2))),
     dim_rule("Mismatched ", "mOut.strides", 1, 0, "expected to be 1")),
    ("out_column_stride_0", 11, lambda c: c.args(**out(c, strides=(1024, 0))),
     dim_rule("Mismatched ", "mOut.strides", 1, 0, "expected to be 1")),
    ("out_before_in", 11, lambda c: c.args(**out(c, strides=(1024, 2)), mIn=None),
     dim_rule("Mismatched ", "mOut.strides", 1, 0, "expected to be 1")),
    ("in_is_none", 12, lambda c: c.args(mIn=None), not_tensor(1)),
    ("in_is_float", 12, lambda c: c.args(mIn=2.5), not_tensor(1)),
    ("in_is_bool", 12, lambda c: c.args(mIn=True), not_tensor(1)),
    ("in_misaligned", 13, lambda c: c.args(**shifted(c, "mIn", 8)), misaligned(1)),
    ("in_misaligned_before_device", 13, lambda c: c.args(
        mIn=c.records["mIn"].replace(data=c.records["mIn"].data + 2, device_id=1)), misaligned(1)),
    ("in_other_device", 14, lambda c: c.args(**inp(c, device_id=1)), DEVICE),
    ("in_device_before_ndim", 14, lambda c: c.args(**inp(c, device_id=2, shape=(8192,), strides=(1,))),
     DEVICE),
    ("in_device_id_before_device_type", 14, lambda c: c.args(**inp(c, device_id=1, device_type=1)), DEVICE),
    ("out_device_sets_the_call_device", 14, lambda c: c.args(**out(c, device_id=1)), DEVICE),
    ("in_ndim_3", 15, lambda c: c.args(**inp(c, shape=(4, 2, 1024), strides=(2048, 1024, 1))),
     tensor_rule(1, "ndim=2")),
    ("in_on_cpu", 15, lambda c: c.args(**inp(c, device_type=1)), tensor_rule(1, "device_type=cuda")),
    ("in_float32", 15, lambda c: c.args(**inp(c, dtype_code=(2, 32, 1))), tensor_rule(1, "dtype=bfloat16")),
    ("in_int16", 15, lambda c: c.args(**inp(c, dtype_code=(0, 16, 1))), tensor_rule(1, "dtype=bfloat16")),
    ("in_dtype_before_byte_offset", 15, lambda c: c.args(**inp(c, dtype_code=(2, 32, 1), byte_offset=8)),
     tensor_rule(1, "dtype=bfloat16")),
    ("in_byte_offset", 15, lambda c: c.args(**inp(c, byte_offset=16)), tensor_rule(1, "byte_offset=0")),
    ("in_more_rows", 16, lambda c: c.args(**inp(c, shape=(5, 2048))),
     dim_rule("Mismatched ", "mIn.shape", 0, 1, "expected to match mOut.shape[0]")),
    ("in_fewer_rows", 16, lambda c: c.args(**inp(c, shape=(3, 2048))),
     dim_rule("Mismatched ", "mIn.shape", 0, 1, "expected to match mOut.shape[0]")),
    ("in_rows_beyond_int32_is_a_mismatch", 16, lambda c: c.args(**inp(c, shape=(2147483652, 2048))),
     dim_rule("Mismatched ", "mIn.shape", 0, 1, "expected to match mOut.shape[0]")),
    ("in_width_1024", 17, lambda c: c.args(**inp(c, shape=(4, 1024))),
     dim_rule("Mismatched ", "mIn.shape", 1, 1, "expected to be 2048")),
    ("in_width_4096", 17, lambda c: c.args(**inp(c, shape=(4, 4096), strides=(4096, 1))),
     dim_rule("Mismatched ", "mIn.shape", 1, 1, "expected to be 2048")),
    ("in_row_stride_2052", 18, lambda c: c.args(**inp(c, strides=(2052, 1))),
     dim_rule("Invalid ", "mIn.strides", 0, 1, "expected to be divisible by 8")),
    ("in_row_stride_2049_and_column_stride", 18, lambda c: c.args(**inp(c, strides=(2049, 3))),
     dim_rule("Invalid ", "mIn.strides", 0, 1, "expected to be divisible by 8")),
    ("in_column_stride_2", 19, lambda c: c.args(**inp(c, strides=(4096, 2))),
     dim_rule("Mismatched ", "mIn.strides", 1, 1, "expected to be 1")),
    ("in_column_stride_negative", 19, lambda c: c.args(**inp(c, strides=(2048, -1))),
     dim_rule("Mismatched ", "mIn.strides", 1, 1, "expected to be 1")),
]


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_failed_check(runtime, case, form):
    _, _, make, expected = case
    c = GeluCall()
    assert call_in(form)(*make(c)) == expected
    assert runtime.launches() == [], "nothing launched after a failed check"
    assert c.untouched(), "nothing written after a failed check"


def test_every_step_is_covered():
    assert sorted({step for _, step, _, _ in CASES}) == list(range(1, 20))


# (id, GeluCall sizes and strides): layouts that pass every check, each row read and written at its
# own stride and nothing else touched.
PASSING = [
    ("compact", dict(n0=4)),
    ("padded_rows", dict(n0=4, out_stride=1032, in_stride=2056)),
    ("negative_row_strides", dict(n0=3, out_stride=-1024, in_stride=-2056)),
    ("single_row_any_stride", dict(n0=1, out_stride=1027, in_stride=2052)),
    ("single_row_tiny_strides", dict(n0=1, out_stride=3, in_stride=-5)),
    ("single_row_zero_strides", dict(n0=1, out_stride=0, in_stride=0)),
]


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("case", PASSING, ids=[c[0] for c in PASSING])
def test_passing_layouts(runtime, case, form):
    name, sizes = case
    c = GeluCall(**sizes, seed=len(name))
    assert call_in(form)(*c.args()) is None
    c.check()


def test_single_row_still_needs_unit_column_strides(runtime):
    c = GeluCall(n0=1, out_stride=3, in_stride=5)
    assert call_in("raw")(*c.args(**inp(c, strides=(5, 2)))) == dim_rule(
        "Mismatched ", "mIn.strides", 1, 1, "expected to be 1")
    assert c.untouched()


def test_null_strides_are_compact_rows(runtime):
    # Only a raw record can carry a null strides pointer (the tvm_ffi client fills strides in).
    c = GeluCall(n0=3)
    args = c.args(**out(c, null_strides=True, strides=None), **inp(c, null_strides=True, strides=None))
    assert call_in("raw")(*args) is None
    c.check()
    # For padded rows a null strides pointer still means compact rows: the library writes rows of
    # 1024 one after the other, into what the caller meant as padding.
    padded = GeluCall(n0=2, out_stride=1032, in_stride=2048)
    assert call_in("raw")(*padded.args(**out(padded, null_strides=True, strides=None))) is None
    storage = padded.out_rows.storage.reshape(-1)
    np.testing.assert_array_equal(storage[1024:2048] != 0x7FBF, True)
