"""Shared pieces of the fused-linear module tests: valid argument sets on the host, the rule
breakers the check tables are made of, calls through CUDA-device aliases, and the PyTorch CPU
references."""
import os
import subprocess
import sys

import pytest
import torch
import torch.nn.functional as F

import tarnvik_test_tensors as tt

ULP = {torch.bfloat16: 2.0**-7, torch.float16: 2.0**-10}


class Args:
    """Host tensors by argument name, and the names to pass as CPU tensors instead of CUDA aliases."""

    def __init__(self, tensors):
        self.t = dict(tensors)
        self.cpu = set()

    def call(self, fn, order, device=0):
        return fn(*[self.t[n] if n in self.cpu else tt.cuda_alias(self.t[n], device) for n in order])

    def aliases(self, order, device=0):
        return [tt.cuda_alias(self.t[n], device) for n in order]


def random_tensor(gen, dtype, *shape, scale=1.0):
    return ((torch.rand(*shape, generator=gen) * 2 - 1) * scale).to(dtype)


# Rule breakers: each changes one argument so that one rule fails, keeping what earlier rules see
# (applied from the last rule back to the first, they all hold at once).
def not_cuda(name):
    def f(a):
        a.cpu.add(name)
    return f


def extra_dim(name):
    def f(a):
        a.t[name] = a.t[name].unsqueeze(0)
    return f


def non_contiguous(name):
    def f(a):
        t = a.t[name]
        wide = torch.zeros(*t.shape[:-1], t.shape[-1] * 2, dtype=t.dtype)
        wide[..., ::2] = t
        a.t[name] = wide[..., ::2]
        assert not a.t[name].is_contiguous()
    return f


def other_dtype(name, dtype=torch.float16):
    def f(a):
        a.t[name] = a.t[name].to(dtype)
    return f


def all_float32(a):
    for n in a.t:
        a.t[n] = a.t[n].to(torch.float32)


def reshape(name, shape):
    def f(a):
        a.t[name] = torch.zeros(*shape, dtype=a.t[name].dtype)
    return f


def first_line(exc):
    return str(exc).split("\n")[0]


# The check-table tests both modules share: `fn` is the module function, `order` its argument names.

def expect_message(args, fn, order, message):
    """The call fails with `message` as its first line."""
    with pytest.raises(RuntimeError) as e:
        args.call(fn, order)
    assert first_line(e.value) == message


def expect_rules_in_order(args, rows, fn, order):
    """Breaks the rules from the last to the first; after each step the earliest broken one reports."""
    for breaker, message in reversed(rows):
        breaker(args)
        expect_message(args, fn, order, message)


def expect_checks_passed(args, rows, fn, order):
    """No driver here: a call past every check fails first at the device guard, with PyTorch's
    CUDA error, not with a check's message."""
    with pytest.raises(RuntimeError) as e:
        args.call(fn, order)
    assert "CUDA" in str(e.value)
    assert first_line(e.value) not in {m for _, m in rows}


def gelu_ref(v):
    # The fake's GELU is the tanh form; on the GPU the form is cuBLASLt's, within the tolerance.
    return F.gelu(v, approximate="tanh")


def dravolt_ref(x, w1, b1, w2, b2, residual):
    hidden = gelu_ref(x.float() @ w1.float().T + b1.float()).to(x.dtype)
    out = (hidden.float() @ w2.float().T + b2.float() + residual.float()).to(x.dtype)
    return hidden, out


def oskevar_ref(x, w, b, residual):
    return (x.float() @ w.float().T + b.float() + residual.float()).to(x.dtype)


def assert_close_16(got, ref, ulps=2):
    eps = ULP[ref.dtype]
    torch.testing.assert_close(got.float(), ref.float(), rtol=ulps * eps, atol=ulps * eps)


def run_reporting(script):
    """Runs a script in a fresh interpreter with C++ traces on, so messages carry the function each
    error was raised from; returns its standard output."""
    env = dict(os.environ, TORCH_SHOW_CPP_STACKTRACES="1", TORCH_DISABLE_ADDR2LINE="1")
    here = os.path.dirname(os.path.abspath(__file__))
    prelude = f"import sys; sys.path.insert(0, {os.path.dirname(here)!r}); sys.path.insert(0, {here!r}); import conftest\n"
    done = subprocess.run([sys.executable, "-c", prelude + script], env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout
