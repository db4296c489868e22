"""taldrim through its real Python binding, with CUDA-device tensors over host memory: every check in
order, the empty-input return, and that every other valid call gets past the checks to the device
guard (which on a machine without a GPU raises PyTorch's CUDA error). The two paths below the guard
are reached through the test-only module taldrim_probe. GPU tests compare both paths with PyTorch."""
import os
import shutil
import subprocess
import sys

import pytest
import torch

import taldrim
import taldrim_probe
import tarnvik_test_tensors as tt

# Where the modules are, for the tests that start a fresh interpreter.
MODULE_PATHS = [os.path.dirname(m.__file__) for m in (taldrim, tt)]

BF16, FP16, FP32 = torch.bfloat16, torch.float16, torch.float32


def cuda(host):
    return tt.cuda_alias(host)


def noncontiguous(*shape, dtype):
    """A view of the given shape whose last dimension is strided."""
    return torch.zeros(*shape[:-1], 2 * shape[-1], dtype=dtype)[..., ::2]


# ---- the checks, in order ----------------------------------------------------------------------
# Each case passes every check before its own and breaks its own (and, where it can, the later ones
# too), so the message shows both which rule is tested and that the order is kept.
CHECK_CASES = [
    ("input_cpu", lambda: (noncontiguous(4, 4, dtype=torch.float64), torch.zeros(3, dtype=torch.int32)),
     "input must be CUDA"),
    ("output_cpu", lambda: (cuda(noncontiguous(4, 4, dtype=torch.float64)), torch.zeros(3, dtype=torch.int32)),
     "output must be CUDA"),
    ("input_noncontiguous",
     lambda: (cuda(noncontiguous(4, 4, dtype=torch.float64)), cuda(noncontiguous(2, 2, 2, dtype=torch.int32))),
     "input must be contiguous"),
    ("input_expanded",
     lambda: (cuda(torch.zeros(1, 1, 8, dtype=BF16).expand(3, 8, 8)), cuda(torch.zeros(3, 8, dtype=BF16))),
     "input must be contiguous"),
    ("output_noncontiguous",
     lambda: (cuda(torch.zeros(4, 4, dtype=torch.float64)), cuda(noncontiguous(2, 2, 2, dtype=torch.int32))),
     "output must be contiguous"),
    ("output_transposed",
     lambda: (cuda(torch.zeros(4, 8, 4, dtype=BF16)), cuda(torch.zeros(4, 4, dtype=BF16).t())),
     "output must be contiguous"),
    ("dtype_mismatch",
     lambda: (cuda(torch.zeros(4, 4, dtype=torch.float64)), cuda(torch.zeros(2, 2, 2, dtype=torch.int32))),
     "input and output must have the same dtype"),
    ("bf16_input_fp16_output",
     lambda: (cuda(torch.zeros(2, 8, 8, dtype=BF16)), cuda(torch.zeros(2, 8, dtype=FP16))),
     "input and output must have the same dtype"),
    ("float64", lambda: (cuda(torch.zeros(4, 4, dtype=torch.float64)), cuda(torch.zeros(2, 2, 2, dtype=torch.float64))),
     "unsupported dtype"),
    ("int32", lambda: (cuda(torch.zeros(2, 8, 8, dtype=torch.int32)), cuda(torch.zeros(2, 8, dtype=torch.int32))),
     "unsupported dtype"),
    ("int64", lambda: (cuda(torch.zeros(2, 8, 8, dtype=torch.int64)), cuda(torch.zeros(2, 8, dtype=torch.int64))),
     "unsupported dtype"),
    ("fp8", lambda: (cuda(torch.zeros(2, 8, 8, dtype=torch.float8_e4m3fn)),
                     cuda(torch.zeros(2, 8, dtype=torch.float8_e4m3fn))),
     "unsupported dtype"),
    ("input_2d", lambda: (cuda(torch.zeros(4, 4, dtype=BF16)), cuda(torch.zeros(2, 2, 2, dtype=BF16))),
     "input must have shape [num_tokens, top_k, hidden]"),
    ("input_4d", lambda: (cuda(torch.zeros(2, 8, 1, 8, dtype=FP32)), cuda(torch.zeros(2, 8, dtype=FP32))),
     "input must have shape [num_tokens, top_k, hidden]"),
    ("output_3d", lambda: (cuda(torch.zeros(4, 8, 16, dtype=BF16)), cuda(torch.zeros(4, 16, 1, dtype=BF16))),
     "output must have shape [num_tokens, hidden]"),
    ("output_1d", lambda: (cuda(torch.zeros(4, 8, 16, dtype=FP16)), cuda(torch.zeros(64, dtype=FP16))),
     "output must have shape [num_tokens, hidden]"),
    ("output_more_tokens_and_wider",
     lambda: (cuda(torch.zeros(4, 8, 16, dtype=BF16)), cuda(torch.zeros(5, 24, dtype=BF16))),
     "output num_tokens must match input"),
    ("output_fewer_tokens", lambda: (cuda(torch.zeros(4, 8, 16, dtype=FP32)), cuda(torch.zeros(3, 16, dtype=FP32))),
     "output num_tokens must match input"),
    ("output_wider", lambda: (cuda(torch.zeros(4, 8, 16, dtype=BF16)), cuda(torch.zeros(4, 24, dtype=BF16))),
     "output hidden must match input hidden"),
    ("output_narrower", lambda: (cuda(torch.zeros(4, 2, 16, dtype=FP16)), cuda(torch.zeros(4, 8, dtype=FP16))),
     "output hidden must match input hidden"),
    # Empty inputs are checked like any other.
    ("empty_input_bad_hidden", lambda: (cuda(torch.zeros(0, 8, 16, dtype=BF16)), cuda(torch.zeros(0, 8, dtype=BF16))),
     "output hidden must match input hidden"),
    ("empty_input_bad_tokens", lambda: (cuda(torch.zeros(4, 0, 16, dtype=BF16)), cuda(torch.zeros(0, 16, dtype=BF16))),
     "output num_tokens must match input"),
]


