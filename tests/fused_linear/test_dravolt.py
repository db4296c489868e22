"""dravolt through its Python binding: every check in table order on CUDA-device tensors over host
memory; then, in the test build whose runner and device calls are the recording fake, the device
guard, the two products with their documented operands, and the result against PyTorch."""
import pytest
import torch

import dravolt
import dravolt_fake_lt as fk
import tarnvik_test_tensors as tt
from fl_support import (Args, all_float32, assert_close_16, dravolt_ref, expect_checks_passed, expect_message,
                        expect_rules_in_order, extra_dim, first_line, non_contiguous,
                        not_cuda, other_dtype, random_tensor, reshape, run_reporting)

ORDER = ["out", "hidden", "x", "w1", "b1", "w2", "b2", "residual"]
M, IN, HID, OUT = 3, 4, 5, 6


def valid(dtype=torch.bfloat16, m=M, in_dim=IN, hid=HID, out_dim=OUT, seed=0):
    g = torch.Generator().manual_seed(seed)
    return Args({
        "out": torch.zeros(m, out_dim, dtype=dtype),
        "hidden": torch.zeros(m, hid, dtype=dtype),
        "x": random_tensor(g, dtype, m, in_dim),
        "w1": random_tensor(g, dtype, hid, in_dim, scale=0.5),
        "b1": random_tensor(g, dtype, hid),
        "w2": random_tensor(g, dtype, out_dim, hid, scale=0.5),
        "b2": random_tensor(g, dtype, out_dim),
        "residual": random_tensor(g, dtype, m, out_dim),
    })


# The 39 checks in order: (what breaks the rule, message).
ROWS = [
    (not_cuda("x"), "x must be CUDA"),
    (not_cuda("w1"), "w1 must be CUDA"),
    (not_cuda("w2"), "w2 must be CUDA"),
    (not_cuda("b1"), "b1 must be CUDA"),
    (not_cuda("b2"), "b2 must be CUDA"),
    (not_cuda("residual"), "residual must be CUDA"),
    (not_cuda("out"), "out must be CUDA"),
    (not_cuda("hidden"), "hidden must be CUDA"),
    (extra_dim("x"), "x must be 2D (M, in_dim)"),
    (extra_dim("w1"), "w1 must be 2D (hidden_dim, in_dim)"),
    (extra_dim("w2"), "w2 must be 2D (out_dim, hidden_dim)"),
    (extra_dim("b1"), "b1 must be 1D (hidden_dim,)"),
    (extra_dim("b2"), "b2 must be 1D (out_dim,)"),
    (extra_dim("out"), "out must be 2D (M, out_dim)"),
    (extra_dim("hidden"), "hidden must be 2D (M, hidden_dim)"),
    (extra_dim("residual"), "residual must be 2D (M, out_dim)"),
    (non_contiguous("x"), "x must be contiguous"),
    (non_contiguous("w1"), "w1 must be contiguous"),
    (non_contiguous("w2"), "w2 must be contiguous"),
    (non_contiguous("b1"), "b1 must be contiguous"),
    (non_contiguous("b2"), "b2 must be contiguous"),
    (non_contiguous("out"), "out must be contiguous"),
    (non_contiguous("hidden"), "hidden must be contiguous"),
    (non_contiguous("residual"), "residual must be contiguous"),
    (other_dtype("w1"), "x and w1 must have same dtype"),
    (other_dtype("w2"), "x and w2 must have same dtype"),
    (other_dtype("b1"), "x and b1 must have same dtype"),
    (other_dtype("b2"), "x and b2 must have same dtype"),
    (other_dtype("out"), "x and out must have same dtype"),
    (other_dtype("hidden"), "x and hidden must have same dtype"),
    (other_dtype("residual"), "x and residual must have same dtype"),
    (all_float32, "Only float16/bfloat16 are supported"),
    (reshape("w1", (HID, IN + 1)), "w1 must have shape (hidden_dim, in_dim)"),
    (reshape("b1", (HID + 1,)), "b1 must have shape (hidden_dim,)"),
    (reshape("hidden", (M + 1, HID)), "hidden must have shape (M, hidden_dim)"),
    (reshape("w2", (OUT, HID + 1)), "w2 must have shape (out_dim, hidden_dim)"),
    (reshape("b2", (OUT + 1,)), "b2 must have shape (out_dim,)"),
    (reshape("out", (M, OUT + 1)), "out must have shape (M, out_dim)"),
    (reshape("residual", (M + 1, OUT)), "residual must have shape (M, out_dim)"),
]
assert len(ROWS) == 39

# Further ways to break the shape rules: the second extent of hidden, the first of out and
# residual's second.
MORE_SHAPE_CASES = [
    (reshape("hidden", (M, HID + 1)), "hidden must have shape (M, hidden_dim)"),
    (reshape("out", (M + 1, OUT)), "out must have shape (M, out_dim)"),
    (reshape("residual", (M, OUT + 1)), "residual must have shape (M, out_dim)"),
]

