"""detect_signal called from many Python threads at once gives, call for
call, what it gives when the calls are made one after another."""

import concurrent.futures
import random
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
