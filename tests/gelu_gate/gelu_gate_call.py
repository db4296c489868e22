"""A call of the GELU residual library nelvadi_bfloat16_h1024_sm87 over host memory, rows at any
stride, and an independent numpy reference of what it computes, written from the operation's
description.

The reference works in float32 with a correctly rounded fused multiply-add of its own (`fma32`).
It takes 2^q of erf's far branch in double precision; the kernel's fast exponential may differ in
the last bit there, so a far-branch element may take the result of either float neighbour of 2^q
(`allowed` gives all three). Near-branch elements have one allowed result: bit-exact."""
import pathlib
import runpy

import numpy as np

from kernel_libraries import Record, aligned, bf16_bits, bf16_values, loaded

_SHIPPED = runpy.run_path(str(pathlib.Path(__file__).with_name("shipped_kernel_libraries.py")))
NAME = "nelvadi_bfloat16_h1024_sm87"
(KERNEL,), LAUNCHER_PATH = _SHIPPED["LIBRARIES"][NAME]
SIGNATURE = (" when calling: `__call__(mOut: Tensor([n0, 1024], bfloat16), "
             "mIn: Tensor([n0, 2048], bfloat16))`")

SENTINEL = 0x7FBF  # a NaN pattern the kernel never writes: marks memory that must stay untouched

def library():
    return loaded(NAME)


# ---- the reference ---------------------------------------------------------------------------

def fma32(a, b, c):
    """a * b + c over float32 arrays with one rounding to nearest even. The product is exact in
    double; the sum is rounded to odd in double (53 bits, at least two more than float's 24), which
    makes the final rounding to float32 the correct one."""
    a, b, c = (np.asarray(v, np.float32).astype(np.float64) for v in (a, b, c))
    with np.errstate(all="ignore"):
        p = a * b
        s = p + c
        bv = s - p
        err = (p - (s - bv)) + (c - bv)  # the exact rounding error of s (TwoSum)
        fix = np.isfinite(s) & (err != 0) & ((s.view(np.int64) & 1) == 0)
        s = np.where(fix, np.nextafter(s, np.where(err > 0, np.inf, -np.inf)), s)
        return s.astype(np.float32)


F = np.float32
# c6 first, as the description gives them in decimal.
FAR = [F(1.12198715e-4), F(-1.32752524e-3), F(8.39653518e-3), F(-4.02465835e-2),
       F(1.59504309e-1), F(9.12917674e-1), F(6.29060030e-1)]
NEAR = [F(8.48349446e-5), F(-8.21309164e-4), F(5.21348882e-3), F(-2.68687736e-2),
        F(1.12840049e-1), F(-3.76126647e-1), F(1.28379151e-1)]
INV_SQRT2 = F(0.70710677)
SPLIT = F(1.00295997)


def _horner(coefficients, z):
    p = np.full_like(z, coefficients[0])
    for c in coefficients[1:]:
        p = fma32(p, z, np.full_like(z, c))
    return p


def reference(x_bits, y_bits):
    """(far, allowed): per element whether erf took the far branch, and the bf16 results the
    kernel may give, shape (3,) + x's shape, from 2^q rounded down, to nearest and up."""
    x = bf16_values(x_bits)
    y = bf16_values(y_bits)
    with np.errstate(all="ignore"):
        s = (x * INV_SQRT2).astype(F)
        a = np.abs(s)
        far = a >= SPLIT
        q_near = fma32(_horner(NEAR, (s * s).astype(F)), s, s)
        q_far = fma32(_horner(FAR, a), -a, -a)
        nearest = np.exp2(q_far.astype(np.float64)).astype(F)
        allowed = []
        for t in (np.nextafter(nearest, F(0)), nearest, np.nextafter(nearest, F(1))):
            e = np.where(far, np.copysign((F(1) - t).astype(F), s), q_near).astype(F)
            g = fma32(x, (e * F(0.5)).astype(F), (x * F(0.5)).astype(F))
            out = fma32(y, g, g)
            allowed.append(np.where(np.isnan(out), np.uint16(0x7FC0), bf16_bits(out)))
    return far, np.stack(allowed)