@pytest.mark.parametrize("name,make,message", CHECK_CASES, ids=[c[0] for c in CHECK_CASES])
def test_check_order_and_messages(name, make, message):
    inp, out = make()
    host_out = out if out.device.type == "cpu" else tt.host_alias(out)
    host_out.copy_(torch.ones(host_out.shape).to(host_out.dtype))
    before = host_out.double()
    with pytest.raises(RuntimeError) as info:
        taldrim.taldrim(inp, out)
    assert str(info.value) == message
    assert torch.equal(host_out.double(), before), "output written by a failed call"


def test_check_names_check_inputs():
    # PyTorch names the raising routine when C++ stack traces are on (read once, at start-up).
    script = (
        "import sys; sys.path[:0] = sys.argv[1:]\n"
        "import torch, taldrim, tarnvik_test_tensors as tt\n"
        "try:\n"
        "    taldrim.taldrim(tt.cuda_alias(torch.zeros(2, 8, 8)), torch.zeros(2, 8))\n"
        "except RuntimeError as e:\n"
        "    print(str(e).splitlines()[1])\n")
    env = dict(os.environ, TORCH_SHOW_CPP_STACKTRACES="1", TORCH_DISABLE_ADDR2LINE="1")
    result = subprocess.run([sys.executable, "-c", script, *MODULE_PATHS], env=env, capture_output=True,
                            text=True, timeout=120, check=True)
    assert result.stdout.startswith("Exception raised from check_inputs at "), result.stdout


# ---- the binding -------------------------------------------------------------------------------
def test_module_has_one_function_with_its_docstring():
    assert [n for n in dir(taldrim) if not n.startswith("__")] == ["taldrim"]
    doc = taldrim.taldrim.__doc__
    assert doc.splitlines()[0] == "taldrim(arg0: torch.Tensor, arg1: torch.Tensor) -> None"
    assert "taldrim (CUDA)" in doc


def test_module_exports_only_its_initialiser():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("no nm on this machine")
    listing = subprocess.run([nm, "-D", "--defined-only", taldrim.__file__], capture_output=True, text=True,
                             check=True).stdout.split("\n")
    symbols = [line.split()[-2:] for line in listing if line.strip()]
    # Weak definitions are inline code of PyTorch's and the standard library's headers.
    assert [name for kind, name in symbols if kind not in ("W", "V", "u")] == ["PyInit_taldrim"]
    assert not [name for _, name in symbols if "tarnvik" in name]


