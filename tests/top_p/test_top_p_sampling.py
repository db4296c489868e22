"""The top-p sampling libraries end to end on the host backend: the drawn ids against the reference
of the round procedure (top_p_reference.py) for the edge cases of the rounds and for random rows
of both vocabulary sizes; the launch shape and records; the launcher and its twin; an empty batch.
The GPU test runs the same comparison on a real device and is skipped without one."""
import ctypes
import os
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import tvm_ffi

from kernel_libraries import BUILD, DELIVERABLES, ROOT
from top_p_call import (KERNELS, LAUNCHERS, SHARED_BYTES, THREADS, SamplingCall, library)
from top_p_reference import sample_row, sample_row_exact

VOCABS = [1024, 51200]
NAN = float("nan")


def ladder():
    """t_0 = 0.5 and each next token a few ulps above the midpoint of the last and 1: with uniforms
    of 0 and a tiny threshold every round draws the smallest token above L and is rejected."""
    t = [np.float32(0.5)]
    while len(t) < 17:
        nxt = np.float32((np.float32(1) + t[-1]) * np.float32(0.5))
        for _ in range(4):
            nxt = np.nextafter(nxt, np.float32(2))
        t.append(nxt)
    return [float(v) for v in t]


# (id, token probabilities in index order, top_p, first uniforms (the rest 0.5), the token drawn
# by hand from the rounds (None: index 0 of the row), rounds that run).
EDGE = [
    ("draw_then_lower_to_midpoint", [0.6, 0.3, 0.1], 0.5, [0.95, 0.2], 0, 2),
    ("draw_then_interval_p0_midpoint", [0.6, 0.3, 0.1], 0.8, [0.95, 0.7], 1, 2),
    ("top_p_one", [0.6, 0.3, 0.1], 1.0, [0.95], 2, 1),
    ("top_p_nan", [0.6, 0.3, 0.1], NAN, [0.95], 2, 1),
    ("top_p_above_one", [0.6, 0.3, 0.1], 3.0, [0.95], 2, 1),
    # Unnormalised: M0 = 1.5 after the first draw, so only a threshold clamped to 1 rejects it.
    ("top_p_above_one_clamped", [0.3, 0.8, 0.7], 2.0, [0.2, 0.1], 1, 2),
    ("top_p_nan_clamped", [0.3, 0.8, 0.7], NAN, [0.2, 0.1], 1, 2),
    # A threshold of 0 is raised to 1e-6, which M0 = 0 is below.
    ("top_p_zero_raised", [0.3, 0.6, 0.1], 0.0, [0.95, 0.2], 1, 2),
    ("uniform_zero", [0.2, 0.5, 0.3], 1.0, [0.0], 0, 1),
    ("uniform_one", [1.0], 0.5, [1.0], 0, 1),
    ("all_zero_row", [], 0.5, [0.5], None, 1),
    ("equal_probabilities", [0.5, 0.5], 0.5, [0.3], 0, 1),
    ("equal_probabilities_second", [0.5, 0.5], 0.5, [0.7], 1, 1),
    ("sixteen_rounds", ladder(), 1e-6, [0.0] * 16, 15, 16),
    # Unnormalised: the first draw lifts L to 1.1, not below U = 1, so the rounds end with that
    # draw although the second uniform would have drawn and accepted index 1.
    ("empty_interval_ends_the_rounds", [1.2, 1.4], 0.5, [0.1, 0.5], 0, 1),
]


