"""brenvoc_apply_cuda through its real Python binding: every argument check in order with its
message, the empty-input return, and the binding's own rules. The tensors are CUDA tensors over host
memory, so a call that passes every check reaches the device guard, which on a machine without a
GPU raises PyTorch's CUDA error."""
import os
import subprocess
import sys

import pytest
import torch

import brenvoc
import tarnvik_test_tensors as tt

F16, BF16, F32 = torch.float16, torch.bfloat16, torch.float32
I32, I64 = torch.int32, torch.int64

# B = 2, S = 3, 4 heads of 8: C = 96.
VALID = dict(qkv=((2, 3, 96), F16), lin=((2, 3, 8), F16), tau=((5, 4), F16), pos=((2, 3), I64))


def cuda(shape, dtype):
    return tt.cuda_alias(torch.zeros(shape, dtype=dtype))


def transposed(shape, dtype):
    """A CUDA tensor of `shape` that is not contiguous (its last two dimensions swapped)."""
    swapped = (*shape[:-2], shape[-1], shape[-2])
    return tt.cuda_alias(torch.zeros(swapped, dtype=dtype).transpose(-1, -2))


def call(**overrides):
    """Calls with the valid arguments, each replaced by a tensor, or by (shape, dtype) on CUDA."""
    args = []
    for name in ("qkv", "lin", "tau", "pos"):
        value = overrides.get(name, VALID[name])
        args.append(value if isinstance(value, torch.Tensor) else cuda(*value))
    return brenvoc.brenvoc_apply_cuda(*args)


def cpu(name, dtype=None):
    shape, default = VALID[name]
    return torch.zeros(shape, dtype=dtype or default)


CHECK_MESSAGES = [
    "qkv_out must be CUDA",
    "tok_qv_lin must be CUDA",
    "tau_pos_table must be CUDA",
    "position_ids must be CUDA",
    "qkv_out must be contiguous",
    "tok_qv_lin must be contiguous",
    "tau_pos_table must be contiguous",
    "position_ids must be contiguous",
    "qkv_out must be rank-3 (B,S,C)",
    "tok_qv_lin must be rank-3 (B,S,2H)",
    "tau_pos_table must be rank-2 (P,H)",
    "position_ids must be rank-2 (B,S)",
    "qkv_out and tok_qv_lin must match in (B,S)",
    "qkv_out and position_ids must match in (B,S)",
    "qkv_out/tok_qv_lin/tau_pos_table must have the same dtype",
    "qkv_out must be fp16 or bf16",
    "position_ids must be int64",
    "qkv_out last dim must be divisible by 3 (no GQA)",
    "tok_qv_lin last dim must be divisible by 2",
    "q_dim must be divisible by n_heads",
    "head_dim must be even",
    "tau_pos_table second dim must match n_heads",
]

