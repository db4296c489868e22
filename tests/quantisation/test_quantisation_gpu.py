"""The shipped FP8 quantisation libraries on a real GPU (skipped without one): random and described
rows through tvm_ffi with PyTorch CUDA tensors, codes and scales bit-exact against the reference.
Each build runs in a fresh process, so that the library meets the cuda backend of the runtime
beside it rather than the host backend other tests load."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

from kernel_libraries import BUILD, ROOT
from quantisation_call import BUILDS

PROGRAM = textwrap.dedent("""
    import json, sys
    sys.path[:0] = {paths!r}
    import numpy as np
    import torch
    import tvm_ffi
    from kernel_libraries import DELIVERABLES
    from quantisation_call import random_rows, reference
    name, h, rows, num_rows = {name!r}, {h}, {rows}, {num_rows}
    fn = getattr(tvm_ffi.load_module(str(DELIVERABLES / (name + ".so"))), name)
    x = random_rows(np.random.default_rng(rows), rows, h)
    x[0, :4] = [0x7FC0, 0x7F80, 0x8000, 0x43E0]  # NaN, +inf, -0.0, 448
    x[1, :] = 0
    mIn = torch.from_numpy(x.view(np.int16)).cuda().view(torch.bfloat16)
    mOut = torch.full((rows, h), 0xA5, dtype=torch.uint8, device="cuda")
    mScale = torch.full((rows,), -7.0, dtype=torch.float32, device="cuda")
    fn(mOut, mScale, mIn, num_rows)
    torch.cuda.synchronize()
    codes, scales = reference(x[:num_rows])
    out, scale = mOut.cpu().numpy(), mScale.cpu().numpy()
    result = dict(
        codes=bool(np.array_equal(out[:num_rows], codes)),
        scales=bool(np.array_equal(scale[:num_rows].view(np.uint32), scales.view(np.uint32))),
        untouched=bool(np.all(out[num_rows:] == 0xA5) and np.all(scale[num_rows:] == -7.0)))
    try:
        fn(mOut, mScale, mIn, 0)
        result["zero_rows"] = "no error"
    except RuntimeError as e:
        result["zero_rows"] = str(e).splitlines()[0]
    print(json.dumps(result))
""")


@pytest.mark.gpu
@pytest.mark.parametrize("name", sorted(BUILDS))
@pytest.mark.parametrize("rows,num_rows", [(13, 13), (16, 13), (4096, 4093)])
def test_rows_on_the_gpu(name, rows, num_rows):
    h, _ = BUILDS[name]
    paths = [str(ROOT / "tests" / "support"), str(ROOT / "tests" / "quantisation")]
    code = PROGRAM.format(paths=paths, name=name, h=h, rows=rows, num_rows=num_rows)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600,
                          env={**os.environ, "TARNVIK_BUILD_DIR": str(BUILD)})
    assert proc.returncode == 0, proc.stderr
    result = json.loads(proc.stdout.strip().splitlines()[-1])
    assert result["codes"] and result["scales"] and result["untouched"], result
    assert result["zero_rows"].startswith("CUDA Error: "), result
