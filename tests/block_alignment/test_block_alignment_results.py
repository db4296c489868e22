"""End to end on the host backend: each class's result against the independent reference of
block_alignment_support (the set of pair indices of every run, padding, block ids, clearing, and
guard cells that prove what each class leaves untouched), for the edge cases that matter and a
random problem for every shipped configuration."""
import numpy as np
import pytest

from block_alignment_support import ALL, SENTINEL, Problem, config

B48 = {"jossamir": "jossamir_i32_k8_e64_b48_noemap_sm87", "ivrenta": "ivrenta_i32_k8_e64_b48_noemap_sm87",
       "hestmar": "hestmar_i32_k8_e64_b48_noemap_sm87", "gorvale": "gorvale_i32_k8_e64_b48_noemap_sm87"}
B48_I64 = {"jossamir": "jossamir_i64_k8_e64_b48_noemap_sm87", "ivrenta": "ivrenta_i64_k8_e64_b48_noemap_sm87",
           "hestmar": "hestmar_i64_k8_e64_b48_noemap_sm87", "gorvale": "gorvale_i64_k8_e64_b48_noemap_sm87"}
CLASS_LIBRARIES = list(B48.values()) + list(B48_I64.values())
FORMS = ["tvm_ffi", "raw"]


def solved(name, ids, form="tvm_ffi", **kwargs):
    cfg = config(name)
    if cfg.lora:
        kwargs.setdefault("mapping", np.zeros(np.asarray(ids).reshape(-1, cfg.k).shape[0], np.int32))
    p = Problem(cfg, ids, **kwargs)
    assert p.run(raw=form == "raw") is None
    p.verify()
    return p


@pytest.mark.parametrize("cfg", ALL, ids=str)
def test_random_problem(cfg):
    rng = np.random.default_rng(abs(hash(cfg.name)) % 2**32)
    n0 = int(rng.integers(1, 40))
    ids = rng.integers(-2, cfg.e + 3, size=(n0, cfg.k)).astype(np.int64)
    if cfg.ids == "i64":
        ids += rng.integers(-3, 4, size=ids.shape) << 32  # routed by the low word alone
    kwargs = dict(mapping=rng.integers(-1, 4, size=n0), slots=3) if cfg.lora else {}
    p = Problem(cfg, ids, **kwargs)
    assert p.run() is None
    p.verify()
    # Everything is recomputed: a second call over the first call's outputs gives the same result.
    assert p.run(raw=True) is None
    p.verify()


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("name", CLASS_LIBRARIES)
def test_no_tokens(name, form):
    cfg = config(name)
    p = solved(name, np.zeros((0, 8)), form, **({"slots": 2, "ss": 96, "es": 2} if cfg.lora else {"n1": 96, "n2": 2}))
    assert np.all(p.post_pad.view == 0)
    assert np.all(p.expert_ids.view == 0)
    assert np.all(p.sorted.view == (0 if cfg.two_kernels else SENTINEL))


@pytest.mark.parametrize("name", CLASS_LIBRARIES)
def test_single_token(name):
    p = solved(name, [[3, 3, 5, 9, 12, 20, 40, 63]])
    assert p.post_pad.view[0] == 7 * 48
    assert sorted(p.sorted.view[:2]) == [0, 1] and np.all(p.sorted.view[2:48] == 8)
    assert list(p.sorted.view[48:336:48]) == [2, 3, 4, 5, 6, 7]
    assert list(p.expert_ids.view[:7]) == [3, 5, 9, 12, 20, 40, 63]


@pytest.mark.parametrize("name", CLASS_LIBRARIES)
def test_ids_of_e_and_above_are_skipped(name):
    p = solved(name, [[64] * 8, [65, 1000, 2**31 - 1, 64, 64, 64, 64, 64]])
    assert p.post_pad.view[0] == 0


@pytest.mark.parametrize("name", CLASS_LIBRARIES)
def test_negative_ids_are_skipped(name):
    # Only expert 63 and 0 are routed; negative ids must touch no counter, run or guard cell.
    ids = [[-1, -64, -2**31, 63, 63, 0, -2, -65]] * 3
    p = solved(name, ids)
    assert p.post_pad.view[0] == 96
    assert sorted(p.sorted.view[:3]) == [5, 13, 21] and sorted(p.sorted.view[48:54]) == [3, 4, 11, 12, 19, 20]


