"""cadrune.reshape_and_cache_flash through its real Python binding, with CUDA-device tensors over
host memory: every argument check with its message and in its order, the empty-input return, and
the device guard reached once every check has passed (on a machine without a GPU it then fails
with PyTorch's CUDA error, which is how these tests see that all checks passed)."""
import os
import subprocess
import sys
import textwrap

import pytest
import torch

import cadrune
import tarnvik_test_tensors as tt

ORDER = ["key", "value", "key_cache", "value_cache", "slot_mapping", "kv_cache_dtype", "k_scale",
         "v_scale"]
T, H, D, BS, B = 2, 4, 16, 4, 3


def cuda(t, device=0):
    return tt.cuda_alias(t, device)


def hnd_cache(b, bs, h, d, dtype):
    """A cache stored [B, H, block_size, D] and handed over as [B, block_size, H, D]."""
    return cuda(torch.zeros(b, h, bs, d, dtype=dtype).transpose(1, 2))


def base(mode="auto", dtype=torch.float16, cache_dtype=None):
    """Arguments that pass every check."""
    if cache_dtype is None:
        cache_dtype = torch.uint8 if mode in ("fp8", "fp8_e4m3") else dtype
    return {
        "key": cuda(torch.zeros(T, H, D, dtype=dtype)),
        "value": cuda(torch.zeros(T, H, D, dtype=dtype)),
        "key_cache": cuda(torch.zeros(B, BS, H, D, dtype=cache_dtype)),
        "value_cache": cuda(torch.zeros(B, BS, H, D, dtype=cache_dtype)),
        "slot_mapping": cuda(torch.arange(T, dtype=torch.int64)),
        "kv_cache_dtype": mode,
        "k_scale": cuda(torch.ones(1)),
        "v_scale": cuda(torch.ones(1)),
    }


def call(args):
    return cadrune.reshape_and_cache_flash(*[args[name] for name in ORDER])


def expect_device_reached(args):
    """Every check passed: the call got as far as the device guard."""
    with pytest.raises(RuntimeError) as info:
        call(args)
    assert str(info.value).startswith("CUDA error"), str(info.value)


# ---- mutations: each breaks one row's condition -----------------------------------------------

def on_cpu(name):
    def f(a):
        a[name] = tt.host_alias(a[name])
    return f


def on_device_1(name):
    def f(a):
        a[name] = cuda(tt.host_alias(a[name]).clone(), 1)
    return f


def set_(name, make):
    def f(a):
        a[name] = make()
    return f


def f16(*shape):
    return cuda(torch.zeros(*shape, dtype=torch.float16))


def z16(*shape):
    """A CPU float16 tensor, to cut a view from before it becomes a CUDA alias (views of the alias
    itself would ask PyTorch for the device)."""
    return torch.zeros(*shape, dtype=torch.float16)


