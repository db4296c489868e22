"""A call of the decode-attention library built from numpy arrays over host memory, and the
independent reference: the closed form of the attention in float64 over the decoded FP8 codes."""
import numpy as np

from kernel_libraries import Record, aligned, bf16_bits, bf16_values, loaded

NAME = "fendrik_sm90_bf16_fp8_e4m3_hd64_causal_sm87"
KERNEL = ("kernel_cutlass_kernel_tarnvik_kernelsdecode_attncuteflash_decode_sm90FlashAttentionDecodeSm90"
          "_object_at__tensorptrbf16gmemalign16o64i64div81i64div8i64div8_tensorptri8gmemalign16o64i64div16_0")
LAUNCHER_PATH = ("tarnvik_kernelsdecode_attncuteflash_decode_sm90FlashAttentionDecodeSm90_object_at__"
                 "FakeTensorBFloat16i32div1i32div1i32div164i64div8i64div8i64div81_FakeTensorUint8i3")
SIGNATURE = (" when calling: `__call__(mQ: Tensor([n0, n1, n2, 64], bfloat16), mK: Tensor([n3, n4, n2, 64], "
             "uint8), mV: Tensor([n3, n4, n2, 64], uint8), mO: Tensor([n0, n1, n2, 64], bfloat16), mLSE: None, "
             "softmax_scale: float32, k_scale: float32, v_scale: float32, mCuSeqlensQ: None, mCuSeqlensK: None, "
             "mSeqUsedQ: None, mSeqUsedK: Tensor([n0], int32), mPageTable: Tensor([n0, n5], int32), "
             "window_size_left: None, window_size_right: None, learnable_sink: None, blocksparse_tensors: "
             "None, aux_tensors: None)`")
ORDER = ["mQ", "mK", "mV", "mO", "mLSE", "softmax_scale", "k_scale", "v_scale", "mCuSeqlensQ",
         "mCuSeqlensK", "mSeqUsedQ", "mSeqUsedK", "mPageTable", "window_size_left", "window_size_right",
         "learnable_sink", "blocksparse_tensors", "aux_tensors"]
SENTINEL = 0x7FA1  # a bf16 NaN pattern: output elements the kernel must not write keep it


def library():
    return loaded(NAME)


def decode_e4m3(codes):
    """E4M3 codes as float64 from the format's fields; the NaN codes 0x7F and 0xFF read as +-480."""
    codes = np.asarray(codes, dtype=np.int64)
    sign = np.where(codes & 0x80, -1.0, 1.0)
    e, f = (codes >> 3) & 15, codes & 7
    value = np.where(e == 0, np.ldexp(f.astype(np.float64), -9),
                     np.ldexp(1.0 + f / 8.0, (e - 7).astype(np.int64)))
    value = np.where((codes & 0x7F) == 0x7F, 480.0, value)
    return sign * value