@pytest.mark.parametrize("args,kwargs", [
    ((None, None), {}),
    ((torch.zeros(1, 8, 8), 3), {}),
    (([1.0], torch.zeros(1, 8)), {}),
    ((torch.zeros(1, 8, 8),), {}),
    ((), {"input": torch.zeros(1, 8, 8), "output": torch.zeros(1, 8)}),
], ids=["none", "int_output", "list_input", "one_argument", "keywords"])
def test_arguments_that_are_not_two_positional_tensors_fail_with_type_error(args, kwargs):
    with pytest.raises(TypeError):
        taldrim.taldrim(*args, **kwargs)


# ---- empty input -------------------------------------------------------------------------------
@pytest.mark.parametrize("dtype", [BF16, FP16, FP32], ids=str)
@pytest.mark.parametrize("shape", [(0, 8, 4096), (0, 4, 12), (3, 0, 16), (5, 0, 4096), (4, 8, 0)],
                         ids=lambda s: "x".join(map(str, s)))
def test_empty_input_returns_before_the_device_guard(shape, dtype):
    # With no GPU here the guard would raise; returning None shows it is not reached. A [T, 0, H]
    # input leaves the non-empty output as it was, not zeroed.
    out_host = torch.full((shape[0], shape[2]), 7.0, dtype=dtype)
    assert taldrim.taldrim(cuda(torch.zeros(shape, dtype=dtype)), cuda(out_host)) is None
    assert torch.equal(out_host, torch.full_like(out_host, 7.0))


def test_empty_input_on_another_device_index_returns_none():
    assert taldrim.taldrim(tt.cuda_alias(torch.zeros(0, 8, 64, dtype=BF16), 3),
                           tt.cuda_alias(torch.zeros(0, 64, dtype=BF16), 5)) is None


# ---- valid calls pass every check and reach the device guard -------------------------------------
VALID = [
    ((3, 8, 4096), BF16), ((3, 8, 2040), BF16), ((3, 8, 8), BF16),  # kernel path
    ((3, 8, 12), BF16), ((3, 4, 4096), BF16), ((2, 1, 16), BF16),  # library path
    ((3, 8, 4096), FP16), ((3, 8, 4096), FP32), ((2, 3, 5), FP32),
]


@pytest.mark.parametrize("shape,dtype", VALID, ids=[f"{'x'.join(map(str, s))}-{d}" for s, d in VALID])
def test_valid_call_reaches_the_device_guard(shape, dtype):
    if torch.cuda.is_available():
        pytest.skip("host-memory aliases stand in for device tensors only where there is no GPU")
    # Without a driver the guard raises PyTorch's CUDA error: every check has passed.
    out_host = torch.full((shape[0], shape[2]), 3.0, dtype=dtype)
    with pytest.raises(torch.AcceleratorError, match="^CUDA error"):
        taldrim.taldrim(cuda(torch.ones(shape, dtype=dtype)), cuda(out_host))
    assert torch.equal(out_host, torch.full_like(out_host, 3.0))


# ---- the library path: PyTorch's sum over dimension 1, into output --------------------------------
LIBRARY_CASES = [((3, 8, 12), BF16), ((3, 4, 64), BF16), ((4, 1, 16), BF16), ((3, 8, 64), FP16),
                 ((2, 8, 4096), FP32), ((5, 3, 7), FP16)]


@pytest.mark.parametrize("shape,dtype", LIBRARY_CASES,
                         ids=[f"{'x'.join(map(str, s))}-{d}" for s, d in LIBRARY_CASES])
def test_library_path_sums_over_experts_into_output(shape, dtype):
    gen = torch.Generator().manual_seed(sum(shape))
    inp = torch.randn(shape, generator=gen).to(dtype)
    out = torch.full((shape[0], shape[2]), float("nan"), dtype=dtype)
    ptr = out.data_ptr()
    taldrim_probe.sum_expert_rows(inp, out)
    # Written in place, same type and shape (no dtype, keepdim false), over the expert dimension.
    assert out.data_ptr() == ptr and out.dtype == dtype and out.shape == (shape[0], shape[2])
    assert torch.equal(out, inp.sum(1))
    # Independent of PyTorch's sum: the exact sum in float64, rounded once, is within a few units of
    # the last place of the 16-bit type.
    exact = inp.double().sum(1)
    assert torch.allclose(out.double(), exact, rtol=2e-2 if dtype == BF16 else 4e-3, atol=1e-2)
    if shape[1] == 1:
        assert torch.equal(out, inp[:, 0])


