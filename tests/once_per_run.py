"""An expensive input made once per test run, for all xdist workers."""

import fcntl
import json
import os

import pytest


def run_directory(tmp_path_factory):
    """The directory of this test run that every xdist worker shares (the
    parent of the workers' own), or the run's own without xdist."""
    base = tmp_path_factory.getbasetemp()
    return base.parent if os.environ.get("PYTEST_XDIST_WORKER") else base


def once_per_run(tmp_path_factory, name, make):
    """What ``make(directory)`` returns (JSON), made once per test run in a
    directory shared by the xdist workers: the first worker to ask makes
    it, the others wait for it under a lock and read it. A failure is kept
    too, so every test that needs it fails with its message."""
    shared = run_directory(tmp_path_factory)
    root = shared / name
    with open(shared / f"{name}.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        done = shared / f"{name}.json"
        if not done.exists():
            root.mkdir(exist_ok=True)
            try:
                state = {"made": make(root)}
            except Exception as e:  # noqa: BLE001 (told to every test that needs it)
                detail = getattr(e, "stderr", "") or ""
                if isinstance(detail, bytes):
                    detail = detail.decode(errors="replace")
                state = {"error": f"{e}\n{detail[-5000:]}"}
            done.write_text(json.dumps(state))
        state = json.loads(done.read_text())
    if "error" in state:
        pytest.fail(f"making {name} failed: {state['error']}")
    return state["made"]
