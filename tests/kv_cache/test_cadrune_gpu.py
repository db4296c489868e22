"""cadrune.reshape_and_cache_flash on a real GPU against a reference computed on the CPU from the
cache format (skipped where no GPU is present)."""
import pytest
import torch

import cadrune

pytestmark = pytest.mark.gpu
DEVICE = "cuda"

SENTINEL = {torch.float16: 0x5A5A, torch.bfloat16: 0x5A5A, torch.uint8: 0xA5}  # bit patterns


def fp8_codes(y):
    """E4M3 codes of float32 y: nearest value, ties even, saturating to +-448, NaN -> 0x7F."""
    codes = y.clamp(-448.0, 448.0).to(torch.float8_e4m3fn).view(torch.uint8)
    return torch.where(torch.isnan(y), torch.full_like(codes, 0x7F), codes)


def reference(key, value, key_cache, value_cache, slots, mode, k_scale, v_scale):
    key_cache, value_cache = key_cache.clone(), value_cache.clone()
    bs = key_cache.shape[1]
    for t, s in enumerate(slots.tolist()):
        if s < 0:
            continue
        blk, off = divmod(s, bs)
        if mode == "auto":
            key_cache[blk, off] = key[t]
            value_cache[blk, off] = value[t]
        else:
            key_cache[blk, off] = fp8_codes(key[t].float() / k_scale)
            value_cache[blk, off] = fp8_codes(value[t].float() / v_scale)
    return key_cache, value_cache


def bits_view(t):
    return t.view(torch.int16) if t.element_size() == 2 else t


def make_cache(b, bs, h, d, dtype, layout, offset=0):
    """A cache of [B, block_size, H, D] (NHD) or stored [B, H, block_size, D] (HND), filled with a
    sentinel, optionally starting `offset` elements into its storage."""
    shape = (b, bs, h, d) if layout == "NHD" else (b, h, bs, d)
    n = b * bs * h * d
    store = torch.empty(n + offset + 16, dtype=dtype, device=DEVICE)
    bits_view(store).fill_(SENTINEL[dtype])
    cache = store[offset:offset + n].view(shape)
    return (cache if layout == "NHD" else cache.transpose(1, 2)), store


def make_rows(t, h, d, dtype, row_pad, offset, mode):
    # Rows stay a multiple of 8 elements long, so every row keeps the offset's alignment.
    rows = torch.randn(t, h * d + row_pad + (8 if offset else 0), device=DEVICE).mul_(64.0)
    rows = rows.to(dtype)
    if mode == "auto":
        # NaN payloads must survive a copy bit for bit.
        bits = bits_view(rows)
        bits[:, 1::37] = 0x7E01 if dtype == torch.float16 else 0x7FC1
        bits[:, 2::41] = -0x3CD if dtype == torch.float16 else -0x7F
    else:
        rows[:, 3::29] = float("nan")
        rows[:, 4::31] = float("inf")
        rows[:, 5::23] = 1000.0
    return rows[:, offset:offset + h * d].unflatten(1, (h, d))


CASES = [
    # (T, H, D, block_size, blocks, layout, row_pad, offset)
    (1, 16, 64, 16, 2, "NHD", 0, 0),
    (7, 8, 128, 16, 2, "NHD", 0, 0),
    (300, 8, 128, 1, 320, "NHD", 16, 0),
    (300, 8, 128, 16, 20, "NHD", 0, 0),
    (5, 4, 64, 16, 2, "NHD", 24, 2),
    (1, 2, 128, 16, 2, "HND", 0, 0),
    (3, 32, 128, 16, 2, "HND", 0, 0),
    (64, 32, 128, 16, 8, "HND", 8, 0),
    (1, 1, 256, 16, 1, "HND", 0, 0),
    (9, 4, 32, 8, 2, "HND", 0, 0),
    (20, 4, 128, 8, 4, "HND", 8, 2),
]


@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16], ids=str)
@pytest.mark.parametrize("mode", ["auto", "fp8", "fp8_e4m3"])
@pytest.mark.parametrize("case", CASES, ids=lambda c: "T{}_H{}_D{}_bs{}_{}_pad{}_off{}".format(
    c[0], c[1], c[2], c[3], c[5], c[6], c[7]))
