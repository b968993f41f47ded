"""Fluctuation of per-row medians at lags 1 to 15."""

import re
import warnings

import numpy as np
import pytest

import reference
from helpers import subclass_forms
from reference import assert_same_outcome, outcome, sample_matrices

NAN = np.nan
INF = np.inf
MATRICES = sample_matrices()


@pytest.fixture(scope="module")
def mfs(lk):
    return getattr(lk, "__median_fluctuation_strength2")


def assert_lags(actual, expected):
    """`actual` is a float64 array of the 15 `expected` values, NaN and the
    sign of zero included."""
    expected = np.array(expected, dtype=np.float64)
    assert type(actual) is np.ndarray and actual.dtype == np.float64 and actual.shape == (15,)
    np.testing.assert_array_equal(actual, expected)
    numbers = ~np.isnan(expected)
    np.testing.assert_array_equal(np.isnan(actual), ~numbers)
    np.testing.assert_array_equal(np.signbit(actual[numbers]), np.signbit(expected[numbers]))


def column(*values):
    return np.array(values, dtype=np.float64)[:, None]


def test_one_column(mfs):
    with pytest.warns(RuntimeWarning, match="^invalid value encountered in divide$"):
        result = mfs(column(0.0, 1.0, 3.0))
    assert type(result) is tuple and len(result) == 2
    count, ratio = result
    assert_lags(count, [3.0, 3.0] + [0.0] * 13)
    assert_lags(ratio, [1.5, 3.0, NAN] + [-0.0] * 12)


def test_even_row_takes_mean_of_middle_values(mfs):
    # medians 2.5, then sixteen 0.0: each lag has one pair that differs
    count, ratio = mfs(np.array([[10.0, 1.0, 3.0, 2.0]] + [[0.0] * 4] * 16))
    assert_lags(count, [2.5] * 15)
    assert_lags(ratio, [2.5 / (17 - k) for k in range(1, 16)])


def test_equal_medians(mfs):
    rows = [[7.0, 1.0, 9.0], [0.0, 7.0, 8.0], [7.0, 7.0, 7.0], [9.0, 7.0, -3.0], [7.0, 100.0, 6.0]]
    with pytest.warns(RuntimeWarning, match="^invalid value encountered in divide$"):
        count, ratio = mfs(np.array(rows))
    assert_lags(count, [0.0] * 15)
    assert_lags(ratio, [0.0] * 4 + [NAN] + [-0.0] * 10)


def test_no_rows(mfs):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        count, ratio = mfs(np.zeros((0, 4)))
    assert_lags(count, [0.0] * 15)
    assert_lags(ratio, [-0.0] * 15)


def test_no_columns(mfs):
    with pytest.warns(RuntimeWarning) as warned:
        count, ratio = mfs(np.zeros((5, 0)))
    assert "Mean of empty slice" in [str(w.message) for w in warned]
    assert_lags(count, [NAN] * 4 + [0.0] * 11)
    assert_lags(ratio, [NAN] * 5 + [-0.0] * 10)


def test_minus_infinity_medians(mfs):
    # medians -inf, -45, -inf, -45, -45, ...: inf against a finite median, NaN
    # between the two -inf two rows apart
    rows = [[-INF, -INF], [-50.0, -40.0], [-INF, -INF], [-40.0, -50.0]] + [[-45.0, -45.0]] * 14
    count, ratio = mfs(np.array(rows))
    assert_lags(count, [INF, NAN] + [INF] * 13)
    assert_lags(ratio, [INF, NAN] + [INF] * 13)


@pytest.mark.parametrize(
    "rows, first",
    [
        ([[-INF, INF], [0.0, 0.0]], NAN),  # mean of the middle values -inf and inf
        ([[1.7e308, 1.7e308], [0.0, 0.0]], INF),  # their sum overflows
        ([[1.0, NAN, 2.0], [0.0, 0.0, 0.0]], NAN),
        ([[-0.0, 0.0, -0.0], [0.0, -0.0, 0.0]], 0.0),
    ],
)
def test_median_special_values(mfs, rows, first):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        count, _ = mfs(np.array(rows))
    assert_lags(count, [first] + [0.0] * 14)


def test_opposite_infinities_in_the_middle_report_as_numpy(mfs):
    # The middle pair of the first row sums to NaN; 17 rows keep the ratios
    # finite, so numpy's median is what warns.
    rows = np.array([[-INF, INF]] + [[0.0, 0.0]] * 16)

    def warned(f):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            f(rows)
        return [(w.category, str(w.message)) for w in caught]

    expected = warned(lambda m: np.median(m, axis=1))
    assert [(c, m.split(" encountered")[0]) for c, m in expected] == [
        (RuntimeWarning, "invalid value")
    ]
    assert warned(mfs) == expected
    with np.errstate(all="raise"):
        with pytest.raises(FloatingPointError) as numpy_error:
            np.median(rows, axis=1)
        with pytest.raises(FloatingPointError) as raised:
            mfs(rows)
    assert str(raised.value) == str(numpy_error.value)


