"""Shared pytest set-up: the built modules on the path, PyTorch loaded first, GPU tests skipped
where no GPU is present."""
import os
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = pathlib.Path(os.environ.get("TARNVIK_BUILD_DIR", ROOT / "build"))
sys.path[:0] = [str(BUILD / "deliverables"), str(BUILD / "test_support"), str(ROOT / "tests" / "support")]

import torch  # noqa: E402  (extension modules need PyTorch's libraries loaded)

pytest_plugins = ["time_limit"]  # every test's time limit (tests/support/time_limit.py)


def gpu_present():
    return torch.cuda.is_available()


def pytest_collection_modifyitems(config, items):
    if gpu_present():
        return
    skip = pytest.mark.skip(reason="no CUDA GPU on this machine")
    for item in items:
        if "gpu" in item.keywords:
            item.add_marker(skip)


@pytest.fixture
def runtime():
    """The host runtime of the kernel-library tests on device 0, with its call counts, injected
    failures and launch log cleared before and after the test."""
    from kernel_libraries import HostRuntime
    rt = HostRuntime.get()
    rt.set_device(0)
    rt.reset()
    yield rt
    rt.reset()