def test_matches_the_reference(case, mode, dtype):
    torch.manual_seed(sum(c for c in case if isinstance(c, int)))
    T, H, D, bs, B, layout, row_pad, offset = case
    cache_dtype = dtype if mode == "auto" else torch.uint8
    key = make_rows(T, H, D, dtype, row_pad, offset, mode)
    value = make_rows(T, H, D, dtype, row_pad + 8, offset, mode)
    key_cache, key_store = make_cache(B, bs, H, D, cache_dtype, layout, offset)
    value_cache, value_store = make_cache(B, bs, H, D, cache_dtype, layout, offset)
    slots = torch.randperm(B * bs, device=DEVICE)[:T]
    slots[::4] = -1
    k_scale = torch.tensor([0.75], device=DEVICE)
    v_scale = torch.tensor([2.5], device=DEVICE)
    want_key, want_value = reference(key.cpu(), value.cpu(), key_cache.cpu(), value_cache.cpu(),
                                     slots.cpu(), "auto" if mode == "auto" else "fp8",
                                     k_scale.item(), v_scale.item())
    key_before, value_before = key_store.clone(), value_store.clone()

    stream = torch.cuda.Stream()
    with torch.cuda.stream(stream):
        assert cadrune.reshape_and_cache_flash(key, value, key_cache, value_cache, slots, mode,
                                               k_scale, v_scale) is None
    stream.synchronize()

    assert torch.equal(bits_view(key_cache.cpu()), bits_view(want_key))
    assert torch.equal(bits_view(value_cache.cpu()), bits_view(want_value))
    # Nothing outside the views changed either.
    n = B * bs * H * D
    for store, before in ((key_store, key_before), (value_store, value_before)):
        assert torch.equal(bits_view(store[:offset]), bits_view(before[:offset]))
        assert torch.equal(bits_view(store[offset + n:]), bits_view(before[offset + n:]))


def test_refused_launch_is_reported_and_writes_nothing():
    # 2^20 + 1 heads of one element in an HND cache: the head-split floor asks for more than
    # 65535 blocks in grid y, which the runtime refuses.
    H = (1 << 20) + 1
    key = torch.ones(1, H, 1, dtype=torch.float16, device=DEVICE)
    key_cache, store = make_cache(1, 2, H, 1, torch.float16, "HND")
    value_cache, _ = make_cache(1, 2, H, 1, torch.float16, "HND")
    before = store.clone()
    slots = torch.zeros(1, dtype=torch.int64, device=DEVICE)
    scale = torch.ones(1, device=DEVICE)
    with pytest.raises(RuntimeError, match="CUDA error"):
        cadrune.reshape_and_cache_flash(key, key, key_cache, value_cache, slots, "auto", scale,
                                        scale)
    torch.cuda.synchronize()
    assert torch.equal(store, before)
    # The error was consumed by the call: the next operation runs normally.
    assert torch.ones(4, device=DEVICE).sum().item() == 4.0


def test_non_int64_slot_mapping_is_refused_after_the_guard_and_writes_nothing():
    key = torch.ones(1, 4, 16, dtype=torch.float16, device=DEVICE)
    key_cache, store = make_cache(2, 4, 4, 16, torch.float16, "NHD")
    before = store.clone()
    device = torch.cuda.current_device()
    with pytest.raises(RuntimeError):
        cadrune.reshape_and_cache_flash(key, key, key_cache, key_cache,
                                        torch.zeros(1, dtype=torch.int32, device=DEVICE), "auto",
                                        torch.ones(1, device=DEVICE), torch.ones(1, device=DEVICE))
    torch.cuda.synchronize()
    assert torch.cuda.current_device() == device
    assert torch.equal(store, before)


def test_refused_launch_names_the_operation():
    # With C++ stack traces on, PyTorch's CUDA error shows the function that checked the launch.
    import os
    import subprocess
    import sys
    import textwrap
    script = textwrap.dedent(f"""
        import sys
        sys.path[:0] = {[os.path.dirname(cadrune.__file__), os.path.dirname(__file__)]!r}
        import torch, cadrune
        import test_cadrune_gpu as g
        H = (1 << 20) + 1
        key = torch.ones(1, H, 1, dtype=torch.float16, device="cuda")
        cache, _ = g.make_cache(1, 2, H, 1, torch.float16, "HND")
        scale = torch.ones(1, device="cuda")
        try:
            cadrune.reshape_and_cache_flash(key, key, cache, cache,
                                            torch.zeros(1, dtype=torch.int64, device="cuda"),
                                            "auto", scale, scale)
        except RuntimeError as e:
            print([l for l in str(e).splitlines() if l.startswith("Exception raised from")][0])
        """)
    env = dict(os.environ, TORCH_SHOW_CPP_STACKTRACES="1", TORCH_DISABLE_ADDR2LINE="1")
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True,
                         check=True).stdout
    assert out.startswith("Exception raised from reshape_and_cache_flash at "), out
