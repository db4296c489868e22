"""The FP8 quantisation libraries under test: a passing call built from numpy arrays (one field at a
time to be changed by a test), and an independent reference of what the kernel computes, written
from the operation's description in float64 arithmetic of its own."""
import numpy as np

from kernel_libraries import Record, aligned, loaded

# name -> (H, w)
BUILDS = {
    "lusmedra_bfloat16_h1024_w8_sm87": (1024, 8),
    "lusmedra_bfloat16_h2048_w1_sm87": (2048, 1),
    "lusmedra_bfloat16_h1024_w1_sm87": (1024, 1),
}

KERNEL = ("kernel_cutlass_kernel_tarnvik_kernelsfp8_quant_cutekernelFp8QuantSinglePass_object_at__"
          "tensorptri8gmemalign8o{h}i64div81_tensorptrf32gmemo1_tensorptrbf16gmemalign16o{h}i64div81"
          "__False_0")
LAUNCHER_PATH = ("tarnvik_kernelsfp8_quant_cutekernelFp8QuantSinglePass_object_at__FakeTensorUint8i32div1"
                 "{h}i64div81_FakeTensorFloat32i32div11_FakeTensorBFloat16i32div1{h}i64div81")

OUT_SENTINEL = 0xA5
SCALE_SENTINEL = np.float32(-7.0)

def library(name):
    return loaded(name)


def signature(h):
    return (f" when calling: `__call__(mOut: Tensor([n0, {h}], uint8), mScale: Tensor([n0], float32), "
            f"mIn: Tensor([n0, {h}], bfloat16), num_rows: int32)`")