BREAK = {
    1: on_cpu("key"),
    2: on_cpu("value"),
    3: on_cpu("key_cache"),
    4: on_cpu("value_cache"),
    5: on_cpu("slot_mapping"),
    6: on_cpu("k_scale"),
    7: on_cpu("v_scale"),
    8: on_device_1("value"),
    9: on_device_1("key_cache"),
    10: on_device_1("value_cache"),
    11: on_device_1("slot_mapping"),
    12: on_device_1("k_scale"),
    13: on_device_1("v_scale"),
    14: set_("slot_mapping", lambda: cuda(torch.zeros(2 * T, dtype=torch.int64)[::2])),
    15: set_("key", lambda: f16(T, H * D)),
    16: set_("value", lambda: f16(T, H * D)),
    17: set_("key_cache", lambda: f16(B, BS, H * D)),
    18: set_("value_cache", lambda: f16(B, BS, H * D)),
    19: set_("slot_mapping", lambda: cuda(torch.zeros(T, 1, dtype=torch.int64))),
    20: set_("value", lambda: f16(T + 1, H, D)),
    21: set_("slot_mapping", lambda: cuda(torch.zeros(T + 1, dtype=torch.int64))),
    22: set_("key_cache", lambda: f16(B, BS, H + 1, D)),
    23: set_("value_cache", lambda: f16(B, BS, H + 1, D)),
    24: set_("key_cache", lambda: f16(B, BS, H, D + 8)),
    25: set_("value_cache", lambda: f16(B, BS, H, D + 8)),
    26: set_("key", lambda: cuda(z16(T, H, 2 * D)[:, :, ::2])),
    27: set_("value", lambda: cuda(z16(T, H, 2 * D)[:, :, ::2])),
    28: set_("key", lambda: cuda(z16(T, H, D + 8)[:, :, :D])),
    29: set_("value", lambda: cuda(z16(T, H, D + 8)[:, :, :D])),
    30: set_("key", lambda: cuda(z16(T * H * D).as_strided((T, H, D), (H * D - 1, D, 1)))),
    31: set_("value", lambda: cuda(z16(T * H * D).as_strided((T, H, D), (H * D - 1, D, 1)))),
    32: set_("key", lambda: cuda(torch.zeros(T, H, D))),
    33: set_("value", lambda: cuda(torch.zeros(T, H, D, dtype=torch.bfloat16))),
    34: set_("k_scale", lambda: cuda(torch.ones(1, dtype=torch.float64))),
    35: set_("v_scale", lambda: cuda(torch.ones(1, dtype=torch.float64))),
    36: set_("k_scale", lambda: cuda(torch.ones(2))),
    37: set_("v_scale", lambda: cuda(torch.ones(2))),
}


def break_38(a):
    # "auto" mode, HND cache, H x D = 16 < 32.
    a["key"], a["value"] = f16(T, 2, 8), f16(T, 2, 8)
    a["key_cache"] = hnd_cache(B, BS, 2, 8, torch.float16)
    a["value_cache"] = hnd_cache(B, BS, 2, 8, torch.float16)


def break_39(a):
    a["kv_cache_dtype"] = "fp8"  # caches stay float16


def break_40(a):
    a["kv_cache_dtype"] = "fp8_e4m3"
    a["key_cache"] = cuda(torch.zeros(B, BS, H, D, dtype=torch.uint8))


def break_41(a):
    a["kv_cache_dtype"] = "FP8"


def break_42(a):
    a["key_cache"] = cuda(torch.zeros(B, BS, H, D, dtype=torch.uint8))


def break_43(a):
    a["value_cache"] = cuda(torch.zeros(B, BS, H, D, dtype=torch.bfloat16))


def break_44(a):
    a["key_cache"] = f16(B, 0, H, D)


def break_45(a):
    a["value_cache"] = cuda(torch.zeros(B, BS + 1, H, D, dtype=a["value_cache"].dtype)[:, :BS])


BREAK.update({38: break_38, 39: break_39, 40: break_40, 41: break_41, 42: break_42, 43: break_43,
              44: break_44, 45: break_45})

