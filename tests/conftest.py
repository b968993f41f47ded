"""Shared fixtures: the built library comes first on the module search path,
and the project's scripts (the WAV writer, the bundle layout) are importable."""

import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

import pytest

# Per-test native coverage for `make sanitizer-coverage` (idle otherwise).
from native_coverage import (pytest_runtest_logreport, pytest_runtest_protocol,  # noqa: F401
                             pytest_sessionstart)
from once_per_run import run_directory
# The tests the sanitizer pass leaves out (idle in the other passes).
from sanitizer_selection import pytest_collection_modifyitems  # noqa: F401
# The loopback station's fixtures, defined here once: a fixture imported into
# each suite is a fixture of each, its session-wide media made once per suite.
from stream_server import stream_media, stream_server  # noqa: F401 (fixtures)

# Runs of korvane-detect in the suites are cold and start no warm server;
# tests/test_server.py turns it on for its own runs, each in a private
# runtime directory, and stops what it started.
#
# With KORVANE_TEST_SERVED=1 they are served instead: each test process
# (each xdist worker) has a runtime directory of its own, whose warm server
# its first run starts and its end stops. A served run does exactly what
# the run would do here (the server's own suite proves it), without the
# interpreter's start-up each time.
SERVED = os.environ.get("KORVANE_TEST_SERVED") == "1"
if SERVED:
    os.environ["XDG_RUNTIME_DIR"] = tempfile.mkdtemp(prefix="korvane-served-")
    os.environ.pop("KORVANE_DETECT_SERVER", None)
    # Should the end below be missed, the server goes by itself; so do the
    # servers that runs with an environment of their own (PYTHONPATH, ...)
    # start beside it, soon after their test.
    os.environ["KORVANE_DETECT_SERVER_IDLE"] = "60"
else:
    os.environ["KORVANE_DETECT_SERVER"] = "0"

ROOT = Path(__file__).resolve().parent.parent
LIB_DIR = Path(os.environ.get("KORVANE_LIB_DIR", ROOT / "build")).resolve()
sys.path.insert(0, str(LIB_DIR))
# The pure-Python package korvane_detect, from the checkout.
sys.path.insert(1, str(ROOT))
sys.path.append(str(ROOT / "scripts"))

# The module's five functions, in the order it creates them.
SD = "__silence_detection"
ADTS = "__above_db_threshold_stats"
SCV = "__spatial_coefficient_of_variation"
MFS = "__median_fluctuation_strength2"
DS = "detect_signal"
FUNCTIONS = (SD, ADTS, SCV, MFS, DS)


# detect_signal's parameters after the two required ones, in order.
DETECT_OPTIONAL = ("silence_threshold", "db_threshold", "cv_threshold", "window", "nperseg",
                   "noverlap", "nfft", "debug")


def detect_defaults():
    """detect_signal's defaults by parameter name, as the module itself lists them."""
    import libkorvane

    return dict(zip(DETECT_OPTIONAL, libkorvane.detect_signal.__defaults__, strict=True))


def cmake():
    """The cmake that setup.sh settled on (the one on PATH may be a shim)."""
    recorded = ROOT / ".deps" / "cmake-bindir"
    return str(recorded.read_text().strip() + "/cmake") if recorded.exists() else "cmake"


def pytest_configure(config):
    # The Makefile's sanitizer pass (make test-asan) runs every test not
    # marked so and not in tests/sanitizer_left_out.txt; see "Which pass
    # runs a test" in ARCHITECTURE.md.
    config.addinivalue_line(
        "markers",
        "no_asan: what the test checks is not built with the sanitizers (pure Python, "
        "the wheel it builds itself, type checks); the sanitizer pass leaves it out")
    config.addinivalue_line(
        "markers",
        "cold: the test is about the tool's own process (its workers, its stop, the "
        "library's lines in it, what its interpreter imports); its runs are never served")


@pytest.fixture(autouse=True)
def _cold_runs(request, monkeypatch):
    if SERVED and request.node.get_closest_marker("cold"):
        monkeypatch.setenv("KORVANE_DETECT_SERVER", "0")


@pytest.fixture(scope="session")
def lk():
    """The analysis module ``libkorvane``."""
    import libkorvane

    return libkorvane


def run_python(code, *, env=None, cwd=None):
    """Runs ``code`` in a fresh interpreter that finds the built library.

    Returns the completed process (text mode); the caller checks what it needs.
    """
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = os.pathsep.join(
        [str(LIB_DIR)] + [p for p in full_env.get("PYTHONPATH", "").split(os.pathsep) if p]
    )
    if env:
        full_env.update(env)
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=full_env,
        cwd=cwd,
        timeout=120,
    )


@pytest.fixture
def python_subprocess():
    return run_python


def one_worker_for(group, tmp_path_factory):
    """Fails when the tests of xdist_group `group` are spread over workers:
    each would then make (or wait for) the group's shared set-up, a local
    cluster or a wheel, instead of one worker making it once. A
    pytest-xdist that does not honour the mark (3.8 under pytest 9) shows
    here, not only as a slower run."""
    worker = os.environ.get("PYTEST_XDIST_WORKER")
    if worker is None:
        return
    shared = run_directory(tmp_path_factory)
    mine = shared / f"group-{group}-{worker}"
    mine.touch()
    others = sorted(p.name.rsplit("-", 1)[1] for p in shared.glob(f"group-{group}-*")
                    if p != mine)
    if others:
        pytest.fail(f"the tests of xdist_group {group!r} run on {worker} and {', '.join(others)}: "
                    "run pytest with --dist loadgroup and a pytest-xdist that honours the mark")


def pytest_sessionfinish(session):
    if not SERVED:
        return
    tool = LIB_DIR / "bundle" / "bin" / "korvane-detect"
    subprocess.run([str(tool), "--server", "stop"], capture_output=True, timeout=60)
    shutil.rmtree(os.environ["XDG_RUNTIME_DIR"], ignore_errors=True)
