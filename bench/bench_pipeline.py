"""Time detect_signal against the NumPy/SciPy work it cannot avoid.

The floor is what any implementation of the pipeline has to spend on the
same input, written as the shortest NumPy code: the detrended, windowed
segments, their FFT (scipy.fft.rfft), the density-scaled power, the dB
conversion and one median per time segment.  detect_signal's cost above that
is the three analyses' own work and the per-call overhead of the module.  The
column "via SciPy" is detect_signal with its power spectrogram left to
scipy.signal.spectrogram (the module's `signal` rebound), which is what the
module computes natively.

    python bench/bench_pipeline.py [--quick] [--check]

The library is taken from $KORVANE_LIB_DIR, else build/.  --check exits 1
when a target is missed.
"""

import argparse
import os
import sys
import time
import warnings
from pathlib import Path

import types

import numpy as np
import scipy
import scipy.fft
import scipy.signal

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(Path(os.environ.get("KORVANE_LIB_DIR", ROOT / "build")).resolve()))

import libkorvane  # noqa: E402

RATE = 16000
WINDOW = ("tukey", 0.25)
NPERSEG, NOVERLAP, NFFT = 256, 32, 256

RATIO_TARGET = 1.25  # detect_signal / floor, at 10 s and 100 s
OVERHEAD_TARGET_US = 50.0  # detect_signal - floor, on a 0.1 s block


WIN = scipy.signal.get_window(WINDOW, NPERSEG)
SCALE = 1.0 / (RATE * (WIN * WIN).sum())


def floor(x):
    seg = np.lib.stride_tricks.sliding_window_view(x, NPERSEG)[:: NPERSEG - NOVERLAP]
    spectrum = scipy.fft.rfft(WIN * (seg - seg.mean(axis=-1, keepdims=True)), n=NFFT)
    power = np.conjugate(spectrum) * spectrum
    power *= SCALE
    power[..., 1:-1] *= 2
    levels = 10.0 * np.log10(power.real.T)
    return np.median(levels.T, axis=1)


def detect(x):
    return libkorvane.detect_signal(x, RATE)


SCIPY_SIGNAL = types.SimpleNamespace(spectrogram=scipy.signal.spectrogram)


def detect_via_scipy(x):
    native, libkorvane.signal = libkorvane.signal, SCIPY_SIGNAL
    try:
        return libkorvane.detect_signal(x, RATE)
    finally:
        libkorvane.signal = native


def best_of(fn, x, repeats, rounds):
    """Smallest per-call time in seconds over ``rounds`` timed runs of ``repeats`` calls."""
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(repeats):
            fn(x)
        best = min(best, (time.perf_counter() - start) / repeats)
    return best


def compare(x, budget):
    """Best times of detect_signal and the floor, measured in alternating rounds.

    ``budget`` is roughly the seconds to spend on each of the two.
    """
    detect(x)
    floor(x)
    once = best_of(detect, x, 1, 3)
    repeats = max(1, int(0.02 / once))  # about 20 ms a round, so timer noise stays small
    rounds = max(5, int(budget / (once * repeats)))
    best_detect = best_floor = best_scipy = float("inf")
    for _ in range(rounds):
        best_detect = min(best_detect, best_of(detect, x, repeats, 1))
        best_floor = min(best_floor, best_of(floor, x, repeats, 1))
        best_scipy = min(best_scipy, best_of(detect_via_scipy, x, repeats, 1))
    return best_detect, best_floor, best_scipy, repeats, rounds


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a fifth of the timing budget")
    parser.add_argument("--check", action="store_true", help="exit 1 when a target is missed")
    opts = parser.parse_args()
    budget = 0.6 if opts.quick else 3.0

    rng = np.random.default_rng(2024)
    missed = []
    print(f"detect_signal vs floor (windowed FFT power + 10*log10 + median per segment): {RATE} Hz white "
          f"noise, NumPy {np.__version__}, SciPy {scipy.__version__}, {os.cpu_count()} CPUs")
    print("times are the minimum per call over the rounds; the three alternate")
    print(f"{'input':>7} {'segments':>9} {'detect':>12} {'floor':>12} {'ratio':>7} {'above floor':>13}"
          f" {'via SciPy':>12}  {'calls x rounds':>15}  target")
    with warnings.catch_warnings():
        # Below 16 segments the ratio at the lag equal to the segment count is
        # 0/0 and numpy warns on every call; the warning is filtered, not shown.
        warnings.simplefilter("ignore", RuntimeWarning)
        for seconds in (0.1, 1.0, 10.0, 100.0):
            x = rng.standard_normal(int(seconds * RATE))
            t_detect, t_floor, t_scipy, repeats, rounds = compare(x, budget)
            ratio = t_detect / t_floor
            extra_us = (t_detect - t_floor) * 1e6
            segments = (len(x) - NOVERLAP) // (NPERSEG - NOVERLAP)
            if seconds == 0.1:
                met = extra_us < OVERHEAD_TARGET_US
                target = f"< {OVERHEAD_TARGET_US:.0f} us above floor: {'ok' if met else 'MISSED'}"
            elif seconds >= 10.0:
                met = ratio <= RATIO_TARGET
                target = f"ratio <= {RATIO_TARGET}: {'ok' if met else 'MISSED'}"
            else:
                met, target = True, "-"
            if not met:
                missed.append(seconds)
            print(f"{seconds:>6g}s {segments:>9} {fmt(t_detect):>12} {fmt(t_floor):>12} {ratio:>6.3f}x "
                  f"{extra_us:>10.1f} us {fmt(t_scipy):>12}  {repeats:>6} x {rounds:<6}  {target}")
    if opts.check and missed:
        sys.exit(1)


def fmt(seconds):
    if seconds < 1e-3:
        return f"{seconds * 1e6:.1f} us"
    return f"{seconds * 1e3:.3f} ms"


if __name__ == "__main__":
    main()
