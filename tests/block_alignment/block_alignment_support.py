"""The block-alignment libraries under test: their configurations, a call of any of them built from
numpy arrays with guard cells around every tensor, and an independent reference of the result that
checks everything a call wrote and everything it must have left alone.

Reusable from other test files:
    problem = Problem(config("jossamir_i32_k8_e64_b48_noemap_sm87"), topk_ids)
    assert problem.run() is None
    problem.verify()            # raises AssertionError on any wrong or stray write
"""
import numpy as np

from kernel_libraries import Record, loaded

# (family, topk_ids type, K, E, B) of every shipped library.
CONFIGURATIONS = [
    ("gorvale", "i64", 8, 64, 112), ("gorvale", "i64", 8, 64, 64), ("gorvale", "i64", 8, 64, 32),
    ("gorvale", "i64", 8, 64, 16), ("gorvale", "i64", 8, 64, 128), ("gorvale", "i64", 8, 64, 48),
    ("gorvale", "i32", 8, 64, 128), ("gorvale", "i32", 8, 64, 32), ("gorvale", "i32", 8, 64, 48),
    ("gorvale", "i32", 8, 64, 64), ("gorvale", "i32", 8, 64, 112), ("gorvale", "i32", 8, 64, 16),
    ("gorvale", "i32", 1, 1, 16), ("gorvale", "i32", 1, 1, 64), ("gorvale", "i32", 1, 1, 48),
    ("gorvale", "i32", 1, 1, 112), ("gorvale", "i32", 1, 1, 32),
    ("hestmar", "i64", 8, 64, 32), ("hestmar", "i64", 8, 64, 112), ("hestmar", "i64", 8, 64, 48),
    ("hestmar", "i64", 8, 64, 128), ("hestmar", "i32", 8, 64, 16), ("hestmar", "i32", 8, 64, 48),
    ("hestmar", "i32", 8, 64, 112),
    ("ivrenta", "i64", 8, 64, 64), ("ivrenta", "i64", 8, 64, 112), ("ivrenta", "i64", 8, 64, 16),
    ("ivrenta", "i64", 8, 64, 128), ("ivrenta", "i64", 8, 64, 48), ("ivrenta", "i32", 8, 64, 32),
    ("ivrenta", "i32", 8, 64, 112), ("ivrenta", "i32", 8, 64, 64), ("ivrenta", "i32", 8, 64, 16),
    ("ivrenta", "i32", 8, 64, 48),
    ("jossamir", "i64", 8, 64, 48), ("jossamir", "i32", 8, 64, 48),
]

CLASSES = {"jossamir": "MoeAlignBlockSizeCuTe", "ivrenta": "MoeAlignBlockSizeCuTeLarge",
           "hestmar": "MoeAlignBlockSizeCuTeLora", "gorvale": "MoeAlignBlockSizeCuTeLargeLora"}

# Written into every output and guard cell before a call; no kernel writes a negative value.
SENTINEL = -777
GUARD = 16  # guard cells before and after every tensor


class Config:
    def __init__(self, family, ids, k, e, b):
        self.family, self.ids, self.k, self.e, self.b = family, ids, k, e, b
        self.name = f"{family}_{ids}_k{k}_e{e}_b{b}_noemap_sm87"
        self.cls = CLASSES[family]
        self.lora = family in ("hestmar", "gorvale")
        self.two_kernels = family in ("ivrenta", "gorvale")
        self.id_dtype = np.int64 if ids == "i64" else np.int32

    def __repr__(self):
        return self.name


ALL = [Config(*c) for c in CONFIGURATIONS]
BY_NAME = {c.name: c for c in ALL}


def config(name):
    return BY_NAME[name]


def library(cfg):
    return loaded(cfg.name)