MODULES = [pytest.param(dravolt, id="dravolt"), pytest.param(fk, id="test-build")]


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
    expect_message(a, module.dravolt_gelu_bias_residual_cuda, ORDER, message)
    assert fk.fake_log() == []  # nothing reached the device, the guard or the runner


@pytest.mark.parametrize("module", MODULES)
def test_first_broken_rule_in_table_order_wins(module):
    expect_rules_in_order(valid(), ROWS, module.dravolt_gelu_bias_residual_cuda, ORDER)


@pytest.mark.parametrize("breakers,message", [
    ([other_dtype("out", torch.float32), non_contiguous("out")], "out must be contiguous"),
    ([all_float32], "Only float16/bfloat16 are supported"),
    ([other_dtype("x", torch.bfloat16), other_dtype("w1", torch.float16)], "x and w1 must have same dtype"),
    ([reshape("w2", (OUT, HID + 2)), reshape("b2", (OUT + 1,))], "w2 must have shape (out_dim, hidden_dim)"),
], ids=["out non-contiguous and wrong dtype", "all float32", "bf16 x with fp16 w1", "w2 against w1"])
def test_several_broken_rules(breakers, message):
    a = valid()
    for b in breakers:
        b(a)
    expect_message(a, dravolt.dravolt_gelu_bias_residual_cuda, ORDER, message)


@pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float16], ids=str)
def test_a_valid_call_passes_every_check_and_reaches_the_device(dtype):
    expect_checks_passed(valid(dtype), ROWS, dravolt.dravolt_gelu_bias_residual_cuda, ORDER)


def test_binding():
    f = dravolt.dravolt_gelu_bias_residual_cuda
    assert "Dravolt: fc1+gelu+bias then fc2+bias+residual (CUDA)" in f.__doc__
    assert f.__doc__.startswith("dravolt_gelu_bias_residual_cuda(arg0: torch.Tensor, arg1: torch.Tensor, "
                                "arg2: torch.Tensor, arg3: torch.Tensor, arg4: torch.Tensor, arg5: torch.Tensor, "
                                "arg6: torch.Tensor, arg7: torch.Tensor) -> None")
    assert [n for n in dir(dravolt) if not n.startswith("__")] == ["dravolt_gelu_bias_residual_cuda"]
    ts = valid().aliases(ORDER)
    with pytest.raises(TypeError):
        f(**dict(zip(ORDER, ts)))
    with pytest.raises(TypeError):
        f(*ts[:7])
    with pytest.raises(TypeError):
        f(*ts[:7], 1.0)


# --- the test build: the runner and device calls on the recording fake ---------------------------

def ptr(t):
    return t.data_ptr()


@pytest.mark.parametrize("dtype,code", [(torch.bfloat16, 14), (torch.float16, 2)], ids=["bf16", "fp16"])
@pytest.mark.parametrize("device", [0, 2])
def test_the_runner_receives_the_documented_products(dtype, code, device):
    a = valid(dtype)
    out, hidden, x, w1, b1, w2, b2, residual = a.aliases(ORDER, device)
    assert fk.dravolt_gelu_bias_residual_cuda(out, hidden, x, w1, b1, w2, b2, residual) is None
    log = fk.fake_log()
    assert log[:3] == [f"guard({device})", f"cudaGetDevice() -> {device}", f"current_stream({device})"]
    assert log[-1] == "guard restore(0)"
    assert fk.lt_device() == device
    fc1, fc2 = fk.fake_matmuls()
    stream = 0x57000 + device
    assert {k: fc1[k] for k in ("A", "B", "C", "D", "bias", "m", "n", "k", "epilogue", "alpha", "beta")} == {
        "A": ptr(w1), "B": ptr(x), "C": ptr(hidden), "D": ptr(hidden), "bias": ptr(b1),
        "m": HID, "n": M, "k": IN, "epilogue": 36, "alpha": 1.0, "beta": 0.0}
    assert {k: fc2[k] for k in ("A", "B", "C", "D", "bias", "m", "n", "k", "epilogue", "alpha", "beta")} == {
        "A": ptr(w2), "B": ptr(hidden), "C": ptr(residual), "D": ptr(out), "bias": ptr(b2),
        "m": OUT, "n": M, "k": HID, "epilogue": 4, "alpha": 1.0, "beta": 1.0}
    for rec in (fc1, fc2):
        assert rec["stream"] == stream and rec["workspace_bytes"] == 134217728
        assert {rec[l]["type"] for l in "abcd"} == {code}
    assert fk.plan_count() == 2


@pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float16], ids=str)
@pytest.mark.parametrize("m,in_dim,hid,out_dim", [(3, 4, 5, 6), (1, 16, 32, 8), (7, 33, 17, 9)])
def test_result_matches_pytorch(dtype, m, in_dim, hid, out_dim):
    a = valid(dtype, m, in_dim, hid, out_dim, seed=m + in_dim)
    a.t["hidden"].fill_(float("nan"))  # old contents of hidden must not contribute
    a.call(fk.dravolt_gelu_bias_residual_cuda, ORDER)
    hidden_ref, out_ref = dravolt_ref(a.t["x"], a.t["w1"], a.t["b1"], a.t["w2"], a.t["b2"], a.t["residual"])
    assert_close_16(a.t["hidden"], hidden_ref)
    assert_close_16(a.t["out"], out_ref, ulps=4)
    # fc2 reads the 16-bit hidden values of fc1.
    exact = (a.t["hidden"].float() @ a.t["w2"].float().T + a.t["b2"].float() + a.t["residual"].float()).to(dtype)
    assert_close_16(a.t["out"], exact)


def test_plans_are_built_once_per_problem():
    a = valid()
    a.call(fk.dravolt_gelu_bias_residual_cuda, ORDER)
    a.call(fk.dravolt_gelu_bias_residual_cuda, ORDER)
    assert fk.plan_count() == 2
    # A token count not seen before: two more plans (the bias pointers are the same).
    b = valid(m=5)
    b.t["b1"], b.t["b2"] = a.t["b1"], a.t["b2"]
    b.call(fk.dravolt_gelu_bias_residual_cuda, ORDER)
    assert fk.plan_count() == 4
    fk.fake_clear_log()
    b.call(fk.dravolt_gelu_bias_residual_cuda, ORDER)
    assert [l.split("(")[0] for l in fk.fake_log()] == [
        "guard", "cudaGetDevice", "current_stream", "cublasLtMatmul", "cublasLtMatmul", "guard restore"]


def test_no_rows_go_to_cublaslt_unchanged():
    a = valid(m=0)
    a.call(fk.dravolt_gelu_bias_residual_cuda, ORDER)
    assert [r["n"] for r in fk.fake_matmuls()] == [0, 0]


def test_cuda_get_device_failure():
    fk.fake_fail("cudaGetDevice", 100, 1)
    with pytest.raises(RuntimeError) as e:
        valid().call(fk.dravolt_gelu_bias_residual_cuda, ORDER, device=1)
    assert first_line(e.value) == "cudaGetDevice failed"
    assert fk.fake_log() == ["guard(1)", "cudaGetDevice() -> status 100", "guard restore(0)"]


@pytest.mark.parametrize("fn,nth,message", [
    ("cublasLtMatmulAlgoGetHeuristic", 2,
     "cublasLtMatmulAlgoGetHeuristic failed: status=15 returned=0 epilogue=4 dtype=14 m=6 n=3 k=5"),
    ("cublasLtMatmul", 2, "cublasLtMatmul failed: status=15 epilogue=4 dtype=14 m=6 n=3 k=5 beta=1"),
])
def test_a_failure_in_fc2_leaves_hidden_computed(fn, nth, message):
    a = valid()
    fk.fake_fail(fn, 15, nth)
    with pytest.raises(RuntimeError) as e:
        a.call(fk.dravolt_gelu_bias_residual_cuda, ORDER)
    assert first_line(e.value) == message
    hidden_ref, _ = dravolt_ref(a.t["x"], a.t["w1"], a.t["b1"], a.t["w2"], a.t["b2"], a.t["residual"])
    assert_close_16(a.t["hidden"], hidden_ref)
    assert torch.count_nonzero(a.t["out"]) == 0
    assert fk.fake_log()[-1] == "guard restore(0)"


def test_a_failure_in_fc1_names_its_epilogue_and_sizes():
    fk.fake_heuristic_returned(0)
    with pytest.raises(RuntimeError) as e:
        valid(torch.float16).call(fk.dravolt_gelu_bias_residual_cuda, ORDER)
    assert first_line(e.value) == (
        "cublasLtMatmulAlgoGetHeuristic failed: status=0 returned=0 epilogue=36 dtype=2 m=5 n=3 k=4")
    assert fk.plan_count() == 0


def test_errors_name_the_function_that_raised_them():
    out = run_reporting("""
import torch, dravolt_fake_lt as fk
from test_dravolt import valid, ORDER
def report(prepare, args=None):
    fk.fake_reset()
    prepare()
    a = args or valid()
    try:
        a.call(fk.dravolt_gelu_bias_residual_cuda, ORDER)
    except RuntimeError as e:
        print(str(e).split("\\n")[1].split(" at ")[0])
bad = valid(); bad.cpu.add("x")
report(lambda: None, bad)
report(lambda: fk.fake_fail("cudaGetDevice", 1, 1))
report(lambda: fk.fake_fail("cudaMalloc", 2, 1))
report(lambda: fk.fake_heuristic_returned(0))
report(lambda: fk.fake_fail("cublasLtMatmul", 7, 1))
""")
    assert out.split("\n")[:5] == [
        "Exception raised from check_inputs",
        "Exception raised from dravolt_gelu_bias_residual_cuda",
        "Exception raised from ensure_lt",
        "Exception raised from get_plan",
        "Exception raised from lt_matmul",
    ]
