"""The time limit of every test: a test that outlasts it, here one that holds the interpreter lock
inside C code as a kernel that never ends would, ends the run with its node id and its stack; every
ctest test has a limit of its own."""
import json
import os
import pathlib
import subprocess
import sys
import time

from conftest import BUILD

HERE = pathlib.Path(__file__).resolve().parent

TESTS = '''
import ctypes
import pytest

def test_in_time():
    pass

@pytest.mark.parametrize("seconds", [0, 120])
def test_holds_the_interpreter(seconds):
    ctypes.PyDLL(None).sleep(seconds)  # libc's sleep, called with the interpreter lock held

def test_never_reached():
    pass
'''


def test_a_test_past_its_limit_ends_the_run_with_its_name_and_stack(tmp_path):
    (tmp_path / "test_hang.py").write_text(TESTS)
    (tmp_path / "pytest.ini").write_text("[pytest]\ntest_time_limit = 3\n")
    started = time.monotonic()
    run = subprocess.run(
        [sys.executable, "-m", "pytest", "-v", "-p", "no:cacheprovider", "-p", "time_limit", "test_hang.py"],
        cwd=tmp_path, env={**os.environ, "PYTHONPATH": str(HERE)}, capture_output=True, text=True, timeout=100)
    elapsed = time.monotonic() - started
    assert run.returncode == -6, (run.returncode, run.stdout, run.stderr)
    assert "test_hang.py::test_holds_the_interpreter[120]: TIMEOUT, still running after 3 s" in run.stderr
    assert 'test_hang.py", line 10 in test_holds_the_interpreter' in run.stderr  # the stack, by faulthandler
    assert "test_in_time PASSED" in run.stdout and "test_holds_the_interpreter[0] PASSED" in run.stdout
    assert "test_never_reached" not in run.stdout
    assert elapsed < 60


def test_every_ctest_test_has_a_time_limit():
    ctest = pathlib.Path(sys.executable).with_name("ctest")
    listing = subprocess.run([str(ctest), "--test-dir", str(BUILD), "--show-only=json-v1"], check=True,
                             capture_output=True, text=True).stdout
    tests = json.loads(listing)["tests"]
    assert len(tests) > 100
    unlimited = [t["name"] for t in tests if not any(p["name"] == "TIMEOUT" for p in t.get("properties", []))]
    assert not unlimited