@pytest.mark.parametrize("name", CLASS_LIBRARIES)
def test_exact_multiple_of_b_gets_no_padding(name):
    p = solved(name, np.full((12, 8), 7))
    assert p.post_pad.view[0] == 96
    assert sorted(p.sorted.view[:96]) == list(range(96))
    assert list(p.expert_ids.view[:2]) == [7, 7]


@pytest.mark.parametrize("name", B48_I64.values())
def test_int64_high_word_is_ignored(name):
    low = np.array([[0, 5, 5, 63, 64, 7, 0, 1]], np.int64)
    high = np.array([[1, -1, 2**30, -2**31, 0, 123, -5, 77]], np.int64) << 32
    p = solved(name, low + high)
    assert p.post_pad.view[0] == 5 * 48
    assert list(p.expert_ids.view[:6]) == [0, 1, 5, 7, 63, 0]
    assert sorted(p.sorted.view[:2]) == [0, 6] and sorted(p.sorted.view[96:98]) == [1, 2]


@pytest.mark.parametrize("name", ["jossamir_i32_k8_e64_b48_noemap_sm87", "ivrenta_i64_k8_e64_b48_noemap_sm87"])
def test_entries_beyond_total(name):
    cfg = config(name)
    p = solved(name, [[1] * 8], n1=200, n2=7)
    assert p.post_pad.view[0] == 48
    assert np.all(p.sorted.view[48:] == (8 if cfg.two_kernels else SENTINEL))
    assert np.all(p.expert_ids.view[1:] == 0)


LORA = ["hestmar_i32_k8_e64_b16_noemap_sm87", "gorvale_i32_k8_e64_b16_noemap_sm87", "gorvale_i64_k8_e64_b16_noemap_sm87"]


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("name", LORA)
def test_two_slots(name, form):
    ids = np.arange(32).reshape(4, 8) % 3
    p = solved(name, ids, form, mapping=[1, 1, 0, -1], slots=2, ss=64, es=4)
    slot0, slot1 = p.sorted.view[:64], p.sorted.view[64:]
    assert set(slot0[(slot0 >= 0) & (slot0 < 32)]) == set(range(16, 24))
    assert set(slot1[(slot1 >= 0) & (slot1 < 32)]) == set(range(16))
    assert np.all(slot0[:p.post_pad.view[0]][slot0[:p.post_pad.view[0]] >= 32] == 32)
    assert np.all(slot1[:p.post_pad.view[1]][slot1[:p.post_pad.view[1]] >= 32] == 32)


@pytest.mark.parametrize("name", LORA + ["gorvale_i32_k1_e1_b16_noemap_sm87"])
def test_empty_slot_and_slot_values_out_of_range(name):
    cfg = config(name)
    # Slot 1 has no token; tokens with slot 3 (= n3) or -1 belong to no slot.
    mapping = [0, 3, 2, -1, 0, 3]
    p = solved(name, np.zeros((6, cfg.k)), mapping=mapping, slots=3, ss=32, es=2)
    assert p.post_pad.view[1] == 0
    assert np.all(p.expert_ids.view[2:4] == 0)
    assert np.all(p.sorted.view[32:64] == (6 * cfg.k if cfg.two_kernels else SENTINEL))


@pytest.mark.parametrize("name", ["gorvale_i32_k1_e1_b16_noemap_sm87", "gorvale_i32_k1_e1_b112_noemap_sm87"])
def test_one_expert_build(name):
    cfg = config(name)
    p = solved(name, np.zeros((5, 1)), slots=1, ss=cfg.b, es=1)
    assert p.post_pad.view[0] == cfg.b
    assert sorted(p.sorted.view[:5]) == list(range(5)) and np.all(p.sorted.view[5:cfg.b] == 5)
    assert p.expert_ids.view[0] == 0 and p.cumsum.view[0] == 5
    # An id of 1 is skipped; the padding value is n0.
    q = solved(name, [[0], [0], [1], [0], [0], [0]], slots=1, ss=cfg.b, es=1)
    assert sorted(q.sorted.view[:5]) == [0, 1, 3, 4, 5] and np.all(q.sorted.view[5:cfg.b] == 6)
