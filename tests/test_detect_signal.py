"""detect_signal: the whole pipeline, its trace lines, the noise verdict, its
failures and the Result record."""

import collections
import sys
import traceback
import types
import warnings

import numpy as np
import pytest
import scipy.signal

import reference
from helpers import NumpyStandIn, read_only, tone
from reference import assert_same_outcome, assert_same_value, outcome

RATE = 16000
F64 = np.float64
DEFAULTS = reference.DETECT_DEFAULTS
SPECTROGRAM_DEFAULTS = {k: DEFAULTS[k] for k in ("window", "nperseg", "noverlap", "nfft")}

SILENCE = "__silence_detection"
ABOVE = "__above_db_threshold_stats"
SPATIAL = "__spatial_coefficient_of_variation"
FLUCT = "__median_fluctuation_strength2"


@pytest.fixture(autouse=True)
def _quiet_numpy():
    # Zero-power cells and short spectrograms make numpy warn; both sides of
    # every comparison warn alike and the warnings are not under test here.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        yield


def noise(n, scale=1.0, seed=0):
    return np.random.default_rng(seed).standard_normal(n) * scale


def with_zero_run(n, start, stop):
    x = noise(n, seed=3)
    x[start:stop] = 0.0
    return x


def with_value(n, index, value):
    x = noise(n, seed=4)
    x[index] = value
    return x


def spike(n, index):
    x = np.zeros(n)
    x[index] = 0.5
    return x


# ---------------------------------------------------------------------------
# Records

def plain_types_only(value):
    """True when the record holds nothing but built-in values (no numpy objects)."""
    if type(value) is dict:
        return all(type(k) is str and plain_types_only(v) for k, v in value.items())
    if type(value) is list:
        return all(type(v) is float for v in value)
    return value is None or type(value) in (float, int, bool)


# ---------------------------------------------------------------------------
# Differential: the module against the literal NumPy/SciPy pipeline

DIFFERENTIAL = [
    # id, samples, arguments after the samples, expected noise verdict (None: not pinned)
    ("white-noise-1s", noise(RATE), dict(audio_samplerate=RATE), True),
    ("white-noise-3s-quiet", noise(3 * RATE, 0.01, seed=1), dict(audio_samplerate=RATE), None),
    ("white-noise-30s", noise(30 * RATE, seed=19), dict(audio_samplerate=RATE), None),
    ("mixed-30s", np.concatenate([tone(10 * RATE), np.zeros(10 * RATE), noise(10 * RATE, 0.1)]),
     dict(audio_samplerate=RATE, debug=True), None),
    ("tone-440", tone(RATE), dict(audio_samplerate=RATE), False),
    ("tone-plus-noise", tone(RATE) + noise(RATE, 0.05, seed=2), dict(audio_samplerate=RATE), None),
    ("silence-zeros", np.zeros(RATE), dict(audio_samplerate=RATE), False),
    ("silence-faint-noise", noise(RATE, 0.0005), dict(audio_samplerate=RATE), False),
    ("peak-at-threshold", np.full(4000, -0.003), dict(audio_samplerate=RATE), None),
    ("zero-run", with_zero_run(8000, 1000, 3000), dict(audio_samplerate=RATE), None),
    ("single-spike", spike(8000, 4000), dict(audio_samplerate=RATE), False),
    ("nan-sample", with_value(8000, 5000, np.nan), dict(audio_samplerate=RATE), False),
    ("inf-sample", with_value(8000, 100, np.inf), dict(audio_samplerate=RATE), False),
    ("short-2000", noise(2000, seed=5), dict(audio_samplerate=RATE), False),
    ("15-segments", noise(256 + 224 * 14, seed=6), dict(audio_samplerate=RATE), False),
    ("16-segments", noise(256 + 224 * 15, seed=6), dict(audio_samplerate=RATE), None),
    ("shorter-than-nperseg", noise(100, seed=7), dict(audio_samplerate=RATE), False),
    ("odd-255-31-300", noise(RATE, seed=8),
     dict(audio_samplerate=RATE, nperseg=255, noverlap=31, nfft=300), None),
    ("128-0-128", noise(RATE, seed=9), dict(audio_samplerate=RATE, nperseg=128, noverlap=0, nfft=128), None),
    ("float-int-params", noise(RATE, seed=9),
     dict(audio_samplerate=RATE, nperseg=128.9, noverlap=-0.5, nfft=True + 127), None),
    ("rate-16000.9", noise(RATE, seed=10), dict(audio_samplerate=16000.9), None),
    ("rate-8000", tone(8000, rate=8000) + noise(8000, 0.01), dict(audio_samplerate=8000), None),
    ("rate-negative-float", noise(RATE, seed=10), dict(audio_samplerate=-1.5), None),
    ("window-none", noise(RATE), dict(audio_samplerate=RATE, window=None), None),
    ("window-hann", noise(RATE), dict(audio_samplerate=RATE, window=("hann",)), None),
    ("window-unknown", noise(RATE), dict(audio_samplerate=RATE, window=("no-such-window",)), None),
    ("int-thresholds", noise(RATE, 0.01),
     dict(audio_samplerate=RATE, silence_threshold=0, db_threshold=-70, cv_threshold=-60), None),
    ("nothing-above-cv", noise(RATE), dict(audio_samplerate=RATE, cv_threshold=1000.0), None),
    ("half-above-cv", noise(RATE), dict(audio_samplerate=RATE, db_threshold=-39.5, cv_threshold=-39.5), None),
    ("nan-thresholds", noise(RATE),
     dict(audio_samplerate=RATE, db_threshold=float("nan"), cv_threshold=float("nan")), False),
    ("nan-silence-threshold", noise(RATE, 0.0001),
     dict(audio_samplerate=RATE, silence_threshold=float("nan")), None),
    ("debug-none", noise(RATE), dict(audio_samplerate=RATE, debug=None), None),
    ("debug-zero", noise(RATE), dict(audio_samplerate=RATE, debug=0), None),
    ("debug-yes", noise(RATE), dict(audio_samplerate=RATE, debug="yes"), None),
    ("silent-debug", np.zeros(500), dict(audio_samplerate=RATE, debug=True), False),
    ("strided-view", noise(2 * RATE, seed=11)[::2], dict(audio_samplerate=RATE), None),
    ("read-only", read_only(noise(RATE, seed=12)), dict(audio_samplerate=RATE), None),
    ("noverlap-too-big", noise(RATE), dict(audio_samplerate=RATE, noverlap=300), None),
    ("empty-signal", np.zeros(0), dict(audio_samplerate=RATE), None),
]


