"""Time the three matrix analyses against their straightforward NumPy rendering.

For 1 s, 10 s, 100 s and 1 h of 16 kHz white noise the dB spectrogram is made
as the pipeline makes it, and each analysis is called as the pipeline calls
it (threshold -70 dB; the spatial analysis with the matrix's own shape as the
grid; the median analysis on the transpose).  The NumPy rendering is the one
in tests/reference.py: flatten/compare/sum, split-and-sum per block, and the
full difference matrix of the medians.  The last two are skipped where they
would take minutes or more memory than the machine has.  At the end the peak
memory of the three analyses on the 1 h matrix is measured in a fresh
process.

    .venv/bin/python bench/bench_analyses.py [--check]

The library is taken from $KORVANE_LIB_DIR, else build/.  --check exits 1
when a target is missed.
"""

import argparse
import gc
import math
import os
import subprocess
import sys
import tempfile
import textwrap
import time
import warnings
from pathlib import Path

import numpy as np
import scipy
import scipy.signal

ROOT = Path(__file__).resolve().parent.parent
LIB_DIR = Path(os.environ.get("KORVANE_LIB_DIR", ROOT / "build")).resolve()
sys.path.insert(0, str(LIB_DIR))
sys.path.insert(0, str(ROOT / "tests"))

import libkorvane  # noqa: E402
import reference  # noqa: E402

RATE = 16000
THRESHOLD = -70.0
DURATIONS = [("1 s", 1.0), ("10 s", 10.0), ("100 s", 100.0), ("1 h", 3600.0)]

SPLIT_AND_SUM_UP_TO = 10.0  # seconds; 100 s would be ~0.9 million np.sum calls, 1 h 33 million
FULL_DIFFERENCE_MATRIX_ROWS = 20000  # 8 * rows**2 bytes, twice over

SPATIAL_SPEEDUP_TARGET = 50.0  # at 10 s
TOGETHER_TARGET_S = 2.0  # the three on 1 h
MEMORY_TARGET = 3.0  # peak over the 1 h matrix's size

above = getattr(libkorvane, "__above_db_threshold_stats")
spatial = getattr(libkorvane, "__spatial_coefficient_of_variation")
median = getattr(libkorvane, "__median_fluctuation_strength2")


def db_spectrogram(x):
    _, _, sxx = scipy.signal.spectrogram(x, RATE, window=("tukey", 0.25), nperseg=256, noverlap=32, nfft=256)
    return 10.0 * np.log10(sxx)


# The analyses as the pipeline calls them, and their NumPy renderings.
ANALYSES = [
    ("above-threshold share",
     lambda m: above(m, THRESHOLD),
     lambda m: reference.above_db_threshold_stats(m, THRESHOLD),
     lambda seconds, m: None),
    ("spatial CV (split-and-sum)",
     lambda m: spatial(m, THRESHOLD, m.shape, False),
     # Split and summed block by block at every size it is timed at: the
     # reference's shortcut for large one-cell grids is not what is compared.
     lambda m: reference.spatial_coefficient_of_variation(m, THRESHOLD, m.shape, False,
                                                          literal_split_cells=math.inf),
     lambda seconds, m: None if seconds <= SPLIT_AND_SUM_UP_TO else
     f"skipped: {m.size / 1e6:.1f} M np.sum calls"),
    ("median fluctuation (full diff.)",
     lambda m: median(m.T),
     lambda m: reference.median_fluctuation_strength(m.T, full_matrix_rows=FULL_DIFFERENCE_MATRIX_ROWS),
     lambda seconds, m: None if m.shape[1] <= FULL_DIFFERENCE_MATRIX_ROWS else
     f"skipped: {8 * m.shape[1] ** 2 / 1e9:.0f} GB matrix"),
]


def best_time(fn, m, repeats):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        fn(m)
        best = min(best, time.perf_counter() - start)
    return best


def fmt_time(seconds):
    if seconds < 1e-3:
        return f"{seconds * 1e6:.1f} us"
    if seconds < 1.0:
        return f"{seconds * 1e3:.2f} ms"
    return f"{seconds:.2f} s"


MEMORY_PROBE = textwrap.dedent(
    """
    import ctypes, gc, sys, tracemalloc
    import numpy as np
    sys.path.insert(0, sys.argv[2])
    import libkorvane

    above = getattr(libkorvane, "__above_db_threshold_stats")
    spatial = getattr(libkorvane, "__spatial_coefficient_of_variation")
    median = getattr(libkorvane, "__median_fluctuation_strength2")

    def three(m):
        return above(m, -70.0), spatial(m, -70.0, m.shape, False), median(m.T)

    def status(key):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) * 1024

    m = np.load(sys.argv[1])
    three(m[:, :1000])  # first-call costs (imports, caches) are not the analyses'
    gc.collect()
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    rss = status("VmRSS")
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # resets VmHWM to the current resident size
        three(m)
        growth = status("VmHWM") - rss
    except OSError:
        growth = -1
    tracemalloc.start()
    three(m)
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    print(m.nbytes, peak, growth)
    """
)