class Guarded:
    """An int32 or int64 vector with GUARD sentinel cells on each side; `view` is the tensor."""

    def __init__(self, values, dtype=np.int32, alignment=64):
        values = np.asarray(values, dtype=dtype).reshape(-1)
        itemsize = np.dtype(dtype).itemsize
        count = values.size + 2 * GUARD
        raw = np.zeros(count * itemsize + alignment, dtype=np.uint8)
        # The tensor itself starts on an `alignment`-byte boundary.
        start = (-(raw.ctypes.data + GUARD * itemsize)) % alignment
        self.full = raw[start:start + count * itemsize].view(dtype)
        self.full[...] = SENTINEL
        self.full[GUARD:GUARD + values.size] = values
        self.view = self.full[GUARD:GUARD + values.size]
        self.before = self.full.copy()

    def record(self, shape=None, **changes):
        shape = self.view.shape if shape is None else shape
        dtype = "int64" if self.view.dtype == np.int64 else "int32"
        return Record(self.view, dtype=dtype, shape=shape, **changes)

    def guards_intact(self):
        return (np.array_equal(self.full[:GUARD], self.before[:GUARD])
                and np.array_equal(self.full[GUARD + self.view.size:], self.before[GUARD + self.view.size:]))


def padded(c, b):
    return (c + b - 1) // b * b


