"""Every check of the two top-p sampling entries, in order, with its exact kind and message,
through the tvm_ffi client (tensor objects) and straight into the entry (raw DLTensor pointers).
A refused call launches nothing and leaves `sampled_ids` untouched."""
import numpy as np
import pytest

from kernel_libraries import Record
from top_p_call import SamplingCall, library, signature

VOCABS = [1024, 51200]
INT32_RANGE = ", expected to be in int32 range [-2147483648, 2147483647]"


def shifted(call, name, nbytes):
    r = call.records[name]
    return call.args(**{name: r.replace(data=r.data + nbytes)})


def strided(call, name, strides, n0_shape=None):
    return call.change(name, strides=strides)


def cases(v):
    """(id, n0, arguments from a call, expected (kind, message without the signature split))."""
    S = signature(v)

    def mismatched_type(k):
        return ("TypeError", f"Mismatched type on argument #{k}{S}, expected Tensor")

    def misaligned(k, a):
        return ("ValueError", f"Misaligned Tensor data on argument #{k}{S}, expected data alignment={a} bytes")

    def device_index(k):
        return ("ValueError", f"Mismatched device index on argument #{k}{S}, expected to match sampled_ids.device.index")

    def tensor(k, expectation):
        return ("ValueError", f"Mismatched Tensor on argument #{k}{S}, expected {expectation}")

    def dim(head, what, i, k, expectation):
        return ("ValueError", f"{head}{what}[{i}] on argument #{k}{S}, expected {expectation}")

    count = ("TypeError", "Expects 4 parameters" + S)
    return [
        # step 1
        ("count_fewer", 3, lambda c: c.args()[:3], count),
        ("count_more", 3, lambda c: c.args() + [c.records["top_p"]], count),
        ("count_before_kinds", 3, lambda c: [1, 2, 3], count),
        # steps 2 to 9: sampled_ids
        ("ids_not_tensor", 3, lambda c: c.args(sampled_ids=5), mismatched_type(0)),
        ("ids_none", 3, lambda c: c.args(sampled_ids=None), mismatched_type(0)),
        ("ids_misaligned", 3, lambda c: shifted(c, "sampled_ids", 4), misaligned(0, 8)),
        ("ids_ndim", 3, lambda c: c.change("sampled_ids", shape=(3, 1), strides=(1, 1)), tensor(0, "ndim=1")),
        ("ids_device_type", 3, lambda c: c.change("sampled_ids", device_type=1), tensor(0, "device_type=cuda")),
        ("ids_int32", 3, lambda c: c.change("sampled_ids", dtype_code=(0, 32, 1)), tensor(0, "dtype=int64")),
        ("ids_uint64", 3, lambda c: c.change("sampled_ids", dtype_code=(1, 64, 1)), tensor(0, "dtype=int64")),
        ("ids_dtype_before_byte_offset", 3,
         lambda c: c.change("sampled_ids", dtype_code=(0, 32, 1), byte_offset=8), tensor(0, "dtype=int64")),
        ("ids_byte_offset", 3, lambda c: c.change("sampled_ids", byte_offset=8), tensor(0, "byte_offset=0")),
        ("ids_rows_out_of_int32", 3, lambda c: c.change("sampled_ids", shape=(2**31,)),
         ("ValueError", f"Out of bound sampled_ids.shape[0] on argument #0{S}{INT32_RANGE}")),
        ("ids_stride", 3, lambda c: strided(c, "sampled_ids", (2,)),
         dim("Mismatched ", "sampled_ids.strides", 0, 0, "to be 1")),
        # steps 10 to 20: probs
        ("probs_not_tensor", 3, lambda c: c.args(probs=0.5), mismatched_type(1)),
        ("probs_misaligned", 3, lambda c: shifted(c, "probs", 2), misaligned(1, 4)),
        ("probs_misaligned_before_device", 3,
         lambda c: c.args(probs=c.records["probs"].replace(data=c.records["probs"].data + 2, device_id=1)),
         misaligned(1, 4)),
        ("probs_other_gpu", 3, lambda c: c.change("probs", device_id=1), device_index(1)),
        ("probs_device_index_before_ndim", 3,
         lambda c: c.change("probs", device_id=1, shape=(3 * v,), strides=(1,)), device_index(1)),
        ("probs_ndim", 3, lambda c: c.change("probs", shape=(3 * v,), strides=(1,)), tensor(1, "ndim=2")),
        ("probs_device_type", 3, lambda c: c.change("probs", device_type=1), tensor(1, "device_type=cuda")),
        ("probs_bfloat16", 3, lambda c: c.change("probs", dtype_code=(4, 16, 1)), tensor(1, "dtype=float32")),
        ("probs_two_lanes", 3, lambda c: c.change("probs", dtype_code=(2, 32, 2)), tensor(1, "dtype=float32")),
        ("probs_byte_offset", 3, lambda c: c.change("probs", byte_offset=4), tensor(1, "byte_offset=0")),
        ("probs_rows", 3, lambda c: c.change("probs", shape=(2, v)),
         dim("Mismatched ", "probs.shape", 0, 1, "to match sampled_ids.shape[0]")),
        ("probs_vocab", 3, lambda c: c.change("probs", shape=(3, v // 2), strides=(v, 1)),
         dim("Mismatched ", "probs.shape", 1, 1, f"to be {v}")),
        ("probs_padded_rows", 3, lambda c: strided(c, "probs", (v + 16, 1)),
         dim("Mismatched ", "probs.strides", 0, 1, f"to be {v}")),
        ("probs_last_stride", 3, lambda c: strided(c, "probs", (v, 2)),
         dim("Mismatched ", "probs.strides", 1, 1, "to be 1")),
        ("probs_last_stride_one_row", 1, lambda c: strided(c, "probs", (v, 2)),
         dim("Mismatched ", "probs.strides", 1, 1, "to be 1")),
        # steps 21 to 27: top_p
        ("top_p_not_tensor", 3, lambda c: c.args(top_p=None), mismatched_type(2)),
        ("top_p_misaligned", 3, lambda c: shifted(c, "top_p", 1), misaligned(2, 4)),
        ("top_p_other_gpu", 3, lambda c: c.change("top_p", device_id=1), device_index(2)),
        ("top_p_ndim", 3, lambda c: c.change("top_p", shape=(3, 1), strides=(1, 1)), tensor(2, "ndim=1")),
        ("top_p_device_type", 3, lambda c: c.change("top_p", device_type=13), tensor(2, "device_type=cuda")),
        ("top_p_dtype", 3, lambda c: c.change("top_p", dtype_code=(2, 64, 1)), tensor(2, "dtype=float32")),
        ("top_p_byte_offset", 3, lambda c: c.change("top_p", byte_offset=4), tensor(2, "byte_offset=0")),
        ("top_p_rows", 3, lambda c: c.change("top_p", shape=(4,)),
         dim("Mismatched ", "top_p.shape", 0, 2, "to match sampled_ids.shape[0]")),
        ("top_p_stride", 3, lambda c: strided(c, "top_p", (2,)),
         dim("Mismatched ", "top_p.strides", 0, 2, "to be 1")),
        # steps 28 to 35: uniforms
        ("uniforms_not_tensor", 3, lambda c: c.args(uniforms=7), mismatched_type(3)),
        ("uniforms_misaligned", 3, lambda c: shifted(c, "uniforms", 2), misaligned(3, 4)),
        ("uniforms_other_gpu", 3, lambda c: c.change("uniforms", device_id=1), device_index(3)),
        ("uniforms_ndim", 3, lambda c: c.change("uniforms", shape=(48,), strides=(1,)), tensor(3, "ndim=2")),
        ("uniforms_device_type", 3, lambda c: c.change("uniforms", device_type=1), tensor(3, "device_type=cuda")),
        ("uniforms_dtype", 3, lambda c: c.change("uniforms", dtype_code=(0, 32, 1)), tensor(3, "dtype=float32")),
        ("uniforms_byte_offset", 3, lambda c: c.change("uniforms", byte_offset=16), tensor(3, "byte_offset=0")),
        ("uniforms_rows", 3, lambda c: c.change("uniforms", shape=(2, 16)),
         dim("Mismatched ", "uniforms.shape", 0, 3, "to match sampled_ids.shape[0]")),
        ("uniforms_8_columns", 3, lambda c: c.change("uniforms", shape=(3, 8), strides=(8, 1)),
         dim("Mismatched ", "uniforms.shape", 1, 3, "to be 16")),
        ("uniforms_padded_rows", 3, lambda c: strided(c, "uniforms", (32, 1)),
         dim("Mismatched ", "uniforms.strides", 0, 3, "to be 16")),
        ("uniforms_last_stride", 3, lambda c: strided(c, "uniforms", (16, 2)),
         dim("Mismatched ", "uniforms.strides", 1, 3, "to be 1")),
        ("uniforms_last_stride_one_row", 1, lambda c: strided(c, "uniforms", (16, 2)),
         dim("Mismatched ", "uniforms.strides", 1, 3, "to be 1")),
    ]


ALL = [(v, *case) for v in VOCABS for case in cases(v)]


@pytest.mark.parametrize("form", ["tvm_ffi", "raw"])
@pytest.mark.parametrize("vocab,name,n0,build,expected", ALL, ids=[f"v{c[0]}-{c[1]}" for c in ALL])
def test_check_fails_with_its_message(runtime, vocab, name, n0, build, expected, form):
    lib = library(vocab)
    call = SamplingCall(vocab, n0=n0)
    result = (lib.call if form == "tvm_ffi" else lib.call_raw)(*build(call))
    assert result == expected
    assert runtime.launches() == []
    assert np.all(call.sampled == -7)


# Calls that pass every check: with one row no row stride is looked at (nor the stride of a
# one-element vector); null strides are the compact ones.
PASSING = [
    ("compact", 3, lambda c: c.args()),
    ("null_strides", 3, lambda c: c.args(**{n: r.replace(strides=None, null_strides=True)
                                              for n, r in c.records.items()})),
    ("one_row_any_strides", 1, lambda c: c.args(
        sampled_ids=c.records["sampled_ids"].replace(strides=(5,)),
        probs=c.records["probs"].replace(strides=(c.vocab + 16, 1)),
        top_p=c.records["top_p"].replace(strides=(3,)),
        uniforms=c.records["uniforms"].replace(strides=(32, 1)))),
]


@pytest.mark.parametrize("form", ["tvm_ffi", "raw"])
@pytest.mark.parametrize("vocab", VOCABS)
@pytest.mark.parametrize("name,n0,build", PASSING, ids=[p[0] for p in PASSING])
def test_passing_call_launches(runtime, vocab, name, n0, build, form):
    lib = library(vocab)
    call = SamplingCall(vocab, n0=n0)
    assert (lib.call if form == "tvm_ffi" else lib.call_raw)(*build(call)) is None
    assert len(runtime.launches()) == 1
    assert np.all((call.sampled >= 0) & (call.sampled < vocab))