MESSAGE = {
    1: "key must be CUDA",
    2: "value must be CUDA",
    3: "key_cache must be CUDA",
    4: "value_cache must be CUDA",
    5: "slot_mapping must be CUDA",
    6: "k_scale must be CUDA",
    7: "v_scale must be CUDA",
    8: "key and value must be on the same device",
    9: "key_cache and key must be on the same device",
    10: "value_cache and key must be on the same device",
    11: "slot_mapping and key must be on the same device",
    12: "k_scale and key must be on the same device",
    13: "v_scale and key must be on the same device",
    14: "slot_mapping must be contiguous",
    15: "key must have shape [T, H, D]",
    16: "value must have shape [T, H, D]",
    17: "key_cache must have shape [B, block_size, H, D]",
    18: "value_cache must have shape [B, block_size, H, D]",
    19: "slot_mapping must have shape [T]",
    20: "key and value must match shape",
    21: "slot_mapping and key must have matching T",
    22: "key_cache H must match key H",
    23: "value_cache H must match key H",
    24: "key_cache D must match key D",
    25: "value_cache D must match key D",
    26: "key last dimension must be contiguous",
    27: "value last dimension must be contiguous",
    28: "key head dimension must be contiguous",
    29: "value head dimension must be contiguous",
    30: "key stride(0) must be >= H*D",
    31: "value stride(0) must be >= H*D",
    32: "key must be float16 or bfloat16",
    33: "value dtype must match key dtype",
    34: "k_scale must be float32",
    35: "v_scale must be float32",
    36: "k_scale must be a scalar tensor",
    37: "v_scale must be a scalar tensor",
    38: "HND kv_cache layout requires num_heads * head_size >= 32",
    39: "fp8 kv-cache requires key_cache uint8 view",
    40: "fp8 kv-cache requires value_cache uint8 view",
    41: "Unsupported kv_cache_dtype: FP8",
    42: "key_cache dtype must match key dtype for kv_cache_dtype=auto",
    43: "value_cache dtype must match key dtype for kv_cache_dtype=auto",
    44: "block_size must be positive",
    45: "key_cache and value_cache must have matching stride(0)",
}

# Row under test -> a later row also broken in the same call: the earlier row's message must win,
# which pins every row to its place in the order. The later break is applied first, so that the
# row under test has the last word where both touch one argument.
LATER = {1: 2, 2: 3, 3: 4, 4: 5, 5: 6, 6: 7, 7: 8, 8: 9, 9: 10, 10: 11, 11: 12, 12: 13, 13: 14,
         14: 15, 15: 16, 16: 17, 17: 18, 18: 19, 19: 20, 20: 21, 21: 22, 22: 23, 23: 24, 24: 25,
         25: 26, 26: 27, 27: 28, 28: 29, 29: 30, 30: 31, 31: 32, 32: 33, 33: 34, 34: 35, 35: 36,
         36: 37, 37: 38, 38: 41, 39: 44, 40: 45, 41: 42, 42: 43, 43: 44, 44: 45, 45: None}


def test_every_row_is_covered():
    assert sorted(BREAK) == list(range(1, 46)) == sorted(MESSAGE) == sorted(LATER)


@pytest.mark.parametrize("row", range(1, 46))
def test_a_broken_row_alone_raises_its_message(row):
    args = base()
    BREAK[row](args)
    with pytest.raises(RuntimeError) as info:
        call(args)
    assert str(info.value) == MESSAGE[row]


@pytest.mark.parametrize("row", [r for r in range(1, 46) if LATER[r] is not None])
def test_a_row_is_checked_before_the_later_ones(row):
    args = base()
    BREAK[LATER[row]](args)
    BREAK[row](args)
    with pytest.raises(RuntimeError) as info:
        call(args)
    assert str(info.value) == MESSAGE[row]


def test_the_valid_base_reaches_the_device_guard():
    expect_device_reached(base())


def test_every_argument_on_the_second_device_is_one_device():
    args = base()
    for name in ORDER:
        if name != "kv_cache_dtype":
            on_device_1(name)(args)
    expect_device_reached(args)
    # The guard follows key: key alone on another device is reported against value.
    args = base()
    on_device_1("key")(args)
    with pytest.raises(RuntimeError, match="^key and value must be on the same device$"):
        call(args)


# ---- accepted variations: each passes every check ----------------------------------------------

def fp8_hnd_small(a):
    a["kv_cache_dtype"] = "fp8"
    a["key"], a["value"] = f16(T, 2, 8), f16(T, 2, 8)
    a["key_cache"] = hnd_cache(B, BS, 2, 8, torch.uint8)
    a["value_cache"] = hnd_cache(B, BS, 2, 8, torch.uint8)


