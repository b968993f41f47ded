"""Plain NumPy renderings of the three matrix analyses, step by step.

Each function does what the analysis does, with the same NumPy calls in the
same order, so that results (down to the last bit, NaN and the sign of zero),
warnings and errors can be compared with the library.  Used by the
differential tests and by the pipeline tests, together with the comparison
helpers and the table of test matrices at the end.
"""

import contextlib
import io
import struct
import warnings

import numpy as np

DTYPE = np.float64

# Median fluctuation: above this many rows the full difference matrix
# (8 * rows**2 bytes, twice over while it is formed) is not built; its
# diagonals are formed from the medians directly instead, with the same
# element-wise operations.  test_median_fluctuation_strength checks that both
# forms agree beyond NumPy's 8192-element buffer size.
FULL_DIFFERENCE_MATRIX_ROWS = 2048


def above_db_threshold_stats(matrix, threshold=-70.0):
    above = np.sum(matrix.flatten() > float(threshold))
    _above_val_count = int(above)
    _total_count = len(matrix.flatten())
    if _total_count == 0:
        raise ZeroDivisionError("float division")
    _percentage = float(_above_val_count) / float(_total_count) * 100.0
    return (_total_count, float(threshold), _above_val_count, _percentage)


def spatial_block_counts(matrix, threshold=70.0, grid_shape=None):
    """The list of per-band count arrays (`_counts`) of the spatial analysis."""
    _shape = (matrix.shape[0], matrix.shape[1])
    if grid_shape is None:
        grid_shape = _shape
    _binary = np.asarray(matrix > float(threshold), dtype=DTYPE)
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


def spatial_coefficient_of_variation(matrix, threshold=70.0, grid_shape=None, debug=False):
    _counts = spatial_block_counts(matrix, threshold, grid_shape)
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


# --- Comparing outcomes ------------------------------------------------------


def same_float(a, b):
    """Bit-for-bit equality of two floats; any NaN equals any NaN."""
    if a != a and b != b:
        return True
    return struct.pack("<d", a) == struct.pack("<d", b)


def same_array(a, b):
    """Same dtype and shape, NaN at the same places, all else bit for bit."""
    if a.dtype != b.dtype or a.shape != b.shape:
        return False
    nan_a, nan_b = np.isnan(a), np.isnan(b)
    if not np.array_equal(nan_a, nan_b):
        return False
    return np.array_equal(a[~nan_a].view(np.int64), b[~nan_b].view(np.int64))


def assert_same_value(actual, expected):
    """Equal results, element types included (plain float is not np.float64)."""
    assert type(actual) is type(expected), (actual, expected)
    if isinstance(expected, tuple):
        assert len(actual) == len(expected), (actual, expected)
        for a, e in zip(actual, expected):
            assert_same_value(a, e)
    elif isinstance(expected, np.ndarray):
        assert same_array(actual, expected), f"\n{actual!r}\n!=\n{expected!r}"
    elif isinstance(expected, float):
        assert same_float(actual, expected), f"{actual!r} ({actual.hex()}) != {expected!r} ({expected.hex()})"
    else:
        assert actual == expected, (actual, expected)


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


def assert_same_outcome(actual, expected):
    """Both calls returned equal results, or raised the same error, with the
    same warnings and the same printed text."""
    result, error, seen, printed = actual
    exp_result, exp_error, exp_seen, exp_printed = expected
    if exp_error is not None:
        assert error is not None, f"expected {exp_error!r}, got result {result!r}"
        assert type(error) is type(exp_error) and str(error) == str(exp_error), (error, exp_error)
    else:
        assert error is None, f"unexpected {error!r}"
        assert_same_value(result, exp_result)
    assert seen == exp_seen
    assert printed == exp_printed


# --- Test matrices -----------------------------------------------------------


def _read_only(m):
    m = m.copy()
    m.flags.writeable = False
    return m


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
        "read-only": _read_only(db(12, 18)),
    }
