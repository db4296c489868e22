"""What the block-alignment entries launch on the host backend: kernels, grids, blocks, dynamic
shared memory and parameter records; the skipped `scatter_kernel` without pairs; failures of
either launch; and the exported launcher and its twin, which launch what the entry launches."""
import ctypes
import runpy
import struct
from ctypes import c_int32, c_void_p
from pathlib import Path

import numpy as np
import pytest

from block_alignment_support import Problem, config, library

SHIPPED = runpy.run_path(str(Path(__file__).with_name("shipped_kernel_libraries.py")))["LIBRARIES"]
INVALID_VALUE = 1


def problem(name, n0, slots=2):
    cfg = config(name)
    ids = (np.arange(n0 * cfg.k) * 7 % (cfg.e + 1)).reshape(n0, cfg.k)
    if cfg.lora:
        return Problem(cfg, ids, mapping=np.arange(n0) % (slots + 1), slots=slots)
    return Problem(cfg, ids)


def record(data, extent=None):
    """A by-value tensor parameter: the data pointer, and the int32 extent if it has one (the four
    bytes of padding after it are not compared)."""
    return struct.pack("<Q", data) + (b"" if extent is None else struct.pack("<i", extent))


def params(launch):
    return [p[:12] if len(p) == 16 else p for p in launch["params"]]


# (library, n0, expected [(kernel index, grid, block, dynamic shared bytes)])
SHAPES = [
    ("jossamir_i32_k8_e64_b48_noemap_sm87", 40, [(0, (1, 1, 1), (256, 1, 1), 784)]),
    ("jossamir_i64_k8_e64_b48_noemap_sm87", 0, [(0, (1, 1, 1), (256, 1, 1), 784)]),
    ("ivrenta_i32_k8_e64_b16_noemap_sm87", 33, [(0, (2, 1, 1), (1024, 1, 1), 528), (1, (2, 1, 1), (256, 1, 1), 0)]),
    ("ivrenta_i64_k8_e64_b128_noemap_sm87", 32, [(0, (2, 1, 1), (1024, 1, 1), 528), (1, (1, 1, 1), (256, 1, 1), 0)]),
    ("ivrenta_i32_k8_e64_b64_noemap_sm87", 0, [(0, (2, 1, 1), (1024, 1, 1), 528)]),
    ("hestmar_i32_k8_e64_b112_noemap_sm87", 5, [(0, (2, 1, 1), (256, 1, 1), 784)]),
    ("gorvale_i64_k8_e64_b32_noemap_sm87", 65, [(0, (4, 1, 1), (1024, 1, 1), 528), (1, (2, 3, 1), (256, 1, 1), 0)]),
    ("gorvale_i32_k1_e1_b64_noemap_sm87", 257, [(0, (4, 1, 1), (1024, 1, 1), 32), (1, (2, 2, 1), (256, 1, 1), 0)]),
    ("gorvale_i32_k8_e64_b128_noemap_sm87", 0, [(0, (4, 1, 1), (1024, 1, 1), 528)]),
]


@pytest.mark.parametrize("name,n0,expected", SHAPES, ids=[f"{s[0]}-n0={s[1]}" for s in SHAPES])
def test_launch_shapes(runtime, name, n0, expected):
    p = problem(name, n0)
    library(p.cfg)
    runtime.reset()
    assert p.run() is None
    p.verify()
    kernels = SHIPPED[name][0]
    got = [(kernels.index(l["kernel"]), l["grid"], l["block"], l["dynamic_shared_bytes"]) for l in runtime.launches()]
    assert got == expected
    assert all(l["status"] == 0 for l in runtime.launches())


def test_parameter_records(runtime):
    p = problem("gorvale_i32_k8_e64_b48_noemap_sm87", 9)
    library(p.cfg)
    runtime.reset()
    assert p.run() is None
    align, scatter = runtime.launches()
    r = p.records()
    n1, n2, n4 = p.sorted.view.size, p.expert_ids.view.size, p.cumsum.view.size
    ids, mapping = record(r["topk_ids"].data, 9), record(r["token_lora_mapping"].data, 9)
    sorted_ids, post_pad = record(r["sorted_token_ids"].data, n1), record(r["num_tokens_post_pad"].data, 2)
    ss, emap, cumsum = record(r["sorted_stride"].data), record(r["expert_map"].data), record(r["cumsum_buffer"].data, n4)
    assert params(align) == [ids, mapping, sorted_ids, record(r["expert_ids"].data, n2), post_pad, ss,
                               record(r["expert_stride"].data), emap, cumsum]
    # `sorted_stride` before `num_tokens_post_pad` here.
    assert params(scatter) == [ids, mapping, sorted_ids, ss, post_pad, emap, cumsum]

    q = problem("ivrenta_i64_k8_e64_b48_noemap_sm87", 3)
    library(q.cfg)
    runtime.reset()
    assert q.run() is None
    align, scatter = runtime.launches()
    r = q.records()
    ids = record(r["topk_ids"].data, 3)
    sorted_ids = record(r["sorted_token_ids"].data, q.sorted.view.size)
    fixed = [record(r[n].data) for n in ("num_tokens_post_pad", "expert_map", "cumsum_buffer")]
    assert params(align) == [ids, sorted_ids, record(r["expert_ids"].data, q.expert_ids.view.size)] + fixed
    assert params(scatter) == [ids, sorted_ids] + fixed[1:]