@pytest.mark.parametrize("rows", [16, 17, 300])
def test_finite_and_silent_from_sixteen_rows(mfs, rows):
    m = np.random.default_rng(rows).normal(-70.0, 20.0, (rows, 5))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        count, ratio = mfs(m)
    assert np.all(np.isfinite(count)) and np.all(np.isfinite(ratio))


@pytest.mark.parametrize("rows", range(1, 16))
def test_warns_exactly_when_a_lag_equals_the_row_count(mfs, rows):
    with warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")
        _, ratio = mfs(np.arange(rows, dtype=np.float64)[:, None])
    assert [(w.category, str(w.message)) for w in warned] == [
        (RuntimeWarning, "invalid value encountered in divide")
    ]
    assert np.flatnonzero(np.isnan(ratio)).tolist() == [rows - 1]


def test_division_follows_numpy_error_state(mfs):
    with np.errstate(invalid="raise"):
        with pytest.raises(FloatingPointError, match="^invalid value encountered in divide$"):
            mfs(column(0.0, 1.0, 3.0))
        mfs(np.zeros((16, 1)))


def test_none_is_numpys_axis_error(mfs):
    with pytest.raises(np.exceptions.AxisError) as expected:
        np.median(None, axis=1)
    with pytest.raises(np.exceptions.AxisError) as raised:
        mfs(None)
    assert str(raised.value) == str(expected.value)


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((), {}, TypeError, "__median_fluctuation_strength2() takes exactly 1 positional argument (0 given)"),
        ((np.zeros((2, 2)), 1), {}, TypeError,
         "__median_fluctuation_strength2() takes exactly 1 positional argument (2 given)"),
        ((), {"matrix": np.zeros((2, 2)), "axis": 1}, TypeError,
         "__median_fluctuation_strength2() got an unexpected keyword argument 'axis'"),
        ((np.zeros(3),), {}, ValueError, "Buffer has wrong number of dimensions (expected 2, got 1)"),
        ((np.zeros((2, 2), np.complex128),), {}, ValueError,
         "Buffer dtype mismatch, expected 'DTYPE_t' but got 'complex double'"),
        (([[1.0]],), {}, TypeError,
         "Argument 'matrix' has incorrect type (expected numpy.ndarray, got list)"),
    ],
)
def test_argument_errors(mfs, args, kwargs, error, message):
    with pytest.raises(error) as raised:
        mfs(*args, **kwargs)
    assert str(raised.value) == message


def test_keyword_matrix(mfs):
    m = MATRICES["16x16"]
    assert_same_outcome(outcome(mfs, matrix=m), outcome(mfs, m))


# --- agreement with the NumPy rendering ---------------------------------------


# Floating-point warnings the NumPy rendering may give that are not part of
# the result: the full difference matrix subtracts every pair of medians, the
# analysis only the pairs at lags 1 to 15 (-inf minus -inf elsewhere warns);
# overflowing sums, and the mean of -inf and +inf middle values, warn inside
# numpy.median and numpy.sum only.  The division warning and the empty-slice
# warnings are compared.
UNCOMPARED_WARNING = re.compile(r"(overflow|invalid value) encountered in (subtract|reduce|add)$")


def assert_matches_numpy(mfs, m):
    def compared(seen):
        result, error, warned, printed = seen
        warned = [w for w in warned if not UNCOMPARED_WARNING.match(w[1])]
        return result, error, warned, printed

    assert_same_outcome(
        compared(outcome(mfs, m)), compared(outcome(reference.median_fluctuation_strength, m))
    )


# Row counts around the pairwise-summation blocks (8 values, 128 values,
# halving above) and NumPy's 8192-element buffer.
ROW_COUNTS = [0, 1, 2, 3, 7, 8, 9, 14, 15, 16, 17, 127, 128, 129, 255, 256, 257, 1000, 8193, 20000]


def level_matrix(rows, cols, layout):
    rng = np.random.default_rng(rows * 31 + cols)
    m = rng.normal(-70.0, 25.0, (rows, cols))
    if layout == "F-order":
        return np.asfortranarray(m)
    if layout == "transposed":
        return rng.normal(-70.0, 25.0, (cols, rows)).T
    if layout == "strided":
        big = rng.normal(-70.0, 25.0, (rows * 2, cols * 3))
        return big[::2, ::3]
    if layout == "reversed":
        return m[::-1, ::-1]
    if layout == "read-only":
        m.flags.writeable = False
    return m


