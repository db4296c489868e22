"""nelvadi_bfloat16_h1024_sm87 on a real GPU, through the CUDA backend of the dialect runtime and
tvm_ffi tensors made from PyTorch CUDA tensors: results against the reference of gelu_gate_call
(bit-exact where erf takes its near branch) and against PyTorch's exact GELU, padded rows, and the
empty batch. Runs in a fresh process, as the other tests load the host backend. Skipped without a
GPU."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

from kernel_libraries import BUILD, ROOT

pytestmark = pytest.mark.gpu

SCRIPT = textwrap.dedent("""
    import ctypes, json, sys
    sys.path[:0] = {paths!r}
    import numpy as np
    import torch
    import tvm_ffi
    from kernel_libraries import DELIVERABLES, bf16_bits, bf16_values
    from gelu_gate_call import NAME, mismatches, reference
    ctypes.CDLL(str(DELIVERABLES / "libcuda_dialect_runtime.so"), mode=ctypes.RTLD_GLOBAL)
    fn = getattr(tvm_ffi.load_module(str(DELIVERABLES / f"{{NAME}}.so")), NAME)
    out = {{}}
    g = torch.Generator(device="cuda").manual_seed(0)
    for n0, out_stride, in_stride in [(1, 1024, 2048), (257, 1024, 2048), (64, 1032, 2056)]:
        storage_in = torch.randn(n0, in_stride, device="cuda", generator=g).mul(3).to(torch.bfloat16)
        storage_out = torch.full((n0, out_stride), float("nan"), device="cuda", dtype=torch.bfloat16)
        inp, res = storage_in[:, :2048], storage_out[:, :1024]
        fn(tvm_ffi.from_dlpack(res), tvm_ffi.from_dlpack(inp))
        torch.cuda.synchronize()
        x = inp[:, :1024].float().double()
        y = inp[:, 1024:].float().double()
        exact = (0.5 * x * (1 + torch.erf(x / 2 ** 0.5)) * (1 + y)).to(torch.bfloat16).float()
        got = res.float()
        bits = lambda t: t.cpu().view(torch.int16).numpy().view(np.uint16)
        far, allowed = reference(bits(inp[:, :1024]), bits(inp[:, 1024:]))
        bad = mismatches(bits(res), allowed)
        key = f"{{n0}}x{{out_stride}}x{{in_stride}}"
        out[key] = dict(near_exact=bool(not bad[~far].any()), far_wrong=int(bad[far].sum()),
                        far_count=int(far.sum()),
                        close=bool(torch.allclose(got, exact, rtol=2 ** -7, atol=2 ** -12)),
                        padding=bool(torch.isnan(storage_out[:, 1024:].float()).all()))
    try:
        fn(tvm_ffi.from_dlpack(torch.empty(0, 1024, device="cuda", dtype=torch.bfloat16)),
           tvm_ffi.from_dlpack(torch.empty(0, 2048, device="cuda", dtype=torch.bfloat16)))
        out["empty"] = "no error"
    except RuntimeError as e:
        out["empty"] = str(e).splitlines()[0]
    print(json.dumps(out))
""")


def test_results_on_the_gpu():
    paths = [str(ROOT / "tests" / "support"), str(ROOT / "tests" / "gelu_gate")]
    proc = subprocess.run([sys.executable, "-c", SCRIPT.format(paths=paths)], capture_output=True,
                          text=True, timeout=300, env={**os.environ, "TARNVIK_BUILD_DIR": str(BUILD)})
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    assert out.pop("empty").startswith("CUDA Error: ")
    for key, r in out.items():
        assert r["near_exact"], key
        # The GPU's fast exponential may move a far-branch result by more than the reference's
        # one neighbour of 2^q, rarely.
        assert r["far_wrong"] <= r["far_count"] // 100, key
        assert r["close"] and r["padding"], key
