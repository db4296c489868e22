"""Both modules on a real GPU against PyTorch (skipped without one): the products, bias, GELU and
residual, fp16 and bf16, repeated calls on cached plans, and a non-default stream."""
import pytest
import torch
import torch.nn.functional as F

import dravolt
import oskevar

pytestmark = pytest.mark.gpu

# cuBLASLt's GELU form and summation order are its own: a few 16-bit ulps of slack.
TOL = {torch.bfloat16: dict(rtol=3e-2, atol=3e-2), torch.float16: dict(rtol=5e-3, atol=5e-3)}


def rand(*shape, dtype, scale=1.0):
    return ((torch.rand(*shape, device="cuda") * 2 - 1) * scale).to(dtype)


@pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float16], ids=str)
@pytest.mark.parametrize("m,in_dim,hid,out_dim", [(1, 64, 256, 64), (37, 512, 1024, 256), (128, 256, 512, 256)])
def test_dravolt_matches_pytorch(dtype, m, in_dim, hid, out_dim):
    torch.manual_seed(m)
    x = rand(m, in_dim, dtype=dtype)
    w1 = rand(hid, in_dim, dtype=dtype, scale=in_dim**-0.5)
    b1 = rand(hid, dtype=dtype)
    w2 = rand(out_dim, hid, dtype=dtype, scale=hid**-0.5)
    b2 = rand(out_dim, dtype=dtype)
    residual = rand(m, out_dim, dtype=dtype)
    hidden = torch.full((m, hid), float("nan"), device="cuda", dtype=dtype)
    out = torch.empty(m, out_dim, device="cuda", dtype=dtype)
    for _ in range(2):  # the second call runs on the cached plans
        assert dravolt.dravolt_gelu_bias_residual_cuda(out, hidden, x, w1, b1, w2, b2, residual) is None
        torch.cuda.synchronize()
        h_ref = F.gelu(x.float() @ w1.float().T + b1.float())
        torch.testing.assert_close(hidden.float(), h_ref, **TOL[dtype])
        out_ref = hidden.float() @ w2.float().T + b2.float() + residual.float()
        torch.testing.assert_close(out.float(), out_ref, **TOL[dtype])


@pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float16], ids=str)
@pytest.mark.parametrize("m,in_dim,out_dim", [(1, 64, 64), (50, 1024, 512)])
def test_oskevar_matches_pytorch(dtype, m, in_dim, out_dim):
    torch.manual_seed(m)
    x = rand(m, in_dim, dtype=dtype)
    w = rand(out_dim, in_dim, dtype=dtype, scale=in_dim**-0.5)
    b = rand(out_dim, dtype=dtype)
    residual = rand(m, out_dim, dtype=dtype)
    out = torch.empty(m, out_dim, device="cuda", dtype=dtype)
    stream = torch.cuda.Stream()
    with torch.cuda.stream(stream):
        oskevar.fused_linear_bias_residual_cuda(out, x, w, b, residual)
    stream.synchronize()
    ref = x.float() @ w.float().T + b.float() + residual.float()
    torch.testing.assert_close(out.float(), ref, **TOL[dtype])
