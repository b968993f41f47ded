"""detect_signal called from many Python threads at once gives, call for
call, what it gives when the calls are made one after another."""

import concurrent.futures
import gc
import random
import sys
import threading
import warnings

import numpy as np
import pytest

RATE = 16000


def noise(n, scale=0.5, seed=0):
    return np.random.default_rng(seed).standard_normal(n) * scale


def tone(n, freq=440.0):
    return 0.5 * np.sin(2 * np.pi * freq * np.arange(n) / RATE)


CALLS = [
    # samples, keyword arguments after samples and rate
    (noise(RATE, seed=1), {}),
    (noise(3 * RATE, seed=2), {}),
    (noise(2000, seed=3), {}),  # 8 segments: NaN and -0.0 ratios
    (tone(RATE) + noise(RATE, 0.05, seed=4), {}),
    (np.zeros(RATE), {}),  # silent
    (noise(RATE, seed=5)[::2], {"nperseg": 128, "noverlap": 0, "nfft": 128}),
    (noise(RATE, seed=6), {"window": None, "db_threshold": -40.0, "cv_threshold": -50.0}),
    (noise(RATE, seed=7), {"noverlap": 300}),  # scipy refuses
    (noise(RATE, seed=8).astype(np.float32), {}),  # dtype mismatch
    (np.array([]), {}),  # empty: numpy refuses the maximum
]


def outcome(lk, samples, kwargs):
    """The call's result, or its exception, as something compared exactly:
    the record's repr keeps key order, the types of its values and every
    float bit for bit (NaN and -0.0 included)."""
    try:
        return "ok", repr(lk.detect_signal(samples, RATE, **kwargs))
    except Exception as exc:  # compared by type and text
        return "raised", type(exc), str(exc)


@pytest.fixture(autouse=True)
def _quiet_numpy():
    # Zero power and short spectrograms make numpy warn; the warnings are the
    # same either way and not under test here.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        yield


@pytest.mark.parametrize("workers", [2, 8])
def test_concurrent_calls_give_the_sequential_results(lk, workers):
    sequential = [outcome(lk, samples, kwargs) for samples, kwargs in CALLS]
    assert {o[0] for o in sequential} == {"ok", "raised"}
    order = [i for i in range(len(CALLS)) for _ in range(30)]
    random.Random(workers).shuffle(order)
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        futures = [pool.submit(outcome, lk, *CALLS[i]) for i in order]
        results = [f.result() for f in futures]
    wrong = [(i, got) for i, got in zip(order, results) if got != sequential[i]]
    assert not wrong, f"{len(wrong)} of {len(order)} calls differ, first: call {wrong[0][0]}"


def test_arguments_are_left_as_they_were(lk):
    # Calls on the same array from several threads neither change nor copy
    # into it.
    samples = noise(RATE, seed=9)
    before = samples.copy()
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        records = list(pool.map(lambda _: repr(lk.detect_signal(samples, RATE)), range(64)))
    assert len(set(records)) == 1
    assert np.array_equal(samples, before)



def other_thread_progress(fn, args, calls):
    """Each call's result, and how often another Python thread got the
    interpreter lock during it. Forced switches and the collector (whose
    finalizers may block) are put out of the way, so the other thread runs
    during a call only if the call gives the lock up; it gives the lock back
    after every tick, so that the call can resume."""
    ticks = 0
    stop = threading.Event()

    def other_thread():
        nonlocal ticks
        while not stop.is_set():
            ticks += 1
            stop.wait(1e-4)

    interval = sys.getswitchinterval()
    gc.collect()
    gc.disable()
    sys.setswitchinterval(1000.0)
    thread = threading.Thread(target=other_thread)
    thread.start()
    try:
        results, progress = [], []
        for _ in range(calls):
            before = ticks
            results.append(repr(fn(*args)))
            progress.append(ticks - before)
    finally:
        stop.set()
        thread.join()
        sys.setswitchinterval(interval)
        gc.enable()
    return results, progress


def _kernel_cases():
    # Large enough that each call spends milliseconds in its native loop.
    matrix = np.random.default_rng(10).standard_normal((1200, 1000)) * 20.0 - 60.0
    return [
        ("__above_db_threshold_stats", (matrix, -70.0)),
        ("__spatial_coefficient_of_variation", (matrix, -60.0, None, False)),
        ("__median_fluctuation_strength2", (matrix,)),
        ("__median_fluctuation_strength2", (matrix.T,)),  # strided rows
    ]


@pytest.mark.parametrize("name, args", _kernel_cases(), ids=lambda v: v if isinstance(v, str) else "")
def test_native_loops_let_other_threads_run(lk, name, args):
    # These calls run no NumPy operation that gives the lock up; the other
    # thread's progress shows that the native loop did.
    fn = getattr(lk, name)
    expected = repr(fn(*args))
    results, progress = other_thread_progress(fn, args, 10)
    assert results == [expected] * 10
    assert any(progress), "no other thread ran during any of the calls"

