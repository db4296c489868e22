"""kelvoran_v1024_sm87 and kelvoran_v51200_sm87 on the GPU: rows per second for 1 to 256 rows at
both vocabulary sizes, for peaked and flat probability rows, with the rejection rounds each row
needed (counted by the reference of the rounds, tests/top_p/top_p_reference.py, on the same
inputs).

    python bench/top_p/bench_top_p.py [--build BUILD_DIR]

Peaked rows are a softmax of Gaussian logits of standard deviation 6, flat rows of 0.5; top_p is
0.9 and the uniforms are drawn once per configuration. Prints a 'skipped' line and exits 0 where
no GPU is present."""
import argparse
import ctypes
import pathlib
import sys

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "bench" / "support"))
from gpu_timing import time_us  # noqa: E402
ROWS = [1, 2, 4, 8, 16, 32, 64, 128, 256]
VOCABS = [1024, 51200]
SHAPES = {"peaked": 6.0, "flat": 0.5}


def rows_of(vocab, count, spread, rng):
    logits = rng.standard_normal((count, vocab)) * spread
    p = np.exp(logits - logits.max(axis=1, keepdims=True))
    return (p / p.sum(axis=1, keepdims=True)).astype(np.float32)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=str(ROOT / "build"))
    args = parser.parse_args()
    import torch
    if not torch.cuda.is_available():
        print("bench_top_p: skipped (no CUDA GPU)")
        return 0
    deliverables = pathlib.Path(args.build) / "deliverables"
    ctypes.CDLL(str(deliverables / "libcuda_dialect_runtime.so"), mode=ctypes.RTLD_GLOBAL)
    import tvm_ffi
    sys.path.insert(0, str(ROOT / "tests" / "top_p"))
    from top_p_reference import sample_row

    rng = np.random.default_rng(0)
    print(f"{'V':>6} {'shape':>7} {'rows':>5} {'us/call':>9} {'rows/s':>12} {'rounds mean':>11} {'max':>4}")
    for vocab in VOCABS:
        name = f"kelvoran_v{vocab}_sm87"
        entry = getattr(tvm_ffi.load_module(str(deliverables / f"{name}.so")), name)
        for shape, spread in SHAPES.items():
            for n in ROWS:
                probs = rows_of(vocab, n, spread, rng)
                top_p = np.full(n, 0.9, np.float32)
                uniforms = rng.random((n, 16), dtype=np.float32)
                rounds = []
                for i in range(n):
                    trace = []
                    sample_row(probs[i], top_p[i], uniforms[i], vocab, trace)
                    rounds.append(len(trace))
                d_ids = torch.empty(n, dtype=torch.int64, device="cuda")
                d_probs, d_top_p, d_uniforms = (torch.from_numpy(a).cuda() for a in (probs, top_p, uniforms))
                us = time_us(lambda: entry(d_ids, d_probs, d_top_p, d_uniforms))
                print(f"{vocab:>6} {shape:>7} {n:>5} {us:>9.2f} {n / (us * 1e-6):>12.0f} "
                      f"{np.mean(rounds):>11.2f} {max(rounds):>4}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
