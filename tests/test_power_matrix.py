"""The power spectrogram inside detect_signal equals scipy.signal.spectrogram's
to the last bit, with the same layout and the same warnings and errors,
whether the module computes it itself or leaves it to SciPy."""

import sys
import warnings

import numpy as np
import pytest
import scipy.signal
from scipy.signal import _signaltools, _spectral_py

from conftest import DS, detect_defaults
from helpers import NumpyStandIn, tone

RNG = np.random.default_rng(2024)


def noise(n):
    return np.round(np.clip(0.2 * RNG.standard_normal(n), -1, 1) * 32767) / 32768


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
DEFAULTS = detect_defaults()
SPECTROGRAM_DEFAULTS = {k: DEFAULTS[k] for k in ("window", "nperseg", "noverlap", "nfft")}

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


@pytest.fixture
def capture(lk, monkeypatch):
    """Runs detect_signal and returns the power matrix, the warnings and
    whether it was computed without SciPy's spectrogram (seen by a profile
    hook, which changes nothing the module checks)."""
    proxy = NumpyStandIn()
    monkeypatch.setattr(lk, "np", proxy)
    spectrogram_code = _spectral_py.spectrogram.__code__

    def run(x, fs, window, nperseg, noverlap, nfft):
        proxy.calls.clear()
        called = []

        def profile(frame, event, arg):
            if event == "call" and frame.f_code is spectrogram_code:
                called.append(1)

        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            sys.setprofile(profile)
            try:
                getattr(lk, DS)(x, fs, -1.0, -70.0, -70.0, window, nperseg, noverlap, nfft)
            finally:
                sys.setprofile(None)
        (power,), _, _ = proxy.calls_of("log10")[0]
        return power, messages(caught), not called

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
            scipy.signal.spectrogram(x, 16000, **SPECTROGRAM_DEFAULTS)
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
    assert calls == [SPECTROGRAM_DEFAULTS]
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


# A name with a lone surrogate has no UTF-8 form: the window is SciPy's to
# reject, not an encoding error of ours.
@pytest.mark.parametrize("window", [("no such window", 1.0), ("\ud800", 0.25)],
                         ids=["unknown", "surrogate"])
def test_error_of_a_bad_window_is_scipys(lk, window):
    x = noise(3000)
    with pytest.raises(ValueError) as expected:
        scipy.signal.spectrogram(x, 16000, **dict(SPECTROGRAM_DEFAULTS, window=window))
    for _ in range(2):  # the second call after the failure was remembered
        with pytest.raises(ValueError) as got:
            getattr(lk, DS)(x, 16000, window=window)
        assert str(got.value) == str(expected.value)


# Windows whose scale or values raise floating-point errors; "prefill" runs
# one call under the default error state first, so that the window is
# already remembered when the error state changes.
@pytest.mark.parametrize(
    "window, nperseg, noverlap, nfft, errstate, prefill",
    [
        (("tukey_symmetric", 0.5), 2, 1, 2, dict(divide="raise"), False),
        (("tukey_symmetric", 0.5), 2, 1, 2, dict(divide="raise"), True),
        (("tukey_symmetric", 0.5), 2, 1, 2, dict(divide="warn"), True),
        (("general_hamming", 5e151), 256, 32, 256, dict(over="raise"), True),
        (("general_hamming", 5e151), 256, 32, 256, dict(over="warn"), True),
        (("gaussian", 0.05), 256, 32, 256, dict(under="raise"), True),
        (("gaussian", 0.05), 256, 32, 256, dict(under="warn"), True),
    ],
)
def test_error_state_of_the_window_and_scale_is_scipys(
    capture, window, nperseg, noverlap, nfft, errstate, prefill
):
    x = 0.2 * np.random.default_rng(7).standard_normal(4000)
    args = (x, 16000, window, nperseg, noverlap, nfft)
    if prefill:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            capture(*args)
    with np.errstate(**errstate):
        if "raise" in errstate.values():
            with pytest.raises(FloatingPointError) as expected:
                scipy_power(*args)
            with pytest.raises(FloatingPointError) as got:
                capture(*args)
            assert str(got.value) == str(expected.value)
        else:
            expected, expected_warnings = scipy_power(*args)
            got, got_warnings, _ = capture(*args)
            assert_same_array(got, expected)
            assert expected_warnings
            assert got_warnings[: len(expected_warnings)] == expected_warnings


def doubled_window(original):
    return lambda *args, **kwargs: 2.0 * original(*args, **kwargs)


# What the spectrogram looks up as it runs, each replaced by something that
# changes the result: the power matrix must be SciPy's with the replacement
# and again after it is undone.
@pytest.mark.parametrize(
    "owner, name, replacement",
    [
        (scipy.signal, "get_window", doubled_window),
        (_spectral_py, "get_window", doubled_window),
        (_signaltools, "detrend", lambda original: lambda d, **kw: original(d, **kw) + 1.0),
        (np, "mean", lambda original: lambda *a, **kw: original(*a, **kw) + 1.0),
        (np, "empty", lambda original: lambda shape, *a, **kw: np.ones(shape, *a, **kw)),
    ],
    ids=["signal.get_window", "_spectral_py.get_window", "detrend", "numpy.mean", "numpy.empty"],
)
def test_rebound_helpers_change_both_alike(capture, owner, name, replacement):
    x = noise(3000)
    args = (x, 16000, TUKEY, 256, 32, 256)
    capture(*args)  # the window remembered before the replacement
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(owner, name, replacement(getattr(owner, name)))
        got, _, _ = capture(*args)
        assert_same_array(got, scipy_power(*args)[0])
    got, _, computed_here = capture(*args)
    assert computed_here
    assert_same_array(got, scipy_power(*args)[0])
