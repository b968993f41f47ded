"""Plain NumPy and SciPy renderings of the module's functions, step by step.

Each function does what the module's function of the same name does, with
the same NumPy and SciPy calls in the same order, so that results (down to
the last bit, NaN and the sign of zero), warnings, printed lines and errors
can be compared with the library.  Argument conversions follow the module's
rules (an integer argument given as a float is truncated toward zero,
thresholds become floats, ``debug`` is taken by its truth value); the
defaults are the module's own.  Used by the differential tests, together
with the comparison helpers and the table of test matrices at the end.
"""

import contextlib
import io
import struct
import warnings

import libkorvane
import numpy as np
from scipy import signal

from conftest import detect_defaults
from helpers import read_only

DTYPE = np.float64

# The defaults, as the module lists them.
(_SILENCE_THRESHOLD,) = getattr(libkorvane, "__silence_detection").__defaults__
(_DB_THRESHOLD,) = getattr(libkorvane, "__above_db_threshold_stats").__defaults__
_CV_THRESHOLD, _GRID_SHAPE, _CV_DEBUG = getattr(libkorvane, "__spatial_coefficient_of_variation").__defaults__
DETECT_DEFAULTS = detect_defaults()

# Median fluctuation: above this many rows the full difference matrix
# (8 * rows**2 bytes, twice over while it is formed) is not built; its
# diagonals are formed from the medians directly instead, with the same
# element-wise operations.  test_median_fluctuation_strength checks that both
# forms agree beyond NumPy's 8192-element buffer size.
FULL_DIFFERENCE_MATRIX_ROWS = 2048

# Spatial analysis with one cell a block: above this many cells the counts
# are the marked matrix's rows instead of one ``np.sum`` call per cell; both
# give the same counts (test_spatial_coefficient_of_variation checks it).
LITERAL_SPLIT_CELLS = 20_000


def silence_detection(audio_signal, threshold=_SILENCE_THRESHOLD):
    max_signal = float(np.max(np.abs(audio_signal)))
    return (max_signal, max_signal < float(threshold))


def above_db_threshold_stats(matrix, threshold=_DB_THRESHOLD):
    above = np.sum(matrix.flatten() > float(threshold))
    _above_val_count = int(above)
    _total_count = len(matrix.flatten())
    if _total_count == 0:
        raise ZeroDivisionError("float division")
    _percentage = float(_above_val_count) / float(_total_count) * 100.0
    return (_total_count, float(threshold), _above_val_count, _percentage)


def spatial_block_counts(matrix, threshold=_CV_THRESHOLD, grid_shape=None,
                         literal_split_cells=LITERAL_SPLIT_CELLS):
    """The list of per-band count arrays (`_counts`) of the spatial analysis."""
    _shape = (matrix.shape[0], matrix.shape[1])
    if grid_shape is None:
        grid_shape = _shape
    _binary = np.asarray(matrix > float(threshold), dtype=DTYPE)
    one_cell_blocks = (type(grid_shape) is tuple and all(type(n) is int for n in grid_shape)
                       and grid_shape == _shape)
    if one_cell_blocks and _shape[0] * _shape[1] > literal_split_cells:
        # Each block is one cell, so its sum is the cell itself.
        return list(_binary.copy())
    sub_splits = np.split(_binary, grid_shape[0], axis=0)
    _counts = []
    for split in sub_splits:
        _sub_matrices = np.split(split, grid_shape[1], axis=1)
        sub_count = np.array([np.sum(sub) for sub in _sub_matrices], dtype=DTYPE)
        _counts.append(sub_count)
    return _counts


def empty_counts_line(counts):
    """The debug line printed when no cell is marked."""
    return "counts: " + str(counts) + ", mean: " + str(np.mean(counts)) + ", std: " + str(np.std(counts))


def spatial_coefficient_of_variation(matrix, threshold=_CV_THRESHOLD, grid_shape=_GRID_SHAPE, debug=_CV_DEBUG,
                                     literal_split_cells=LITERAL_SPLIT_CELLS):
    _counts = spatial_block_counts(matrix, threshold, grid_shape, literal_split_cells)
    if not _counts:
        if debug:
            print("no noise signal")
        return (0.0, 0.0)
    if np.mean(_counts) == 0:
        if debug:
            print(empty_counts_line(_counts))
        return (0.0, 0.0)
    _counts_array = np.concatenate(_counts).astype(DTYPE)
    _cv = np.std(_counts_array) / np.mean(_counts_array)
    _percentage = np.sum(_counts_array != 0) / len(_counts_array) * 100
    return (float(_cv), float(_percentage))