# scipy shortens nperseg to the signal length, with a warning.
DIFFERENTIAL_MARKS = {"shorter-than-nperseg": pytest.mark.filterwarnings("ignore:nperseg = 256 is greater")}


@pytest.mark.parametrize("samples, kwargs, noise_verdict",
                         [pytest.param(s, k, n, id=i, marks=DIFFERENTIAL_MARKS.get(i, ()))
                          for i, s, k, n in DIFFERENTIAL])
def test_matches_literal_pipeline(lk, samples, kwargs, noise_verdict):
    got = outcome(lk.detect_signal, samples, **kwargs)
    # Both sides warn alike (zero power, short spectrograms); not under test here.
    assert_same_outcome(got, outcome(reference.detect_signal, samples, **kwargs), compare_warnings=False)
    record = got[0]
    if record is not None:
        assert plain_types_only(record)
        if noise_verdict is not None:
            assert record["noise"] is noise_verdict


def half_zeros(n=RATE, scale=0.5):
    samples = noise(n, scale, seed=3)
    samples[: n // 2] = 0.0
    return samples


# Blocks whose analysis meets floating-point errors: zero power in log10 and
# minus infinity minus itself, powers that underflow or overflow, non-finite
# samples.
FLOAT_ERRORS = [
    ("half-zeros", half_zeros()),
    ("one-spike", np.where(np.arange(RATE) == 5000, 0.5, 0.0)),
    ("underflow", noise(RATE, 1e-160, seed=4)),
    ("overflow", noise(RATE, 1e200, seed=5)),
    ("inf-sample", np.where(np.arange(RATE) == 100, np.inf, noise(RATE, seed=6))),
    ("nan-sample", np.where(np.arange(RATE) == 100, np.nan, noise(RATE, seed=7))),
]
# What the C++ interface enters around each call.
ALL_IGNORED = dict(divide="ignore", invalid="ignore", over="ignore", under="ignore")


@pytest.mark.parametrize("samples", [s for _, s in FLOAT_ERRORS], ids=[i for i, _ in FLOAT_ERRORS])
def test_errors_ignored_give_numpys_values_and_no_warning(lk, samples):
    with np.errstate(**ALL_IGNORED):
        got = outcome(lk.detect_signal, samples, RATE)
        expected = outcome(reference.detect_signal, samples, RATE)
    assert got[2] == []
    assert_same_outcome(got, expected)


def test_called_directly_it_warns_as_numpy_does(lk):
    seen = outcome(lk.detect_signal, half_zeros(), RATE)[2]
    assert (RuntimeWarning, "divide by zero encountered in log10") in seen
    assert (RuntimeWarning, "invalid value encountered in subtract") in seen


def test_keywords_in_any_order_match_positional(lk):
    x = noise(RATE, seed=13)
    positional = lk.detect_signal(x, 16000, 0.003, -71.0, -69.0, ("tukey", 0.5), 200, 50, 256, False)
    shuffled = lk.detect_signal(nfft=256, debug=False, window=("tukey", 0.5), cv_threshold=-69.0,
                                audio_signal=x, noverlap=50, db_threshold=-71.0, nperseg=200,
                                silence_threshold=0.003, audio_samplerate=16000)
    assert_same_value(shuffled, positional)
    assert_same_value(positional, reference.detect_signal(x, 16000, 0.003, -71.0, -69.0, ("tukey", 0.5),
                                                          200, 50, 256))


# ---------------------------------------------------------------------------
# Trace lines

class WriteLog:
    """A stand-in for sys.stdout that keeps every write separately."""

    def __init__(self):
        self.writes = []

    def write(self, text):
        self.writes.append(text)
        return len(text)

    def flush(self):
        pass

    def __enter__(self):
        self._saved, sys.stdout = sys.stdout, self
        return self

    def __exit__(self, *exc):
        sys.stdout = self._saved

    def lines(self):
        """The printed lines, after checking that each came from one print(text) call."""
        assert len(self.writes) % 2 == 0, self.writes
        texts, ends = self.writes[0::2], self.writes[1::2]
        assert all(end == "\n" for end in ends), self.writes
        assert all("\n" not in text for text in texts), self.writes
        return texts


@pytest.fixture
def stdout_log():
    """A WriteLog; ``with stdout_log:`` routes sys.stdout to it.

    Set inside the test body: pytest's own capture rebinds sys.stdout when
    the test call starts.
    """
    return WriteLog()


@pytest.mark.parametrize("samples, kwargs, count", [
    pytest.param(noise(4000, seed=14), dict(), 5, id="full"),
    pytest.param(noise(4000, seed=14), dict(cv_threshold=1000.0), 6, id="full-spatial-line"),
    pytest.param(noise(2000, seed=15), dict(db_threshold=-70, silence_threshold=1e-05), 5,
                 id="short-int-threshold"),
    pytest.param(with_value(4000, 10, np.nan), dict(), 5, id="nan-sample"),
    pytest.param(np.zeros(300), dict(), 2, id="silent"),
    pytest.param(noise(300, 0.001), dict(silence_threshold=1), 2, id="silent-int-threshold"),
])
def test_trace_lines_match_reference(lk, stdout_log, samples, kwargs, count):
    with stdout_log:
        record = lk.detect_signal(samples, RATE, debug=True, **kwargs)
    expected = outcome(reference.detect_signal, samples, RATE, debug=True, **kwargs)[3].splitlines()
    lines = stdout_log.lines()
    assert lines == expected
    assert len(lines) == count
    assert lines[-1] == str(record)


def test_trace_line_order_and_spatial_line_between_2_and_3(lk, stdout_log):
    with stdout_log:
        lk.detect_signal(noise(4000, seed=16), RATE, cv_threshold=1000.0, debug=True)
    prefixes = [line.split(":")[0] for line in stdout_log.lines()]
    assert prefixes == ["max signal value", "above_db_threshold_stats", "counts",
                        "spatial coefficient of variation", "median fluctuation strength",
                        "{'silence_state'"]


def test_silent_record_printed_form(lk, stdout_log):
    with stdout_log:
        lk.detect_signal(np.array([0.0, -0.001, 0.0005]), RATE, debug=True)
    assert stdout_log.lines() == [
        "max signal value: 0.001, silence threshold: 0.003, silence: True",
        "{'silence_state': {'max_signal': 0.001, 'silence_threshold': 0.003, 'silence': True}, "
        "'above_db_threshold_stats': None, 'spatial_coefficient_of_variation': None, "
        "'median_fluctuation_strength': None, 'noise': False}",
    ]


@pytest.mark.parametrize("debug", [None, 0, False, "", []])
def test_falsy_debug_prints_nothing(lk, stdout_log, debug):
    with stdout_log:
        lk.detect_signal(noise(4000), RATE, cv_threshold=1000.0, debug=debug)
        lk.detect_signal(np.zeros(10), RATE, debug=debug)
    assert stdout_log.writes == []


def test_lines_already_printed_stay_when_a_later_stage_fails(lk, stdout_log, monkeypatch):
    def broken(matrix):
        raise RuntimeError("fluctuation broke")

    monkeypatch.setattr(lk, FLUCT, broken)
    with stdout_log, pytest.raises(RuntimeError, match="fluctuation broke"):
        lk.detect_signal(noise(4000), RATE, debug=True)
    prefixes = [line.split(":")[0] for line in stdout_log.lines()]
    assert prefixes == ["max signal value", "above_db_threshold_stats", "spatial coefficient of variation"]


@pytest.mark.parametrize("samples", [np.zeros(0), None], ids=["empty", "none"])
def test_silence_failure_comes_before_any_trace_line(lk, stdout_log, samples):
    with stdout_log, pytest.raises((ValueError, TypeError)):
        lk.detect_signal(samples, RATE, debug=True)
    assert stdout_log.writes == []


# ---------------------------------------------------------------------------
# Stubbed analyses: the pipeline's own logic with chosen analysis results

SIGNAL_35_SEGMENTS = noise(8000, seed=17)


def all_calls(stand_in):
    """(args, kwargs) of each call of numpy.all made through the stand-in."""
    return [(args, kwargs) for args, kwargs, _ in stand_in.calls_of("all")]


def all_giving(result):
    """A stand-in numpy whose ``all`` returns ``result``."""
    return NumpyStandIn(all=lambda *args, **kwargs: result)


_REAL = object()


class SignalProxy:
    """scipy.signal, with a log of spectrogram calls and a chosen result."""

    def __init__(self, result=_REAL, fail=False):
        self.calls = []
        self._result = result
        self._fail = fail

    def spectrogram(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self._fail:
            raise AssertionError("spectrogram must not be called")
        if self._result is not _REAL:
            return self._result
        if kwargs.get("window") is None:
            kwargs = dict(kwargs, window=DEFAULTS["window"])
        return scipy.signal.spectrogram(*args, **kwargs)


def fluct_arrays(ratios, counts=None):
    ratios = np.asarray(ratios, dtype=F64)
    counts = np.zeros_like(ratios) if counts is None else np.asarray(counts, dtype=F64)
    return counts, ratios


@pytest.fixture
def stub(lk, monkeypatch):
    """Rebinds module names of libkorvane for one test; monkeypatch restores them."""

    def install(**names):
        defaults = {
            SILENCE: lambda audio, threshold: (0.5, False),
            ABOVE: lambda matrix, threshold: (100, threshold, 50, 50.0),
            SPATIAL: lambda matrix, threshold, grid, debug: (0.5, 50.0),
            FLUCT: lambda matrix: fluct_arrays(np.zeros(15)),
        }
        defaults.update(names)
        for name, value in defaults.items():
            monkeypatch.setattr(lk, name, value)

    return install


VERDICT = [
    # percentage, cv, ratios, noise, np.all called
    (30.0, 1.0, np.ones(15), True, True),
    (100.0, 0.0, np.zeros(15), True, True),
    (30.0, 1.0, [], True, True),
    (29.999, 1.0, np.ones(15), False, False),
    (29.999999999999996, 0.0, np.zeros(15), False, False),
    (30.0, 1.0000000000000002, np.ones(15), False, False),
    (float("nan"), 0.5, np.zeros(15), False, False),
    (50.0, float("nan"), np.zeros(15), False, False),
    (float("inf"), float("-inf"), np.zeros(15), True, True),
    (50.0, 0.5, [0.5, 1.0000000000000002], False, True),
    (50.0, 0.5, [0.5, float("nan")], False, True),
    (50.0, 0.5, [-0.0, float("-inf")], True, True),
]


@pytest.mark.parametrize("percentage, cv, ratios, expected, all_called", VERDICT)
def test_noise_verdict(lk, stub, monkeypatch, percentage, cv, ratios, expected, all_called):
    stub(**{
        ABOVE: lambda matrix, threshold: (100, threshold, 30, percentage),
        SPATIAL: lambda matrix, threshold, grid, debug: (cv, 30.0),
        FLUCT: lambda matrix: fluct_arrays(ratios),
    })
    proxy = NumpyStandIn()
    monkeypatch.setattr(lk, "np", proxy)
    record = lk.detect_signal(SIGNAL_35_SEGMENTS, RATE)
    assert record["noise"] is expected
    assert len(all_calls(proxy)) == (1 if all_called else 0)
    if all_called:
        (args, kwargs), = all_calls(proxy)
        assert kwargs == {} and len(args) == 1
        (within,) = args
        assert isinstance(within, np.ndarray) and within.dtype == np.bool_
        np.testing.assert_array_equal(within, np.asarray(ratios, dtype=F64) <= 1.0)


@pytest.mark.parametrize("all_result, expected", [
    (np.True_, True), (np.False_, False), (1, True), ([], False), ("x", True),
])
def test_noise_verdict_takes_truth_value_of_all(lk, stub, monkeypatch, all_result, expected):
    stub(**{ABOVE: lambda matrix, threshold: (100, threshold, 50, 50.0)})
    monkeypatch.setattr(lk, "np", all_giving(all_result))
    assert lk.detect_signal(SIGNAL_35_SEGMENTS, RATE)["noise"] is expected


@pytest.mark.parametrize("samples", [noise(2000, seed=18), noise(256 + 224 * 14, seed=18)],
                         ids=["8-segments", "15-segments"])
def test_few_segments_never_noise(lk, monkeypatch, samples):
    # Every cell above both thresholds: the first two tests hold, the NaN
    # ratio at the lag equal to the segment count fails the third.
    proxy = NumpyStandIn()
    monkeypatch.setattr(lk, "np", proxy)
    record = lk.detect_signal(samples, RATE, db_threshold=-1000.0, cv_threshold=-1000.0)
    assert record["above_db_threshold_stats"]["above_db_val_percentage"] == 100.0
    assert record["spatial_coefficient_of_variation"]["cv"] == 0.0
    assert record["noise"] is False
    assert len(all_calls(proxy)) == 1


def test_analyses_receive_the_pipeline_values(lk, stub, monkeypatch):
    seen = {}

    def silence(*args):
        seen[SILENCE] = args
        return 0.5, False

    def above(*args):
        seen[ABOVE] = args
        return 1, args[1], 1, 100.0

    def spatial(*args):
        seen[SPATIAL] = args
        return 0.0, 100.0

    def fluct(*args):
        seen[FLUCT] = args
        return fluct_arrays(np.zeros(15))

    stub(**{SILENCE: silence, ABOVE: above, SPATIAL: spatial, FLUCT: fluct})
    x = SIGNAL_35_SEGMENTS
    lk.detect_signal(x, 16000.9, 1, -71, nperseg=200.5, debug="yes")

    audio, thr = seen[SILENCE]
    assert audio is x and type(thr) is float and thr == 1.0

    lsxx, db = seen[ABOVE]
    _, _, sxx = scipy.signal.spectrogram(x, 16000, **dict(SPECTROGRAM_DEFAULTS, nperseg=200))
    assert type(lsxx) is np.ndarray and lsxx.dtype == F64
    np.testing.assert_array_equal(lsxx, 10.0 * np.log10(sxx))
    assert type(db) is float and db == -71.0

    matrix, cv_thr, grid, debug = seen[SPATIAL]
    assert matrix is lsxx
    assert type(cv_thr) is float and cv_thr == -70.0  # the pipeline's default, not 70.0
    assert type(grid) is tuple and grid == lsxx.shape and all(type(n) is int for n in grid)
    assert debug is True

    (transposed,) = seen[FLUCT]
    assert transposed.base is lsxx and transposed.shape == lsxx.shape[::-1]
    np.testing.assert_array_equal(transposed, lsxx.T)


@pytest.mark.parametrize("debug, passed", [(0, False), (None, False), ("", False), ([1], True)])
def test_spatial_analysis_gets_debug_as_bool(lk, stub, debug, passed):
    seen = []
    stub(**{SPATIAL: lambda m, t, g, d: (seen.append(d), (0.5, 50.0))[1]})
    lk.detect_signal(SIGNAL_35_SEGMENTS, RATE, debug=debug)
    assert seen == [passed] and type(seen[0]) is bool


def test_spectrogram_call(lk, monkeypatch):
    proxy = SignalProxy()
    monkeypatch.setattr(lk, "signal", proxy)
    x = SIGNAL_35_SEGMENTS
    lk.detect_signal(x, 16000.9, nperseg=128.7, noverlap=10, nfft=300)
    lk.detect_signal(x, RATE, window=None)  # passes the argument check, reaches scipy as is
    (args, kwargs), (_, kwargs_none) = proxy.calls
    assert args[0] is x
    assert type(args[1]) is int and args[1] == 16000
    assert list(kwargs) == ["window", "nperseg", "noverlap", "nfft"]
    assert kwargs["window"] == DEFAULTS["window"] and type(kwargs["window"]) is tuple
    assert [(type(kwargs[k]), kwargs[k]) for k in ("nperseg", "noverlap", "nfft")] == [
        (int, 128), (int, 10), (int, 300)]
    assert kwargs_none["window"] is None


def test_spectrogram_result_may_be_longer_than_three(lk, monkeypatch):
    f, t, sxx = scipy.signal.spectrogram(SIGNAL_35_SEGMENTS, RATE, **SPECTROGRAM_DEFAULTS)
    monkeypatch.setattr(lk, "signal", SignalProxy(result=(None, None, sxx, "extra")))
    assert_same_value(lk.detect_signal(SIGNAL_35_SEGMENTS, RATE),
                      reference.detect_signal(SIGNAL_35_SEGMENTS, RATE))


def test_fluctuation_result_may_be_longer_than_two(lk, stub):
    counts, ratios = fluct_arrays([0.25, 0.5], [1.0, 2.0])
    stub(**{FLUCT: lambda m: (counts, ratios, "extra")})
    record = lk.detect_signal(SIGNAL_35_SEGMENTS, RATE)
    assert record["median_fluctuation_strength"] == {"abs_fs_count": [1.0, 2.0], "abs_fs_ratio": [0.25, 0.5]}


def test_silent_path_never_computes_the_spectrogram(lk, monkeypatch):
    proxy = SignalProxy(fail=True)
    monkeypatch.setattr(lk, "signal", proxy)
    record = lk.detect_signal(np.zeros(1000), RATE, nperseg=256, noverlap=300, window=None)
    assert proxy.calls == []
    assert record["silence_state"]["silence"] is True


@pytest.mark.parametrize("silent_item, silent", [
    (True, True), (np.True_, True), (1, True), ([0], True), (False, False), (np.False_, False),
    (0.0, False), ("", False), (None, False),
])
def test_silence_item_taken_by_truth_value(lk, stub, silent_item, silent):
    stub(**{SILENCE: lambda audio, threshold: (np.float64(0.25), silent_item)})
    record = lk.detect_signal(SIGNAL_35_SEGMENTS, RATE)
    assert record["silence_state"] == {"max_signal": 0.25, "silence_threshold": DEFAULTS["silence_threshold"],
                                       "silence": silent}
    assert (record["above_db_threshold_stats"] is None) is silent


def test_numpy_scalars_from_analyses_become_plain_values(lk, stub, monkeypatch):
    stub(**{
        SILENCE: lambda audio, threshold: (np.float64(0.5), np.bool_(False)),
        ABOVE: lambda matrix, threshold: (np.int64(8), np.float64(threshold), np.int32(4), np.float64(50.0)),
        SPATIAL: lambda matrix, threshold, grid, debug: (np.float32(0.5), np.float64(50.0)),
        FLUCT: lambda matrix: fluct_arrays([1.0, -0.0, np.nan], [2.0, 0.0, 0.0]),
    })
    monkeypatch.setattr(lk, "np", all_giving(np.False_))
    record = lk.detect_signal(SIGNAL_35_SEGMENTS, RATE, db_threshold=np.float32(-70.0),
                              cv_threshold=np.int64(-60))
    assert plain_types_only(record)
    assert_same_value(record, {
        "silence_state": {"max_signal": 0.5, "silence_threshold": DEFAULTS["silence_threshold"],
                          "silence": False},
        "above_db_threshold_stats": {"total_count": 8, "db_threshold": -70.0, "above_db_val_count": 4,
                                     "above_db_val_percentage": 50.0},
        "spatial_coefficient_of_variation": {"cv_threshold": -60.0, "cv": 0.5, "cv_percentage": 50.0},
        "median_fluctuation_strength": {"abs_fs_count": [2.0, 0.0, 0.0],
                                        "abs_fs_ratio": [1.0, -0.0, float("nan")]},
        "noise": False,
    })


@pytest.mark.parametrize("total, above, total_out, above_out", [
    (7.9, -3.5, 7, -3), (True, False, 1, 0), (2**63 - 1, 0, 2**63 - 1, 0),
])
def test_counts_pass_through_int_conversion(lk, stub, total, above, total_out, above_out):
    stub(**{ABOVE: lambda matrix, threshold: (total, None, above, 1.0)})
    stats = lk.detect_signal(SIGNAL_35_SEGMENTS, RATE)["above_db_threshold_stats"]
    assert type(stats["total_count"]) is int and stats["total_count"] == total_out
    assert type(stats["above_db_val_count"]) is int and stats["above_db_val_count"] == above_out


def test_trace_values_come_from_the_analyses(lk, stub, stdout_log):
    # NumPy scalars are written as the plain values they convert to.
    stub(**{
        SILENCE: lambda audio, threshold: (np.float64(1e-05), np.False_),
        ABOVE: lambda matrix, threshold: (np.int64(8), None, np.int64(1), np.float64(12.5)),
        SPATIAL: lambda matrix, threshold, grid, debug: (np.float64("inf"), np.float64(-0.0)),
        FLUCT: lambda matrix: fluct_arrays([float("nan"), -0.0], [0.0, 1.5]),
    })
    with stdout_log:
        lk.detect_signal(SIGNAL_35_SEGMENTS, RATE, 0.0, -70, debug=1)
    assert stdout_log.lines()[:4] == [
        "max signal value: 1e-05, silence threshold: 0.0, silence: False",
        "above_db_threshold_stats: total count: 8, > -70.0: above count: 1, percentage: 12.500000000000000%",
        "spatial coefficient of variation: cv: inf, percentage: -0.000000000000000%",
        "median fluctuation strength: [0.0, 1.5], [nan, -0.0]",
    ]


def test_nan_percentage_in_trace(lk, stub, stdout_log):
    stub(**{
        ABOVE: lambda matrix, threshold: (0, None, -1, float("nan")),
        SPATIAL: lambda matrix, threshold, grid, debug: (float("nan"), 1 / 3),
    })
    with stdout_log:
        lk.detect_signal(SIGNAL_35_SEGMENTS, RATE, debug=True)
    lines = stdout_log.lines()
    assert lines[1].endswith("total count: 0, > -70.0: above count: -1, percentage: nan%")
    assert lines[2] == "spatial coefficient of variation: cv: nan, percentage: 0.333333333333333%"


# ---------------------------------------------------------------------------
# Failures

def gen(*items):
    yield from items


class NoInt:
    def __float__(self):
        return 1.0


class BadTruth:
    def __bool__(self):
        raise ZeroDivisionError("no truth here")


class LevelsAsList:
    """What log10 returns when the dB product must come out as a list."""

    def __rmul__(self, other):
        return [[1.0, 2.0]]


GOOD_FLUCT = fluct_arrays(np.zeros(15))
F, T = np.zeros(3), np.zeros(4)
Spectrogram = collections.namedtuple("Spectrogram", "f t sxx")

ANALYSIS_FAILURES = [
    # rebound name, its result, exception type, message
    (SILENCE, (1.0,), ValueError, "need more than 1 value to unpack"),
    (SILENCE, (), ValueError, "need more than 0 values to unpack"),
    (SILENCE, (1.0, False, 0), ValueError, "too many values to unpack (expected 2)"),
    (SILENCE, [1.0], ValueError, "need more than 1 value to unpack"),
    (SILENCE, [1.0, False, 0], ValueError, "too many values to unpack (expected 2)"),
    (SILENCE, lambda: iter([1.0]), ValueError, "need more than 1 value to unpack"),
    (SILENCE, lambda: gen(), ValueError, "need more than 0 values to unpack"),
    (SILENCE, lambda: gen(1.0, False, 0), ValueError, "too many values to unpack (expected 2)"),
    (SILENCE, ("0.5", False), TypeError, "must be real number, not str"),
    (SILENCE, (0.5, BadTruth()), ZeroDivisionError, "no truth here"),
    (ABOVE, (1, None, 1), ValueError, "need more than 3 values to unpack"),
    (ABOVE, (1,), ValueError, "need more than 1 value to unpack"),
    (ABOVE, (1, None, 1, 50.0, 0), ValueError, "too many values to unpack (expected 4)"),
    (ABOVE, lambda: gen(1, None), ValueError, "need more than 2 values to unpack"),
    (ABOVE, lambda: gen(1, None, 1, 50.0, 0), ValueError, "too many values to unpack (expected 4)"),
    (ABOVE, ("8", None, 1, 50.0), TypeError, "an integer is required"),
    (ABOVE, (NoInt(), None, 1, 50.0), TypeError, "an integer is required"),
    (ABOVE, (8, None, None, 50.0), TypeError, "an integer is required"),
    (ABOVE, (8, None, 1, None), TypeError, "must be real number, not NoneType"),
    (ABOVE, (2**64, None, 1, 50.0), OverflowError, None),
    (SPATIAL, (0.5,), ValueError, "need more than 1 value to unpack"),
    (SPATIAL, [0.5, 50.0, 0.0], ValueError, "too many values to unpack (expected 2)"),
    (SPATIAL, lambda: gen(0.5), ValueError, "need more than 1 value to unpack"),
    (SPATIAL, (0.5, "50"), TypeError, "must be real number, not str"),
    (FLUCT, list(GOOD_FLUCT), TypeError, "Expected tuple, got list"),
    (FLUCT, None, TypeError, "'NoneType' object is not subscriptable"),
    (FLUCT, (GOOD_FLUCT[0],), IndexError, "tuple index out of range"),
    (FLUCT, (), IndexError, "tuple index out of range"),
    (FLUCT, ([0.0] * 15, GOOD_FLUCT[1]), TypeError, "Cannot convert list to numpy.ndarray"),
    (FLUCT, (GOOD_FLUCT[0], [0.0] * 15), TypeError, "Cannot convert list to numpy.ndarray"),
    (FLUCT, (GOOD_FLUCT[0].astype(np.float32), GOOD_FLUCT[1]), ValueError,
     "Buffer dtype mismatch, expected 'DTYPE_t' but got 'float'"),
    (FLUCT, (GOOD_FLUCT[0], GOOD_FLUCT[1].astype(np.int64)), ValueError,
     "Buffer dtype mismatch, expected 'DTYPE_t' but got 'long'"),
    (FLUCT, (GOOD_FLUCT[0].reshape(3, 5), GOOD_FLUCT[1]), ValueError,
     "Buffer has wrong number of dimensions (expected 1, got 2)"),
    (FLUCT, (GOOD_FLUCT[0], np.float64(0.0)), TypeError, "Cannot convert numpy.float64 to numpy.ndarray"),
]


@pytest.mark.parametrize("name, result, exc_type, message", ANALYSIS_FAILURES)
def test_analysis_result_errors(lk, stub, name, result, exc_type, message):
    make = result if callable(result) else (lambda: result)
    stub(**{name: lambda *args: make()})
    with pytest.raises(exc_type) as info:
        lk.detect_signal(SIGNAL_35_SEGMENTS, RATE)
    if message is not None:
        assert str(info.value) == message


SXX = np.ones((129, 35))

SPECTROGRAM_FAILURES = [
    ([F, T, SXX], TypeError, "Expected tuple, got list"),
    (Spectrogram(F, T, SXX), TypeError, "Expected tuple, got Spectrogram"),
    (None, TypeError, "'NoneType' object is not subscriptable"),
    ((F, T), IndexError, "tuple index out of range"),
    ((F, T, SXX.tolist()), TypeError, "Cannot convert list to numpy.ndarray"),
    ((F, T, SXX.astype(np.float32)), ValueError, "Buffer dtype mismatch, expected 'DTYPE_t' but got 'float'"),
    ((F, T, SXX.astype(np.complex128)), ValueError,
     "Buffer dtype mismatch, expected 'DTYPE_t' but got 'complex double'"),
    ((F, T, SXX[0]), ValueError, "Buffer has wrong number of dimensions (expected 2, got 1)"),
    ((F, T, SXX[None]), ValueError, "Buffer has wrong number of dimensions (expected 2, got 3)"),
    ((F, T, SXX.astype(">f8")), ValueError, "Big-endian buffer not supported on little-endian compiler"),
]


@pytest.mark.parametrize("result, exc_type, message", SPECTROGRAM_FAILURES)
def test_spectrogram_result_errors(lk, stub, monkeypatch, result, exc_type, message):
    stub()
    monkeypatch.setattr(lk, "signal", SignalProxy(result=result))
    with pytest.raises(exc_type) as info:
        lk.detect_signal(SIGNAL_35_SEGMENTS, RATE)
    assert str(info.value) == message


@pytest.mark.parametrize("levels, exc_type, message", [
    (LevelsAsList(), TypeError, "Cannot convert list to numpy.ndarray"),
    (np.ones((2, 2), dtype=np.float32), ValueError,
     "Buffer dtype mismatch, expected 'DTYPE_t' but got 'float'"),
    (np.ones(4), ValueError, "Buffer has wrong number of dimensions (expected 2, got 1)"),
])
def test_db_spectrogram_errors(lk, stub, monkeypatch, levels, exc_type, message):
    stub()
    monkeypatch.setattr(lk, "np", NumpyStandIn(log10=lambda sxx: levels))
    with pytest.raises(exc_type) as info:
        lk.detect_signal(SIGNAL_35_SEGMENTS, RATE)
    assert str(info.value) == message


def test_db_spectrogram_of_none_is_an_exception_not_a_crash(python_subprocess):
    # A dB product of None passes the typed-array check (None is allowed
    # there); the shape step after it must then fail as a Python exception.
    proc = python_subprocess("""
        import numpy as np
        import libkorvane as lk

        class Levels:
            def __rmul__(self, other):
                return None

        class Numpy:
            def __getattr__(self, name):
                return (lambda sxx: Levels()) if name == "log10" else getattr(np, name)

        lk.np = Numpy()
        setattr(lk, "__above_db_threshold_stats", lambda m, t: (1, t, 1, 50.0))
        try:
            lk.detect_signal(np.random.default_rng(0).standard_normal(8000), 16000)
        except Exception as exc:
            print("raised", type(exc).__name__)
        else:
            print("returned")
    """)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.startswith("raised "), proc.stdout


def test_failing_analysis_error_reaches_caller_unchanged(lk, stub):
    error = KeyError("from the analysis")

    def broken(matrix, threshold):
        raise error

    stub(**{ABOVE: broken})
    with pytest.raises(KeyError) as info:
        lk.detect_signal(SIGNAL_35_SEGMENTS, RATE)
    assert info.value is error
    names = [frame.name for frame in traceback.extract_tb(info.tb)]
    assert names.index("libkorvane.detect_signal") < names.index("broken")


@pytest.mark.parametrize("kwargs", [
    dict(noverlap=300),
    dict(noverlap=256),
    dict(window=("no-such-window",)),
    dict(window=None),
    dict(nperseg=0),
    dict(nfft=100),
], ids=lambda k: "-".join(f"{a}={b}" for a, b in k.items()))
def test_scipy_errors_propagate(lk, kwargs):
    x = SIGNAL_35_SEGMENTS
    full = dict(SPECTROGRAM_DEFAULTS, **kwargs)
    with pytest.raises(Exception) as expected:
        scipy.signal.spectrogram(x, RATE, **full)
    with pytest.raises(type(expected.value)) as info:
        lk.detect_signal(x, RATE, **kwargs)
    assert str(info.value) == str(expected.value)
    assert "libkorvane.detect_signal" in [frame.name for frame in traceback.extract_tb(info.tb)]


class Win(tuple):
    pass


ARGUMENT_ERRORS = [
    # positional, keywords, exception type, message
    ((noise(10),), {}, TypeError, "detect_signal() takes at least 2 positional arguments (1 given)"),
    ((), {"audio_samplerate": RATE}, TypeError,
     "detect_signal() takes at least 2 positional arguments (0 given)"),
    ((noise(10), RATE) + (0,) * 9, {}, TypeError,
     "detect_signal() takes at most 10 positional arguments (11 given)"),
    ((noise(10), RATE), {"audio_signal": noise(10)}, TypeError,
     "detect_signal() got multiple values for keyword argument 'audio_signal'"),
    ((noise(10), RATE), {"samplerate": RATE}, TypeError,
     "detect_signal() got an unexpected keyword argument 'samplerate'"),
    (([0.1, 0.2], RATE), {}, TypeError,
     "Argument 'audio_signal' has incorrect type (expected numpy.ndarray, got list)"),
    ((noise(10), RATE), {"window": ["tukey", 0.25]}, TypeError,
     "Argument 'window' has incorrect type (expected tuple, got list)"),
    ((noise(10), RATE), {"window": Win(("tukey", 0.25))}, TypeError,
     "Argument 'window' has incorrect type (expected tuple, got Win)"),
    ((noise(10), RATE), {"window": collections.namedtuple("W", "name alpha")("tukey", 0.25)}, TypeError,
     "Argument 'window' has incorrect type (expected tuple, got W)"),
    ((noise(10), "16000"), {}, TypeError, "an integer is required"),
    ((noise(10), RATE), {"nfft": "256"}, TypeError, "an integer is required"),
    ((noise(10), 2**31), {}, OverflowError, "value too large to convert to int"),
    ((noise(10), RATE), {"noverlap": -2**31 - 1}, OverflowError, "value too large to convert to int"),
    ((noise(10), RATE, "0.003"), {}, TypeError, "must be real number, not str"),
    ((noise(10), RATE), {"debug": BadTruth()}, ZeroDivisionError, "no truth here"),
    ((noise(10).reshape(2, 5), RATE), {}, ValueError,
     "Buffer has wrong number of dimensions (expected 1, got 2)"),
    ((noise(10).astype(np.float32), RATE), {}, ValueError,
     "Buffer dtype mismatch, expected 'DTYPE_t' but got 'float'"),
    ((noise(10).astype(">f8"), RATE), {}, ValueError,
     "Big-endian buffer not supported on little-endian compiler"),
    # Order: scalars first, then the type of audio_signal, then window, then the buffer.
    (([0.1], RATE), {"nperseg": "x"}, TypeError, "an integer is required"),
    ((noise(10), RATE), {"nperseg": "x", "cv_threshold": "y"}, TypeError, "must be real number, not str"),
    (([0.1], RATE), {"window": []}, TypeError,
     "Argument 'audio_signal' has incorrect type (expected numpy.ndarray, got list)"),
    ((noise(10).reshape(2, 5), RATE), {"window": []}, TypeError,
     "Argument 'window' has incorrect type (expected tuple, got list)"),
]


@pytest.mark.parametrize("args, kwargs, exc_type, message", ARGUMENT_ERRORS)
def test_argument_errors(lk, stub, args, kwargs, exc_type, message):
    calls = []
    stub(**{SILENCE: lambda *a: calls.append(a) or (0.5, False)})
    with pytest.raises(exc_type) as info:
        lk.detect_signal(*args, **kwargs)
    assert str(info.value) == message
    assert calls == []
    assert "libkorvane.detect_signal" in [frame.name for frame in traceback.extract_tb(info.tb)]


# ---------------------------------------------------------------------------
# Record ownership

def nested_containers(record):
    out = [record]
    for value in record.values():
        if isinstance(value, dict):
            out.append(value)
            out.extend(v for v in value.values() if isinstance(v, list))
    return out


@pytest.mark.parametrize("samples", [np.zeros(100), SIGNAL_35_SEGMENTS], ids=["silent", "full"])
def test_each_call_makes_a_new_record(lk, samples):
    first = lk.detect_signal(samples, RATE)
    second = lk.detect_signal(samples, RATE)
    assert_same_value(first, second)
    first_ids = {id(c) for c in nested_containers(first)}
    assert not first_ids & {id(c) for c in nested_containers(second)}
    # Nothing but the caller keeps the record.
    assert sys.getrefcount(first) == 2
    first["silence_state"]["max_signal"] = "changed"
    first.clear()
    third = lk.detect_signal(samples, RATE)
    assert_same_value(third, second)


def test_record_lists_are_not_the_analysis_arrays(lk, stub):
    counts, ratios = fluct_arrays(np.full(15, 0.5), np.arange(15.0))
    stub(**{FLUCT: lambda m: (counts, ratios)})
    first = lk.detect_signal(SIGNAL_35_SEGMENTS, RATE)
    second = lk.detect_signal(SIGNAL_35_SEGMENTS, RATE)
    a, b = first["median_fluctuation_strength"], second["median_fluctuation_strength"]
    assert a["abs_fs_count"] is not b["abs_fs_count"]
    a["abs_fs_count"].append(99.0)
    assert b["abs_fs_count"] == counts.tolist()
    np.testing.assert_array_equal(counts, np.arange(15.0))


# ---------------------------------------------------------------------------
# Name lookup at each call

@pytest.mark.parametrize("name", ["np", "signal", SILENCE, ABOVE, SPATIAL, FLUCT])
def test_missing_module_name_raises_name_error(lk, monkeypatch, name):
    monkeypatch.delattr(lk, name)
    with pytest.raises(NameError) as info:
        lk.detect_signal(SIGNAL_35_SEGMENTS, RATE)
    assert str(info.value) == f"name '{name}' is not defined"


def test_name_missing_from_module_is_found_among_builtins(lk, monkeypatch):
    import builtins

    calls = []
    monkeypatch.delattr(lk, SILENCE)
    monkeypatch.setattr(builtins, SILENCE, lambda audio, thr: calls.append(thr) or (0.0, True), raising=False)
    record = lk.detect_signal(SIGNAL_35_SEGMENTS, RATE, 0.5)
    assert calls == [0.5] and record["silence_state"]["max_signal"] == 0.0


# ---------------------------------------------------------------------------
# References: nothing the call touches is kept or lost, on success or failure

# An item past the expected count; an immortal object would hide a leak.
EXTRA_ITEM = ["extra"]

REFCOUNT_PATHS = {
    "silent": dict(samples=np.zeros(1000)),
    "full": dict(),
    "full-debug": dict(debug=True),
    "bad-ratio-dtype": dict(fluct=lambda c, r: (c, r.astype(np.float32)), error=ValueError),
    "bad-count-list": dict(fluct=lambda c, r: (c.tolist(), r), error=TypeError),
    "above-generator-short": dict(above=lambda m, t: gen(1, t, 1), error=ValueError),
    "above-generator-long": dict(above=lambda m, t: gen(1, t, 1, 50.0, EXTRA_ITEM), error=ValueError),
    "bad-spectrogram-dtype": dict(sxx=np.float32, error=ValueError),
}


@pytest.mark.parametrize("path", list(REFCOUNT_PATHS))
def test_references_balanced(lk, stub, monkeypatch, stdout_log, path):
    case = REFCOUNT_PATHS[path]
    samples = case.get("samples", SIGNAL_35_SEGMENTS.copy())
    counts, ratios = fluct_arrays(np.full(15, 0.5), np.arange(15.0))
    window = ("tukey", 0.3)
    make_fluct = case.get("fluct", lambda c, r: (c, r))
    stub(**{
        ABOVE: case.get("above", lambda m, t: (1, t, 1, 50.0)),
        FLUCT: lambda m: make_fluct(counts, ratios),
    })
    if "sxx" in case:
        sxx = np.ones((3, 4), dtype=case["sxx"])
        # No call log here: it would keep the arguments alive.
        fake = types.SimpleNamespace(spectrogram=lambda *a, **k: (None, None, sxx))
        monkeypatch.setattr(lk, "signal", fake)
        watched = [samples, window, counts, ratios, EXTRA_ITEM, sxx]
    else:
        watched = [samples, window, counts, ratios, EXTRA_ITEM]

    def run():
        with stdout_log:
            if "error" in case:
                with pytest.raises(case["error"]):
                    lk.detect_signal(samples, RATE, window=window, debug=case.get("debug", False))
            else:
                lk.detect_signal(samples, RATE, window=window, debug=case.get("debug", False))

    run()
    before = [sys.getrefcount(obj) for obj in watched]
    for _ in range(20):
        run()
    assert [sys.getrefcount(obj) for obj in watched] == before

