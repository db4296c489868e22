"""Libraries that differ in the block size alone give their kernels the same GPU names. On the host
backend each must still run its own host image's kernels, whichever host image was loaded last and
whichever library is called first (a fresh process, so nothing is bound beforehand)."""
import subprocess
import sys
from pathlib import Path

import pytest

TESTS = Path(__file__).resolve().parents[1]

SCRIPT = """
import sys
sys.path[:0] = {paths!r}
import numpy as np
from kernel_libraries import Library
from block_alignment_support import Problem, config
names = {names!r}
libraries = [Library(name) for name in names]  # every host image loaded before any call
rng = np.random.default_rng(5)
for name, library in reversed(list(zip(names, libraries))):
    cfg = config(name)
    problem = Problem(cfg, rng.integers(0, cfg.e, size=(40, cfg.k)))
    assert problem.run(library) is None
    problem.verify()
print("verified")
"""


@pytest.mark.parametrize("names", [
    ["ivrenta_i32_k8_e64_b16_noemap_sm87", "ivrenta_i32_k8_e64_b64_noemap_sm87"],
    ["gorvale_i32_k1_e1_b16_noemap_sm87", "gorvale_i32_k1_e1_b112_noemap_sm87"],
])
def test_each_library_runs_its_own_host_kernels(names):
    from kernel_libraries import BUILD
    paths = [str(BUILD / "deliverables"), str(BUILD / "test_support"), str(TESTS / "support"),
             str(TESTS / "block_alignment")]
    out = subprocess.run([sys.executable, "-c", SCRIPT.format(paths=paths, names=names)],
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0 and out.stdout.strip() == "verified", out.stderr
