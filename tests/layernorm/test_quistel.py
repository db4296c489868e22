"""quistel through its real Python binding: every argument check in order, the empty-input and
width-guard returns, the eps conversion, and (on a GPU) the results against PyTorch's layer_norm.

Without a GPU the tensors are CUDA-device aliases of host memory. A call that passes every check
reaches the CUDA device guard, which fails on this machine with PyTorch's CUDA error: that error,
and no check message, proves that all checks passed."""
import dataclasses

import pytest
import torch

import quistel
import tarnvik_test_tensors as tt

FUNCTIONS = [quistel.layernorm_bias_cuda, quistel.layernorm_bias_reload_cuda]
NAMES = ["x", "out", "weight", "bias"]  # the order of every check group
M, N = 4, 16
EPS = 1e-5

CHECK_MESSAGES = (
    [f"{t} must be a CUDA tensor" for t in NAMES]
    + [f"{t} must be bf16" for t in NAMES]
    + [f"{t} must be contiguous" for t in NAMES]
    + ["x must be 2D (M,N)", "out must be 2D (M,N)", "weight must be 1D (N,)", "bias must be 1D (N,)"]
    + ["out must match x shape", "weight must have shape (N,)", "bias must have shape (N,)"]
    + ["N must be a multiple of 8 for vec8"]
    + [f"{t} must be 16-byte aligned" for t in NAMES]
)
assert len(CHECK_MESSAGES) == 24

no_gpu_only = pytest.mark.skipif(
    torch.cuda.is_available(), reason="host-memory aliases must not reach a real GPU's kernels")


@dataclasses.dataclass
class Arg:
    """How one tensor argument is built: its shape and the ways in which it is broken."""
    shape: list
    cuda: bool = True
    dtype: torch.dtype = torch.bfloat16
    contiguous: bool = True
    misaligned: bool = False


def build(arg):
    numel = 1
    for s in arg.shape:
        numel *= s
    if arg.contiguous:
        storage = torch.zeros(numel + 16, dtype=arg.dtype)
        offset = 1 if arg.misaligned else 0
        t = storage[offset:offset + numel].view(arg.shape)
    else:
        # Every element two apart: a strided view that is not contiguous.
        storage = torch.zeros(2 * numel + 16, dtype=arg.dtype)
        offset = 1 if arg.misaligned else 0
        t = storage[offset:offset + 2 * numel].view(arg.shape + [2])[..., 0]
    assert t.is_contiguous() == arg.contiguous or numel <= 1
    assert (t.data_ptr() % 16 == 0) != arg.misaligned
    return tt.cuda_alias(t, 0) if arg.cuda else t


def good_args(m=M, n=N):
    return {"out": Arg([m, n]), "x": Arg([m, n]), "weight": Arg([n]), "bias": Arg([n])}


def apply_fault(args, check):
    """Breaks the arguments so that check number `check` (1..24) fails."""
    group, member = divmod(check - 1, 4)
    name = NAMES[member]
    if group == 0:
        args[name].cuda = False
    elif group == 1:
        args[name].dtype = torch.float32
    elif group == 2:
        args[name].contiguous = False
    elif check == 13:
        args["x"].shape = [args["x"].shape[0] * args["x"].shape[1]]  # 1-D: x.size(1) must not be read
    elif check == 14:
        args["out"].shape = args["out"].shape + [1]
    elif check in (15, 16):
        args[name].shape = [1] + args[name].shape  # [1, N]: the rank check, not the shape check
    elif check == 17:
        args["out"].shape[1] += 8
    elif check in (18, 19):
        args[NAMES[check - 16]].shape[-1] += 8
    elif check == 20:
        for a in args.values():  # N = 12 is even but not a multiple of 8
            a.shape[-1] -= 4
    else:
        args[NAMES[check - 21]].misaligned = True


def call(fn, args, eps=EPS):
    t = {k: build(v) for k, v in args.items()}
    return fn(t["out"], t["x"], t["weight"], t["bias"], eps)


def assert_passes_checks(fn, *args):
    """Every check passed: the call got as far as the device guard, which has no driver here."""
    with pytest.raises(RuntimeError) as info:
        fn(*args)
    message = str(info.value)
    assert "CUDA" in message, message
    assert not any(m in message for m in CHECK_MESSAGES), message
    assert "too large" not in message