def auto_hnd_32(a):
    a["key"], a["value"] = f16(T, 2, 16), f16(T, 2, 16)
    a["key_cache"] = hnd_cache(B, BS, 2, 16, torch.float16)
    a["value_cache"] = hnd_cache(B, BS, 2, 16, torch.float16)


def no_heads(a):
    a["key"], a["value"] = f16(T, 0, D), f16(T, 0, D)
    a["key_cache"], a["value_cache"] = f16(B, BS, 0, D), f16(B, BS, 0, D)


def head_size_0_fp8(a):
    # Only hand-made strides make an HND cache with no head dimension.
    a["kv_cache_dtype"] = "fp8"
    a["key"] = cuda(z16(T * H).as_strided((T, H, 0), (H, 0, 1)))
    a["value"] = cuda(z16(T * H).as_strided((T, H, 0), (H, 0, 1)))
    a["key_cache"] = cuda(torch.zeros(B * BS * H, dtype=torch.uint8).as_strided(
        (B, BS, H, 0), (BS * H, H, 1, 1)))
    a["value_cache"] = cuda(torch.zeros(B * BS * H, dtype=torch.uint8).as_strided(
        (B, BS, H, 0), (BS * H, H, 1, 1)))


def long_rows(a):
    a["key"] = cuda(z16(T, H * D + 24).as_strided((T, H, D), (H * D + 24, D, 1)))
    a["value"] = cuda(z16(T, H * D + 16).as_strided((T, H, D), (H * D + 16, D, 1), 8))


def scale_shape(shape):
    def f(a):
        a["k_scale"] = cuda(torch.ones(shape))
        a["v_scale"] = cuda(torch.ones(shape))
    return f


def mode(name, cache_dtype):
    def f(a):
        a["kv_cache_dtype"] = name
        a["key_cache"] = cuda(torch.zeros(B, BS, H, D, dtype=cache_dtype))
        a["value_cache"] = cuda(torch.zeros(B, BS, H, D, dtype=cache_dtype))
    return f


def bf16(a):
    for name in ("key", "value", "key_cache", "value_cache"):
        a[name] = cuda(torch.zeros(tuple(a[name].shape), dtype=torch.bfloat16))


def slot_int32(a):
    # The element type of slot_mapping is not checked; the typed access after the guard is.
    a["slot_mapping"] = cuda(torch.zeros(T, dtype=torch.int32))


def value_cache_other_strides(a):
    # Only stride(0) of the two caches is compared.
    a["value_cache"] = cuda(z16(B * BS * H * D).as_strided((B, BS, H, D), (BS * H * D, D, BS * D, 1)))


ACCEPTED = {
    "fp8 HND with H*D < 32": fp8_hnd_small,
    "auto HND with H*D = 32": auto_hnd_32,
    "no heads, NHD": no_heads,
    "head size 0, HND, fp8": head_size_0_fp8,
    "rows longer than H*D": long_rows,
    "scale shape []": scale_shape(()),
    "scale shape [1, 1]": scale_shape((1, 1)),
    "mode fp8": mode("fp8", torch.uint8),
    "mode fp8_e4m3": mode("fp8_e4m3", torch.uint8),
    "bfloat16": bf16,
    "bfloat16 fp8": lambda a: (bf16(a), mode("fp8", torch.uint8)(a)),
    "int32 slot_mapping": slot_int32,
    "value_cache with other strides above dimension 0": value_cache_other_strides,
}


@pytest.mark.parametrize("name", ACCEPTED)
def test_accepted_variation_passes_every_check(name):
    args = base()
    ACCEPTED[name](args)
    expect_device_reached(args)


def test_float64_and_two_element_scales_are_refused_in_auto_mode_too():
    for broken, message in ((34, MESSAGE[34]), (36, MESSAGE[36])):
        args = base("auto")
        BREAK[broken](args)
        with pytest.raises(RuntimeError, match=f"^{message}$"):
            call(args)


