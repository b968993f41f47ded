"""Small helpers shared by the test suites: a stand-in for the module's
``np``, a test tone, arrays of particular kinds and thresholds chosen from a
matrix."""

import os

import numpy as np
import pytest


class NumpyStandIn:
    """numpy as the module sees it after ``lk.np = NumpyStandIn(...)``.

    Every attribute is numpy's, except the replacements given by keyword.
    Each attribute lookup is logged in ``lookups``, each call of a function
    in ``calls`` as (name, args, kwargs, result); types and other values are
    handed out unwrapped.
    """

    def __init__(self, **replacements):
        self.lookups = []
        self.calls = []
        self._replacements = replacements

    def __getattr__(self, name):
        self.lookups.append(name)
        value = self._replacements[name] if name in self._replacements else getattr(np, name)
        if isinstance(value, type) or not callable(value):
            return value

        def call(*args, **kwargs):
            result = value(*args, **kwargs)
            self.calls.append((name, args, kwargs, result))
            return result

        return call

    def calls_of(self, name):
        """(args, kwargs, result) of each call of ``name``, in order."""
        return [(args, kwargs, result) for n, args, kwargs, result in self.calls if n == name]


def tone(n, freq=440.0, rate=16000, amp=0.5):
    """``n`` samples of a sine of ``freq`` Hz at ``rate``."""
    return amp * np.sin(2 * np.pi * freq * np.arange(n) / rate)


class ArraySubclass(np.ndarray):
    """An ndarray subclass that adds nothing."""


def read_only(a):
    """A read-only copy of ``a``."""
    a = a.copy()
    a.flags.writeable = False
    return a


def subclass_forms(m, mask_above):
    """``m`` as an ndarray subclass, a masked array (cells above
    ``mask_above`` masked) and an np.matrix, by name."""
    with pytest.warns(PendingDeprecationWarning):
        as_matrix = np.matrix(m)
    return {"ndarray subclass": m.view(ArraySubclass),
            "masked": np.ma.masked_array(m, mask=m > mask_above),
            "np.matrix": as_matrix}


def threshold_for(m, choice):
    """A threshold for ``m``: "none" marks no cell, "all" every finite cell,
    "median" about half of them, "some" about 30 %; a number is itself."""
    if not isinstance(choice, str):
        return choice
    if choice == "none":
        return np.inf
    finite = m[np.isfinite(m)]
    if finite.size == 0:
        return -np.inf
    if choice == "all":
        return float(finite.min()) - 1.0
    if choice == "median":
        return float(np.median(finite))
    assert choice == "some", choice
    return float(np.quantile(finite, 0.7))


def process_state(pid):
    """The state letter of process `pid` (R, S, T when stopped, Z, ...), as
    /proc shows it; FileNotFoundError once the process is gone. The name in
    parentheses before it may hold anything, a ") " too."""
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0]


def alive(pid):
    """Whether process `pid` is there and not a zombie."""
    try:
        return process_state(pid) != "Z"
    except OSError:
        return False


def run_on_terminal(args, env):
    """Runs `args` with standard output and error on a new pseudo-terminal;
    returns the exit status and everything the terminal received."""
    import pty
    import subprocess

    master, slave = pty.openpty()
    proc = subprocess.Popen(args, stdout=slave, stderr=slave, env=env)
    os.close(slave)
    seen = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # EIO once the program has closed its side
            break
        if not chunk:
            break
        seen += chunk
    os.close(master)
    return proc.wait(timeout=300), seen