def lag_diagonals(medians, full_matrix_rows=FULL_DIFFERENCE_MATRIX_ROWS):
    """The diagonals 1 to 15 above the main one of |m[:, None] - m[None, :]|."""
    if len(medians) <= full_matrix_rows:
        _diffs = np.abs(medians[:, None] - medians[None, :])
        return [np.diagonal(_diffs, offset=k) for k in range(1, 16)]
    # Entry (i, i + k) is |m[i] - m[i + k]|: the same subtraction and abs.
    return [np.abs(medians[: max(len(medians) - k, 0)] - medians[k:]) for k in range(1, 16)]


def median_fluctuation_strength(matrix, full_matrix_rows=FULL_DIFFERENCE_MATRIX_ROWS):
    _medians = np.median(matrix, axis=1)
    _len = int(np.int32(len(_medians)))
    _x_range = np.arange(1, 16, dtype=DTYPE)
    diagonals = lag_diagonals(_medians, full_matrix_rows)
    totals = []
    for x in _x_range:
        totals.append(np.sum(diagonals[int(x) - 1]))
    _abs_fs_count = np.array(totals, dtype=DTYPE)
    _abs_fs_ratio = _abs_fs_count / (_len - _x_range)
    return (_abs_fs_count, _abs_fs_ratio)


def detect_signal(audio_signal, audio_samplerate, silence_threshold=DETECT_DEFAULTS["silence_threshold"],
                  db_threshold=DETECT_DEFAULTS["db_threshold"], cv_threshold=DETECT_DEFAULTS["cv_threshold"],
                  window=DETECT_DEFAULTS["window"], nperseg=DETECT_DEFAULTS["nperseg"],
                  noverlap=DETECT_DEFAULTS["noverlap"], nfft=DETECT_DEFAULTS["nfft"],
                  debug=DETECT_DEFAULTS["debug"]):
    """The pipeline; prints its trace lines when debug is set."""
    audio_samplerate = int(audio_samplerate)
    silence_threshold = float(silence_threshold)
    db_threshold = float(db_threshold)
    cv_threshold = float(cv_threshold)
    nperseg, noverlap, nfft = int(nperseg), int(noverlap), int(nfft)
    debug = bool(debug)

    max_signal, silence = silence_detection(audio_signal, silence_threshold)
    if debug:
        print(f"max signal value: {max_signal!r}, silence threshold: {silence_threshold!r}, "
              f"silence: {bool(silence)}")
    if silence:
        record = {
            "silence_state": {"max_signal": max_signal, "silence_threshold": silence_threshold,
                              "silence": True},
            "above_db_threshold_stats": None,
            "spatial_coefficient_of_variation": None,
            "median_fluctuation_strength": None,
            "noise": False,
        }
        if debug:
            print(str(record))
        return record

    _, _, sxx = signal.spectrogram(audio_signal, audio_samplerate, window=window, nperseg=nperseg,
                                   noverlap=noverlap, nfft=nfft)
    with np.errstate(divide="ignore", invalid="ignore"):
        lsxx = 10.0 * np.log10(sxx)

    total_count, _, above_count, above_percentage = above_db_threshold_stats(lsxx, db_threshold)
    if debug:
        print(f"above_db_threshold_stats: total count: {total_count}, > {db_threshold!r}: "
              f"above count: {above_count}, percentage: {above_percentage:.15f}%")

    cv, cv_percentage = spatial_coefficient_of_variation(lsxx, cv_threshold, lsxx.shape, debug)
    if debug:
        print(f"spatial coefficient of variation: cv: {cv!r}, percentage: {cv_percentage:.15f}%")

    with np.errstate(divide="ignore", invalid="ignore"):
        abs_fs_count, abs_fs_ratio = median_fluctuation_strength(lsxx.T)
    if debug:
        print(f"median fluctuation strength: {abs_fs_count.tolist()}, {abs_fs_ratio.tolist()}")

    noise = bool(above_percentage >= 30.0 and cv <= 1.0 and np.all(abs_fs_ratio <= 1.0))

    record = {
        "silence_state": {"max_signal": max_signal, "silence_threshold": silence_threshold,
                          "silence": False},
        "above_db_threshold_stats": {
            "total_count": total_count,
            "db_threshold": db_threshold,
            "above_db_val_count": above_count,
            "above_db_val_percentage": above_percentage,
        },
        "spatial_coefficient_of_variation": {
            "cv_threshold": cv_threshold,
            "cv": cv,
            "cv_percentage": cv_percentage,
        },
        "median_fluctuation_strength": {
            "abs_fs_count": abs_fs_count.tolist(),
            "abs_fs_ratio": abs_fs_ratio.tolist(),
        },
        "noise": noise,
    }
    if debug:
        print(str(record))
    return record


# --- Comparing outcomes ------------------------------------------------------