@pytest.mark.parametrize("name", ["ivrenta_i32_k8_e64_b48_noemap_sm87", "gorvale_i32_k8_e64_b48_noemap_sm87"])
def test_failed_align_launch_skips_scatter(runtime, name):
    p = problem(name, 10)
    library(p.cfg)
    runtime.reset()
    runtime.fail_call("_cudaLaunchKernelEx", INVALID_VALUE, nth=1)
    assert p.run() == ("RuntimeError", "CUDA Error: cudaErrorInvalidValue")
    assert runtime.calls("_cudaLaunchKernelEx") == 1
    for g in p._outputs():
        assert np.array_equal(g.full, g.before)
    runtime.reset()
    runtime.fail_call("_cudaLaunchKernelEx", INVALID_VALUE, nth=2)
    assert p.run(raw=True) == ("RuntimeError", "CUDA Error: cudaErrorInvalidValue")
    assert runtime.calls("_cudaLaunchKernelEx") == 2
    assert [l["kernel"] for l in runtime.launches()] == SHIPPED[name][0][:1]


def launcher_arguments(p, stream):
    r = p.records()
    data = lambda n: c_void_p(r[n].data)  # noqa: E731
    n0, n1, n2 = c_int32(p.n0), c_int32(p.sorted.view.size), c_int32(p.expert_ids.view.size)
    if p.cfg.family == "jossamir":
        return [data("topk_ids"), n0, data("sorted_token_ids"), n1, data("expert_ids"), n2,
                data("num_tokens_post_pad"), data("expert_map"), stream]
    if p.cfg.family == "ivrenta":
        return [data("topk_ids"), n0, data("sorted_token_ids"), n1, data("expert_ids"), n2,
                data("num_tokens_post_pad"), data("expert_map"), data("cumsum_buffer"), stream]
    args = [data("topk_ids"), n0, data("token_lora_mapping"), n0, data("sorted_token_ids"), n1, data("expert_ids"),
            n2, data("num_tokens_post_pad"), c_int32(p.slots), data("sorted_stride"), data("expert_stride"),
            data("expert_map")]
    if p.cfg.family == "gorvale":
        args += [data("cumsum_buffer"), c_int32(p.cumsum.view.size)]
    return args + [stream]


@pytest.mark.parametrize("twin", [False, True])
@pytest.mark.parametrize("name", ["jossamir_i64_k8_e64_b48_noemap_sm87", "ivrenta_i32_k8_e64_b112_noemap_sm87",
                                  "hestmar_i64_k8_e64_b128_noemap_sm87", "gorvale_i64_k8_e64_b16_noemap_sm87",
                                  "gorvale_i32_k1_e1_b32_noemap_sm87"])
def test_launcher_and_twin(runtime, name, twin):
    p = problem(name, 37, slots=3)
    lib = library(p.cfg)
    runtime.reset()
    assert p.run() is None
    entry_launches = [(l["kernel"], l["grid"], l["block"], l["dynamic_shared_bytes"]) for l in runtime.launches()]
    fresh = problem(name, 37, slots=3)
    runtime.reset()
    prefix = "__mlir_ciface_cutlass___call___" if twin else "_cutlass___call___"
    launcher = lib.so[f"__cute_internal_{name}{prefix}{SHIPPED[name][1]}"]
    launcher.restype = c_int32
    assert launcher(*launcher_arguments(fresh, c_void_p(0x5EED0))) == 0
    fresh.verify()
    launches = runtime.launches()
    assert [(l["kernel"], l["grid"], l["block"], l["dynamic_shared_bytes"]) for l in launches] == entry_launches
    assert all(l["stream"] == 0x5EED0 for l in launches)
    assert runtime.calls("_cudaSetDevice") == 0
