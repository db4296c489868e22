"""On a GPU: every class through tvm_ffi with real CUDA tensors, checked against the reference of
block_alignment_support on the copied-back results. Skipped where no GPU is present."""
import numpy as np
import pytest
import torch

from block_alignment_support import SENTINEL, argument_names, config, layout, padded, routed_pairs
from kernel_libraries import DELIVERABLES

pytestmark = pytest.mark.gpu

NAMES = ["jossamir_i32_k8_e64_b48_noemap_sm87", "ivrenta_i64_k8_e64_b16_noemap_sm87",
         "hestmar_i32_k8_e64_b112_noemap_sm87", "gorvale_i64_k8_e64_b128_noemap_sm87",
         "gorvale_i32_k1_e1_b16_noemap_sm87"]


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("n0", [0, 1, 300, 5000])
def test_matches_reference_on_gpu(name, n0):
    import tvm_ffi
    cfg = config(name)
    fn = getattr(tvm_ffi.load_module(str(DELIVERABLES / f"{name}.so")), name)
    rng = np.random.default_rng(n0)
    ids = rng.integers(-1, cfg.e + 2, size=(n0, cfg.k))
    slots = 3 if cfg.lora else 1
    mapping = rng.integers(-1, slots + 1, size=n0).astype(np.int32)
    ss = n0 * cfg.k + cfg.e * (cfg.b - 1)
    es = ss // cfg.b
    t = {"topk_ids": torch.tensor(ids, dtype=torch.int64 if cfg.ids == "i64" else torch.int32).cuda(),
         "token_lora_mapping": torch.tensor(mapping).cuda(),
         "sorted_token_ids": torch.full((slots * ss,), SENTINEL, dtype=torch.int32).cuda(),
         "expert_ids": torch.full((slots * es,), SENTINEL, dtype=torch.int32).cuda(),
         "num_tokens_post_pad": torch.full((slots,), SENTINEL, dtype=torch.int32).cuda(),
         "sorted_stride": torch.tensor([ss], dtype=torch.int32).cuda(),
         "expert_stride": torch.tensor([es], dtype=torch.int32).cuda(),
         "expert_map": torch.arange(cfg.e, dtype=torch.int32).cuda(),
         "cumsum_buffer": torch.full((slots * cfg.e if cfg.lora else 64,), SENTINEL, dtype=torch.int32).cuda()}
    fn(*[t[a] for a in argument_names(cfg)])
    torch.cuda.synchronize()
    sorted_ids, blocks, post_pad = (t[n].cpu().numpy() for n in ("sorted_token_ids", "expert_ids", "num_tokens_post_pad"))
    for s in range(slots):
        runs = routed_pairs(cfg, ids, mapping if cfg.lora else None, s)
        starts, total = layout(cfg, runs)
        region, blk = sorted_ids[s * ss:(s + 1) * ss], blocks[s * es:(s + 1) * es]
        assert post_pad[s] == total
        for e in range(cfg.e):
            run = region[starts[e]:starts[e] + padded(len(runs[e]), cfg.b)]
            assert sorted(run[:len(runs[e])].tolist()) == runs[e]
            assert np.all(run[len(runs[e]):] == n0 * cfg.k)
            assert np.all(blk[starts[e] // cfg.b:(starts[e] + len(run)) // cfg.b] == e)
        assert np.all(blk[total // cfg.b:] == 0)
        assert np.all(region[total:] == (n0 * cfg.k if cfg.two_kernels else SENTINEL))
