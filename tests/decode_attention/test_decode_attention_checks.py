"""The decode-attention entry's checks, each with its exact kind and message, through the tvm_ffi
client (tensor objects) and straight into the entry (raw DLTensor pointers); and what passes."""
import numpy as np
import pytest

from decode_attention_call import SIGNATURE, AttentionCall, library

INT32_RANGE = ", expected to be in int32 range [-2147483648, 2147483647]"


def mismatched_type(k, expected):
    return ("TypeError", f"Mismatched type on argument #{k}{SIGNATURE}, expected {expected}")


def tensor_rule(k, expectation):
    return ("ValueError", f"Mismatched Tensor on argument #{k}{SIGNATURE}, expected {expectation}")


def dim_rule(head, what, dim, k, expectation):
    return ("ValueError", f"{head}{what}[{dim}] on argument #{k}{SIGNATURE}, {expectation}")


def changed(call, name, **changes):
    return {name: call.records[name].replace(**changes)}


def shifted(call, name, nbytes):
    return changed(call, name, data=call.records[name].data + nbytes)


def shape(call, name, dim, value):
    r = call.records[name]
    s = list(r.shape)
    s[dim] = value
    return {name: r.replace(shape=tuple(s))}


def strides(call, name, dim, value):
    r = call.records[name]
    s = list(r.strides)
    s[dim] = value
    return {name: r.replace(strides=tuple(s))}


COUNT = ("TypeError", "Expects 18 parameters" + SIGNATURE)

# (id, arguments from a fresh AttentionCall, expected (kind, message)).
FAILURES = [
    ("count_17", lambda c: c.args()[:17], COUNT),
    ("count_19", lambda c: c.args() + [None], COUNT),
    ("mQ_given_none", lambda c: c.args(mQ=None), mismatched_type(0, "Tensor")),
    ("mPageTable_given_int", lambda c: c.args(mPageTable=3), mismatched_type(12, "Tensor")),
    ("mLSE_given_tensor", lambda c: c.args(mLSE=c.records["mQ"]), mismatched_type(4, "None")),
    ("mCuSeqlensQ_given_int", lambda c: c.args(mCuSeqlensQ=0), mismatched_type(8, "None")),
    ("mCuSeqlensK_given_float", lambda c: c.args(mCuSeqlensK=1.0), mismatched_type(9, "None")),
    ("mSeqUsedQ_given_tensor", lambda c: c.args(mSeqUsedQ=c.records["mSeqUsedK"]), mismatched_type(10, "None")),
    ("window_size_left_given_int", lambda c: c.args(window_size_left=-1), mismatched_type(13, "None")),
    ("window_size_right_given_int", lambda c: c.args(window_size_right=0), mismatched_type(14, "None")),
    ("learnable_sink_given_tensor", lambda c: c.args(learnable_sink=c.records["mK"]), mismatched_type(15, "None")),
    ("blocksparse_tensors_given_float", lambda c: c.args(blocksparse_tensors=0.5), mismatched_type(16, "None")),
    ("aux_tensors_given_int", lambda c: c.args(aux_tensors=1), mismatched_type(17, "None")),
    ("softmax_scale_given_none", lambda c: c.args(softmax_scale=None), mismatched_type(5, "float")),
    ("k_scale_given_tensor", lambda c: c.args(k_scale=c.records["mQ"]), mismatched_type(6, "float")),
    ("v_scale_given_string", lambda c: c.args(v_scale="1"), mismatched_type(7, "float")),
    ("mQ_misaligned", lambda c: c.args(**shifted(c, "mQ", 8)),
     ("ValueError", f"Misaligned Tensor data on argument #0{SIGNATURE}, expected data alignment=16 bytes")),
    ("mV_misaligned", lambda c: c.args(**shifted(c, "mV", 4)),
     ("ValueError", f"Misaligned Tensor data on argument #2{SIGNATURE}, expected data alignment=16 bytes")),
    ("mSeqUsedK_misaligned", lambda c: c.args(**shifted(c, "mSeqUsedK", 2)),
     ("ValueError", f"Misaligned Tensor data on argument #11{SIGNATURE}, expected data alignment=4 bytes")),
    ("mK_device", lambda c: c.args(**changed(c, "mK", device_id=1)),
     ("ValueError", f"Mismatched device index on argument #1{SIGNATURE}, expected to match mQ.device.index")),
    ("mPageTable_device", lambda c: c.args(**changed(c, "mPageTable", device_id=1, device_type=1)),
     ("ValueError", f"Mismatched device index on argument #12{SIGNATURE}, expected to match mQ.device.index")),
    ("mO_ndim", lambda c: c.args(mO=c.records["mO"].replace(shape=(2, 1, 2), strides=(8, 8, 1))),
     tensor_rule(3, "ndim=4")),
    ("mSeqUsedK_ndim", lambda c: c.args(mSeqUsedK=c.records["mSeqUsedK"].replace(shape=(2, 1), strides=(1, 1))),
     tensor_rule(11, "ndim=1")),
    ("mQ_not_cuda", lambda c: c.args(**changed(c, "mQ", device_type=1)), tensor_rule(0, "device_type=cuda")),
    ("mQ_float32", lambda c: c.args(**changed(c, "mQ", dtype_code=(2, 32, 1))), tensor_rule(0, "dtype=bfloat16")),
    ("mK_int8", lambda c: c.args(**changed(c, "mK", dtype_code=(0, 8, 1))), tensor_rule(1, "dtype=uint8")),
    ("mPageTable_int64", lambda c: c.args(**changed(c, "mPageTable", dtype_code=(0, 64, 1))),
     tensor_rule(12, "dtype=int32")),
    ("mV_byte_offset", lambda c: c.args(**changed(c, "mV", byte_offset=64)), tensor_rule(2, "byte_offset=0")),
    ("mQ_batch_outside_int32", lambda c: c.args(**shape(c, "mQ", 0, 2**31)),
     dim_rule("Out of bound ", "mQ.shape", 0, 0, INT32_RANGE[2:])),
    ("mQ_head_size", lambda c: c.args(**shape(c, "mQ", 3, 128)),
     dim_rule("Mismatched ", "mQ.shape", 3, 0, "expected to be 64")),
    ("mK_heads", lambda c: c.args(**shape(c, "mK", 2, 3)),
     dim_rule("Mismatched ", "mK.shape", 2, 1, "expected to match mQ.shape[2]")),
    ("mV_rows", lambda c: c.args(**shape(c, "mV", 0, 49)),
     dim_rule("Mismatched ", "mV.shape", 0, 2, "expected to match mK.shape[0]")),
    ("mV_second_extent", lambda c: c.args(**shape(c, "mV", 1, 2)),
     dim_rule("Mismatched ", "mV.shape", 1, 2, "expected to match mK.shape[1]")),
    ("mO_sequences", lambda c: c.args(**shape(c, "mO", 0, 3)),
     dim_rule("Mismatched ", "mO.shape", 0, 3, "expected to match mQ.shape[0]")),
    ("mO_positions", lambda c: c.args(**shape(c, "mO", 1, 2)),
     dim_rule("Mismatched ", "mO.shape", 1, 3, "expected to match mQ.shape[1]")),
    ("mSeqUsedK_length", lambda c: c.args(**shape(c, "mSeqUsedK", 0, 3)),
     dim_rule("Mismatched ", "mSeqUsedK.shape", 0, 11, "expected to match mQ.shape[0]")),
    ("mPageTable_rows", lambda c: c.args(**shape(c, "mPageTable", 0, 1)),
     dim_rule("Mismatched ", "mPageTable.shape", 0, 12, "expected to match mQ.shape[0]")),
    ("mPageTable_width_outside_int32", lambda c: c.args(**shape(c, "mPageTable", 1, -2**31 - 1)),
     dim_rule("Out of bound ", "mPageTable.shape", 1, 12, INT32_RANGE[2:])),
    ("mQ_stride_0", lambda c: c.args(**strides(c, "mQ", 0, 1156)),
     dim_rule("Invalid ", "mQ.strides", 0, 0, "expected to be divisible by 8")),
    ("mK_stride_2", lambda c: c.args(**strides(c, "mK", 2, 76)),
     dim_rule("Invalid ", "mK.strides", 2, 1, "expected to be divisible by 8")),
    ("mO_stride_3", lambda c: c.args(**strides(c, "mO", 3, 2)),
     dim_rule("Mismatched ", "mO.strides", 3, 3, "expected to be 1")),
    ("mSeqUsedK_stride", lambda c: c.args(**strides(c, "mSeqUsedK", 0, 2)),
     dim_rule("Mismatched ", "mSeqUsedK.strides", 0, 11, "expected to be 1")),
    ("mPageTable_column_stride", lambda c: c.args(**strides(c, "mPageTable", 1, 2)),
     dim_rule("Mismatched ", "mPageTable.strides", 1, 12, "expected to be 1")),
]


