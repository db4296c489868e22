"""What nelvadi_bfloat16_h1024_sm87 computes, end to end through the shipped library on the host
backend, against the independent reference of gelu_gate_call: the named values, every bf16 input
pattern, a large random batch, and the empty batch."""
import fractions
import math

import numpy as np
import pytest

from gelu_gate_call import GeluCall, fma32, library, reference
from kernel_libraries import HostRuntime, bf16_bits, bf16_values

FORMS = ["tvm_ffi", "raw"]
INF, NAN = math.inf, math.nan


def call_in(form):
    lib = library()
    return lib.call if form == "tvm_ffi" else lib.call_raw


# ---- the reference's own fused multiply-add -----------------------------------------------------

def exact_float32(value):
    """The float32 nearest to a Fraction, ties to even."""
    guess = np.float32(float(value))
    candidates = [np.nextafter(guess, np.float32(-INF)), guess, np.nextafter(guess, np.float32(INF))]
    def key(f):
        return (abs(fractions.Fraction(float(f)) - value), int(np.array(f).view(np.uint32)) & 1)
    return min((c for c in candidates if np.isfinite(c)), key=key)


def test_fma32_rounds_once():
    rng = np.random.default_rng(5)
    n = 4000
    a = (rng.standard_normal(n) * np.exp2(rng.integers(-30, 30, n))).astype(np.float32)
    b = (rng.standard_normal(n) * np.exp2(rng.integers(-30, 30, n))).astype(np.float32)
    c = (rng.standard_normal(n) * np.exp2(rng.integers(-60, 60, n))).astype(np.float32)
    # Cancellation: c close to -a*b, where a double product plus a double sum would round twice.
    c[: n // 2] = (-(a[: n // 2].astype(np.float64) * b[: n // 2])).astype(np.float32)
    c[: n // 4] = np.nextafter(c[: n // 4], np.float32(0))
    got = fma32(a, b, c)
    for i in range(n):
        exact = fractions.Fraction(float(a[i])) * fractions.Fraction(float(b[i])) + fractions.Fraction(float(c[i]))
        assert got[i] == exact_float32(exact), (a[i], b[i], c[i])
    # Just above a float halfway point, where a product and a sum in double round twice and land
    # on the tie: (1 + 2^-12)^2 + 2^-60 = 1 + 2^-11 + 2^-24 + 2^-60 rounds up.
    t = np.float32(1 + 2 ** -12)
    assert fma32(t, t, np.float32(2 ** -60)) == np.float32(1 + 2 ** -11 + 2 ** -23)
    assert fma32(t, t, np.float32(-2 ** -60)) == np.float32(1 + 2 ** -11)


# ---- results through the library ----------------------------------------------------------------

# (x, y, expected output; NaN for any NaN), as the operation's description names them.
NAMED = [
    (1.0, 0.0, 0.83984375), (1.0, 1.0, 1.6796875), (-1.0, 0.0, -0.158203125), (2.0, 0.0, 1.953125),
    (0.0, 5.0, 0.0), (0.0, -300.0, 0.0), (-0.0, 2.0, 0.0), (4.0, -1.0, 0.0), (-0.5, -1.0, 0.0),
    (3.0e38, -1.0, 0.0), (10.0, 0.0, 10.0), (10.0, 0.75, 17.5), (10.0, -2.0, -10.0),
    (-10.0, 0.0, 0.0), (-10.0, 9.0, 0.0), (INF, 1.0, INF), (INF, 0.0, NAN), (INF, -0.5, NAN),
    (-INF, 2.0, NAN), (-INF, 0.0, NAN), (NAN, 1.0, NAN), (1.0, NAN, NAN), (NAN, -1.0, NAN),
]


@pytest.mark.parametrize("form", FORMS)
def test_named_values(form):
    x = np.zeros((1, 1024), np.uint16)
    y = np.zeros((1, 1024), np.uint16)
    x[0, :len(NAMED)] = bf16_bits([v[0] for v in NAMED])
    y[0, :len(NAMED)] = bf16_bits([v[1] for v in NAMED])
    x[0, :len(NAMED)][np.isnan([v[0] for v in NAMED])] = 0x7FC0
    y[0, :len(NAMED)][np.isnan([v[1] for v in NAMED])] = 0x7FC0
    c = GeluCall(n0=1, x=x, y=y)
    assert call_in(form)(*c.args()) is None
    got = bf16_values(c.out[0, :len(NAMED)])
    for (xv, yv, expected), g in zip(NAMED, got):
        if math.isnan(expected):
            assert math.isnan(g), (xv, yv, g)
        else:
            assert g == expected, (xv, yv, g)
    assert np.all(c.out[0, len(NAMED):] == 0), "x = 0 and y = 0 give 0"
    c.check()


def test_every_input_pattern():
    # Every bf16 pattern as x (NaNs, infinities, subnormals and the branch split included), over
    # 64 rows; y mixes -1, 0, ordinary and large values.
    rng = np.random.default_rng(11)
    x = np.arange(65536, dtype=np.uint32).astype(np.uint16).reshape(64, 1024)
    ys = rng.standard_normal((64, 1024)) * np.where(rng.random((64, 1024)) < 0.2, 1000.0, 1.0)
    ys[rng.random((64, 1024)) < 0.05] = -1.0
    ys[rng.random((64, 1024)) < 0.05] = 0.0
    c = GeluCall(n0=64, x=x, y=bf16_bits(ys.astype(np.float32)))
    assert library().call(*c.args()) is None
    far = c.check()
    assert 0.4 < far.mean() < 0.6, "both branches exercised"


def test_large_random_batch():
    # 300 rows at padded strides, x over several scales, so the branch split and the tails are dense.
    rng = np.random.default_rng(12)
    n0 = 300
    scale = np.exp2(rng.integers(-8, 4, (n0, 1)))
    x = bf16_bits((rng.standard_normal((n0, 1024)) * scale).astype(np.float32))
    y = bf16_bits((rng.standard_normal((n0, 1024)) * 2).astype(np.float32))
    c = GeluCall(n0=n0, out_stride=1032, in_stride=2056, x=x, y=y)
    assert library().call_raw(*c.args()) is None
    far = c.check()
    assert far.any() and (~far).any()
    # The near branch is bit-exact: the reference gives it one result only.
    _, allowed = reference(c.x, c.y)
    assert np.array_equal(c.out[~far], allowed[1][~far])


def test_reference_tracks_the_exact_gelu():
    # The reference itself is the erf-form GELU times (1 + y), to within bf16 rounding.
    rng = np.random.default_rng(13)
    x = bf16_bits((rng.standard_normal(4096) * 3).astype(np.float32))
    y = bf16_bits(rng.standard_normal(4096).astype(np.float32))
    _, allowed = reference(x, y)
    xv, yv = bf16_values(x).astype(np.float64), bf16_values(y).astype(np.float64)
    exact = np.array([0.5 * a * (1 + math.erf(a / math.sqrt(2))) * (1 + b) for a, b in zip(xv, yv)])
    got = bf16_values(allowed[1]).astype(np.float64)
    # Relative to bf16 precision, and absolute where 1 + erf cancels for negative x.
    assert np.all(np.abs(got - exact) <= np.abs(exact) * 2 ** -7 + np.abs(xv * (1 + yv)) * 2 ** -22)


# An empty batch passes every check and fails at the launch, as does a negative row count, whose
# grid reads as an extent beyond the device's limit; either way nothing is written.
@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("rows,grid", [(0, (0, 1, 1)), (-3, (2 ** 32 - 3, 1, 1))], ids=["empty", "negative"])
def test_no_rows_fails_at_the_launch(form, rows, grid):
    rt = HostRuntime.get()
    rt.set_device(0)
    rt.reset()
    c = GeluCall(n0=0)
    args = c.args(mOut=c.records["mOut"].replace(shape=(rows, 1024)), mIn=c.records["mIn"].replace(shape=(rows, 2048)))
    kind, message = call_in(form)(*args)
    assert (kind, message) == ("RuntimeError", "CUDA Error: cudaErrorInvalidConfiguration")
    assert message.startswith("CUDA Error: ")
    assert [l["grid"] for l in rt.launches()] == [grid]
    assert rt.current_device() == 0
    assert c.untouched()
