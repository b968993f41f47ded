"""Silence detection: the peak absolute sample value against a threshold."""

import traceback

import numpy as np
import pytest

NAN = float("nan")
INF = float("inf")


@pytest.fixture
def silence(lk):
    return getattr(lk, "__silence_detection")


@pytest.fixture
def fake_np(lk):
    """Installs a stand-in for the module's `np`; restored afterwards."""
    saved = vars(lk)["np"]

    def install(fake):
        lk.np = fake

    yield install
    lk.np = saved


def same(result, expected):
    """Equal, with NaN equal to NaN and the types exactly as expected."""
    assert type(result) is tuple and len(result) == 2
    peak, verdict = result
    assert type(peak) is float  # not numpy.float64, which subclasses float
    assert verdict is expected[1]
    assert repr(peak) == repr(expected[0])


@pytest.mark.parametrize(
    "samples, threshold, expected",
    [
        ([0.0] * 8, None, (0.0, True)),
        ([0.003, -0.001], None, (0.003, False)),  # equal to the threshold: not silent
        ([-0.003], None, (0.003, False)),
        ([0.0029999, -0.002], None, (0.0029999, True)),
        ([0.0, -0.5, 0.25], None, (0.5, False)),
        ([-0.0], None, (0.0, True)),  # the peak of -0.0 is 0.0
        ([0.5], np.nextafter(0.5, 1.0), (0.5, True)),
        ([0.5], 0.5, (0.5, False)),
        ([0.0, 0.0], 0.0, (0.0, False)),  # a peak is never below 0
        ([0.0], -0.0, (0.0, False)),
        ([0.0], -1.0, (0.0, False)),
        ([0.1, NAN, 0.2], None, (NAN, False)),
        ([0.1, NAN], INF, (NAN, False)),
        ([0.0], NAN, (0.0, False)),
        ([1.0, -INF], None, (INF, False)),
        ([1.0, -INF], INF, (INF, False)),
        ([1e300], INF, (1e300, True)),
        ([0.5], 1, (0.5, True)),  # an int threshold is taken as 1.0
        ([1.0], 1, (1.0, False)),
        ([0.5], True, (0.5, True)),
        ([5e-324], None, (5e-324, True)),
    ],
)
def test_peak_and_verdict(silence, samples, threshold, expected):
    audio = np.array(samples, dtype=np.float64)
    args = (audio,) if threshold is None else (audio, threshold)
    same(silence(*args), expected)


def test_threshold_by_keyword(silence):
    audio = np.array([0.0, -0.5, 0.25])
    same(silence(audio, threshold=0.6), (0.5, True))
    same(silence(threshold=0.6, audio_signal=audio), (0.5, True))


@pytest.mark.parametrize(
    "view, peak",
    [
        (np.array([9.0, 0.1, -9.0, 0.2, 9.0, -0.3])[1::2], 0.3),
        (np.array([9.0, 0.1, 9.0, -0.4])[::-2], 0.4),
        (np.array([9.0, 9.0, -0.2, 9.0, 9.0, 0.1])[2::3], 0.2),
        (np.array([[0.25, 7.0], [-0.5, 7.0], [0.0, 7.0]])[:, 0], 0.5),
    ],
)
def test_strided_view_peak_covers_the_view_only(silence, view, peak):
    same(silence(view, 10.0), (peak, True))


def test_samples_are_left_unchanged(silence):
    audio = np.array([0.0, -0.5, 0.25])
    silence(audio)
    assert audio.tolist() == [0.0, -0.5, 0.25]


@pytest.mark.parametrize(
    "audio, numpy_call",
    [
        (None, lambda: np.abs(None)),
        (np.zeros(0), lambda: np.max(np.abs(np.zeros(0)))),
    ],
    ids=["none", "empty"],
)
def test_numpy_errors_propagate(silence, audio, numpy_call):
    with pytest.raises(Exception) as numpy_error:
        numpy_call()
    with pytest.raises(numpy_error.type) as exc:
        silence(audio)
    assert type(exc.value) is numpy_error.type
    assert str(exc.value) == str(numpy_error.value)
    entries = [e.name for e in traceback.extract_tb(exc.value.__traceback__)]
    assert entries[1] == "libkorvane.__silence_detection"


class FakeNumpy:
    """abs passes its argument through; max returns a fixed value."""

    def __init__(self, peak):
        self.peak = peak
        self.seen = []

    def abs(self, a):
        self.seen.append(a)
        return a

    def max(self, a):
        return self.peak


class Peak:
    def __float__(self):
        return 0.25


@pytest.mark.parametrize(
    "peak, expected",
    [(np.float64(0.25), 0.25), (np.float32(0.25), 0.25), (1, 1.0), (Peak(), 0.25)],
)
def test_peak_goes_through_float_conversion(silence, fake_np, peak, expected):
    fake = FakeNumpy(peak)
    fake_np(fake)
    audio = np.array([0.1])
    same(silence(audio, 0.5), (expected, expected < 0.5))
    assert fake.seen == [audio] and fake.seen[0] is audio


def test_unconvertible_peak_raises_the_float_conversion_error(silence, fake_np):
    fake_np(FakeNumpy("0.25"))
    with pytest.raises(TypeError) as exc:
        silence(np.array([0.1]))
    assert str(exc.value) == "must be real number, not str"
    entries = [e.name for e in traceback.extract_tb(exc.value.__traceback__)]
    assert entries[1:] == ["libkorvane.__silence_detection"]
