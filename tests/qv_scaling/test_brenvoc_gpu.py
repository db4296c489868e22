"""brenvoc_apply_cuda on a real GPU against a reference written from the description (skipped
where no GPU is present). The GPU's fast exp2 and reciprocal may move the float tanh by a last bit,
which can move a 16-bit factor, and so a result, by one unit in its last place: the tolerance
here."""
import numpy as np
import pytest
import torch

import brenvoc

pytestmark = pytest.mark.gpu


def f32(bits):
    return np.array([bits], dtype=np.uint32).view(np.float32)[0]


THRESHOLD, TWO_LOG2E, SATURATION = f32(0x3F19999A), f32(0x4038AA3B), f32(0x41102CB4)
C0, C1, C2, C3 = f32(0x3C80F082), f32(0xBD563CAE), f32(0x3E085941), f32(0xBEAAA9ED)


def fma(a, b, c):
    # The float product is exact in double; the sum is rounded twice, rarely off by a last bit.
    return (np.float64(1) * a * b + c).astype(np.float32)


def tanh_formula(x):
    x = np.asarray(x, dtype=np.float32)
    with np.errstate(all="ignore"):
        a = np.abs(x)
        e = np.exp2((a * TWO_LOG2E).astype(np.float64)).astype(np.float32)
        e = np.where(np.abs(e) < np.finfo(np.float32).tiny, np.float32(0), e)
        rcp = (1.0 / (e + np.float32(1)).astype(np.float64)).astype(np.float32)
        r = np.where(a >= SATURATION, np.float32(1), fma(rcp, np.float32(-2), np.float32(1)))
        r = np.copysign(r, x)
        s = x * x
        p = fma(fma(fma(fma(C0, s, C1), s, C2), s, C3), s, np.float32(0))
        small = fma(p, x, x)
    return np.where(a >= THRESHOLD, r, small).astype(np.float32)


def reference(qkv, lin, tau, pos):
    """qkv_out after the call, on the CPU."""
    dtype = qkv.dtype
    B, S, C = qkv.shape
    n = lin.shape[-1] // 2
    q_dim, head_dim = C // 3, C // 3 // n
    rows = qkv.reshape(B * S, C).clone()
    t = tau[pos.reshape(-1)].float()  # [tokens, n]
    x = lin.reshape(B * S, 2 * n).float().numpy()
    fq = (t + torch.from_numpy(tanh_formula(x[:, :n]))).to(dtype)
    fv = (t + torch.from_numpy(tanh_formula(x[:, n:]))).to(dtype)
    q = rows[:, :q_dim].reshape(-1, n, head_dim)
    v = rows[:, 2 * q_dim:].reshape(-1, n, head_dim)
    # Products of two 16-bit values are exact in float, so this rounds once.
    rows[:, :q_dim] = (q.float() * fq.float()[..., None]).to(dtype).reshape(-1, q_dim)
    rows[:, 2 * q_dim:] = (v.float() * fv.float()[..., None]).to(dtype).reshape(-1, q_dim)
    return rows.reshape(B, S, C)


def random_inputs(B, S, n, head_dim, dtype, seed, P=11):
    g = torch.Generator().manual_seed(seed)
    C = 3 * n * head_dim
    qkv = (torch.randn(B, S, C, generator=g) * 4).to(dtype)
    lin = ((torch.rand(B, S, 2 * n, generator=g) - 0.5) * 12).to(dtype)
    tau = ((torch.rand(P, n, generator=g) - 0.5) * 4).to(dtype)
    pos = torch.randint(0, P, (B, S), generator=g, dtype=torch.int64)
    return qkv, lin, tau, pos


def run_on_gpu(qkv, lin, tau, pos):
    args = [t.cuda() for t in (qkv, lin, tau, pos)]
    stream = torch.cuda.Stream()
    with torch.cuda.stream(stream):
        assert brenvoc.brenvoc_apply_cuda(*args) is None
    stream.synchronize()
    return args[0].cpu()


def ulp_distance(a, b):
    """Distance in last places between two 16-bit tensors of one dtype (NaN pairs count 0)."""
    ia = a.view(torch.int16).to(torch.int32)
    ib = b.view(torch.int16).to(torch.int32)
    oa = torch.where(ia < 0, -(ia & 0x7FFF), ia)
    ob = torch.where(ib < 0, -(ib & 0x7FFF), ib)
    d = (oa - ob).abs()
    return torch.where(a.isnan() & b.isnan(), torch.zeros_like(d), d)


# (B, S, n_heads, head_dim): vec16 at any token count, plain below 256 tokens, halfwarp from 256.
SHAPES = [(1, 1, 8, 64), (2, 150, 4, 128), (1, 255, 5, 96), (2, 128, 5, 96), (3, 100, 33, 80),
          (1, 7, 9, 2), (2, 5, 33, 64), (1, 300, 3, 34)]


@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16], ids=str)
@pytest.mark.parametrize("shape", SHAPES, ids=str)
def test_matches_the_reference(shape, dtype):
    B, S, n, head_dim = shape
    qkv, lin, tau, pos = random_inputs(B, S, n, head_dim, dtype, seed=sum(shape))
    got = run_on_gpu(qkv, lin, tau, pos)
    want = reference(qkv, lin, tau, pos)
    q_dim = n * head_dim
    assert torch.equal(got[..., q_dim:2 * q_dim].view(torch.int16), qkv[..., q_dim:2 * q_dim].view(torch.int16))
    d = ulp_distance(got, want)
    assert int(d.max()) <= 1
    assert float((d == 0).float().mean()) > 0.99


@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16], ids=str)
@pytest.mark.parametrize("head_dim", [64, 96])
def test_variants_agree(head_dim, dtype):
    # 256 tokens take halfwarp (96) or vec16 (64); the first 255 alone take plain (96) or vec16.
    qkv, lin, tau, pos = random_inputs(1, 256, 6, head_dim, dtype, seed=head_dim)
    whole = run_on_gpu(qkv, lin, tau, pos)
    part = run_on_gpu(qkv[:, :255].contiguous(), lin[:, :255].contiguous(), tau, pos[:, :255].contiguous())
    assert torch.equal(whole[:, :255].view(torch.int16), part.view(torch.int16))


@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16], ids=str)
def test_tanh_of_every_16bit_value(dtype):
    # tau 0 and elements 1: each head's result is T(tanh(x)) for its x, over all 65536 patterns.
    n = 128
    lin = torch.arange(-32768, 32768, dtype=torch.int32).to(torch.int16).view(dtype).reshape(1, 256, 2 * n)
    qkv = torch.ones(1, 256, 3 * n * 2, dtype=dtype)
    tau = torch.zeros(1, n, dtype=dtype)
    pos = torch.zeros(1, 256, dtype=torch.int64)
    got = run_on_gpu(qkv, lin, tau, pos)
    want = reference(qkv, lin, tau, pos)
    d = ulp_distance(got, want)
    assert int(d.max()) <= 1
    assert float((d == 0).float().mean()) > 0.999
    assert torch.equal(got.isnan(), want.isnan())
