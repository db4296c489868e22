"""A passing call of the probe kernel library, built from numpy arrays, and the independent reference
of what its kernel computes, so tests can break one field at a time and check results."""
import numpy as np

from kernel_libraries import Record, TEST_LIBRARIES, aligned, bf16_bits, bf16_values, loaded

ONE_KERNEL = "tarnvik_frame_probe_sm87"
TWO_KERNELS = "tarnvik_frame_probe_pair_sm87"
LAUNCHER_PATH = "probeProbeRows_object_at__FakeTensorBFloat16i32div1i32div18i64div8i64div81_Fake"
ROWS_KERNEL = "probe_rows_kernel_sm87_0"
DOUBLE_KERNEL = "probe_double_kernel_sm87_0"

SIGNATURE = (" when calling: `__call__(mX: Tensor([n0, n1, 8], bfloat16), mW: Tensor([n0, n1], float32), "
             "mLSE: None, scale: float32, bias: int32, mIdx: Tensor([n2], int32), "
             "mTab: Tensor([n0, 2], int64), mBytes: Tensor([n1, 16], uint8), "
             "mOut: Tensor([n0, n1], float32))`")


def library(name=ONE_KERNEL):
    return loaded(name, TEST_LIBRARIES)


class ProbeCall:
    """Arrays for rows n0, columns n1 and n2 indices; `args()` gives the nine arguments."""

    def __init__(self, n0=3, n1=5, n2=4, seed=0, scale=0.5, bias=3):
        rng = np.random.default_rng(seed)
        self.n0, self.n1, self.n2 = n0, n1, n2
        self.scale, self.bias = scale, bias
        self.x = aligned((n0, n1, 8), np.uint16)
        self.x[...] = bf16_bits(rng.standard_normal((n0, n1, 8)).astype(np.float32))
        self.w = aligned((n0, n1), np.float32)
        self.w[...] = rng.standard_normal((n0, n1))
        self.idx = aligned((max(n2, 1),), np.int32)
        self.idx[...] = rng.integers(-50, 50, max(n2, 1))
        self.tab_storage = aligned((n0, 8), np.int64)  # rows padded to 8, as the stride rule needs
        self.tab_storage[...] = rng.integers(-1000, 1000, (n0, 8))
        self.bytes = aligned((n1, 16), np.uint8)
        self.bytes[...] = rng.integers(0, 256, (n1, 16))
        self.out = aligned((n0, n1), np.float32, fill=-7.0)
        self.records = {
            "mX": Record(self.x, dtype="bfloat16"),
            "mW": Record(self.w, dtype="float32"),
            "mIdx": Record(self.idx, dtype="int32", shape=(n2,), strides=(1,)),
            "mTab": Record(self.tab_storage, dtype="int64", shape=(n0, 2), strides=(8, 1)),
            "mBytes": Record(self.bytes, dtype="uint8"),
            "mOut": Record(self.out, dtype="float32"),
        }
        self.scalars = {"mLSE": None, "scale": scale, "bias": bias}

    ORDER = ["mX", "mW", "mLSE", "scale", "bias", "mIdx", "mTab", "mBytes", "mOut"]

    def args(self, **replace):
        values = {**self.records, **self.scalars, **replace}
        return [values[name] for name in self.ORDER]

    def expected(self, scale=None, bias=None):
        """The probe's output, from the arrays: per row i and column j,
        scale * sum_c x[i, j, c] + w[i, j] + bias + n2 + idx[0] + tab[i, 1] + bytes[j, 0]."""
        scale = np.float32(self.scale if scale is None else scale)
        bias = self.bias if bias is None else bias
        x = bf16_values(self.x).astype(np.float32)
        sums = np.zeros((self.n0, self.n1), np.float32)
        for c in range(8):
            sums = (sums + x[:, :, c]).astype(np.float32)
        first = int(self.idx[0]) if self.n2 > 0 else 0
        row = (np.float32(bias + self.n2 + first) +
               self.tab_storage[:, 1].astype(np.float32)).astype(np.float32)
        out = (scale * sums).astype(np.float32) + self.w
        out = (out + row[:, None]).astype(np.float32)
        return (out + self.bytes[:, 0].astype(np.float32)[None, :]).astype(np.float32)