LAYOUTS = ["C-order", "F-order", "transposed", "strided", "reversed", "read-only"]


@pytest.mark.parametrize("rows", ROW_COUNTS)
@pytest.mark.parametrize("cols", [1, 2, 5])
def test_matches_numpy_by_row_count(mfs, rows, cols):
    m = level_matrix(rows, cols, "C-order")
    assert_matches_numpy(mfs, m)


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("rows, cols", [(3, 4), (257, 7), (714, 129), (8193, 2)])
def test_matches_numpy_by_layout(mfs, layout, rows, cols):
    m = level_matrix(rows, cols, layout)
    assert_matches_numpy(mfs, m)


# Rows that strain a selection: sorted and reversed runs, ties, few
# distinct values, pivots from the ends and the middle always extreme.
def organ_pipe(n):
    half = np.arange((n + 1) // 2, dtype=float)
    return np.concatenate([half, half[: n // 2][::-1]])


ROW_PATTERNS = {
    "random": lambda n, rng: rng.normal(-70.0, 25.0, n),
    "sorted": lambda n, rng: np.sort(rng.normal(-70.0, 25.0, n)),
    "reversed": lambda n, rng: np.sort(rng.normal(-70.0, 25.0, n))[::-1],
    "all equal": lambda n, rng: np.full(n, -42.5),
    "two values": lambda n, rng: rng.choice([-80.0, -20.0], n),
    "few values": lambda n, rng: rng.integers(-3, 3, n).astype(float),
    "organ pipe": lambda n, rng: organ_pipe(n),
    "saw": lambda n, rng: np.arange(n, dtype=float) % 7,
    "infinities": lambda n, rng: np.where(rng.random(n) < 0.3, -INF, rng.normal(-70.0, 25.0, n)),
    "signed zeros": lambda n, rng: rng.choice([-0.0, 0.0, 1.0, -1.0], n),
}


@pytest.mark.parametrize("pattern", list(ROW_PATTERNS))
@pytest.mark.parametrize("cols", [17, 128, 129, 130, 1001, 5000])
def test_medians_of_hard_rows_match_numpy(mfs, pattern, cols):
    # Each row shifted and scaled differently, so a wrong median in any row
    # moves the lag totals.
    rng = np.random.default_rng(cols)
    rows = [ROW_PATTERNS[pattern](cols, rng) * (1.0 + r / 7.0) + r for r in range(20)]
    assert_matches_numpy(mfs, np.array(rows))


@pytest.mark.parametrize("name", list(MATRICES))
@pytest.mark.parametrize("transpose", [False, True], ids=["as is", "transposed"])
def test_matches_numpy_on_sample_matrices(mfs, name, transpose):
    m = MATRICES[name].T if transpose else MATRICES[name]
    assert_matches_numpy(mfs, m)


@pytest.mark.parametrize("kind", ["ndarray subclass", "masked"])
def test_subclasses_match_numpy(mfs, kind):
    assert_matches_numpy(mfs, subclass_forms(MATRICES["spectrogram 129x714"].T, -50.0)[kind])


def test_masked_cells_are_left_out_of_the_medians(mfs):
    # numpy.median of a masked array skips masked cells: medians 1.0 and 46.5
    m = np.ma.masked_array([[1.0, 80.0], [90.0, 3.0]], mask=[[False, True], [False, False]])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        count, _ = mfs(m)
    assert count[0] == 45.5


def running_sum(values):
    total = 0.0
    for v in values.tolist():
        total += v
    return total


def test_data_tells_summation_orders_apart():
    # The totals are pairwise sums, as numpy.sum takes them; a running sum
    # differs on these data, so the differential cases would see one.
    m = level_matrix(20000, 1, "C-order")
    diagonals = reference.lag_diagonals(np.median(m, axis=1))
    assert any(running_sum(d) != np.sum(d) for d in diagonals)


def test_reference_diagonals_match_the_full_difference_matrix():
    # The reference forms the diagonals itself above a row count; that form
    # must give NumPy's sums of the real diagonals beyond its buffer size.
    medians = np.median(level_matrix(8193, 2, "C-order"), axis=1)
    full = reference.lag_diagonals(medians, full_matrix_rows=len(medians))
    formed = reference.lag_diagonals(medians, full_matrix_rows=0)
    for f, g in zip(full, formed):
        assert reference.same_float(float(np.sum(f)), float(np.sum(g)))
