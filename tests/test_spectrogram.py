"""The power spectrogram inside detect_signal equals scipy.signal.spectrogram's
to the last bit, with the same layout and the same warnings and errors,
whether the module computes it itself or leaves it to SciPy."""

import warnings

import numpy as np
import pytest
import scipy.signal
from scipy.signal import _spectral_py

from conftest import DS

RNG = np.random.default_rng(2024)


def noise(n):
    return np.round(np.clip(0.2 * RNG.standard_normal(n), -1, 1) * 32767) / 32768


def tone(n, fs=16000):
    return 0.5 * np.sin(2 * np.pi * 440.0 * np.arange(n) / fs)


SIGNALS = {
    "noise": noise,
    "tone": tone,
    "offset": lambda n: 1e6 + noise(n),
    "zeros then noise": lambda n: np.concatenate([np.zeros(n // 2), noise(n - n // 2)]),
    "signed zeros": lambda n: np.where(np.arange(n) % 3 == 0, -0.0, 0.0) + np.where(np.arange(n) % 7 == 0, 1e-3, 0.0),
    "strided": lambda n: noise(2 * n)[::2],
    "reversed": lambda n: noise(n)[::-1],
    # Underflows in the detrending: left to SciPy.
    "subnormal": lambda n: noise(n) * 1e-310,
    # Overflows in the power, which NumPy reports itself.
    "huge": lambda n: noise(n) * 1e200,
    "nan": lambda n: np.where(np.arange(n) == n // 3, np.nan, noise(n)),
    "inf": lambda n: np.where(np.arange(n) == n // 3, np.inf, noise(n)),
}

TUKEY = ("tukey", 0.25)

# signal, length, samplerate, window, nperseg, noverlap, nfft, computed natively
CASES = [
    ("noise", 16000, 16000, TUKEY, 256, 32, 256, True),
    ("tone", 16000, 16000, TUKEY, 256, 32, 256, True),
    ("offset", 16000, 16000, TUKEY, 256, 32, 256, True),
    ("zeros then noise", 4000, 8000, TUKEY, 256, 32, 256, True),
    ("signed zeros", 2000, 8000, TUKEY, 256, 32, 256, True),
    ("strided", 3000, 16000, TUKEY, 256, 32, 256, True),
    ("reversed", 3000, 16000, TUKEY, 256, 32, 256, True),
    ("noise", 48000 * 37 // 100, 48000, TUKEY, 256, 32, 256, True),
    ("noise", 256, 16000, TUKEY, 256, 32, 256, True),  # one segment
    ("noise", 257, 16000, TUKEY, 256, 255, 256, True),  # step 1
    ("noise", 1000, 16000, TUKEY, 100, 0, 100, True),
    ("noise", 1000, 16000, TUKEY, 100, 10, 101, True),  # odd nfft
    ("noise", 1000, 16000, TUKEY, 100, 10, 512, True),  # zero-padded
    ("noise", 1000, 16000, TUKEY, 7, 3, 7, True),  # rows shorter than 8
    ("noise", 300, 1, TUKEY, 1, 0, 1, True),
    ("noise", 300, 1, TUKEY, 2, 1, 2, True),
    ("noise", 5000, 16000, TUKEY, 1000, 200, 1024, True),  # pairwise halves
    ("noise", 3000, 16000, ("tukey", 1), 256, 32, 256, True),
    ("noise", 3000, 16000, ("tukey", -0.0), 256, 32, 256, True),
    ("noise", 3000, 16000, ("hann",), 256, 32, 256, True),
    ("noise", 3000, 16000, ("kaiser", 8.0), 256, 32, 256, True),
    ("noise", 3000, 16000, ("general_gaussian", 1.5, 60), 256, 32, 256, True),
    ("subnormal", 3000, 16000, TUKEY, 256, 32, 256, False),
    ("huge", 3000, 16000, TUKEY, 256, 32, 256, True),
    ("nan", 3000, 16000, TUKEY, 256, 32, 256, False),
    ("inf", 3000, 16000, TUKEY, 256, 32, 256, False),
    # What SciPy adjusts with a warning, or a window that warns: SciPy's.
    ("noise", 200, 16000, TUKEY, 256, 32, 256, False),
    ("noise", 3000, 16000, ("chebwin", 30.0), 256, 32, 256, False),
    ("noise", 3000, 16000, ("gaussian", 0.0), 256, 32, 256, False),
]


class Numpy:
    """numpy, but log10 remembers the power matrix it is given."""

    def __init__(self):
        self.powers = []

    def log10(self, power):
        self.powers.append(power)
        return np.log10(power)

    def __getattr__(self, name):
        return getattr(np, name)


@pytest.fixture
def capture(lk, monkeypatch):
    """Runs detect_signal and returns the power matrix, the warnings and
    whether SciPy's spectrogram helper ran."""
    calls = []
    helper = _spectral_py._spectral_helper

    def counting_helper(*args, **kwargs):
        calls.append(1)
        return helper(*args, **kwargs)

    monkeypatch.setattr(_spectral_py, "_spectral_helper", counting_helper)
    proxy = Numpy()
    monkeypatch.setattr(lk, "np", proxy)

    def run(x, fs, window, nperseg, noverlap, nfft):
        calls.clear()
        proxy.powers.clear()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            getattr(lk, DS)(x, fs, -1.0, -70.0, -70.0, window, nperseg, noverlap, nfft)
        return proxy.powers[0], messages(caught), not calls

    return run


def messages(caught):
    return [(w.category, str(w.message)) for w in caught]


def scipy_power(x, fs, window, nperseg, noverlap, nfft):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        power = scipy.signal.spectrogram(x, fs, window=window, nperseg=nperseg, noverlap=noverlap,
                                         nfft=nfft)[2]
    return power, messages(caught)


def assert_same_array(got, expected):
    assert got.dtype == expected.dtype
    assert got.shape == expected.shape
    assert got.strides == expected.strides
    assert np.array_equal(got.view(np.uint64), expected.view(np.uint64))


@pytest.mark.parametrize("kind, n, fs, window, nperseg, noverlap, nfft, native", CASES)
def test_power_matrix_is_scipys(capture, kind, n, fs, window, nperseg, noverlap, nfft, native):
    x = SIGNALS[kind](n)
    expected, expected_warnings = scipy_power(x, fs, window, nperseg, noverlap, nfft)
    got, got_warnings, computed_here = capture(x, fs, window, nperseg, noverlap, nfft)
    assert_same_array(got, expected)
    # detect_signal's own log10 warnings (of zero power) come after SciPy's.
    assert got_warnings[: len(expected_warnings)] == expected_warnings
    assert computed_here == native


def test_alternating_windows_each_give_their_own(capture):
    x = noise(4000)
    for window, nperseg in [(TUKEY, 256), (("tukey", 0.5), 256), (TUKEY, 128), (TUKEY, 256)]:
        expected, _ = scipy_power(x, 16000, window, nperseg, 32, 256)
        got, _, computed_here = capture(x, 16000, window, nperseg, 32, 256)
        assert computed_here
        assert_same_array(got, expected)


@pytest.mark.parametrize(
    "settings, error",
    [
        (dict(under="raise"), FloatingPointError),
        (dict(over="raise"), FloatingPointError),
    ],
)
def test_numpy_error_state_applies_as_to_scipy(lk, settings, error):
    x = noise(3000) * (1e-310 if "under" in settings else 1e200)
    with np.errstate(**settings):
        with pytest.raises(error) as expected:
            scipy.signal.spectrogram(x, 16000, window=TUKEY, nperseg=256, noverlap=32, nfft=256)
        with pytest.raises(error) as got:
            getattr(lk, DS)(x, 16000, -1.0)
    assert str(got.value) == str(expected.value)


@pytest.mark.filterwarnings("ignore:invalid value encountered in divide")
def test_rebound_spectrogram_is_called(lk, monkeypatch):
    calls = []

    def spectrogram(x, fs, **kwargs):
        calls.append(kwargs)
        return None, None, np.full((3, 4), 1e-3)

    monkeypatch.setattr(scipy.signal, "spectrogram", spectrogram)
    record = getattr(lk, DS)(noise(3000), 16000)
    assert calls == [dict(window=TUKEY, nperseg=256, noverlap=32, nfft=256)]
    assert record["above_db_threshold_stats"]["total_count"] == 12


def test_rebound_numpy_mean_is_what_detrends(lk, monkeypatch):
    calls = []
    mean = np.mean

    def counting_mean(*args, **kwargs):
        calls.append(1)
        return mean(*args, **kwargs)

    monkeypatch.setattr(np, "mean", counting_mean)
    getattr(lk, DS)(noise(16000), 16000)
    assert calls


def test_error_of_a_bad_window_is_scipys(lk):
    x = noise(3000)
    with pytest.raises(ValueError) as expected:
        scipy.signal.spectrogram(x, 16000, window=("no such window", 1.0), nperseg=256, noverlap=32, nfft=256)
    for _ in range(2):  # the second call after the failure was remembered
        with pytest.raises(ValueError) as got:
            getattr(lk, DS)(x, 16000, 0.003, -70.0, -70.0, ("no such window", 1.0))
        assert str(got.value) == str(expected.value)