def same_float(a, b):
    """Bit-for-bit equality of two floats: tells -0.0 from 0.0 and one NaN from another."""
    return struct.pack("<d", a) == struct.pack("<d", b)


def same_array(a, b):
    """Same dtype and shape, NaN at the same places, all else bit for bit."""
    if a.dtype != b.dtype or a.shape != b.shape:
        return False
    nan_a, nan_b = np.isnan(a), np.isnan(b)
    if not np.array_equal(nan_a, nan_b):
        return False
    return np.array_equal(a[~nan_a].view(np.int64), b[~nan_b].view(np.int64))


def assert_same_value(actual, expected, path="value"):
    """Equal results of exactly equal types (plain float is not np.float64):
    floats bit for bit, dicts in the same key order, arrays as same_array."""
    assert type(actual) is type(expected), f"{path}: {type(actual).__name__} != {type(expected).__name__}"
    if isinstance(expected, dict):
        assert list(actual) == list(expected), f"{path}: keys {list(actual)} != {list(expected)}"
        for key in expected:
            assert_same_value(actual[key], expected[key], f"{path}[{key!r}]")
    elif isinstance(expected, (tuple, list)):
        assert len(actual) == len(expected), f"{path}: length {len(actual)} != {len(expected)}"
        for i, (a, e) in enumerate(zip(actual, expected)):
            assert_same_value(a, e, f"{path}[{i}]")
    elif isinstance(expected, np.ndarray):
        assert same_array(actual, expected), f"{path}:\n{actual!r}\n!=\n{expected!r}"
    elif isinstance(expected, float):
        assert same_float(actual, expected), \
            f"{path}: {actual!r} ({actual.hex()}) != {expected!r} ({expected.hex()})"
    else:
        assert actual == expected, f"{path}: {actual!r} != {expected!r}"


def outcome(function, *args, **kwargs):
    """Runs a call and records what it did: result or exception, warnings, output."""
    out = io.StringIO()
    with warnings.catch_warnings(record=True) as caught, contextlib.redirect_stdout(out):
        warnings.simplefilter("always")
        try:
            result, error = function(*args, **kwargs), None
        except Exception as exc:  # compared with the other side's below
            result, error = None, exc
    seen = [(w.category, str(w.message)) for w in caught]
    return result, error, seen, out.getvalue()


def assert_same_outcome(actual, expected, compare_warnings=True):
    """Both calls returned equal results, or raised the same error, with the
    same warnings (unless told otherwise) and the same printed text."""
    result, error, seen, printed = actual
    exp_result, exp_error, exp_seen, exp_printed = expected
    if exp_error is not None:
        assert error is not None, f"expected {exp_error!r}, got result {result!r}"
        assert type(error) is type(exp_error) and str(error) == str(exp_error), (error, exp_error)
    else:
        assert error is None, f"unexpected {error!r}"
        assert_same_value(result, exp_result)
    if compare_warnings:
        assert seen == exp_seen
    assert printed == exp_printed


# --- Test matrices -----------------------------------------------------------


def sample_matrices():
    """Named float64 matrices of dB-like values in many shapes and layouts."""
    rng = np.random.default_rng(20240611)

    def db(rows, cols):
        return rng.normal(-70.0, 20.0, (rows, cols))

    with_nan = db(12, 10)
    with_nan[rng.random(with_nan.shape) < 0.2] = np.nan
    with_nan[3] = np.nan
    with_inf = db(10, 12)
    with_inf[rng.random(with_inf.shape) < 0.15] = -np.inf
    with_inf[rng.random(with_inf.shape) < 0.1] = np.inf
    with_inf[:, 4] = -np.inf
    signed_zeros = np.where(rng.random((9, 8)) < 0.5, -0.0, 0.0)
    signed_zeros[::3, ::2] = 1.0
    wide = db(60, 90)
    return {
        "1x1": db(1, 1),
        "1x9": db(1, 9),
        "9x1": db(9, 1),
        "0x5": np.zeros((0, 5)),
        "5x0": np.zeros((5, 0)),
        "2x2": db(2, 2),
        "16x16": db(16, 16),
        "7x8": db(7, 8),
        "127x129": db(127, 129),
        "128x9": db(128, 9),
        "9x257": db(9, 257),
        "spectrogram 129x714": db(129, 714),
        "all equal": np.full((8, 12), -70.0),
        "nan": with_nan,
        "inf": with_inf,
        "signed zeros": signed_zeros,
        "F-order": np.asfortranarray(db(24, 30)),
        "transposed": db(36, 20).T,
        "strided": wide[::2, ::3],
        "reversed": wide[::-3, ::-2],
        "read-only": read_only(db(12, 18)),
    }