def place(vocab, count, layout):
    if layout == "start":
        return list(range(count))
    if layout == "spread":
        return [5 + k * ((vocab - 10) // 17) for k in range(count)]
    return list(range(vocab - count, vocab))


def edge_rows(vocab, layout):
    probs = np.zeros((len(EDGE), vocab), np.float32)
    top_p = np.zeros(len(EDGE), np.float32)
    uniforms = np.full((len(EDGE), 16), 0.5, np.float32)
    expected = []
    for i, (_, tokens, p, us, token, _) in enumerate(EDGE):
        at = place(vocab, len(tokens), layout)
        probs[i, at] = tokens
        top_p[i] = p
        uniforms[i, :len(us)] = us
        expected.append(0 if token is None else at[token])
    return probs, top_p, uniforms, expected


@pytest.mark.parametrize("layout", ["start", "spread", "end"])
@pytest.mark.parametrize("vocab", VOCABS)
def test_edge_cases_of_the_rounds(runtime, vocab, layout):
    probs, top_p, uniforms, expected = edge_rows(vocab, layout)
    call = SamplingCall(vocab, probs, top_p, uniforms)
    assert library(vocab).call(*call.args()) is None
    for i, case in enumerate(EDGE):
        trace = []
        reference = sample_row(probs[i], top_p[i], uniforms[i], vocab, trace)
        assert reference == expected[i], case[0]  # the reference agrees with the hand derivation
        assert len(trace) == case[5], case[0]
        assert call.sampled[i] == expected[i], case[0]


def random_rows(vocab, count, seed):
    """Rows of several shapes: softmax of Gaussian logits at several temperatures (peaked to
    flat), rows with many exact zeros, and unnormalised rows; top_p over (0, 1] with a few outside."""
    rng = np.random.default_rng(seed)
    rows = []
    for i in range(count):
        kind = i % 4
        logits = rng.standard_normal(vocab) * (0.5, 2.0, 6.0, 1.0)[kind]
        p = np.exp(logits - logits.max())
        if kind == 3:
            p[rng.random(vocab) < 0.9] = 0.0
        p = p / p.sum()
        if i % 5 == 4:
            p = p * 1.3  # unnormalised
        rows.append(p.astype(np.float32))
    top_p = rng.choice([0.05, 0.3, 0.5, 0.8, 0.9, 0.95, 0.99, 1.0, 1.5], size=count).astype(np.float32)
    uniforms = rng.random((count, 16), dtype=np.float32)
    return np.stack(rows), top_p, uniforms


# Float32 sums in another order could flip a draw where a comparison is this close: such rows are
# left out of the comparison with the float64 procedure (never out of the float32 one).
TIE_MARGIN = 1e-5


@pytest.mark.parametrize("vocab,count", [(1024, 40), (51200, 12)])
def test_random_rows_against_the_reference(runtime, vocab, count):
    probs, top_p, uniforms = random_rows(vocab, count, seed=vocab)
    call = SamplingCall(vocab, probs, top_p, uniforms)
    assert library(vocab).call(*call.args()) is None
    compared = 0
    for i in range(count):
        assert call.sampled[i] == sample_row(probs[i], top_p[i], uniforms[i], vocab), i
        exact, margin = sample_row_exact(probs[i], top_p[i], uniforms[i])
        if margin > TIE_MARGIN:
            assert call.sampled[i] == exact, i
            compared += 1
    assert compared >= count // 2, "too few rows away from float ties to say anything"


@pytest.mark.parametrize("vocab", VOCABS)
def test_probs_only_4_byte_aligned(runtime, vocab):
    # The entry accepts any 4-byte aligned probs; the rows are then read without 16-byte loads.
    probs, top_p, uniforms = random_rows(vocab, 4, seed=7)
    aligned = SamplingCall(vocab, probs, top_p, uniforms)
    shifted = SamplingCall(vocab, probs, top_p, uniforms, probs_shift=4)
    assert shifted.records["probs"].data % 16 == 4
    assert library(vocab).call(*aligned.args()) is None
    assert library(vocab).call(*shifted.args()) is None
    np.testing.assert_array_equal(shifted.sampled, aligned.sampled)
    assert [l["status"] for l in runtime.launches()] == [0, 0]


def decode(launch):
    # Four records of {data pointer, int32 n0} with 4 bytes of padding.
    assert len(launch["params"]) == 4
    return [struct.unpack("<Qi4x", raw) for raw in launch["params"]]


@pytest.mark.parametrize("vocab", VOCABS)
def test_launch_shape_and_records(runtime, vocab):
    call = SamplingCall(vocab, n0=5)
    with tvm_ffi.use_raw_stream(tvm_ffi.device("cuda", 0), 0x7E570):
        assert library(vocab).call(*call.args()) is None
    (launch,) = runtime.launches()
    assert launch["kernel"] == KERNELS[vocab]
    assert launch["grid"] == (5, 1, 1) and launch["block"] == (THREADS[vocab], 1, 1)
    assert launch["dynamic_shared_bytes"] == SHARED_BYTES[vocab] and launch["stream"] == 0x7E570
    assert decode(launch) == [(call.records[n].data, 5) for n in call.ORDER]


@pytest.mark.parametrize("vocab", VOCABS)
def test_launcher_and_twin_launch_what_the_entry_launches(runtime, vocab):
    entry_call = SamplingCall(vocab, n0=4)
    with tvm_ffi.use_raw_stream(tvm_ffi.device("cuda", 0), 0xABC0):
        assert library(vocab).call(*entry_call.args()) is None
    (reference,) = runtime.launches()
    for symbol in LAUNCHERS[vocab]:
        launcher = library(vocab).so[symbol]
        launcher.argtypes = [ctypes.c_void_p, ctypes.c_int32] * 4 + [ctypes.c_void_p]
        launcher.restype = ctypes.c_int32
        call = SamplingCall(vocab, n0=4)
        runtime.reset()
        # The grid comes from the probs extent: the others given as 0 change nothing.
        extents = {"probs": 4}
        args = []
        for name in call.ORDER:
            args += [call.records[name].data, extents.get(name, 0)]
        assert launcher(*args, 0xABC0) == 0
        (got,) = runtime.launches()
        for key in ("kernel", "grid", "block", "dynamic_shared_bytes", "stream"):
            assert got[key] == reference[key], key
        assert [n for _, n in decode(got)] == [0, 4, 0, 0]
        np.testing.assert_array_equal(call.sampled, entry_call.sampled)
        assert runtime.calls("_cudaGetDevice") == 0 and runtime.calls("_cudaSetDevice") == 0


@pytest.mark.parametrize("form", ["tvm_ffi", "raw"])
@pytest.mark.parametrize("vocab", VOCABS)
def test_empty_batch_fails_at_the_launch(runtime, vocab, form):
    call = SamplingCall(vocab, np.zeros((0, vocab), np.float32))
    lib = library(vocab)
    result = (lib.call if form == "tvm_ffi" else lib.call_raw)(*call.args())
    assert result == ("RuntimeError", "CUDA Error: cudaErrorInvalidConfiguration")
    assert [l["grid"] for l in runtime.launches()] == [(0, 1, 1)]


@pytest.mark.parametrize("vocab", VOCABS)
def test_rows_on_the_second_device(runtime, vocab):
    probs, top_p, uniforms = random_rows(vocab, 3, seed=11)
    call = SamplingCall(vocab, probs, top_p, uniforms)
    args = [r.replace(device_id=1) for r in call.args()]
    assert library(vocab).call(*args) is None
    assert runtime.launches()[0]["device"] == 1 and runtime.current_device() == 0
    for i in range(3):
        assert call.sampled[i] == sample_row(probs[i], top_p[i], uniforms[i], vocab)


GPU_SCRIPT = textwrap.dedent("""
    import ctypes, json, sys
    sys.path[:0] = {paths!r}
    import numpy as np
    import torch
    ctypes.CDLL({runtime!r}, mode=ctypes.RTLD_GLOBAL)
    import tvm_ffi
    from test_top_p_sampling import random_rows
    from top_p_reference import sample_row
    out = []
    for vocab in (1024, 51200):
        probs, top_p, uniforms = random_rows(vocab, 32, seed=vocab + 1)
        mod = tvm_ffi.load_module({folder!r} + f"/kelvoran_v{{vocab}}_sm87.so")
        ids = torch.full((32,), -7, dtype=torch.int64, device="cuda")
        getattr(mod, f"kelvoran_v{{vocab}}_sm87")(ids, torch.from_numpy(probs).cuda(),
                                                  torch.from_numpy(top_p).cuda(),
                                                  torch.from_numpy(uniforms).cuda())
        torch.cuda.synchronize()
        got = ids.cpu().tolist()
        want = [sample_row(probs[i], top_p[i], uniforms[i], vocab) for i in range(32)]
        out.append(got == want)
    print(json.dumps(out))
""")


@pytest.mark.gpu
def test_gpu_draws_match_the_reference():
    # In its own process: the CUDA backend of the runtime, not the host one this process loaded.
    code = GPU_SCRIPT.format(paths=[str(ROOT / "tests" / "support"), str(ROOT / "tests" / "top_p")],
                             runtime=str(DELIVERABLES / "libcuda_dialect_runtime.so"),
                             folder=str(DELIVERABLES))
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600,
                          env={**os.environ, "TARNVIK_BUILD_DIR": str(BUILD)})
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip().splitlines()[-1] == "[true, true]"