# (check number, case id, arguments): each breaks its check and passes every earlier one; many
# also break later checks, which must not be the ones reported.
CASES = [
    (1, "qkv on cpu", lambda: dict(qkv=cpu("qkv"))),
    (1, "all four on cpu, float32 and badly shaped",
     lambda: dict(qkv=torch.zeros(5, dtype=F32), lin=torch.zeros(5), tau=torch.zeros(5), pos=torch.zeros(5))),
    (2, "lin on cpu", lambda: dict(lin=cpu("lin"))),
    (2, "lin, tau and pos on cpu", lambda: dict(lin=cpu("lin"), tau=cpu("tau"), pos=cpu("pos"))),
    (3, "tau on cpu", lambda: dict(tau=cpu("tau"))),
    (3, "tau and pos on cpu", lambda: dict(tau=cpu("tau"), pos=cpu("pos", I32))),
    (4, "pos on cpu", lambda: dict(pos=cpu("pos"))),
    (5, "qkv transposed", lambda: dict(qkv=transposed((2, 3, 96), F16))),
    (5, "qkv transposed, rank 2 and float32", lambda: dict(qkv=transposed((6, 96), F32))),
    (6, "lin transposed", lambda: dict(lin=transposed((2, 3, 8), F16))),
    (6, "lin transposed and the rest wrong too",
     lambda: dict(lin=transposed((2, 3, 8), BF16), tau=transposed((5, 4), F16), pos=((6,), I32))),
    (7, "tau transposed", lambda: dict(tau=transposed((5, 4), F16))),
    (8, "pos transposed", lambda: dict(pos=transposed((2, 3), I64))),
    (8, "pos a column slice", lambda: dict(pos=tt.cuda_alias(torch.zeros(2, 6, dtype=I64)[:, ::2]))),
    (9, "qkv rank 2", lambda: dict(qkv=((6, 96), F16))),
    (9, "qkv rank 4", lambda: dict(qkv=((2, 3, 96, 1), F16))),
    (10, "lin rank 2", lambda: dict(lin=((6, 8), F16))),
    (11, "tau rank 3", lambda: dict(tau=((5, 4, 1), F16))),
    (11, "tau rank 1", lambda: dict(tau=((4,), F16))),
    (12, "pos rank 1", lambda: dict(pos=((6,), I64))),
    (12, "pos rank 3 and int32", lambda: dict(pos=((2, 3, 1), I32))),
    (13, "lin B differs", lambda: dict(lin=((1, 3, 8), F16))),
    (13, "lin S differs", lambda: dict(lin=((2, 4, 8), F16), pos=((9, 9), I32))),
    (14, "pos B differs", lambda: dict(pos=((3, 3), I64))),
    (14, "pos S differs", lambda: dict(pos=((2, 1), I64))),
    (15, "lin bf16", lambda: dict(lin=((2, 3, 8), BF16))),
    (15, "tau bf16", lambda: dict(tau=((5, 4), BF16))),
    (15, "bf16 qkv with fp16 lin", lambda: dict(qkv=((2, 3, 96), BF16), lin=((2, 3, 8), F16),
                                                 tau=((5, 4), BF16))),
    (16, "all float32", lambda: dict(qkv=((2, 3, 96), F32), lin=((2, 3, 8), F32), tau=((5, 4), F32))),
    (16, "all float64 and pos int32",
     lambda: dict(qkv=((2, 3, 96), torch.float64), lin=((2, 3, 8), torch.float64),
                  tau=((5, 4), torch.float64), pos=((2, 3), I32))),
    (17, "pos int32", lambda: dict(pos=((2, 3), I32))),
    (17, "pos float", lambda: dict(pos=((2, 3), F32), qkv=((2, 3, 97), F16))),
    (18, "C 97", lambda: dict(qkv=((2, 3, 97), F16))),
    (18, "C 97 and lin odd", lambda: dict(qkv=((2, 3, 97), F16), lin=((2, 3, 7), F16))),
    (19, "lin last dim 7", lambda: dict(lin=((2, 3, 7), F16))),
    (20, "C 192 with 3 heads", lambda: dict(qkv=((2, 3, 192), F16), lin=((2, 3, 6), F16),
                                            tau=((5, 3), F16))),
    (20, "no heads with C 96", lambda: dict(lin=((2, 3, 0), F16), tau=((5, 0), F16))),
    (20, "no heads with C 96 and no tau columns to match", lambda: dict(lin=((2, 3, 0), F16))),
    (21, "C 189 with 3 heads of 21", lambda: dict(qkv=((2, 3, 189), F16), lin=((2, 3, 6), F16),
                                                  tau=((5, 3), F16))),
    (21, "C 189 with 3 heads, tau mismatched too", lambda: dict(qkv=((2, 3, 189), F16),
                                                                lin=((2, 3, 6), F16))),
    (22, "C 192 with 4 heads and tau [P, 3]", lambda: dict(qkv=((2, 3, 192), F16), tau=((5, 3), F16))),
    (22, "tau [P, 8]", lambda: dict(tau=((5, 8), F16))),
]


@pytest.mark.parametrize("number,case,make", CASES, ids=[f"{n}-{c}" for n, c, _ in CASES])
def test_each_check_in_order(number, case, make):
    with pytest.raises(RuntimeError) as caught:
        call(**make())
    assert str(caught.value) == CHECK_MESSAGES[number - 1]
    assert type(caught.value) is RuntimeError


def test_every_check_has_a_case():
    assert sorted({n for n, _, _ in CASES}) == list(range(1, 23))


@pytest.mark.skipif(torch.cuda.is_available(), reason="these tensors live in host memory")
@pytest.mark.parametrize("dtype", [F16, BF16], ids=str)
@pytest.mark.parametrize("device_index", [0, 1])
def test_a_call_that_passes_every_check_reaches_the_device(dtype, device_index):
    args = [tt.cuda_alias(torch.zeros(shape, dtype=dtype if d is F16 else d), device_index)
            for shape, d in VALID.values()]
    with pytest.raises(RuntimeError) as caught:
        brenvoc.brenvoc_apply_cuda(*args)
    message = str(caught.value)
    assert "CUDA" in message
    assert not any(m in message for m in CHECK_MESSAGES)