def measure_memory(m):
    """tracemalloc peak and resident-set growth of the three calls on `m`, in bytes,
    measured in a fresh process that holds nothing but `m`."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "matrix.npy")
        np.save(path, m)
        out = subprocess.run(
            [sys.executable, "-c", MEMORY_PROBE, path, str(LIB_DIR)],
            capture_output=True, text=True, check=True,
        ).stdout.split()
    nbytes, peak, growth = (int(v) for v in out)
    return nbytes, peak, growth


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="exit 1 when a target is missed")
    opts = parser.parse_args()

    print(f"matrix analyses vs. their NumPy rendering: {RATE} Hz white noise, "
          f"NumPy {np.__version__}, SciPy {scipy.__version__}, {os.cpu_count()} CPUs")
    print("times are the minimum over the repeats; 'same' compares the results bit for bit")
    print()
    header = (f"{'signal':>6}  {'matrix':>13}  {'analysis':<32} {'korvane':>10} {'NumPy':>10} "
              f"{'speed-up':>9}  {'same':<4} repeats")
    print(header)
    print("-" * len(header))

    rng = np.random.default_rng(2024)
    speedups, together_1h, matrix_1h = {}, None, None
    for label, seconds in DURATIONS:
        x = rng.uniform(-0.5, 0.5, int(seconds * RATE))
        m = db_spectrogram(x)
        del x
        long = seconds > 100.0
        repeats, numpy_repeats = (3, 2) if long else (7, 3)
        shape = f"{m.shape[0]} x {m.shape[1]}"
        with warnings.catch_warnings():
            # Fewer than 16 segments make a 0/0 lag ratio (NaN) with a warning.
            warnings.simplefilter("ignore", RuntimeWarning)
            for name, ours, theirs, skip in ANALYSES:
                result = ours(m)
                t_ours = best_time(ours, m, repeats)
                why = skip(seconds, m)
                if why is None:
                    expected = theirs(m)
                    try:
                        reference.assert_same_value(result, expected)
                        same = "yes"
                    except AssertionError:
                        same = "NO"
                    t_theirs = best_time(theirs, m, numpy_repeats)
                    speedups[(name, seconds)] = t_theirs / t_ours
                    theirs_text = fmt_time(t_theirs)
                    ratio_text = f"{t_theirs / t_ours:.0f}x" if t_theirs / t_ours >= 10 else \
                        f"{t_theirs / t_ours:.1f}x"
                    reps = f"{repeats} / {numpy_repeats}"
                else:
                    theirs_text, ratio_text, same, reps = "-", "-", "-", f"{repeats}"
                print(f"{label:>6}  {shape:>13}  {name:<32} {fmt_time(t_ours):>10} {theirs_text:>10} "
                      f"{ratio_text:>9}  {same:<4} {reps}" + (f"   ({why})" if why else ""))
            if long:
                together_1h = best_time(lambda m: [f(m) for _, f, _, _ in ANALYSES], m, repeats)
                print(f"{label:>6}  {shape:>13}  {'the three together':<32} {fmt_time(together_1h):>10}")
                matrix_1h = m
        del m
        gc.collect()

    nbytes, peak, growth = measure_memory(matrix_1h)
    del matrix_1h

    mb = 1e6
    spatial_10s = speedups[("spatial CV (split-and-sum)", 10.0)]
    memory = max(peak, growth) / nbytes
    rows = [
        (f"spatial CV at 10 s: speed-up over split-and-sum >= {SPATIAL_SPEEDUP_TARGET:.0f}x",
         f"{spatial_10s:.0f}x", spatial_10s >= SPATIAL_SPEEDUP_TARGET),
        (f"the three together on 1 h < {TOGETHER_TARGET_S:.0f} s",
         fmt_time(together_1h), together_1h < TOGETHER_TARGET_S),
        (f"peak memory of the three on 1 h < {MEMORY_TARGET:.0f}x the matrix",
         f"{memory:.3f}x", memory < MEMORY_TARGET),
    ]
    print()
    print(f"  {'target':<62} {'measured':<10} status")
    for text, value, met in rows:
        print(f"  {text:<62} {value:<10} {'met' if met else 'MISSED'}")
    print()
    print(f"memory on 1 h: matrix {nbytes / mb:.1f} MB; tracemalloc peak {peak / mb:.1f} MB "
          f"({peak / nbytes:.3f}x); "
          + ("VmHWM growth n/a" if growth < 0 else f"VmHWM growth {growth / mb:.1f} MB ({growth / nbytes:.3f}x)"))
    print("(tracemalloc sees NumPy's and Python's allocations, not the library's C++ vectors;")
    print(" VmHWM growth, the peak resident size during the calls minus the size before, sees both)")
    if opts.check and not all(met for _, _, met in rows):
        sys.exit(1)


if __name__ == "__main__":
    main()
