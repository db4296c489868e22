"""The decode-attention library on a real GPU with PyTorch tensors, against the float64 closed form
over the decoded codes (skipped where no GPU is present)."""
import pytest
import torch

pytestmark = pytest.mark.gpu

NAME = "fendrik_sm90_bf16_fp8_e4m3_hd64_causal_sm87"


def decode(codes):
    """E4M3 codes as float64; the NaN codes read as +-480."""
    c = codes.to(torch.int64)
    sign = torch.where(c & 0x80 != 0, -1.0, 1.0).double()
    e, f = (c >> 3) & 15, (c & 7).double()
    value = torch.where(e == 0, f * 2.0 ** -9, (1 + f / 8) * torch.pow(2.0, (e - 7).double()))
    value = torch.where(c & 0x7F == 0x7F, torch.full_like(value, 480.0), value)
    return sign * value


@pytest.fixture(scope="module")
def attend():
    import tvm_ffi
    from kernel_libraries import DELIVERABLES
    function = getattr(tvm_ffi.load_module(str(DELIVERABLES / f"{NAME}.so")), NAME)

    def run(*args):
        converted = [tvm_ffi.from_dlpack(a) if isinstance(a, torch.Tensor) else a for a in args]
        function(*converted)
    return run


@pytest.mark.parametrize("n0,n2,n5,used", [(1, 1, 1, [1]), (3, 4, 300, [300, 17, 0]),
                                           (8, 8, 1000, [1000, 999, 64, 65, 1, 5000, -2, 256])])
def test_attention_on_gpu(attend, n0, n2, n5, used):
    g = torch.Generator().manual_seed(n0 * 1000 + n5)
    rows = n5 + 7
    q = torch.randn(n0, 2, n2, 64, generator=g).to(torch.bfloat16).cuda()
    k = (torch.randint(0, 256, (rows, 1, n2, 64), generator=g, dtype=torch.int32) & 0xBF).to(torch.uint8).cuda()
    v = torch.randint(0, 256, (rows, 1, n2, 64), generator=g, dtype=torch.int32).to(torch.uint8).cuda()
    o = torch.full((n0, 2, n2, 64), 7.0, dtype=torch.bfloat16).cuda()
    pages = torch.stack([torch.randperm(rows, generator=g)[:n5] for _ in range(n0)]).to(torch.int32).cuda()
    seq_used = torch.tensor(used, dtype=torch.int32).cuda()
    softmax_scale, k_scale, v_scale = 0.125, 0.5, 1.5
    attend(q, k, v, o, None, softmax_scale, k_scale, v_scale, None, None, None, seq_used, pages,
           None, None, None, None, None)
    torch.cuda.synchronize()
    assert torch.all(o[:, 1] == 7.0), "position 1 untouched"
    for b in range(n0):
        L = max(0, min(used[b], n5))
        for h in range(n2):
            got = o[b, 0, h].double().cpu()
            if L == 0:
                assert torch.all(got == 0)
                continue
            r = pages[b, :L].long().cpu()
            keys, values = decode(k[r, 0, h].cpu()), decode(v[r, 0, h].cpu())
            s = keys @ q[b, 0, h].double().cpu() * softmax_scale * k_scale
            p = torch.exp(s - s.max())
            want = v_scale * (p @ values) / p.sum()
            bound = v_scale * (p @ values.abs()) / p.sum()
            # One bf16 ulp of the reference plus the float32 rounding of the accumulation.
            assert torch.all((got - want).abs() <= want.abs() * 2.0 ** -8 + 1e-5 * bound), (b, h)
