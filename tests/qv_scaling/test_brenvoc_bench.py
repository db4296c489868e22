"""The GPU benchmark runs to completion: without a GPU it says it skipped and exits 0; with one it
reports a bandwidth for each of its configurations."""
import os
import pathlib
import subprocess

import torch

BUILD = pathlib.Path(os.environ.get("TARNVIK_BUILD_DIR", pathlib.Path(__file__).resolve().parents[2] / "build"))
BENCH = BUILD / "bench" / "qv_scaling" / "qv_scaling_gpu_bench"


def test_gpu_benchmark_runs_or_skips():
    result = subprocess.run([str(BENCH)], capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    if torch.cuda.is_available():
        assert lines[0].startswith("peak memory bandwidth")
        assert len([line for line in lines if "GB/s" in line and "of peak" in line]) == 11
    else:
        assert lines == ["qv_scaling_gpu_bench: skipped (no CUDA GPU)"]