def test_unsupported_modes_are_named():
    for name in ("FP8", "Auto", "fp8_e5m2", "", "auto "):
        args = base()
        args["kv_cache_dtype"] = name
        with pytest.raises(RuntimeError) as info:
            call(args)
        assert str(info.value) == "Unsupported kv_cache_dtype: " + name


# ---- no tokens --------------------------------------------------------------------------------

def empty(a, slot_dtype=torch.int64):
    a["key"], a["value"] = f16(0, H, D), f16(0, H, D)
    a["slot_mapping"] = cuda(torch.zeros(0, dtype=slot_dtype))


@pytest.mark.parametrize("slot_dtype", [torch.int64, torch.int32, torch.float32, torch.uint8])
def test_no_tokens_returns_without_touching_the_device(slot_dtype):
    args = base()
    empty(args, slot_dtype)
    assert call(args) is None
    # Row 45 is not reached either.
    break_45(args)
    assert call(args) is None
    fp8 = base("fp8")
    empty(fp8, slot_dtype)
    break_45(fp8)
    assert call(fp8) is None


def test_no_tokens_still_runs_rows_1_to_44():
    for row, mutate in ((1, BREAK[1]), (14, BREAK[14]), (41, break_41), (44, break_44)):
        args = base()
        empty(args)
        mutate(args)
        with pytest.raises(RuntimeError) as info:
            call(args)
        assert str(info.value) == MESSAGE[row], row


def test_mismatched_stride0_is_refused_only_with_tokens():
    args = base()
    break_45(args)
    with pytest.raises(RuntimeError, match=r"^key_cache and value_cache must have matching stride\(0\)$"):
        call(args)


# ---- the binding --------------------------------------------------------------------------------

def test_docstring_and_signature():
    assert cadrune.reshape_and_cache_flash.__doc__ == (
        "reshape_and_cache_flash(arg0: torch.Tensor, arg1: torch.Tensor, arg2: torch.Tensor, "
        "arg3: torch.Tensor, arg4: torch.Tensor, arg5: str, arg6: torch.Tensor, "
        "arg7: torch.Tensor) -> None\n\nreshape_and_cache_flash (CUDA)\n")
    assert [n for n in dir(cadrune) if not n.startswith("__")] == ["reshape_and_cache_flash"]


def test_arguments_are_positional_and_converted():
    args = base()
    with pytest.raises(TypeError):
        cadrune.reshape_and_cache_flash(*[args[n] for n in ORDER[:-1]], v_scale=args["v_scale"])
    with pytest.raises(TypeError):
        cadrune.reshape_and_cache_flash(*[args[n] for n in ORDER[:-1]])
    bad = dict(args, kv_cache_dtype=8)
    with pytest.raises(TypeError):
        call(bad)
    bad = dict(args, k_scale=1.0)
    with pytest.raises(TypeError):
        call(bad)


def test_failures_report_the_function_that_raised_them():
    # PyTorch shows the raising function in the message when asked for C++ stack traces.
    script = textwrap.dedent(f"""
        import sys
        sys.path[:0] = {[os.path.dirname(cadrune.__file__), os.path.dirname(tt.__file__)]!r}
        import torch, cadrune, tarnvik_test_tensors as tt
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        import test_cadrune_checks as m
        for row in (1, 44, 45):
            a = m.base()
            m.BREAK[row](a)
            try:
                m.call(a)
            except RuntimeError as e:
                print(row, str(e).split(" at ")[0].splitlines()[-1])
        """)
    env = dict(os.environ, TORCH_SHOW_CPP_STACKTRACES="1", TORCH_DISABLE_ADDR2LINE="1")
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True,
                         check=True).stdout.splitlines()
    assert out == ["1 Exception raised from check_inputs",
                   "44 Exception raised from check_inputs",
                   "45 Exception raised from reshape_and_cache_flash"]
