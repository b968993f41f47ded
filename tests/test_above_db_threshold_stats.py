"""Share of the cells of a matrix strictly above a threshold."""

import math

import numpy as np
import pytest

import reference
from helpers import subclass_forms, threshold_for
from reference import assert_same_outcome, assert_same_value, outcome, sample_matrices

MATRICES = sample_matrices()
NAN = math.nan
INF = math.inf


@pytest.fixture(scope="module")
def above(lk):
    return getattr(lk, "__above_db_threshold_stats")


@pytest.mark.parametrize(
    "rows, threshold, expected",
    [
        # the cell equal to the threshold is not counted
        ([[-80.0, -60.0], [-70.0, -50.0]], -70.0, (4, -70.0, 2, 50.0)),
        ([[1.0, 2.0], [3.0, 4.0]], 0.0, (4, 0.0, 4, 100.0)),
        ([[1.0, 2.0], [3.0, 4.0]], 4.0, (4, 4.0, 0, 0.0)),
        ([[-10.0, -60.0, -80.0]], -70.0, (3, -70.0, 2, 66.66666666666666)),
        # 1 / 3 * 100; 100 / 3 would end in ...336
        ([[-10.0, -80.0, -90.0]], -70.0, (3, -70.0, 1, 33.33333333333333)),
        ([[-10.0, -80.0, -90.0, -10.0, -10.0, -80.0, -10.0]], -70.0, (7, -70.0, 4, 57.14285714285714)),
        # NaN never counts but is a cell; -inf is never above, +inf always
        ([[NAN, -INF], [INF, -70.0]], -70.0, (4, -70.0, 1, 25.0)),
        ([[-INF, INF]], -INF, (2, -INF, 1, 50.0)),
        ([[INF, INF]], INF, (2, INF, 0, 0.0)),
        ([[1.0, 2.0, 3.0]], NAN, (3, NAN, 0, 0.0)),
        # an integer threshold comes back as a float
        ([[-80.0, -60.0]], -70, (2, -70.0, 1, 50.0)),
        ([[-0.0, 0.0]], -0.0, (2, -0.0, 0, 0.0)),
    ],
)
def test_exact_results(above, rows, threshold, expected):
    assert_same_value(above(np.array(rows), threshold), expected)
    assert_same_value(above(threshold=threshold, matrix=np.array(rows)), expected)


def test_default_threshold_is_minus_seventy(above):
    assert_same_value(above(np.array([[-70.0, -69.5, -80.0, 0.0]])), (4, -70.0, 2, 50.0))


@pytest.mark.parametrize("threshold", [np.float32(-70.5), True, 3, 2**60])
def test_threshold_conversions(above, threshold):
    m = np.array([[-80.0, 0.5, 2.0, 10.0]])
    assert_same_value(above(m, threshold), reference.above_db_threshold_stats(m, threshold))


@pytest.mark.parametrize("shape", [(0, 5), (5, 0), (0, 0)])
def test_no_cells_is_a_float_division_error(above, shape):
    with pytest.raises(ZeroDivisionError, match="^float division$"):
        above(np.zeros(shape))


def test_none_fails_on_flatten(above):
    with pytest.raises(AttributeError) as expected:
        None.flatten()
    with pytest.raises(AttributeError) as raised:
        above(None)
    assert str(raised.value) == str(expected.value)


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((np.zeros(3),), ValueError, "Buffer has wrong number of dimensions (expected 2, got 1)"),
        ((np.zeros((2, 2), np.float32),), ValueError,
         "Buffer dtype mismatch, expected 'DTYPE_t' but got 'float'"),
        (([[1.0]],), TypeError,
         "Argument 'matrix' has incorrect type (expected numpy.ndarray, got list)"),
        # the threshold is converted before the matrix is looked at
        (([[1.0]], "x"), TypeError, "must be real number, not str"),
        ((), TypeError,
         "__above_db_threshold_stats() takes at least 1 positional argument (0 given)"),
    ],
)
def test_argument_errors(above, args, error, message):
    with pytest.raises(error) as raised:
        above(*args)
    assert str(raised.value) == message


CASES = [(name, t) for name in MATRICES for t in ("none", "median", "all", -70.0)]


@pytest.mark.parametrize("name, choice", CASES)
def test_matches_numpy(above, name, choice):
    m = MATRICES[name]
    t = threshold_for(m, choice)
    assert_same_outcome(outcome(above, m, t), outcome(reference.above_db_threshold_stats, m, t))


@pytest.mark.parametrize("name", ["ndarray subclass", "masked", "np.matrix"])
def test_subclasses_match_numpy(above, name):
    m = subclass_forms(MATRICES["nan"], -70.0)[name]
    assert_same_outcome(outcome(above, m, -70.0), outcome(reference.above_db_threshold_stats, m, -70.0))


def test_matrix_is_left_unchanged(above):
    m = MATRICES["inf"].copy()
    before = m.copy()
    above(m, -70.0)
    assert np.array_equal(m, before)
