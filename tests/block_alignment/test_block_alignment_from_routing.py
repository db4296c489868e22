"""Routing feeding block alignment: the compact [n0, 8] int32 indices written by the routing library
are handed, in the same memory, to the int32 K = 8 block-alignment libraries, whose lists must be
those of the reference routing of the same logits."""
import sys
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "routing"))

from block_alignment_support import Problem, config  # noqa: E402
from routing_library import RoutingCall, library as routing_library, reference_routing  # noqa: E402

# One library of each class that takes int32 ids with K = 8; the LoRA ones with two slots.
CASES = [
    ("jossamir_i32_k8_e64_b48_noemap_sm87", 1),
    ("ivrenta_i32_k8_e64_b64_noemap_sm87", 1),
    ("hestmar_i32_k8_e64_b16_noemap_sm87", 2),
    ("gorvale_i32_k8_e64_b112_noemap_sm87", 2),
]


@pytest.mark.parametrize("name,slots", CASES)
@pytest.mark.parametrize("tokens", [1, 37, 300])
def test_routing_indices_feed_block_alignment(name, slots, tokens):
    rng = np.random.default_rng(tokens)
    # Few distinct logit values, so ties (broken towards the lower expert) are common.
    logits = rng.integers(-6, 7, size=(tokens, 64)).astype(np.float32) / 4
    routing = RoutingCall(logits)
    assert routing_library().call(*routing.args()) is None
    expected_experts, _ = reference_routing(routing.logit_bits)
    assert np.array_equal(routing.indices(), expected_experts)

    mapping = rng.integers(0, slots, size=tokens) if slots > 1 else None
    # The reference lists come from the reference routing; the call reads the routing output itself.
    problem = Problem(config(name), expected_experts, mapping=mapping, slots=slots)
    assert problem.run(topk_ids=routing.records["mIndices"]) is None
    problem.verify()