class AttentionCall:
    """n0 sequences of n1 query positions and n2 heads over a cache of n3 rows; page table n5 wide.
    Padded strides unless `compact`; keys and values random codes unless given."""

    def __init__(self, n0=2, n1=1, n2=2, n3=50, n5=40, used=None, seed=0, softmax_scale=0.125,
                 k_scale=1.0, v_scale=1.0, compact=False, key_codes=None, value_codes=None):
        rng = np.random.default_rng(seed)
        self.n0, self.n1, self.n2, self.n3, self.n5 = n0, n1, n2, n3, n5
        self.softmax_scale, self.k_scale, self.v_scale = softmax_scale, k_scale, v_scale
        pad = 0 if compact else 8
        # Strides in elements: queries and outputs [n0, n1, n2, 64], cache views [n3, 1, n2, 64].
        self.q_strides = ((n1 * (n2 * (64 + pad) + pad) + 2 * pad), n2 * (64 + pad) + pad, 64 + pad, 1)
        self.kv_strides = (n2 * (64 + 2 * pad) + 2 * pad, n2 * (64 + 2 * pad) + 2 * pad, 64 + 2 * pad, 1)
        self.pt_stride = n5 + (3 if not compact else 0)
        q_size = n0 * self.q_strides[0]
        kv_size = n3 * self.kv_strides[0]
        self.q = aligned(max(q_size, 1), np.uint16)
        self.q[:] = bf16_bits(rng.standard_normal(self.q.size).astype(np.float32))
        self.o = aligned(max(q_size, 1), np.uint16)
        self.o[:] = SENTINEL
        self.k = aligned(max(kv_size, 1), np.uint8)
        self.v = aligned(max(kv_size, 1), np.uint8)
        # Keys below 2 in magnitude keep the scores apart; values take every code.
        # Given codes (a code or a sequence) repeat over the whole cache.
        self.k[:] = rng.integers(0, 256, kv_size) & 0xBF if key_codes is None else np.resize(key_codes, kv_size)
        self.v[:] = rng.integers(0, 256, kv_size) if value_codes is None else np.resize(value_codes, kv_size)
        self.pages = aligned(max(n0 * self.pt_stride, 1), np.int32)
        self.pages[:] = -777  # beyond n5: never read
        for b in range(n0):
            rows = rng.permutation(max(n3, n5))[:n5] % max(n3, 1)  # shuffled rows
            self.pages[b * self.pt_stride:b * self.pt_stride + n5] = rows
        self.used = aligned(max(n0, 1), np.int32)
        self.used[:n0] = n5 if used is None else used
        for b in range(n0):  # entries at and beyond each count hold no row either
            start = b * self.pt_stride
            self.pages[start + self.keys_attended(b):start + n5] = -777
        q_strides = None if compact else self.q_strides
        kv_strides = None if compact else self.kv_strides
        self.records = {
            "mQ": Record(self.q, dtype="bfloat16", shape=(n0, n1, n2, 64), strides=q_strides,
                         null_strides=compact),
            "mK": Record(self.k, dtype="uint8", shape=(n3, 1, n2, 64), strides=kv_strides, null_strides=compact),
            "mV": Record(self.v, dtype="uint8", shape=(n3, 1, n2, 64), strides=kv_strides, null_strides=compact),
            "mO": Record(self.o, dtype="bfloat16", shape=(n0, n1, n2, 64), strides=q_strides,
                         null_strides=compact),
            "mSeqUsedK": Record(self.used, dtype="int32", shape=(n0,), strides=(1,)),
            "mPageTable": Record(self.pages, dtype="int32", shape=(n0, n5), strides=(self.pt_stride, 1)),
        }
        self.scalars = {"softmax_scale": softmax_scale, "k_scale": k_scale, "v_scale": v_scale}

    def args(self, **replace):
        values = {name: None for name in ORDER}
        values.update(self.records)
        values.update(self.scalars)
        values.update(replace)
        return [values[name] for name in ORDER]

    def key_row(self, r, h):
        start = r * self.kv_strides[0] + h * self.kv_strides[2]
        return self.k[start:start + 64], self.v[start:start + 64]

    def out_row(self, b, h, position=0):
        start = b * self.q_strides[0] + position * self.q_strides[1] + h * self.q_strides[2]
        return self.o[start:start + 64]

    def query(self, b, h):
        start = b * self.q_strides[0] + h * self.q_strides[2]
        return bf16_values(self.q[start:start + 64]).astype(np.float64)

    def keys_attended(self, b):
        return max(0, min(int(self.used[b]), self.n5))

    def reference(self, b, h):
        """(out, bound): the attention row in float64 and the magnitude sum_j p_j |v_j| / sum_j p_j
        that bounds the float32 rounding of the accumulation."""
        L = self.keys_attended(b)
        if L == 0:
            return np.zeros(64), np.zeros(64)
        rows = self.pages[b * self.pt_stride:b * self.pt_stride + L]
        keys = np.stack([decode_e4m3(self.key_row(int(r), h)[0]) for r in rows])
        values = np.stack([decode_e4m3(self.key_row(int(r), h)[1]) for r in rows])
        s = keys @ self.query(b, h) * float(np.float32(self.softmax_scale)) * float(np.float32(self.k_scale))
        p = np.exp(s - s.max())
        v_scale = float(np.float32(self.v_scale))
        return v_scale * (p @ values) / p.sum(), abs(v_scale) * (p @ np.abs(values)) / p.sum()

    def check(self):
        """Every attended row within tolerance of the reference, every other element untouched.

        Tolerance: one bf16 unit in the last place of the reference (the result is rounded to bf16
        once, and a float32 result near a rounding boundary may land on either side) plus 1e-5 of
        the magnitude bound: the float32 accumulation and the approximate exp2 and reciprocal (a
        few float32 ulps each on the GPU) err by far less than that relative to the terms."""
        touched = np.zeros(self.o.size, dtype=bool)
        for b in range(self.n0):
            for h in range(self.n2):
                want, bound = self.reference(b, h)
                got = bf16_values(self.out_row(b, h)).astype(np.float64)
                tolerance = np.ldexp(np.abs(want), -8) + 1e-5 * bound
                bad = ~(np.abs(got - want) <= tolerance)
                assert not bad.any(), (b, h, np.nonzero(bad)[0][:4], got[bad][:4], want[bad][:4])
                start = b * self.q_strides[0] + h * self.q_strides[2]
                touched[start:start + 64] = True
        assert np.all(self.o[~touched] == SENTINEL), "an element outside the rows [b, 0, h] was written"