def test_library_path_errors_pass_through():
    # Too few rows for the sum: PyTorch resizes `output`, and an output over fixed memory refuses.
    fixed = tt.host_alias(tt.cuda_alias(torch.zeros(1, 8, dtype=FP16)))
    with pytest.raises(RuntimeError, match="not resizable"):
        taldrim_probe.sum_expert_rows(torch.ones(2, 4, 8, dtype=FP16), fixed)


# ---- the kernel launch is checked ----------------------------------------------------------------
@pytest.mark.parametrize("grid,block", [(1, 1025), (0, 32), (1, 0)], ids=["block_1025", "grid_0", "block_0"])
def test_refused_kernel_launch_raises_cuda_error(grid, block):
    # Refused for its shape on any machine (and here for want of a driver); it must not return None.
    with pytest.raises(torch.AcceleratorError, match="^CUDA error: "):
        taldrim_probe.run_kernel(grid, block, 8)


# ---- on a GPU --------------------------------------------------------------------------------------
def ordered_reference(inp):
    """Float sum from +0.0 over k = 0..7 in order, rounded once to bf16."""
    acc = torch.zeros(inp.shape[0], inp.shape[2], dtype=torch.float32, device=inp.device)
    for k in range(inp.shape[1]):
        acc = acc + inp[:, k].float()
    return acc.to(BF16)


@pytest.mark.gpu
@pytest.mark.parametrize("tokens,hidden", [(1, 8), (7, 2040), (33, 4096), (5, 2056), (64, 1024), (3, 8192)])
def test_gpu_kernel_path(tokens, hidden):
    torch.manual_seed(tokens * hidden)
    inp = torch.randn(tokens, 8, hidden, device="cuda").to(BF16)
    out = torch.full((tokens, hidden), float("nan"), dtype=BF16, device="cuda")
    stream = torch.cuda.Stream()
    with torch.cuda.stream(stream):
        assert taldrim.taldrim(inp, out) is None
    stream.synchronize()
    assert torch.equal(out.view(torch.int16), ordered_reference(inp).view(torch.int16))
    torch.testing.assert_close(out.float(), inp.sum(1).float(), rtol=1.6e-2, atol=1e-2)


@pytest.mark.gpu
def test_gpu_kernel_path_minus_zeros_give_plus_zero():
    inp = torch.full((4, 8, 64), -0.0, dtype=BF16, device="cuda")
    out = torch.full((4, 64), 1.0, dtype=BF16, device="cuda")
    taldrim.taldrim(inp, out)
    assert torch.equal(out.view(torch.int16).cpu(), torch.zeros(4, 64, dtype=torch.int16))


@pytest.mark.gpu
@pytest.mark.parametrize("shape,dtype", [((9, 8, 12), BF16), ((9, 4, 4096), BF16), ((9, 1, 64), BF16),
                                         ((9, 8, 4096), FP16), ((9, 8, 4096), FP32), ((9, 3, 5), FP32)])
def test_gpu_library_path(shape, dtype):
    torch.manual_seed(1)
    inp = torch.randn(shape, device="cuda").to(dtype)
    out = torch.full((shape[0], shape[2]), float("nan"), dtype=dtype, device="cuda")
    taldrim.taldrim(inp, out)
    torch.cuda.synchronize()
    assert torch.equal(out, inp.sum(1))


@pytest.mark.gpu
def test_gpu_no_expert_rows_keep_output():
    out = torch.full((3, 16), 5.0, dtype=BF16, device="cuda")
    taldrim.taldrim(torch.zeros(3, 0, 16, dtype=BF16, device="cuda"), out)
    assert torch.equal(out, torch.full_like(out, 5.0))


@pytest.mark.gpu
def test_gpu_refused_launch_names_taldrim():
    script = (
        "import sys; sys.path[:0] = sys.argv[1:]\n"
        "import torch, taldrim_probe\n"
        "try:\n"
        "    taldrim_probe.run_kernel(1, 1025, 8)\n"
        "except torch.AcceleratorError as e:\n"
        "    print(str(e))\n")
    env = dict(os.environ, TORCH_SHOW_CPP_STACKTRACES="1", TORCH_DISABLE_ADDR2LINE="1")
    result = subprocess.run([sys.executable, "-c", script, *MODULE_PATHS], env=env, capture_output=True,
                            text=True, timeout=120, check=True)
    assert result.stdout.startswith("CUDA error: invalid configuration argument"), result.stdout
    assert "Exception raised from taldrim at " in result.stdout, result.stdout