@pytest.mark.parametrize("form", ["tvm_ffi", "raw"])
@pytest.mark.parametrize("case", FAILURES, ids=[c[0] for c in FAILURES])
def test_failing_check(case, form):
    call = AttentionCall()
    lib = library()
    result = (lib.call if form == "tvm_ffi" else lib.call_raw)(*case[1](call))
    assert result == case[2]
    assert np.all(call.o == call.o[0]) and call.o[0] == 0x7FA1, "nothing launched"


# Calls that pass every check and run: (id, AttentionCall arguments, the arguments from the call,
# the scalars as the reference must take them). Each output is checked against the reference.
PASSING = [
    ("softmax_scale_int", {}, lambda c: c.args(softmax_scale=1), dict(softmax_scale=1.0)),
    ("softmax_scale_bool", {}, lambda c: c.args(softmax_scale=True), dict(softmax_scale=1.0)),
    ("k_scale_int", {}, lambda c: c.args(k_scale=2), dict(k_scale=2.0)),
    # Values are addressed with mK's strides: mV's own are checked on their own, never used.
    ("mV_strides_differ_from_mK", {}, lambda c: c.args(**strides(c, "mV", 2, 72)), {}),
    ("mPageTable_row_stride_not_multiple_of_8", dict(n5=40), lambda c: c.args(), {}),  # stride 43
    ("mPageTable_width_1_any_column_stride", dict(n5=1),
     lambda c: c.args(**strides(c, "mPageTable", 1, 7)), {}),
    ("mSeqUsedK_single_any_stride", dict(n0=1), lambda c: c.args(**strides(c, "mSeqUsedK", 0, 5)), {}),
    ("extent_1_any_stride", dict(n0=1), lambda c: c.args(**strides(c, "mQ", 0, 3)), {}),
    ("query_positions_above_1", dict(n1=4), lambda c: c.args(), {}),
]


@pytest.mark.parametrize("form", ["tvm_ffi", "raw"])
@pytest.mark.parametrize("case", PASSING, ids=[c[0] for c in PASSING])
def test_passing_call(case, form):
    _, sizes, arguments, scalars = case
    call = AttentionCall(**sizes)
    lib = library()
    assert (lib.call if form == "tvm_ffi" else lib.call_raw)(*arguments(call)) is None
    for name, value in scalars.items():
        setattr(call, name, value)
    call.check()
