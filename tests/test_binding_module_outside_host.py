"""The module `korvane` imported by a plain Python process.

Only an interpreter started by the C++ interface makes the interface
ready; in any other process its functions refuse to work.
"""

import glob
import os
import subprocess

import pytest

from conftest import LIB_DIR, run_python

BUNDLE = LIB_DIR / "bundle"


@pytest.fixture(scope="module", autouse=True)
def built_bundle():
    """A bundle that was not built fails the run instead of skipping it."""
    if not (BUNDLE / "korvane.so").exists():
        pytest.fail(f"{BUNDLE / 'korvane.so'} is missing: build it with make build", pytrace=False)


def test_plain_interpreter_is_never_ready():
    result = run_python(
        """
        import numpy as np
        import korvane
        for call, args in [(korvane.initialize_python, ()),
                           (korvane.detect_signal, (np.zeros(10), 16000))]:
            try:
                call(*args)
            except RuntimeError as e:
                print(type(e).__name__, e)
        print(korvane.finalize_python())
        """,
        env={"PYTHONPATH": str(BUNDLE)},
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == (
        "RuntimeError The interpreter is already running\n"
        "RuntimeError korvane 未初始化，请先调用 korvane::initialize()\n"
        "None\n"
    )


def other_pythons():
    root = os.path.expanduser("~/.pyenv/versions")
    found = sorted(glob.glob(os.path.join(root, "3.1[3-9]*/bin/python3.1[3-9]")))
    return found[:1]


@pytest.mark.parametrize("python", other_pythons() or [pytest.param(None, marks=pytest.mark.skip(
    reason="no Python other than 3.12 installed"))])
def test_import_under_another_python_version_fails(python):
    result = subprocess.run(
        [python, "-c", "import korvane"],
        capture_output=True, text=True, cwd=BUNDLE, timeout=60,
        # A sanitizer build needs its runtime preloaded in any interpreter
        # (and a coverage build the place for its counters).
        env={"PATH": os.environ.get("PATH", ""), "PYTHONPATH": str(BUNDLE),
             **{k: v for k, v in os.environ.items()
                if k in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "GCOV_PREFIX")}},
    )
    assert result.returncode != 0
    last = result.stderr.strip().splitlines()[-1]
    assert last.startswith(
        "ImportError: Python version mismatch: module was compiled for Python 3.12, "
        "but the interpreter version is incompatible: 3.1"
    ), result.stderr