def routed_pairs(cfg, ids, mapping, slot):
    """Expert -> sorted list of pair indices of `slot` (None: every token) with that id, from the
    low 32-bit word of each element read as signed; ids outside [0, E - 1] go nowhere."""
    flat = np.asarray(ids).reshape(-1)
    low = (flat.astype(np.int64) & 0xFFFFFFFF).astype(np.uint32).view(np.int32)
    runs = {e: [] for e in range(cfg.e)}
    for i, v in enumerate(low):
        if mapping is not None and mapping[i // cfg.k] != slot:
            continue
        if 0 <= v < cfg.e:
            runs[int(v)].append(i)
    return runs


def layout(cfg, runs):
    """start of every expert's run and the total, from the counts."""
    starts, at = [], 0
    for e in range(cfg.e):
        starts.append(at)
        at += padded(len(runs[e]), cfg.b)
    return starts, at


class Problem:
    """One call. `topk_ids` [n0, K]; for the LoRA classes `mapping` (slot per token), `slots` (n3),
    `ss` and `es`; output sizes default to what always suffices."""

    def __init__(self, cfg, topk_ids, mapping=None, slots=1, ss=None, es=None, n1=None, n2=None, n4=None):
        self.cfg = cfg
        ids = np.asarray(topk_ids, dtype=cfg.id_dtype).reshape(-1, cfg.k)
        self.n0 = ids.shape[0]
        self.pairs = self.n0 * cfg.k
        bound = self.pairs + cfg.e * (cfg.b - 1)
        if cfg.lora:
            self.mapping_values = np.zeros(self.n0, np.int32) if mapping is None else np.asarray(mapping, np.int32)
            self.slots = slots
            self.ss = bound if ss is None else ss
            self.es = self.ss // cfg.b if es is None else es
            n1 = self.slots * self.ss if n1 is None else n1
            n2 = self.slots * self.es if n2 is None else n2
        else:
            self.slots = 1
            n1 = bound if n1 is None else n1
            n2 = n1 // cfg.b if n2 is None else n2
        self.topk = Guarded(ids, cfg.id_dtype, alignment=64)
        self.topk_shape = ids.shape
        self.sorted = Guarded(np.full(n1, SENTINEL))
        self.expert_ids = Guarded(np.full(n2, SENTINEL))
        self.post_pad = Guarded(np.full(self.slots if cfg.lora else 1, SENTINEL))
        self.expert_map = Guarded(np.arange(cfg.e) * 3 + 1)
        if cfg.lora:
            self.mapping = Guarded(self.mapping_values)
            self.sorted_stride = Guarded([self.ss])
            self.expert_stride = Guarded([self.es])
        if cfg.family == "gorvale":
            self.cumsum = Guarded(np.full(self.slots * cfg.e if n4 is None else n4, SENTINEL))
        elif cfg.family == "ivrenta":
            self.cumsum = Guarded(np.full(64, SENTINEL))

    def records(self):
        """Name -> Record, in no particular order."""
        r = {"topk_ids": self.topk.record(shape=self.topk_shape, strides=(self.cfg.k, 1)),
             "sorted_token_ids": self.sorted.record(), "expert_ids": self.expert_ids.record(),
             "num_tokens_post_pad": self.post_pad.record(), "expert_map": self.expert_map.record()}
        if self.cfg.lora:
            r.update(token_lora_mapping=self.mapping.record(), sorted_stride=self.sorted_stride.record(),
                     expert_stride=self.expert_stride.record())
        if self.cfg.two_kernels:
            r["cumsum_buffer"] = self.cumsum.record()
        return r

    def args(self, **changes):
        r = self.records()
        r.update(changes)
        return [r[name] for name in argument_names(self.cfg)]

    def run(self, lib=None, raw=False, **changes):
        lib = lib or library(self.cfg)
        return (lib.call_raw if raw else lib.call)(*self.args(**changes))

    # ---- the reference ----------------------------------------------------------------------

    def verify(self):
        cfg = self.cfg
        ids = self.topk.view.reshape(self.topk_shape)
        for g in self._inputs():
            assert np.array_equal(g.full, g.before), "an input changed"
        for g in self._outputs():
            assert g.guards_intact(), "a write outside a tensor"
        sorted_ids, blocks, post_pad = self.sorted.view, self.expert_ids.view, self.post_pad.view
        if not cfg.lora:
            self._verify_region(routed_pairs(cfg, ids, None, None), sorted_ids, blocks, post_pad[0],
                                self.cumsum.view if cfg.two_kernels else None,
                                fill_rest=cfg.two_kernels)
            return
        covered = np.zeros(sorted_ids.size, bool)
        covered_blocks = np.zeros(blocks.size, bool)
        for s in range(self.slots):
            region = slice(s * self.ss, s * self.ss + self.ss)
            block_region = slice(s * self.es, s * self.es + self.es)
            covered[region] = True
            covered_blocks[block_region] = True
            cumsum = self.cumsum.view[s * cfg.e:(s + 1) * cfg.e] if cfg.two_kernels else None
            self._verify_region(routed_pairs(cfg, ids, self.mapping_values, s), sorted_ids[region],
                                blocks[block_region], post_pad[s], cumsum, fill_rest=cfg.two_kernels)
        assert np.all(sorted_ids[~covered] == SENTINEL), "sorted_token_ids written outside every slot"
        assert np.all(blocks[~covered_blocks] == SENTINEL), "expert_ids written outside every slot"
        if cfg.two_kernels:
            assert np.all(self.cumsum.view[self.slots * cfg.e:] == SENTINEL)

    def _verify_region(self, runs, sorted_ids, blocks, post_pad, cumsum, fill_rest):
        cfg = self.cfg
        starts, total = layout(cfg, runs)
        assert post_pad == total, (post_pad, total)
        for e in range(cfg.e):
            run = sorted_ids[starts[e]:starts[e] + padded(len(runs[e]), cfg.b)]
            assert sorted(run[:len(runs[e])].tolist()) == runs[e], f"expert {e}'s pairs"
            assert np.all(run[len(runs[e]):] == self.pairs), f"expert {e}'s padding"
            first, end = starts[e] // cfg.b, (starts[e] + padded(len(runs[e]), cfg.b)) // cfg.b
            assert np.all(blocks[first:end] == e), f"expert {e}'s blocks"
            if cumsum is not None:
                assert cumsum[e] == starts[e] + len(runs[e]), f"cumsum_buffer of expert {e}"
        assert np.all(blocks[total // cfg.b:] == 0), "expert_ids beyond the runs"
        rest = sorted_ids[total:]
        assert np.all(rest == (self.pairs if fill_rest else SENTINEL)), "sorted_token_ids beyond the runs"

    def _inputs(self):
        inputs = [self.topk, self.expert_map]
        if self.cfg.lora:
            inputs += [self.mapping, self.sorted_stride, self.expert_stride]
        return inputs

    def _outputs(self):
        outputs = [self.sorted, self.expert_ids, self.post_pad]
        if self.cfg.two_kernels:
            outputs.append(self.cumsum)
        return outputs


def argument_names(cfg):
    if cfg.family == "gorvale":
        return ["topk_ids", "token_lora_mapping", "sorted_token_ids", "expert_ids", "num_tokens_post_pad",
                "sorted_stride", "expert_stride", "expert_map", "cumsum_buffer"]
    if cfg.family == "hestmar":
        return ["topk_ids", "token_lora_mapping", "sorted_token_ids", "expert_ids", "num_tokens_post_pad",
                "sorted_stride", "expert_stride", "expert_map"]
    if cfg.family == "ivrenta":
        return ["topk_ids", "sorted_token_ids", "expert_ids", "num_tokens_post_pad", "expert_map",
                "cumsum_buffer"]
    return ["topk_ids", "sorted_token_ids", "expert_ids", "num_tokens_post_pad", "expert_map"]
