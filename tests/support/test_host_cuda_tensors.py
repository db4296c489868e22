"""The test helper's CUDA tensors over host memory describe themselves as PyTorch describes a real
CUDA tensor of the same layout, and their data pointer is host memory the test can use."""
import ctypes
import gc

import pytest
import torch

import tarnvik_test_tensors as tt


# (name, function making a CPU tensor of a dtype): the layouts operators check.
LAYOUTS = [
    ("contiguous", lambda d: torch.zeros(4, 6, dtype=d)),
    ("transposed", lambda d: torch.zeros(6, 4, dtype=d).t()),
    ("row slice with offset", lambda d: torch.zeros(10, 8, dtype=d)[3:7]),
    ("column slice", lambda d: torch.zeros(5, 16, dtype=d)[:, 2:10]),
    ("strided step", lambda d: torch.zeros(40, dtype=d)[1::3]),
    ("channels last", lambda d: torch.zeros(2, 3, 4, 5, dtype=d).to(memory_format=torch.channels_last)),
    ("expanded", lambda d: torch.zeros(1, 7, dtype=d).expand(5, 7)),
    ("empty", lambda d: torch.zeros(0, 3, dtype=d)),
    ("zero-dim", lambda d: torch.zeros((), dtype=d)),
    ("as_strided padded rows", lambda d: torch.zeros(64, dtype=d).as_strided((3, 5), (9, 1), 2)),
]


DTYPES = [torch.float16, torch.bfloat16, torch.float32, torch.int32, torch.int64, torch.uint8,
          torch.float8_e4m3fn]


@pytest.mark.parametrize("name,make", LAYOUTS, ids=[n for n, _ in LAYOUTS])
@pytest.mark.parametrize("dtype", DTYPES, ids=str)
def test_metadata_matches_the_host_layout(name, make, dtype):
    host = make(dtype)
    for index in (0, 1, 3):
        t = tt.cuda_alias(host, index)
        assert t.is_cuda and t.device == torch.device("cuda", index)
        assert t.get_device() == index
        assert t.dtype == dtype
        assert t.shape == host.shape
        assert t.stride() == host.stride()
        assert t.storage_offset() == host.storage_offset()
        assert t.dim() == host.dim() and t.numel() == host.numel()
        assert t.element_size() == host.element_size()
        for fmt in (torch.contiguous_format, torch.channels_last):
            if fmt is torch.channels_last and host.dim() != 4:
                continue
            assert t.is_contiguous(memory_format=fmt) == host.is_contiguous(memory_format=fmt), fmt
        assert t.data_ptr() == host.data_ptr()


def test_contiguity_is_computed_not_copied():
    # A layout that PyTorch counts as contiguous although its stride is unusual (size-1 dimension).
    host = torch.zeros(8, dtype=torch.float32).as_strided((8, 1), (1, 99))
    assert tt.cuda_alias(host).is_contiguous()
    assert not tt.cuda_alias(torch.zeros(4, 4)[:, :2]).is_contiguous()


def test_data_pointer_is_host_memory_both_ways():
    host = torch.arange(24, dtype=torch.float32).reshape(4, 6)[1:3, 2:5]
    t = tt.cuda_alias(host, 2)
    # Read through the raw pointer: element [0, 0] of the view is 8.0.
    assert ctypes.c_float.from_address(t.data_ptr()).value == 8.0
    # Write through the pointer; the host tensor and the host view see it.
    ctypes.c_float.from_address(t.data_ptr() + 4 * t.stride(0)).value = -1.5
    assert host[1, 0].item() == -1.5
    back = tt.host_alias(t)
    assert back.device.type == "cpu" and back.stride() == host.stride()
    assert back.storage_offset() == host.storage_offset()
    back[0, 2] = 42.0
    assert host[0, 2].item() == 42.0


def test_alias_keeps_the_memory_alive():
    host = torch.full((1024,), 3.0)
    t = tt.cuda_alias(host)
    ptr = host.data_ptr()
    del host
    gc.collect()
    torch.full((1024,), 9.0)  # would likely reuse freed memory
    assert t.data_ptr() == ptr
    assert tt.host_alias(t)[1023].item() == 3.0


def test_refuses_the_wrong_direction():
    with pytest.raises(RuntimeError, match="cuda_alias takes a CPU tensor"):
        tt.cuda_alias(tt.cuda_alias(torch.zeros(2)))
    with pytest.raises(RuntimeError, match="host_alias takes a tensor made by cuda_alias"):
        tt.host_alias(torch.zeros(2))


@pytest.mark.gpu
def test_alias_metadata_equals_a_real_cuda_tensor():
    for name, make in LAYOUTS:
        host = make(torch.float32)
        real = torch.empty_strided(host.shape, host.stride(), device="cuda")
        alias = tt.cuda_alias(host, real.get_device())
        assert alias.stride() == real.stride(), name
        assert alias.is_contiguous() == real.is_contiguous(), name
