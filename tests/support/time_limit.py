"""A time limit for every test (pytest plugin, loaded by tests/conftest.py).

A test still running when its limit (ini option test_time_limit, seconds, set-up and tear-down
included) runs out ends the whole run, with its node id and the stack of every thread on standard
error. A kernel that never ends holds the interpreter inside C++, often with the interpreter lock,
where no timer of this process that runs Python code can act; so a watchdog process keeps the time
and aborts the run, and faulthandler prints the stacks from its signal handler, which needs no
lock. pytest then dies by SIGABRT (exit status -6) and writes no report."""
import faulthandler
import os
import subprocess
import sys

import pytest

# The watchdog: reads the node id of each test as it starts and an empty line as it ends; when a
# test outlasts the limit it names the test and aborts the run.
WATCHDOG = r"""
import os, select, signal, sys, time
limit, run = float(sys.argv[1]), int(sys.argv[2])
running, started, pending = None, 0.0, b""
while True:
    wait = None if running is None else max(0.0, started + limit - time.monotonic())
    if not select.select([0], [], [], wait)[0]:
        sys.stderr.write(f"\n{running}: TIMEOUT, still running after {limit:g} s; the run ends here\n")
        sys.stderr.flush()
        os.kill(run, signal.SIGABRT)
        break
    chunk = os.read(0, 65536)
    if not chunk:
        break
    *lines, pending = (pending + chunk).split(b"\n")
    for line in lines:
        running, started = (line.decode() or None), time.monotonic()
"""

_watchdog = None


def pytest_addoption(parser):
    parser.addini("test_time_limit", "seconds a test may run before the run ends with its name", default="120")


def pytest_sessionstart(session):
    global _watchdog
    # Standard error as it was before the tests' output capture (active only while tests run).
    stderr = os.fdopen(os.dup(2), "w")
    faulthandler.enable(file=stderr, all_threads=True)
    _watchdog = subprocess.Popen(
        [sys.executable, "-c", WATCHDOG, session.config.getini("test_time_limit"), str(os.getpid())],
        stdin=subprocess.PIPE, stderr=stderr)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    _watchdog.stdin.write(item.nodeid.encode() + b"\n")
    _watchdog.stdin.flush()
    try:
        yield
    finally:
        _watchdog.stdin.write(b"\n")
        _watchdog.stdin.flush()


def pytest_sessionfinish(session):
    if _watchdog is not None:
        _watchdog.stdin.close()
        _watchdog.wait()
