"""Per-test native coverage, for `make sanitizer-coverage`.

With KORVANE_COVERAGE_DIR set (and the suites run against a build compiled
with --coverage), every process a test starts writes its counters under a
directory of that test's own: GCOV_PREFIX names it while the test's set-up,
call and tear-down run. `manifest.jsonl` there says, per directory, the test
and whether the sanitizer pass runs it. The pytest process's own counters
(the library called in-process) are written when it ends, into
`in-process-<worker>`, and count as reached by the sanitizer pass.
scripts/sanitizer_coverage.py reads it all.
"""

import hashlib
import json
import os

import pytest

COVERAGE_DIR = os.environ.get("KORVANE_COVERAGE_DIR")

# The markers that keep a test out of the sanitizer pass (the Makefile's
# `make test-asan` deselects exactly these).
LEFT_OUT_OF_SANITIZER_PASS = ("no_asan", "sanitized_elsewhere")


def _test_dir(nodeid):
    return "test-" + hashlib.sha1(nodeid.encode()).hexdigest()[:16]


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    if not COVERAGE_DIR:
        yield
        return
    name = _test_dir(item.nodeid)
    sanitized = not any(item.get_closest_marker(m) for m in LEFT_OUT_OF_SANITIZER_PASS)
    worker = os.environ.get("PYTEST_XDIST_WORKER", "main")
    with open(os.path.join(COVERAGE_DIR, f"manifest-{worker}.jsonl"), "a") as f:
        f.write(json.dumps({"dir": name, "test": item.nodeid, "sanitized": sanitized}) + "\n")
    os.environ["GCOV_PREFIX"] = os.path.join(COVERAGE_DIR, name)
    try:
        yield
    finally:
        os.environ["GCOV_PREFIX"] = os.path.join(COVERAGE_DIR, f"in-process-{worker}")


def pytest_sessionstart(session):
    if COVERAGE_DIR:
        os.makedirs(COVERAGE_DIR, exist_ok=True)
        worker = os.environ.get("PYTEST_XDIST_WORKER", "main")
        os.environ["GCOV_PREFIX"] = os.path.join(COVERAGE_DIR, f"in-process-{worker}")
