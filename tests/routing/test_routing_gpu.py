"""The routing library on a real GPU (skipped without one), in a fresh process so that the shipped
library runs on the cuda backend of the CUDA dialect runtime: results against the independent
reference and against torch.topk and torch.softmax, and the kernel's resources as the device
reports them (no shared or local memory)."""
import json
import subprocess
import sys
import textwrap

import pytest

from kernel_libraries import BUILD, DELIVERABLES, ROOT

pytestmark = pytest.mark.gpu

SCRIPT = textwrap.dedent("""
    import ctypes, json, sys
    sys.path[:0] = {paths!r}
    import numpy as np
    import torch
    import tvm_ffi
    from routing_library import KERNEL, NAME, reference_routing, weight_error_ulps

    fn = getattr(tvm_ffi.load_module({library!r}), NAME)
    out = {{"sizes": []}}
    g = torch.Generator(device="cuda").manual_seed(0)
    for n0, x_stride in ((1, 64), (130, 64), (4096, 72), (65536, 64)):
        storage = (torch.randn(n0, x_stride, device="cuda", generator=g) * 2).to(torch.bfloat16)
        storage[::3] = torch.round(storage[::3] * 4) / 4  # rows with many ties
        x = storage[:, :64]
        values = torch.full((n0, 8), float("nan"), device="cuda", dtype=torch.bfloat16)
        indices = torch.full((n0, 8), -1, device="cuda", dtype=torch.int32)
        fn(tvm_ffi.from_dlpack(x), tvm_ffi.from_dlpack(values), tvm_ffi.from_dlpack(indices))
        torch.cuda.synchronize()
        bits = x.contiguous().cpu().view(torch.int16).numpy().view(np.uint16)
        experts, weights = reference_routing(bits)
        got = indices.cpu().numpy()
        top = torch.topk(x.float(), 8, dim=1).values
        chosen = torch.gather(x.float(), 1, indices.long())
        torch_weights = torch.softmax(top.double(), dim=1).cpu().numpy()
        written = values.float().cpu().numpy()
        out["sizes"].append(dict(
            n0=n0,
            indices_exact=bool(np.array_equal(got, experts)),
            logits_match_topk=bool(torch.equal(chosen, top)),
            ulps_reference=float(weight_error_ulps(written, weights).max()),
            ulps_torch=float(weight_error_ulps(written, torch_weights).max())))

    # The kernel's resources on this device, from its own fat binary.
    cuda = ctypes.CDLL("libcuda.so.1")
    image = open({fatbin!r}, "rb").read()
    module, function = ctypes.c_void_p(), ctypes.c_void_p()
    assert cuda.cuModuleLoadData(ctypes.byref(module), image) == 0
    assert cuda.cuModuleGetFunction(ctypes.byref(function), module, KERNEL.encode()) == 0
    attributes = {{}}
    for name, attribute in (("shared", 1), ("local", 3), ("registers", 4)):
        value = ctypes.c_int()
        assert cuda.cuFuncGetAttribute(ctypes.byref(value), attribute, function) == 0
        attributes[name] = value.value
    out["resources"] = attributes
    print(json.dumps(out))
""")


def test_routing_on_the_gpu():
    fatbin = BUILD / "tarnvik_kernels" / "routing" / "mornatz_bfloat16_n64_k8_softmax_sm87_kernels_binary.fatbin"
    code = SCRIPT.format(paths=[str(ROOT / "tests" / "support"), str(ROOT / "tests" / "routing")],
                         library=str(DELIVERABLES / "mornatz_bfloat16_n64_k8_softmax_sm87.so"),
                         fatbin=str(fatbin))
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    for size in out["sizes"]:
        assert size["indices_exact"] and size["logits_match_topk"], size
        # The GPU's approximate exponential and reciprocal leave the last bf16 bit free.
        assert size["ulps_reference"] <= 1.0 and size["ulps_torch"] <= 1.0, size
    resources = out["resources"]
    print("routing kernel registers:", resources["registers"])
    assert resources["shared"] == 0 and resources["local"] == 0, resources
