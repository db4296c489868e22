"""Every check of the block-alignment entries, in order and with its exact kind and message, for
each kernel class and both `topk_ids` types, through the tvm_ffi client (tensor objects) and
straight into the entry (raw DLTensor pointers). A failed check writes nothing."""
import numpy as np
import pytest

from block_alignment_support import Guarded, Problem, argument_names, config, library

SIGNATURES = {
    "gorvale": (" when calling: `__call__(topk_ids: Tensor([n0, 8], int64), token_lora_mapping: Tensor([n0], int32), "
                "sorted_token_ids: Tensor([n1], int32), expert_ids: Tensor([n2], int32), "
                "num_tokens_post_pad: Tensor([n3], int32), sorted_stride: Tensor([1], int32), "
                "expert_stride: Tensor([1], int32), expert_map: Tensor([64], int32), "
                "cumsum_buffer: Tensor([n4], int32))`"),
    "gorvale_k1": (" when calling: `__call__(topk_ids: Tensor([n0, 1], int32), token_lora_mapping: Tensor([n0], int32), "
                   "sorted_token_ids: Tensor([n1], int32), expert_ids: Tensor([n2], int32), "
                   "num_tokens_post_pad: Tensor([n3], int32), sorted_stride: Tensor([1], int32), "
                   "expert_stride: Tensor([1], int32), expert_map: Tensor([1], int32), "
                   "cumsum_buffer: Tensor([n4], int32))`"),
    "hestmar": (" when calling: `__call__(topk_ids: Tensor([n0, 8], int64), token_lora_mapping: Tensor([n0], int32), "
                "sorted_token_ids: Tensor([n1], int32), expert_ids: Tensor([n2], int32), "
                "num_tokens_post_pad: Tensor([n3], int32), sorted_stride: Tensor([1], int32), "
                "expert_stride: Tensor([1], int32), expert_map: Tensor([64], int32))`"),
    "ivrenta": (" when calling: `__call__(topk_ids: Tensor([n0, 8], int64), sorted_token_ids: Tensor([n1], int32), "
                "expert_ids: Tensor([n2], int32), num_tokens_post_pad: Tensor([1], int32), "
                "expert_map: Tensor([64], int32), cumsum_buffer: Tensor([64], int32))`"),
    "jossamir": (" when calling: `__call__(topk_ids: Tensor([n0, 8], int64), sorted_token_ids: Tensor([n1], int32), "
                 "expert_ids: Tensor([n2], int32), num_tokens_post_pad: Tensor([1], int32), "
                 "expert_map: Tensor([64], int32))`"),
}

# One library per class and `topk_ids` type (and the K = 1, E = 1 build).
LIBRARIES = [
    "gorvale_i64_k8_e64_b112_noemap_sm87", "gorvale_i32_k8_e64_b128_noemap_sm87",
    "gorvale_i32_k1_e1_b16_noemap_sm87",
    "hestmar_i64_k8_e64_b32_noemap_sm87", "hestmar_i32_k8_e64_b16_noemap_sm87",
    "ivrenta_i64_k8_e64_b64_noemap_sm87", "ivrenta_i32_k8_e64_b32_noemap_sm87",
    "jossamir_i64_k8_e64_b48_noemap_sm87", "jossamir_i32_k8_e64_b48_noemap_sm87",
]
COUNTS = {"gorvale": 9, "hestmar": 8, "ivrenta": 6, "jossamir": 5}
INT32_RANGE = ", expected to be in int32 range [-2147483648, 2147483647]"
FORMS = ["tvm_ffi", "raw"]


def signature(cfg):
    text = SIGNATURES["gorvale_k1" if cfg.k == 1 else cfg.family]
    return text if cfg.ids == "i64" else text.replace("int64", "int32")


def problem(cfg, n0=3):
    ids = (np.arange(n0 * cfg.k) % (cfg.e + 3)).reshape(n0, cfg.k)
    return Problem(cfg, ids, mapping=np.arange(n0) % 2, slots=2) if cfg.lora else Problem(cfg, ids)


def call(cfg, form, args):
    lib = library(cfg)
    return (lib.call if form == "tvm_ffi" else lib.call_raw)(*args)


def position(cfg, name):
    return argument_names(cfg).index(name)


