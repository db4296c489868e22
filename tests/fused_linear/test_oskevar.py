"""oskevar through its Python binding: every check in table order on CUDA-device tensors over host
memory (dimension checks residual before out, shape checks out before residual); then, in the test
build on the recording fake, the one product with its documented operands, its plan key without
the epilogue, and the result against PyTorch."""
import pytest
import torch

import oskevar
import oskevar_fake_lt as fk
from fl_support import (Args, all_float32, assert_close_16, expect_checks_passed, expect_message,
                        expect_rules_in_order, extra_dim, first_line, non_contiguous, not_cuda,
                        oskevar_ref, other_dtype, random_tensor, reshape, run_reporting)

ORDER = ["out", "x", "w", "b", "residual"]
M, IN, OUT = 3, 4, 6


def valid(dtype=torch.bfloat16, m=M, in_dim=IN, out_dim=OUT, seed=0):
    g = torch.Generator().manual_seed(seed)
    return Args({
        "out": torch.zeros(m, out_dim, dtype=dtype),
        "x": random_tensor(g, dtype, m, in_dim),
        "w": random_tensor(g, dtype, out_dim, in_dim, scale=0.5),
        "b": random_tensor(g, dtype, out_dim),
        "residual": random_tensor(g, dtype, m, out_dim),
    })


ROWS = [
    (not_cuda("x"), "x must be CUDA"),
    (not_cuda("w"), "w must be CUDA"),
    (not_cuda("b"), "b must be CUDA"),
    (not_cuda("residual"), "residual must be CUDA"),
    (not_cuda("out"), "out must be CUDA"),
    (extra_dim("x"), "x must be 2D (M, in_dim)"),
    (extra_dim("w"), "w must be 2D (out_dim, in_dim)"),
    (extra_dim("b"), "b must be 1D (out_dim,)"),
    (extra_dim("residual"), "residual must be 2D (M, out_dim)"),
    (extra_dim("out"), "out must be 2D (M, out_dim)"),
    (non_contiguous("x"), "x must be contiguous"),
    (non_contiguous("w"), "w must be contiguous"),
    (non_contiguous("b"), "b must be contiguous"),
    (non_contiguous("residual"), "residual must be contiguous"),
    (non_contiguous("out"), "out must be contiguous"),
    (other_dtype("w"), "x and w must have same dtype"),
    (other_dtype("b"), "x and b must have same dtype"),
    (other_dtype("residual"), "x and residual must have same dtype"),
    (other_dtype("out"), "x and out must have same dtype"),
    (all_float32, "Only float16/bfloat16 are supported"),
    (reshape("w", (OUT, IN + 1)), "w must have shape (out_dim, in_dim)"),
    (reshape("b", (OUT + 1,)), "b must have shape (out_dim,)"),
    (reshape("out", (M + 1, OUT)), "out must have shape (M, out_dim)"),
    (reshape("residual", (M, OUT + 1)), "residual must have shape (M, out_dim)"),
]
assert len(ROWS) == 24

MORE_SHAPE_CASES = [
    (reshape("out", (M, OUT + 1)), "out must have shape (M, out_dim)"),
    (reshape("residual", (M + 1, OUT)), "residual must have shape (M, out_dim)"),
]

MODULES = [pytest.param(oskevar, id="oskevar"), pytest.param(fk, id="test-build")]


@pytest.fixture(autouse=True)
def fresh_fake():
    fk.fake_reset()
    yield
    assert fk.fake_misuse() == []


@pytest.mark.parametrize("module", MODULES)
@pytest.mark.parametrize("row", range(len(ROWS) + len(MORE_SHAPE_CASES)), ids=lambda r: f"row{r + 1}")
def test_each_rule_alone(module, row):
    breaker, message = (ROWS + MORE_SHAPE_CASES)[row]
    a = valid()
    breaker(a)
    expect_message(a, module.fused_linear_bias_residual_cuda, ORDER, message)
    assert fk.fake_log() == []


@pytest.mark.parametrize("module", MODULES)
def test_first_broken_rule_in_table_order_wins(module):
    expect_rules_in_order(valid(), ROWS, module.fused_linear_bias_residual_cuda, ORDER)


@pytest.mark.parametrize("breakers,message", [
    ([extra_dim("residual"), extra_dim("out")], "residual must be 2D (M, out_dim)"),
    ([reshape("out", (M + 1, OUT)), reshape("residual", (M, OUT + 1))], "out must have shape (M, out_dim)"),
    ([all_float32], "Only float16/bfloat16 are supported"),
], ids=["residual and out 3-D", "out and residual misshapen", "all float32"])
def test_several_broken_rules(breakers, message):
    a = valid()
    for b in breakers:
        b(a)
    expect_message(a, oskevar.fused_linear_bias_residual_cuda, ORDER, message)


@pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float16], ids=str)
def test_a_valid_call_passes_every_check_and_reaches_the_device(dtype):
    expect_checks_passed(valid(dtype), ROWS, oskevar.fused_linear_bias_residual_cuda, ORDER)


