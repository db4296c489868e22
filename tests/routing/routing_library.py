"""The routing kernel library (mornatz_bfloat16_n64_k8_softmax_sm87) on the host backend, for any
test: its names and signature, a call built from numpy arrays with chosen row strides, and an
independent reference of the routing outputs written from their description.

From another test folder: put tests/routing on sys.path, then
    from routing_library import RoutingCall, library, reference_routing
    call = RoutingCall(logits)            # logits: float32 [n0, 64], rounded to bf16
    assert library().call(*call.args()) is None
    call.indices()                        # int32 [n0, 8], a compact (strides [8, 1]) tensor
"""
import numpy as np

from kernel_libraries import Record, aligned, bf16_bits, bf16_values, loaded

NAME = "mornatz_bfloat16_n64_k8_softmax_sm87"
KERNEL = ("kernel_cutlass_kernel_tarnvik_kernelstopkkernelTopK_object_at__tensorptrbf16gmemalign16o64"
          "i64div81_tensorptrbf16gmemalign16o8i64div81_tensorptri32gmemalign32o8i64div81_128_64_TiledCopy_Ti_0")
LAUNCHER_PATH = ("tarnvik_kernelstopkkernelTopK_object_at__FakeTensorBFloat16i32div164i64div81_FakeTensor"
                 "BFloat16i32div18i64div81_FakeTensorInt32i32div18i64div81_FakeStream")
SIGNATURE = (" when calling: `__call__(mX: Tensor([n0, 64], bfloat16), mValues: Tensor([n0, 8], bfloat16), "
             "mIndices: Tensor([n0, 8], int32))`")
ORDER = ["mX", "mValues", "mIndices"]

# What the outputs hold before a call: a NaN pattern the kernel never writes, an impossible expert.
WEIGHT_SENTINEL = 0x7FBF
INDEX_SENTINEL = -77

def library():
    return loaded(NAME)


class RoutingCall:
    """The three tensors of one call over host memory. `logits` is float32 [n0, 64] (rounded to
    bf16) or, with `bits=True`, uint16 bf16 patterns. Row strides (elements) default to the compact
    64, 8 and 8; padding and `extra_rows` rows past n0 hold sentinels the kernel must leave alone."""

    def __init__(self, logits, *, bits=False, x_stride=64, v_stride=8, i_stride=8, extra_rows=0):
        logits = np.asarray(logits)
        self.n0 = n0 = logits.shape[0]
        self.logit_bits = (logits.astype(np.uint16) if bits else bf16_bits(logits)).reshape(n0, 64)
        rows = max(n0 + extra_rows, 1)
        self.x_storage = aligned((rows, max(x_stride, 64)), np.uint16, fill=0x7FC1)
        self.x_storage[:n0, :64] = self.logit_bits
        self.v_storage = aligned((rows, max(v_stride, 8)), np.uint16, fill=WEIGHT_SENTINEL)
        self.i_storage = aligned((rows, max(i_stride, 8)), np.int32, fill=INDEX_SENTINEL)
        self.records = {
            "mX": Record(self.x_storage, dtype="bfloat16", shape=(n0, 64), strides=(x_stride, 1)),
            "mValues": Record(self.v_storage, dtype="bfloat16", shape=(n0, 8), strides=(v_stride, 1)),
            "mIndices": Record(self.i_storage, dtype="int32", shape=(n0, 8), strides=(i_stride, 1)),
        }

    def args(self, **replace):
        values = {**self.records, **replace}
        return [values[name] for name in ORDER]

    def indices(self):
        return self.i_storage[:self.n0, :8].copy()

    def weights(self):
        """The written weights as float32."""
        return bf16_values(self.v_storage[:self.n0, :8])

    def weight_bits(self):
        return self.v_storage[:self.n0, :8].copy()

    def untouched(self):
        """Whether every output element outside the n0 rows of eight is still its sentinel."""
        v = self.v_storage.copy()
        i = self.i_storage.copy()
        v[:self.n0, :8] = WEIGHT_SENTINEL
        i[:self.n0, :8] = INDEX_SENTINEL
        return bool(np.all(v == WEIGHT_SENTINEL) and np.all(i == INDEX_SENTINEL))

    def nothing_written(self):
        return bool(np.all(self.v_storage == WEIGHT_SENTINEL) and np.all(self.i_storage == INDEX_SENTINEL))


def reference_routing(logit_bits):
    """The routing outputs of bf16 logit patterns [n, 64]: the experts of the eight largest logits
    in descending order, equal logits (-0.0 equal to +0.0) by ascending expert, and the softmax over
    those eight in double precision."""
    logits = bf16_values(logit_bits).astype(np.float64)
    # A stable sort of the negated logits keeps equal logits in expert order; -0.0 == +0.0.
    experts = np.argsort(-logits, axis=1, kind="stable")[:, :8]
    chosen = np.take_along_axis(logits, experts, axis=1)
    e = np.exp(chosen - chosen[:, :1])
    return experts.astype(np.int32), e / e.sum(axis=1, keepdims=True)


def bf16_ulp(values):
    """One bf16 unit in the last place at each value's magnitude (subnormal spacing at the bottom)."""
    values = np.abs(np.asarray(values, dtype=np.float64))
    _, exponent = np.frexp(values)
    return np.ldexp(1.0, np.where(values == 0, -133, np.maximum(exponent - 8, -133)))


def weight_error_ulps(weights, reference):
    """|written - reference| in bf16 units at the reference's magnitude."""
    return np.abs(weights.astype(np.float64) - reference) / bf16_ulp(reference)