def is_nan_bf16(bits):
    bits = np.asarray(bits, np.uint16)
    return ((bits & 0x7F80) == 0x7F80) & ((bits & 0x007F) != 0)


def mismatches(got, allowed):
    """Mask of elements whose result is none of the allowed ones (any NaN matches a NaN)."""
    nan_expected = is_nan_bf16(allowed[1])
    exact = (np.asarray(got, np.uint16)[None] == allowed).any(axis=0)
    return ~np.where(nan_expected, is_nan_bf16(got), exact)


# ---- a call over host memory -------------------------------------------------------------------

class _Rows:
    """n0 rows of `width` bf16 at row stride `stride` (negative: the first row is the last in
    memory), inside storage of sentinels. With n0 <= 1 the stride may be anything."""

    def __init__(self, n0, width, stride):
        self.n0, self.width, self.stride = n0, width, stride
        pitch = abs(stride) if n0 > 1 else width
        assert pitch >= width, "rows may not overlap"
        self.storage = aligned((max(n0, 1), pitch), np.uint16, fill=SENTINEL)
        first = (n0 - 1) * pitch * 2 if stride < 0 and n0 > 1 else 0
        self.data = self.storage.ctypes.data + first
        order = np.arange(n0)
        self.order = order[::-1] if stride < 0 else order

    def view(self):
        """The rows in row order, [n0, width], over the storage."""
        return self.storage[self.order, :self.width] if self.n0 else self.storage[:0, :self.width]

    def set(self, values):
        self.storage[self.order, :self.width] = values

    def padding_untouched(self):
        padding = np.ones(self.storage.shape, bool)
        padding[self.order, :self.width] = False
        return bool(np.all(self.storage[padding] == SENTINEL))

    def record(self, **changes):
        r = Record(self.storage, dtype="bfloat16", shape=(self.n0, self.width),
                   strides=(self.stride, 1), data=self.data)
        return r.replace(**changes) if changes else r


def random_rows(rng, n0, width, scale=2.0):
    return bf16_bits((rng.standard_normal((n0, width)) * scale).astype(np.float32))


class GeluCall:
    """mOut [n0, 1024] and mIn [n0, 2048] at the given row strides; x and y (bf16 bit patterns,
    [n0, 1024] each) default to random values."""

    def __init__(self, n0=4, out_stride=1024, in_stride=2048, x=None, y=None, seed=0):
        rng = np.random.default_rng(seed)
        self.n0 = n0
        self.out_rows = _Rows(n0, 1024, out_stride)
        self.in_rows = _Rows(n0, 2048, in_stride)
        self.x = random_rows(rng, n0, 1024) if x is None else np.asarray(x, np.uint16).reshape(n0, 1024)
        self.y = random_rows(rng, n0, 1024) if y is None else np.asarray(y, np.uint16).reshape(n0, 1024)
        self.in_rows.set(np.concatenate([self.x, self.y], axis=1))
        self.in_before = self.in_rows.storage.copy()
        self.records = {"mOut": self.out_rows.record(), "mIn": self.in_rows.record()}

    def args(self, **replace):
        values = {**self.records, **replace}
        return [values["mOut"], values["mIn"]]

    @property
    def out(self):
        return self.out_rows.view()

    def untouched(self):
        """Nothing written anywhere: every mOut element still a sentinel, mIn as it was."""
        return bool(np.all(self.out_rows.storage == SENTINEL)) and self.input_unchanged()

    def input_unchanged(self):
        return bool(np.array_equal(self.in_rows.storage, self.in_before))

    def check(self):
        """Asserts every output against the reference, the padding untouched and mIn unchanged;
        returns the far-branch mask."""
        far, allowed = reference(self.x, self.y)
        bad = mismatches(self.out, allowed)
        if bad.any():
            r, j = np.argwhere(bad)[0]
            raise AssertionError(
                f"{int(bad.sum())} wrong results; first at row {r} column {j}: x=0x{self.x[r, j]:04x} "
                f"y=0x{self.y[r, j]:04x} got 0x{self.out[r, j]:04x} expected 0x{allowed[1][r, j]:04x}")
        assert self.out_rows.padding_untouched(), "mOut padding written"
        assert self.input_unchanged(), "mIn written"
        return far
