"""Per-test native coverage, for `make sanitizer-coverage`.

With KORVANE_COVERAGE_DIR set (the suites run against a build compiled
with --coverage, tests/native_coverage_exit.c preloaded), every process a
test starts writes its counters under a directory of that test's own:
GCOV_PREFIX names it while the test's set-up, call and tear-down run. The
pytest process's own counters (the library and the package's module called
in-process) are written there too when the test ends (after its processes
of our programs still running have had a few seconds to end), and set to
zero; what runs between tests goes to `in-process-<worker>`. `manifest-<worker>.jsonl`
says, per directory, the test, its outcome, its duration and whether the
sanitizer pass runs it. scripts/sanitizer_coverage.py reads it all.
"""

import ctypes
import glob
import hashlib
import json
import os
import time

import pytest

from helpers import alive
from sanitizer_selection import left_out

COVERAGE_DIR = os.environ.get("KORVANE_COVERAGE_DIR")
WORKER = os.environ.get("PYTEST_XDIST_WORKER", "main")

_outcomes = {}
_left_out = set()


def _test_dir(nodeid):
    return "test-" + hashlib.sha1(nodeid.encode()).hexdigest()[:16]


def _wait_for_own_processes(test_dir, seconds=10):
    """Waits a little for the test's processes of our programs that are
    still running (a server its tear-down stopped, say) to end, so that
    their counters are the test's whatever the timing. One that runs on (a
    module's shared server, say) is marked `<pid>.outlived`: how it ends
    is not this test's doing."""
    deadline = time.monotonic() + seconds
    build = os.path.realpath(os.environ.get("KORVANE_LIB_DIR", "build")) + os.sep
    for record in glob.glob(os.path.join(test_dir, "processes", "*[0-9]")):
        pid = int(os.path.basename(record))
        while alive(pid):
            with open(record) as f:
                text = f.read()
            if text.endswith(" ended"):
                break
            # An interpreter still running (a cluster's worker) is a fixture's.
            if time.monotonic() > deadline or not text.startswith(build):
                open(record + ".outlived", "w").close()
                break
            time.sleep(0.05)


def _write_in_process_counters(prefix):
    os.environ["GCOV_PREFIX"] = prefix
    ctypes.CDLL(None).native_coverage_dump()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    if not COVERAGE_DIR:
        yield
        return
    name = _test_dir(item.nodeid)
    in_process = os.path.join(COVERAGE_DIR, f"in-process-{WORKER}")
    # What ran since the last test is not this test's.
    _write_in_process_counters(in_process)
    os.environ["GCOV_PREFIX"] = os.path.join(COVERAGE_DIR, name)
    start = time.monotonic()
    try:
        yield
    finally:
        seconds = time.monotonic() - start
        _wait_for_own_processes(os.path.join(COVERAGE_DIR, name))
        _write_in_process_counters(os.path.join(COVERAGE_DIR, name))
        os.environ["GCOV_PREFIX"] = in_process
        with open(os.path.join(COVERAGE_DIR, f"manifest-{WORKER}.jsonl"), "a") as f:
            f.write(json.dumps({"dir": name, "test": item.nodeid, "seconds": seconds,
                                "outcome": _outcomes.pop(item.nodeid, "unknown"),
                                "no_asan": bool(item.get_closest_marker("no_asan")),
                                "fixtures": sorted(item.fixturenames),
                                "left_out": item.nodeid in _left_out}) + "\n")


_WORSE = ("passed", "skipped", "failed")


def pytest_runtest_logreport(report):
    # A test's outcome is the worst of its phases' (a failed tear-down counts).
    if COVERAGE_DIR:
        before = _outcomes.get(report.nodeid, "passed")
        _outcomes[report.nodeid] = max(before, report.outcome, key=_WORSE.index)



def pytest_sessionstart(session):
    if COVERAGE_DIR:
        os.makedirs(COVERAGE_DIR, exist_ok=True)
        _left_out.update(left_out())
        os.environ["GCOV_PREFIX"] = os.path.join(COVERAGE_DIR, f"in-process-{WORKER}")