def bf16_round(values):
    """float32 values as bf16 bit patterns, to nearest, ties to even (NaN kept a quiet NaN)."""
    v = np.asarray(values, dtype=np.float32)
    bits = v.view(np.uint32).astype(np.uint64)
    rounded = ((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16).astype(np.uint16)
    return np.where(np.isnan(v), np.uint16(0x7FC0) | (rounded & 0x8000), rounded).astype(np.uint16)


def bf16_to_float(bits):
    return (np.asarray(bits, dtype=np.uint16).astype(np.uint32) << 16).view(np.float32)


def random_rows(rng, rows, h):
    """bf16 rows over the magnitudes a row scale meets: per row a top exponent, elements up to 24
    binades below it, both signs, 1% exact zeros."""
    top = rng.integers(-20, 21, (rows, 1))
    exponent = top - rng.integers(0, 25, (rows, h)) + 127
    bits = (exponent << 7) | rng.integers(0, 128, (rows, h))
    bits = np.where(rng.random((rows, h)) < 0.01, 0, bits)
    bits = bits | (rng.integers(0, 2, (rows, h)) << 15)
    return bits.astype(np.uint16)


# ---- the reference ----------------------------------------------------------------------------

def reference_scales(rows_bits):
    """Per row: amax over the magnitudes (NaN passed over, at least 0), then max(amax / 448, 1e-6)
    in float32."""
    x = np.abs(bf16_to_float(rows_bits))
    amax = np.where(np.isnan(x), np.float32(0), x).max(axis=1).astype(np.float32)
    return np.maximum(amax / np.float32(448.0), np.float32(1e-6)).astype(np.float32)


def _round_to_step(a, step):
    return np.rint(a / step) * step  # ties to even


def _floor_log2(a):
    _, e = np.frexp(a)
    return e - 1


def reference_codes_of_products(y):
    """E4M3 codes of float32 products y = x * (1 / scale): |y| clamped to 448 (NaN counts as -448),
    rounded to 8 significant bits (below 2^-6: to steps of 2^-13, after the float32 subnormal
    rounding of the 2^-120 product, steps of 2^-29), then cut to 4 significant bits (below 2^-6:
    whole steps of 2^-9)."""
    y = np.asarray(y, dtype=np.float32)
    negative = np.signbit(y) | np.isnan(y)
    a = np.where(np.isnan(y), 448.0, np.minimum(np.abs(y.astype(np.float64)), 448.0))
    small = 2.0 ** -6
    a = np.where(a < small, _round_to_step(a, 2.0 ** -29), a)
    safe = np.where(a > 0, a, 1.0)
    a = np.where(a >= small, _round_to_step(a, np.ldexp(1.0, _floor_log2(safe) - 7)),
                 _round_to_step(a, 2.0 ** -13))
    safe = np.where(a > 0, a, 1.0)
    e = _floor_log2(safe)
    normal = ((e + 7) << 3) | (np.floor(a / np.ldexp(1.0, e - 3)) - 8).astype(np.int64)
    subnormal = np.floor(a / 2.0 ** -9).astype(np.int64)
    magnitude = np.where(a >= small, normal, subnormal)
    return (magnitude | np.where(negative, 0x80, 0)).astype(np.uint8)


def reference(rows_bits):
    """(codes, scales) of bf16 rows given as bit patterns [rows, H]."""
    scales = reference_scales(rows_bits)
    inv = (np.float32(1.0) / scales).astype(np.float32)
    with np.errstate(invalid="ignore", over="ignore"):
        y = (bf16_to_float(rows_bits) * inv[:, None]).astype(np.float32)
    return reference_codes_of_products(y), scales


# ---- a call ---------------------------------------------------------------------------------

class QuantCall:
    """n0 rows of `in_stride` bf16 elements (the first H of each set) and outputs of `out_stride`
    bytes per row, filled with sentinels; `args()` gives the four arguments."""

    def __init__(self, h, n0=3, num_rows=None, rows=None, in_stride=None, out_stride=None, seed=0):
        self.h, self.n0 = h, n0
        self.num_rows = n0 if num_rows is None else num_rows
        self.in_stride = h if in_stride is None else in_stride
        self.out_stride = h if out_stride is None else out_stride
        rng = np.random.default_rng(seed)
        # Padding beyond H holds bf16's largest value: read by mistake, it would set the scale.
        self.x = aligned((max(n0, 1), self.in_stride), np.uint16, fill=0x7F7F)
        self.x[:n0, :h] = random_rows(rng, n0, h) if rows is None else rows
        self.out = aligned((max(n0, 1), self.out_stride), np.uint8, fill=OUT_SENTINEL)
        self.scale = aligned((max(n0, 1),), np.float32, fill=SCALE_SENTINEL)
        self.records = {
            "mOut": Record(self.out, dtype="uint8", shape=(n0, h), strides=(self.out_stride, 1)),
            "mScale": Record(self.scale, dtype="float32", shape=(n0,), strides=(1,)),
            "mIn": Record(self.x, dtype="bfloat16", shape=(n0, h), strides=(self.in_stride, 1)),
        }

    ORDER = ["mOut", "mScale", "mIn", "num_rows"]

    def args(self, **replace):
        values = {**self.records, "num_rows": self.num_rows, **replace}
        return [values[name] for name in self.ORDER]

    def change(self, name, **changes):
        return {name: self.records[name].replace(**changes)}

    def shift(self, name, nbytes):
        r = self.records[name]
        return {name: r.replace(data=r.data + nbytes)}

    def untouched(self):
        return bool(np.all(self.out == OUT_SENTINEL) and np.all(self.scale == SCALE_SENTINEL))

    def check_result(self, rows=None):
        """Rows below `rows` (num_rows by default) hold the reference's codes and scales; every
        other byte and scale keeps its sentinel."""
        rows = self.num_rows if rows is None else rows
        codes, scales = reference(self.x[:rows, :self.h])
        np.testing.assert_array_equal(self.out[:rows, :self.h], codes)
        np.testing.assert_array_equal(self.scale[:rows].view(np.uint32), scales.view(np.uint32))
        assert np.all(self.out[rows:] == OUT_SENTINEL)
        assert np.all(self.out[:, self.h:] == OUT_SENTINEL)
        assert np.all(self.scale[rows:] == SCALE_SENTINEL)