def failure_cases(cfg):
    """(id, argument changes given the problem's records, expected (kind, message))."""
    sig = signature(cfg)
    names = argument_names(cfg)
    k_text = f", expected to be {cfg.k}"
    cases = []

    def tensor_rule(name, expectation):
        return ("ValueError", f"Mismatched Tensor on argument #{position(cfg, name)}{sig}, {expectation}")

    def dim_rule(head, name, part, expectation):
        return ("ValueError", f"{head}{name}.{part}on argument #{position(cfg, name)}{sig}{expectation}")

    for k, name in enumerate(names):
        alignment = 8 if name == "topk_ids" and cfg.ids == "i64" else 4
        ndim = 2 if name == "topk_ids" else 1
        dtype = "int64" if name == "topk_ids" and cfg.ids == "i64" else "int32"
        wrong_dtype = (0, 32, 1) if dtype == "int64" else (0, 64, 1)
        cases += [
            (f"{name}-not-a-tensor", lambda r, n=name: {n: 5},
             ("TypeError", f"Mismatched type on argument #{k}{sig}, expected Tensor")),
            (f"{name}-misaligned", lambda r, n=name, a=alignment: {n: r[n].replace(data=r[n].data + a // 2,
                                                                                 device_type=1)},
             ("ValueError", f"Misaligned Tensor data on argument #{k}{sig}, expected data alignment={alignment} bytes")),
            (f"{name}-ndim", lambda r, n=name: {n: r[n].replace(shape=r[n].shape + (1,), strides=r[n].strides + (1,),
                                                                device_type=1)},
             tensor_rule(name, f"expected ndim={ndim}")),
            (f"{name}-device-type", lambda r, n=name, d=wrong_dtype: {n: r[n].replace(device_type=1, dtype_code=d)},
             tensor_rule(name, "expected device_type=cuda")),
            (f"{name}-dtype", lambda r, n=name, d=wrong_dtype: {n: r[n].replace(dtype_code=d, byte_offset=4)},
             tensor_rule(name, f"expected dtype={dtype}")),
            (f"{name}-byte-offset", lambda r, n=name: {n: r[n].replace(byte_offset=4)},
             tensor_rule(name, "expected byte_offset=0")),
        ]
        if k > 0:
            # The device index is compared before the device type is looked at.
            cases.append((f"{name}-device-index", lambda r, n=name: {n: r[n].replace(device_id=1, device_type=1)},
                          ("ValueError", f"Mismatched device index on argument #{k}{sig}, "
                                         "expected to match topk_ids.device.index")))

    def shape(name, values, strides=None):
        return lambda r: {name: r[name].replace(shape=values, strides=strides or r[name].strides)}

    cases += [
        ("topk_ids-n0-out-of-int32", shape("topk_ids", (2**31, cfg.k)),
         dim_rule("Out of bound ", "topk_ids", "shape[0] ", INT32_RANGE)),
        ("topk_ids-k", shape("topk_ids", (3, cfg.k + 1), (cfg.k + 1, 1)),
         dim_rule("Mismatched ", "topk_ids", "shape[1] ", k_text)),
        ("topk_ids-row-stride", shape("topk_ids", (3, cfg.k), (2 * cfg.k, 1)),
         dim_rule("Mismatched ", "topk_ids", "strides[0] ", k_text)),
    ]
    if cfg.k == 8:
        cases.append(("topk_ids-column-stride-single-row", shape("topk_ids", (1, 8), (8, 2)),
                      dim_rule("Mismatched ", "topk_ids", "strides[1] ", ", expected to be 1")))
    dynamic = ["sorted_token_ids", "expert_ids"]
    fixed_one = ["expert_map"] if cfg.e == 1 else []
    if cfg.lora:
        dynamic.append("num_tokens_post_pad")
        fixed_one += ["sorted_stride", "expert_stride"]
        cases += [
            ("token_lora_mapping-n0-plus-one", shape("token_lora_mapping", (4,)),
             dim_rule("Mismatched ", "token_lora_mapping", "shape[0] ", ", expected to match topk_ids.shape[0]")),
            ("token_lora_mapping-stride", shape("token_lora_mapping", (3,), (2,)),
             dim_rule("Mismatched ", "token_lora_mapping", "strides[0] ", ", expected to be 1")),
        ]
    else:
        fixed_one.append("num_tokens_post_pad")
    if cfg.family == "gorvale":
        dynamic.append("cumsum_buffer")
    for name in dynamic:
        cases += [
            (f"{name}-out-of-int32", shape(name, (2**31,)), dim_rule("Out of bound ", name, "shape[0] ", INT32_RANGE)),
            (f"{name}-negative-out-of-int32", shape(name, (-2**31 - 1,)),
             dim_rule("Out of bound ", name, "shape[0] ", INT32_RANGE)),
            (f"{name}-stride", shape(name, (2,), (2,)), dim_rule("Mismatched ", name, "strides[0] ", ", expected to be 1")),
        ]
    for name in fixed_one:
        cases.append((f"{name}-two-elements", shape(name, (2,)),
                      dim_rule("Mismatched ", name, "shape[0] ", ", expected to be 1")))
    sixty_four = (["expert_map"] if cfg.e == 64 else []) + (["cumsum_buffer"] if cfg.family == "ivrenta" else [])
    for name in sixty_four:
        cases += [
            (f"{name}-32-elements", shape(name, (32,)), dim_rule("Mismatched ", name, "shape[0] ", ", expected to be 64")),
            (f"{name}-stride", shape(name, (64,), (2,)), dim_rule("Mismatched ", name, "strides[0] ", ", expected to be 1")),
        ]
    if cfg.e == 1:
        cases.append(("expert_map-32-elements", shape("expert_map", (32,)),
                      dim_rule("Mismatched ", "expert_map", "shape[0] ", ", expected to be 1")))
    if cfg.lora:
        cases.append(("sorted_stride-zero-dimensional", lambda r: {"sorted_stride": r["sorted_stride"].replace(
            shape=(), strides=())}, tensor_rule("sorted_stride", "expected ndim=1")))
    return cases


