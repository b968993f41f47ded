"""Share of a detection's time that holds the interpreter lock.

Runs bench/bench_threads under perf with user-space probes on CPython's
take_gil (its return: the lock is held) and drop_gil (its entry: the lock is
given up), and sums, for the thread that makes the one-thread round after
the handover, the time between each take and the next drop, against the
time that thread spent calling. The rest of a call is NumPy and SciPy
working with the lock released, the call's own bookkeeping without the lock
and the probes' own cost (a few microseconds per event, about 5 % here).

Needs root (perf probe) and a built bench_threads:
  make build && $(cat .deps/cmake-bindir)/cmake --build build --target bench_threads
  sudo .venv/bin/python bench/gil_share.py [--seconds 1]
The probes are removed again at the end.
"""

import argparse
import collections
import os
import subprocess
import sys
import sysconfig
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
GROUP = "korvane_gil"


def libpython():
    lib = Path(sysconfig.get_config_var("LIBDIR")) / sysconfig.get_config_var("LDLIBRARY")
    return str(lib.resolve())


def perf(*args, **kwargs):
    return subprocess.run(["perf", *args], check=True, **kwargs)


def held_share(events):
    """(calls' window, lock held) in seconds for one thread's ordered events."""
    held, taken = 0.0, None
    for t, event in events:
        if event == "take":
            taken = t
        elif taken is not None:
            held += t - taken
            taken = None
    return events[-1][0] - events[0][0], held


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=1.0, help="length of each round")
    parser.add_argument("--build", default=str(ROOT / "build"), help="the build directory")
    args = parser.parse_args()

    bench = Path(args.build) / "bench" / "bench_threads"
    if not bench.exists():
        sys.exit(f"gil_share: no {bench}; build the target bench_threads first")
    lib = libpython()
    perf("probe", "-q", "-x", lib, "-a", f"{GROUP}:take=take_gil%return")
    try:
        perf("probe", "-q", "-x", lib, "-a", f"{GROUP}:drop=drop_gil")
        with tempfile.TemporaryDirectory() as tmp:
            data = os.path.join(tmp, "perf.data")
            perf("record", "-q", "-o", data, "-e", f"{GROUP}:take__return", "-e", f"{GROUP}:drop",
                 str(bench), str(args.seconds), "1",
                 cwd=Path(args.build) / "bundle", stdout=subprocess.DEVNULL)
            script = perf("script", "-i", data, "-F", "tid,time,event",
                          capture_output=True, text=True).stdout
    finally:
        subprocess.run(["perf", "probe", "-q", "-d", f"{GROUP}:*"], check=False)

    threads = collections.OrderedDict()
    for line in script.splitlines():
        tid, time, event = line.split()[:3]
        threads.setdefault(int(tid), []).append(
            (float(time.rstrip(":")), "take" if ":take" in event else "drop"))
    # The main thread starts the interpreter and makes the round before the
    # handover; the first thread after it makes the one-thread round.
    workers = list(threads.items())[1:]
    if not workers:
        sys.exit("gil_share: no calling thread found in the trace")
    tid, events = workers[0]
    window, held = held_share(events)
    takes = sum(1 for _, e in events if e == "take")
    print(f"one thread after the handover, {window:.2f} s of calls under perf probes:")
    print(f"  interpreter lock held {held:.3f} s = {held / window:.2f} of the time, "
          f"taken {takes} times")


if __name__ == "__main__":
    main()
