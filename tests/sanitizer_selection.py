"""Which tests the sanitizer pass (`make test-asan`) leaves out.

The pass is there to run our native code under the sanitizers, not to run
every test twice: tests/sanitizer_left_out.txt lists, by node id, the tests
whose native lines the pass's other tests reach as well.
`scripts/sanitizer_coverage.py --select` writes it from per-test line
coverage (`make sanitizer-coverage`, which also checks it). A test not
listed, a new one among them, runs in both passes. With
KORVANE_SANITIZER_PASS=1 (set by the Makefile's test-asan) the listed tests
are deselected; `no_asan` marks what the pass leaves out by nature.
"""

import os
from pathlib import Path

LEFT_OUT_FILE = Path(__file__).resolve().parent / "sanitizer_left_out.txt"
SANITIZER_PASS = os.environ.get("KORVANE_SANITIZER_PASS") == "1"


def left_out():
    """The node ids the list names (comments and blank lines aside)."""
    ids = set()
    for line in LEFT_OUT_FILE.read_text(encoding="utf-8").splitlines():
        # A node id may end in a space of its parameter's.
        if line.strip() and not line.startswith("#"):
            ids.add(line)
    return ids


def pytest_collection_modifyitems(config, items):
    if not SANITIZER_PASS:
        return
    names = left_out()
    kept = [item for item in items if item.nodeid not in names]
    if len(kept) != len(items):
        config.hook.pytest_deselected(items=[item for item in items if item.nodeid in names])
        items[:] = kept