CASES = [(name, case_id, change, expected) for name in LIBRARIES
         for case_id, change, expected in failure_cases(config(name))]


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("name,case_id,change,expected", CASES, ids=[f"{c[0]}-{c[1]}" for c in CASES])
def test_failed_check(name, case_id, change, expected, form):
    cfg = config(name)
    p = problem(cfg)
    library(cfg)
    assert call(cfg, form, p.args(**change(p.records()))) == expected
    for g in p._outputs():
        assert np.array_equal(g.full, g.before), "a failed check wrote an output"


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("name", LIBRARIES)
def test_argument_count(name, form):
    cfg = config(name)
    args = problem(cfg).args()
    expected = ("TypeError", f"Expects {COUNTS[cfg.family]} parameters{signature(cfg)}")
    assert call(cfg, form, args[:-1]) == expected
    assert call(cfg, form, args + [args[0]]) == expected
    assert call(cfg, form, [1.5]) == expected, "the count comes before any argument"


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("name", ["gorvale_i64_k8_e64_b64_noemap_sm87", "hestmar_i64_k8_e64_b48_noemap_sm87",
                                  "ivrenta_i64_k8_e64_b16_noemap_sm87", "jossamir_i64_k8_e64_b48_noemap_sm87"])
def test_int64_library_given_int32_ids(name, form):
    cfg = config(name)
    p = problem(cfg)
    ids32 = Guarded(np.zeros((3, 8)), np.int32, alignment=64)
    sig = signature(cfg)
    at8 = ids32.record(shape=(3, 8))
    assert call(cfg, form, p.args(topk_ids=at8)) == (
        "ValueError", f"Mismatched Tensor on argument #0{sig}, expected dtype=int64")
    at4 = at8.replace(data=at8.data + 4)
    assert call(cfg, form, p.args(topk_ids=at4)) == (
        "ValueError", f"Misaligned Tensor data on argument #0{sig}, expected data alignment=8 bytes")


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("name", LIBRARIES)
def test_single_row_passes_any_row_stride(name, form):
    cfg = config(name)
    p = problem(cfg, n0=1)
    r = p.records()["topk_ids"]
    assert call(cfg, form, p.args(topk_ids=r.replace(strides=(5 * cfg.k + 3, 1)))) is None
    p.verify()


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("name", LIBRARIES)
def test_small_output_extents_pass(name, form):
    """n1, n2 and n4 are not compared with anything; here nothing is routed, so the small extents
    are what the kernels touch, and the arrays behind them are large enough for the counting
    block's per-expert writes."""
    cfg = config(name)
    p = Problem(cfg, np.full((2, cfg.k), cfg.e), mapping=[0, 0], slots=1, ss=1, es=1, n1=64, n2=64, n4=64) \
        if cfg.lora else Problem(cfg, np.full((2, cfg.k), cfg.e), n1=64, n2=64)
    r = p.records()
    changes = {"sorted_token_ids": r["sorted_token_ids"].replace(shape=(1,)),
               "expert_ids": r["expert_ids"].replace(shape=(1,))}
    if cfg.family == "gorvale":
        changes["cumsum_buffer"] = r["cumsum_buffer"].replace(shape=(1,))
    assert call(cfg, form, p.args(**changes)) is None


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("name", ["gorvale_i32_k8_e64_b48_noemap_sm87", "gorvale_i32_k1_e1_b16_noemap_sm87",
                                  "hestmar_i64_k8_e64_b48_noemap_sm87"])
def test_no_slots_fails_at_the_launch(name, form):
    cfg = config(name)
    p = Problem(cfg, np.zeros((4, cfg.k)), mapping=[0, 0, 0, 0], slots=0, ss=64, es=4, n1=64, n2=4, n4=64)
    kind, message = call(cfg, form, p.args())
    assert kind == "RuntimeError" and message.startswith("CUDA Error: ") and len(message) > len("CUDA Error: ")
    for g in p._outputs():
        assert np.array_equal(g.full, g.before), "a refused launch wrote an output"