# Empty qkv_out after well-formed arguments: None at once, before the device guard (which would
# raise here).
EMPTY = [
    ("no batch", dict(qkv=((0, 3, 96), F16), lin=((0, 3, 8), F16), pos=((0, 3), I64))),
    ("no sequence", dict(qkv=((2, 0, 96), BF16), lin=((2, 0, 8), BF16), tau=((5, 4), BF16),
                         pos=((2, 0), I64))),
    ("no heads and C 0", dict(qkv=((2, 3, 0), F16), lin=((2, 3, 0), F16), tau=((5, 0), F16))),
    ("no heads, no tokens", dict(qkv=((0, 0, 0), F16), lin=((0, 0, 0), F16), tau=((0, 0), F16),
                                 pos=((0, 0), I64))),
    ("empty position table", dict(tau=((0, 4), F16), qkv=((0, 3, 96), F16), lin=((0, 3, 8), F16),
                                  pos=((0, 3), I64))),
]


@pytest.mark.parametrize("case,overrides", EMPTY, ids=[c for c, _ in EMPTY])
def test_empty_input_returns_none(case, overrides):
    assert call(**overrides) is None


# An empty call is still checked first.
EMPTY_BUT_BROKEN = [
    (1, dict(qkv=torch.zeros(0, 3, 96, dtype=F16), lin=((0, 3, 8), F16), pos=((0, 3), I64))),
    (14, dict(qkv=((0, 3, 96), F16), lin=((0, 3, 8), F16))),
    (16, dict(qkv=((0, 3, 96), F32), lin=((0, 3, 8), F32), tau=((5, 4), F32), pos=((0, 3), I64))),
    (20, dict(qkv=((2, 0, 96), F16), lin=((2, 0, 0), F16), tau=((5, 0), F16), pos=((2, 0), I64))),
    (22, dict(qkv=((0, 3, 96), F16), lin=((0, 3, 8), F16), tau=((5, 3), F16), pos=((0, 3), I64))),
    (22, dict(qkv=((2, 3, 0), F16), lin=((2, 3, 0), F16), tau=((5, 1), F16))),
]


@pytest.mark.parametrize("number,overrides", EMPTY_BUT_BROKEN, ids=[str(n) for n, _ in EMPTY_BUT_BROKEN])
def test_empty_input_is_checked_first(number, overrides):
    with pytest.raises(RuntimeError) as caught:
        call(**overrides)
    assert str(caught.value) == CHECK_MESSAGES[number - 1]


def test_binding():
    assert [n for n in dir(brenvoc) if not n.startswith("__")] == ["brenvoc_apply_cuda"]
    assert brenvoc.brenvoc_apply_cuda.__doc__ == (
        "brenvoc_apply_cuda(arg0: torch.Tensor, arg1: torch.Tensor, arg2: torch.Tensor, "
        "arg3: torch.Tensor) -> None\n\nBrenvoc fused tanh+gather+Q/V scaling (CUDA)\n")
    valid = [cuda(*VALID[n]) for n in ("qkv", "lin", "tau", "pos")]
    for bad in (
        lambda: brenvoc.brenvoc_apply_cuda(*valid[:3]),
        lambda: brenvoc.brenvoc_apply_cuda(*valid, valid[0]),
        lambda: brenvoc.brenvoc_apply_cuda(None, *valid[1:]),
        lambda: brenvoc.brenvoc_apply_cuda(valid[0], 1.0, *valid[2:]),
        lambda: brenvoc.brenvoc_apply_cuda(qkv_out=valid[0], tok_qv_lin=valid[1], tau_pos_table=valid[2],
                                           position_ids=valid[3]),
    ):
        with pytest.raises(TypeError):
            bad()


def test_the_error_names_check_inputs():
    # With C++ stack traces shown, PyTorch's message carries the routine that raised it.
    program = (
        "import torch, brenvoc\n"
        "try:\n"
        "    brenvoc.brenvoc_apply_cuda(*(torch.zeros(1) for _ in range(4)))\n"
        "except RuntimeError as e:\n"
        "    print(e)\n")
    env = dict(os.environ, TORCH_SHOW_CPP_STACKTRACES="1", TORCH_DISABLE_ADDR2LINE="1",
               PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", program], env=env, capture_output=True, text=True,
                         timeout=120, check=True).stdout
    assert out.startswith("qkv_out must be CUDA")
    assert "Exception raised from check_inputs" in out