def test_binding():
    f = oskevar.fused_linear_bias_residual_cuda
    assert "Fused linear+bias+residual add (CUDA)" in f.__doc__
    assert f.__doc__.startswith("fused_linear_bias_residual_cuda(arg0: torch.Tensor, arg1: torch.Tensor, "
                                "arg2: torch.Tensor, arg3: torch.Tensor, arg4: torch.Tensor) -> None")
    assert [n for n in dir(oskevar) if not n.startswith("__")] == ["fused_linear_bias_residual_cuda"]
    ts = valid().aliases(ORDER)
    with pytest.raises(TypeError):
        f(**dict(zip(ORDER, ts)))
    with pytest.raises(TypeError):
        f(*ts[:4], None)


# --- the test build ------------------------------------------------------------------------------

@pytest.mark.parametrize("dtype,code", [(torch.bfloat16, 14), (torch.float16, 2)], ids=["bf16", "fp16"])
@pytest.mark.parametrize("device", [0, 3])
def test_the_runner_receives_the_documented_product(dtype, code, device):
    out, x, w, b, residual = valid(dtype).aliases(ORDER, device)
    assert fk.fused_linear_bias_residual_cuda(out, x, w, b, residual) is None
    log = fk.fake_log()
    assert log[:3] == [f"guard({device})", f"cudaGetDevice() -> {device}", f"current_stream({device})"]
    assert log[-1] == "guard restore(0)"
    (rec,) = fk.fake_matmuls()
    assert {k: rec[k] for k in ("A", "B", "C", "D", "bias", "m", "n", "k", "epilogue", "alpha", "beta")} == {
        "A": w.data_ptr(), "B": x.data_ptr(), "C": residual.data_ptr(), "D": out.data_ptr(), "bias": b.data_ptr(),
        "m": OUT, "n": M, "k": IN, "epilogue": 4, "alpha": 1.0, "beta": 1.0}
    assert rec["stream"] == 0x57000 + device
    assert {rec[l]["type"] for l in "abcd"} == {code}
    assert fk.plan_count() == 1


@pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float16], ids=str)
@pytest.mark.parametrize("m,in_dim,out_dim", [(3, 4, 6), (1, 64, 8), (9, 31, 17)])
def test_result_matches_pytorch(dtype, m, in_dim, out_dim):
    a = valid(dtype, m, in_dim, out_dim, seed=m * in_dim)
    a.call(fk.fused_linear_bias_residual_cuda, ORDER)
    assert_close_16(a.t["out"], oskevar_ref(a.t["x"], a.t["w"], a.t["b"], a.t["residual"]))


def test_repeated_problems_cost_only_lookups():
    a = valid()
    a.call(fk.fused_linear_bias_residual_cuda, ORDER)
    fk.fake_clear_log()
    a.call(fk.fused_linear_bias_residual_cuda, ORDER)
    assert [l.split("(")[0] for l in fk.fake_log()] == [
        "guard", "cudaGetDevice", "current_stream", "cublasLtMatmul", "guard restore"]
    b = valid(m=4)
    b.t["b"] = a.t["b"]
    b.call(fk.fused_linear_bias_residual_cuda, ORDER)
    assert fk.plan_count() == 2


def test_plan_key_has_no_epilogue_but_messages_name_it():
    import dravolt_fake_lt
    assert not fk.key_has_epilogue() and dravolt_fake_lt.key_has_epilogue()
    fk.fake_heuristic_returned(0)
    with pytest.raises(RuntimeError) as e:
        valid().call(fk.fused_linear_bias_residual_cuda, ORDER)
    assert first_line(e.value) == (
        "cublasLtMatmulAlgoGetHeuristic failed: status=0 returned=0 epilogue=4 dtype=14 m=6 n=3 k=4")


def test_cuda_get_device_failure():
    fk.fake_fail("cudaGetDevice", 3, 1)
    with pytest.raises(RuntimeError) as e:
        valid().call(fk.fused_linear_bias_residual_cuda, ORDER)
    assert first_line(e.value) == "cudaGetDevice failed"
    assert fk.fake_matmuls() == []


def test_runner_state_is_the_modules_own():
    import dravolt_fake_lt as other
    other.fake_reset()
    valid().call(fk.fused_linear_bias_residual_cuda, ORDER)
    assert fk.plan_count() == 1 and other.plan_count() == 0
    assert fk.lt_device() == 0 and other.lt_device() == -1


def test_errors_name_the_function_that_raised_them():
    out = run_reporting("""
import oskevar_fake_lt as fk
from test_oskevar import valid, ORDER
def report(prepare, args=None):
    fk.fake_reset()
    prepare()
    try:
        (args or valid()).call(fk.fused_linear_bias_residual_cuda, ORDER)
    except RuntimeError as e:
        print(str(e).split("\\n")[1].split(" at ")[0])
bad = valid(); bad.cpu.add("out")
report(lambda: None, bad)
report(lambda: fk.fake_fail("cudaGetDevice", 1, 1))
report(lambda: fk.fake_fail("cublasLtCreate", 7, 1))
report(lambda: fk.fake_fail("cublasLtMatrixLayoutCreate", 7, 3))
report(lambda: fk.fake_fail("cublasLtMatmul", 7, 1))
""")
    assert out.split("\n")[:5] == [
        "Exception raised from check_inputs",
        "Exception raised from fused_linear_bias_residual_cuda",
        "Exception raised from ensure_lt",
        "Exception raised from get_plan",
        "Exception raised from lt_matmul",
    ]