@pytest.mark.parametrize("fn", FUNCTIONS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("check", range(1, 25))
def test_each_check_alone(fn, check):
    args = good_args()
    apply_fault(args, check)
    with pytest.raises(RuntimeError) as info:
        call(fn, args)
    assert str(info.value) == CHECK_MESSAGES[check - 1]


@pytest.mark.parametrize("fn", FUNCTIONS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("check", range(1, 25))
def test_checks_run_in_order(fn, check):
    """Check `check` fails together with every later one: its message must be the one raised."""
    args = good_args()
    for later in range(24, check - 1, -1):
        apply_fault(args, later)
    with pytest.raises(RuntimeError) as info:
        call(fn, args)
    assert str(info.value) == CHECK_MESSAGES[check - 1]


@no_gpu_only
@pytest.mark.parametrize("fn", FUNCTIONS, ids=lambda f: f.__name__)
def test_good_arguments_pass_every_check(fn):
    t = {k: build(v) for k, v in good_args().items()}
    assert_passes_checks(fn, t["out"], t["x"], t["weight"], t["bias"], EPS)


@no_gpu_only
def test_row_slice_of_aligned_storage_passes_and_column_slice_fails():
    base = torch.zeros(M + 1, N, dtype=torch.bfloat16)
    assert base.data_ptr() % 16 == 0
    w = tt.cuda_alias(torch.zeros(N, dtype=torch.bfloat16), 0)
    out = tt.cuda_alias(torch.zeros(M, N, dtype=torch.bfloat16), 0)
    # Views are taken on the host tensor: the alias copies sizes, strides and storage offset.
    rows = tt.cuda_alias(base[1:], 0)  # data pointer 2*N = 32 bytes further: still aligned
    assert rows.storage_offset() == N
    assert_passes_checks(quistel.layernorm_bias_cuda, out, rows, w, w, EPS)

    columns = tt.cuda_alias(torch.zeros(M, N + 8, dtype=torch.bfloat16)[:, 8:], 0)
    with pytest.raises(RuntimeError, match=r"^x must be contiguous$"):
        quistel.layernorm_bias_cuda(out, columns, w, w, EPS)


def test_contiguous_view_off_a_16_byte_boundary_fails_alignment():
    base = torch.zeros((M + 1) * N, dtype=torch.bfloat16)
    x = tt.cuda_alias(base[4:4 + M * N].view(M, N), 0)  # 8 bytes into the storage
    assert x.is_contiguous()
    ok = build(good_args()["out"])
    w = build(good_args()["weight"])
    with pytest.raises(RuntimeError, match=r"^x must be 16-byte aligned$"):
        quistel.layernorm_bias_cuda(ok, x, w, w, EPS)


@pytest.mark.parametrize("fn", FUNCTIONS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("m,n", [(0, 16), (0, 8200), (0, 16384), (5, 0), (0, 0)])
def test_empty_input_returns_without_touching_the_device(fn, m, n):
    # Returning None (not the device guard's CUDA error) shows that nothing reached the device.
    t = {k: build(v) for k, v in good_args(m, n).items()}
    assert fn(t["out"], t["x"], t["weight"], t["bias"], EPS) is None


@pytest.mark.parametrize("fn", FUNCTIONS, ids=lambda f: f.__name__)
def test_empty_input_is_still_checked(fn):
    args = good_args(0, 16)
    args["weight"].dtype = torch.float16
    with pytest.raises(RuntimeError, match=r"^weight must be bf16$"):
        call(fn, args)
    args = good_args(0, 12)
    with pytest.raises(RuntimeError, match=r"^N must be a multiple of 8 for vec8$"):
        call(fn, args)


@pytest.mark.parametrize("fn", FUNCTIONS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("m", [1, 33])
def test_width_guard(fn, m):
    with pytest.raises(RuntimeError) as info:
        call(fn, good_args(m, 8200))
    assert str(info.value) == "N too large for this kernel: 8200"


@no_gpu_only
@pytest.mark.parametrize("fn", FUNCTIONS, ids=lambda f: f.__name__)
def test_widest_row_passes(fn):
    t = {k: build(v) for k, v in good_args(2, 8192).items()}
    assert_passes_checks(fn, t["out"], t["x"], t["weight"], t["bias"], EPS)


@no_gpu_only
@pytest.mark.parametrize("eps", [1, 0, 1e-5])
def test_eps_accepts_python_numbers(eps):
    t = {k: build(v) for k, v in good_args().items()}
    assert_passes_checks(quistel.layernorm_bias_cuda, t["out"], t["x"], t["weight"], t["bias"], eps)


@pytest.mark.parametrize("fn", FUNCTIONS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("eps", ["1e-5", None, [1e-5]])
def test_eps_that_does_not_convert_is_a_type_error(fn, eps):
    t = {k: build(v) for k, v in good_args().items()}
    with pytest.raises(TypeError):
        fn(t["out"], t["x"], t["weight"], t["bias"], eps)


def test_arguments_are_positional_only():
    t = {k: build(v) for k, v in good_args().items()}
    with pytest.raises(TypeError):
        quistel.layernorm_bias_cuda(t["out"], t["x"], t["weight"], t["bias"], eps=EPS)
    with pytest.raises(TypeError):
        quistel.layernorm_bias_cuda(t["out"], t["x"], t["weight"], t["bias"])


def test_docstrings():
    for fn, doc in [
        (quistel.layernorm_bias_cuda, "LayerNorm forward (bf16) with weight+bias (CUDA)"),
        (quistel.layernorm_bias_reload_cuda,
         "LayerNorm forward (bf16) with weight+bias (CUDA, reload-x rows4 variant)"),
    ]:
        lines = fn.__doc__.strip().splitlines()
        assert lines[0].startswith(
            f"{fn.__name__}(arg0: torch.Tensor, arg1: torch.Tensor, arg2: torch.Tensor, "
            "arg3: torch.Tensor, arg4: ")
        assert lines[0].endswith(") -> None")
        assert lines[-1] == doc


# ---- on a GPU ------------------------------------------------------------------------------

GPU_SHAPES = [(1, 8), (7, 1024), (32, 2048), (33, 1152), (100, 1152), (64, 2048), (40, 8),
              (50, 1536), (50, 1544), (40, 3072), (40, 3080), (20, 8192), (300, 4096)]


@pytest.mark.gpu
@pytest.mark.parametrize("fn", FUNCTIONS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("m,n", GPU_SHAPES)
def test_against_torch_layer_norm_on_gpu(fn, m, n):
    g = torch.Generator(device="cuda").manual_seed(m * 10007 + n)
    x = (torch.randn(m, n, device="cuda", generator=g) * 3 + 0.5).to(torch.bfloat16)
    w = torch.randn(n, device="cuda", generator=g).to(torch.bfloat16)
    b = torch.randn(n, device="cuda", generator=g).to(torch.bfloat16)
    out = torch.full_like(x, float("nan"))
    fn(out, x, w, b, EPS)
    torch.cuda.synchronize()
    ref = torch.nn.functional.layer_norm(x.float(), (n,), w.float(), b.float(), EPS)
    # The kernel rounds each step to float and the result to bf16: within two bf16 steps.
    torch.testing.assert_close(out.float(), ref, rtol=2 ** -6, atol=2 ** -6)


@pytest.mark.gpu
@pytest.mark.parametrize("n,batches", [(1152, (10, 100)), (2048, (100,))])
def test_bits_that_do_not_depend_on_batch_size_or_variant_on_gpu(n, batches):
    """At 1152 the warp and both four-rows kernels agree; at 2048 the two four-rows kernels do."""
    g = torch.Generator(device="cuda").manual_seed(n)
    x = (torch.randn(100, n, device="cuda", generator=g) * 2 + 1).to(torch.bfloat16)
    w = torch.randn(n, device="cuda", generator=g).to(torch.bfloat16)
    b = torch.randn(n, device="cuda", generator=g).to(torch.bfloat16)
    results = []
    for fn in FUNCTIONS:
        for rows in batches:
            out = torch.empty(rows, n, device="cuda", dtype=torch.bfloat16)
            fn(out, x[:rows].contiguous(), w, b, EPS)
            results.append(out[:min(batches)].view(torch.int16).cpu())
    torch.cuda.synchronize()
    for r in results[1:]:
        assert torch.equal(r, results[0])
