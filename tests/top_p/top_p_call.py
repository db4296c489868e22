"""A call of a top-p sampling library built from numpy arrays: `args()` gives the four records,
with any of them replaced, so tests can break one field at a time and read `sampled` after."""
import numpy as np

from kernel_libraries import Record, aligned, loaded

NAMES = {1024: "kelvoran_v1024_sm87", 51200: "kelvoran_v51200_sm87"}
THREADS = {1024: 128, 51200: 768}
SHARED_BYTES = {1024: 96, 51200: 336}
KERNELS = {
    v: "kernel_cutlass_kernel_tarnvik_kernelssamplingkernelTopPSamplingRejection_object_at__"
       f"tensorptri64_gmem_o_1_tensorptrf32_gmem_o_{v}{v}1_tensorptrf32_gmem_o_1_"
       "tensorptrf32_gmem_o_16161_0"
    for v in NAMES
}
_LAUNCHER_HEAD = ("tarnvik_kernelssamplingkernelTopPSamplingRejection_object_at__"
                  "FakeTensorInt64_i32_div1_1_FakeTensorFloat32_i32_div1_")
LAUNCHERS = {
    1024: (f"__cute_internal_kelvoran_v1024_sm87_cutlass___call___{_LAUNCHER_HEAD}"
           "1024_1024_1_FakeTensorFloat32_i32_div1_1_FakeTe",
           f"__cute_internal_kelvoran_v1024_sm87__mlir_ciface_cutlass___call___{_LAUNCHER_HEAD}"
           "1024_1024_1_FakeTe"),
    51200: (f"__cute_internal_kelvoran_v51200_sm87_cutlass___call___{_LAUNCHER_HEAD}"
            "51200_51200_1_FakeTensorFloat32_i32_div1_1_Fake",
            f"__cute_internal_kelvoran_v51200_sm87__mlir_ciface_cutlass___call___{_LAUNCHER_HEAD}"
            "51200_51200_1_Fak"),
}


def signature(vocab):
    return (" when calling: `__call__(sampled_ids: Tensor([n0], int64), "
            f"probs: Tensor([n0, {vocab}], float32), top_p: Tensor([n0], float32), "
            "uniforms: Tensor([n0, 16], float32))`")



def library(vocab):
    return loaded(NAMES[vocab])


class SamplingCall:
    """Rows of `probs` (n0 x V), their `top_p` and 16 uniforms each; `sampled` starts at -7."""

    def __init__(self, vocab, probs=None, top_p=None, uniforms=None, n0=None, probs_shift=0):
        if probs is None:
            n0 = 3 if n0 is None else n0
            rng = np.random.default_rng(n0)
            probs = rng.random((n0, vocab), dtype=np.float32)
            probs /= probs.sum(axis=1, keepdims=True)
        probs = np.asarray(probs, np.float32)
        n0 = probs.shape[0]
        self.vocab, self.n0 = vocab, n0
        self.probs = aligned((n0, vocab), np.float32, shift=probs_shift)
        self.probs[...] = probs
        self.top_p = aligned((n0,), np.float32)
        self.top_p[...] = 0.9 if top_p is None else top_p
        self.uniforms = aligned((n0, 16), np.float32)
        self.uniforms[...] = 0.5 if uniforms is None else uniforms
        self.sampled = aligned((n0,), np.int64, fill=-7)
        self.records = {
            "sampled_ids": Record(self.sampled, dtype="int64"),
            "probs": Record(self.probs, dtype="float32"),
            "top_p": Record(self.top_p, dtype="float32"),
            "uniforms": Record(self.uniforms, dtype="float32"),
        }

    ORDER = ["sampled_ids", "probs", "top_p", "uniforms"]

    def args(self, **replace):
        values = {**self.records, **replace}
        return [values[name] for name in self.ORDER]

    def change(self, name, **changes):
        return self.args(**{name: self.records[name].replace(**changes)})
