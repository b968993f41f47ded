"""Coefficient of variation of marked-cell counts over a grid of blocks."""

import collections
import math

import numpy as np
import pytest

import reference
from helpers import subclass_forms, threshold_for
from reference import assert_same_outcome, assert_same_value, outcome, sample_matrices

MATRICES = sample_matrices()
MATRICES["15x17"] = np.random.default_rng(7).normal(-70.0, 20.0, (15, 17))  # 255 cells: one byte

Grid = collections.namedtuple("Grid", "rows cols")


@pytest.fixture(scope="module")
def scv(lk):
    return getattr(lk, "__spatial_coefficient_of_variation")


def marked(shape, cells):
    """A matrix with 1.0 at `cells` and -1.0 elsewhere (threshold 0.0 marks the former)."""
    m = np.full(shape, -1.0)
    for cell in cells:
        m[cell] = 1.0
    return m


@pytest.mark.parametrize(
    "matrix, grid, expected",
    [
        # default grid, one block per cell: counts 1, 0, 0, 0
        (marked((2, 2), [(0, 0)]), None, (1.7320508075688772, 25.0)),
        (marked((2, 2), [(0, 0)]), (2, 2), (1.7320508075688772, 25.0)),
        # counts 3, 0 and 2, 1
        (marked((2, 4), [(0, 0), (1, 0), (0, 1)]), (1, 2), (1.0, 50.0)),
        (marked((2, 4), [(0, 0), (1, 0), (0, 2)]), (1, 2), (0.3333333333333333, 100.0)),
        (marked((3, 5), [(2, 4)]), (1, 1), (0.0, 100.0)),
        (marked((3, 5), [(0, 0), (1, 1), (2, 2)]), (1, 1), (0.0, 100.0)),
        # a fraction p of marked cells: sqrt((1 - p) / p) and 100 p
        (marked((1, 4), [(0, 1), (0, 2), (0, 3)]), None, (math.sqrt(1 / 3), 75.0)),
    ],
)
def test_exact_results(scv, matrix, grid, expected):
    assert_same_value(scv(matrix, 0.0, grid), expected)
    assert_same_value(scv(grid_shape=grid, matrix=matrix, threshold=0.0), expected)


@pytest.mark.parametrize(
    "matrix, threshold",
    [
        (np.array([[0.0, -1.0], [-2.0, -3.0]]), 0.0),  # equal to the threshold: not marked
        (np.array([[np.nan, -np.inf]]), -1e300),
        (np.array([[np.inf]]), np.inf),
        (np.array([[5.0, 6.0]]), np.nan),
    ],
)
def test_nothing_marked(scv, matrix, threshold):
    assert scv(matrix, threshold) == (0.0, 0.0)


@pytest.mark.parametrize(
    "matrix, expected",
    [
        (np.array([[69.0, 70.0, 71.0, 100.0]]), (1.0, 50.0)),  # 70.0, not -70.0
        (np.array([[-60.0, 0.0, 69.9]]), (0.0, 0.0)),
    ],
)
def test_default_threshold_is_plus_seventy(scv, matrix, expected):
    assert_same_value(scv(matrix), expected)


def test_plus_infinity_is_marked(scv):
    assert_same_value(scv(np.array([[np.inf, -np.inf, np.nan, 0.0]]), 1e308), (1.7320508075688772, 25.0))


def test_early_result_is_one_constant(scv):
    nothing = np.zeros((4, 6))
    results = [
        scv(nothing),
        scv(nothing, debug=True),
        scv(nothing, 0.0, (2, 3)),
        scv(nothing, 0.0, (np.int64(2), np.int64(3))),  # the path through numpy.split
        scv(nothing.T, 5.0, ([1, 1], [])),
    ]
    assert all(r is results[0] for r in results)
    assert all(type(x) is float for x in results[0])


@pytest.mark.parametrize(
    "threshold, debug, grid",
    [(0.0, False, None), (0.0, 1, (1, 1)), (0.5, [1], (3, 2)), (-1.0, None, ([1], [2, 2]))],
)
def test_computed_result_is_two_plain_floats(scv, threshold, debug, grid):
    result = scv(marked((3, 4), [(0, 1), (2, 3)]), threshold, grid, debug)
    assert type(result) is tuple and len(result) == 2
    assert all(type(x) is float for x in result)


@pytest.mark.parametrize(
    "shape, grid, cut",
    [
        ((3, 4), (2, 1), (3, 2)),  # equal-division error on the rows
        ((4, 3), (2, 2), (3, 2)),  # ... and on the columns
        ((4, 4), (0, 1), (4, 0)),  # Python's integer modulo by zero
        ((4, 4), (1, 0), (4, 0)),
        ((4, 4), (-1, 1), (4, -1)),  # number of sections must be positive
        ((4, 4), (1, -2), (4, -2)),
        ((4, 4), (-3, 1), (4, -3)),  # 4 % -3 is not 0: the equal-division error
        ((4, 4), (np.int64(0), 1), (4, np.int64(0))),
        ((4, 4), (2**70, 1), (4, 2**70)),
        ((0, 5), None, (0, 0)),  # the default grid of a matrix without rows
        ((5, 0), None, (0, 0)),  # ... or without columns
    ],
)
def test_split_errors_are_numpys(scv, shape, grid, cut):
    n, sections = cut
    _, error, warned, _ = expected = outcome(np.split, np.zeros((n, 1)), sections, axis=0)
    assert error is not None
    assert_same_outcome(outcome(scv, np.ones(shape), 0.0, grid), expected)


@pytest.mark.parametrize("grid", [(), (1,)])
def test_grid_needs_two_elements(scv, grid):
    with pytest.raises(IndexError, match="^tuple index out of range$"):
        scv(np.ones((2, 2)), 0.0, grid)


class BadBool:
    def __bool__(self):
        raise RuntimeError("no truth value")


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        (dict(matrix=np.ones((2, 2)), grid_shape=[1, 1]), TypeError,
         "Argument 'grid_shape' has incorrect type (expected tuple, got list)"),
        (dict(matrix=np.ones((2, 2)), grid_shape=Grid(1, 1)), TypeError,
         "Argument 'grid_shape' has incorrect type (expected tuple, got Grid)"),
        (dict(matrix=[[1.0]]), TypeError,
         "Argument 'matrix' has incorrect type (expected numpy.ndarray, got list)"),
        (dict(matrix=np.ones(4)), ValueError, "Buffer has wrong number of dimensions (expected 2, got 1)"),
        (dict(matrix=np.ones((2, 2), np.int64)), ValueError,
         "Buffer dtype mismatch, expected 'DTYPE_t' but got 'long'"),
        # order of the checks: threshold, debug, matrix type, grid type, buffer
        (dict(matrix="m", threshold="t", debug=BadBool()), TypeError, "must be real number, not str"),
        (dict(matrix="m", debug=BadBool()), RuntimeError, "no truth value"),
        (dict(matrix="m", grid_shape=[1]), TypeError,
         "Argument 'matrix' has incorrect type (expected numpy.ndarray, got str)"),
        (dict(matrix=np.ones(4), grid_shape=[1]), TypeError,
         "Argument 'grid_shape' has incorrect type (expected tuple, got list)"),
    ],
)
def test_argument_errors(scv, kwargs, error, message):
    with pytest.raises(error) as raised:
        scv(**kwargs)
    assert str(raised.value) == message


@pytest.mark.parametrize("grid", [None, (1, 1)])
def test_none_matrix_is_a_type_error(scv, grid):
    with pytest.raises(TypeError):
        scv(None, 0.0, grid)


@pytest.mark.parametrize(
    "shape, grid",
    [
        ((3, 4), None),
        ((3, 4), (1, 1)),
        ((6, 4), (3, 2)),
        ((6, 4), ([1], [2, 2, 9])),  # empty pieces count as blocks of 0
        ((6, 4), (np.int64(3), 2)),  # through numpy.split
        ((2, 1200), None),  # long rows print in NumPy's summarised form
        ((0, 3), (1, 1)),
    ],
)
def test_debug_line_when_nothing_is_marked(scv, capsys, shape, grid):
    m = np.full(shape, -80.0)
    assert scv(m, -70.0, grid, True) == (0.0, 0.0)
    counts = reference.spatial_block_counts(m, -70.0, grid)
    assert capsys.readouterr().out == reference.empty_counts_line(counts) + "\n"


def test_debug_line_text(scv, capsys):
    scv(np.zeros((2, 3)), 0.0, None, True)
    assert capsys.readouterr().out == (
        "counts: [array([0., 0., 0.]), array([0., 0., 0.])], mean: 0.0, std: 0.0\n"
    )


@pytest.mark.parametrize(
    "threshold, debug", [(0.0, True), (-70.0, False), (1e9, False), (0.5, True)]
)
def test_silent_unless_debug_and_nothing_marked(scv, capsys, threshold, debug):
    scv(marked((4, 4), [(1, 2)]), threshold, (2, 2), debug)
    assert capsys.readouterr().out == ""


# --- agreement with the NumPy rendering ---------------------------------------

GRIDS = {
    "default": None,
    "own shape": "shape",
    "1x1": (1, 1),
    "2x1": (2, 1),
    "1x2": (1, 2),
    "3x3": (3, 3),
    "4x2": (4, 2),
    "three elements": (2, 2, 99),
    "unsorted cuts": ([3, 1], 2),
    "negative and repeated cuts": ([-1], [0, 0, 5]),
    "out of range cuts": ([100], [2]),
    "tuples of cuts": ((1, 2), (3,)),
    "no cuts": ([], [1]),
    "clamped cuts": ([2, 2, 2], [-100, 100]),
    "numpy integers": (np.int64(2), 1),
    "numpy array of cuts": (np.array([1, 3]), np.int64(1)),
    "list of numpy integers": ([np.int64(1)], 2),
    "bool": (True, 1),
    "zero": (0, 1),
    "negative": (-1, 1),
}

THRESHOLDS = ("none", "some", "all")


def grid_for(m, grid):
    return m.shape if grid == "shape" else grid


SMALL = [name for name in MATRICES if name != "spectrogram 129x714"]
CASES = [(m, g, t) for m in SMALL for g in GRIDS for t in THRESHOLDS]
# The spectrogram-sized matrix: the pipeline's grid and a few others; with
# (1, 1) its one block holds 92106 cells.
CASES += [
    ("spectrogram 129x714", g, t)
    for g in ("own shape", "1x1", "3x3", "unsorted cuts", "numpy integers")
    for t in THRESHOLDS
]


@pytest.mark.parametrize("name, grid, choice", CASES)
def test_matches_numpy(scv, name, grid, choice):
    m = MATRICES[name]
    t = threshold_for(m, choice)
    g = grid_for(m, GRIDS[grid])
    assert_same_outcome(
        outcome(scv, m, t, g, True),
        outcome(reference.spatial_coefficient_of_variation, m, t, g, True),
    )


def test_data_tells_summation_orders_apart():
    # The standard deviation sums squared deviations pairwise, as numpy.std
    # does; a running sum gives another coefficient of variation here.
    m = MATRICES["spectrogram 129x714"]
    t = threshold_for(m, "some")
    counts = np.concatenate(reference.spatial_block_counts(m, t)).astype(np.float64)
    mean = counts.sum() / len(counts)
    running = 0.0
    for c in counts.tolist():
        running += (c - mean) ** 2
    cv, _ = reference.spatial_coefficient_of_variation(m, t)
    assert math.sqrt(running / len(counts)) / mean != cv


@pytest.mark.parametrize("kind", ["ndarray subclass", "masked", "np.matrix"])
@pytest.mark.parametrize("grid", [None, (2, 5), (np.int64(2), 5)])
def test_subclasses_match_numpy(scv, kind, grid):
    m = subclass_forms(MATRICES["nan"], -60.0)[kind]
    assert_same_outcome(
        outcome(scv, m, -70.0, grid), outcome(reference.spatial_coefficient_of_variation, m, -70.0, grid)
    )


def test_one_cell_blocks_of_a_large_matrix_match_the_literal_split():
    # The reference reads a large matrix's one-cell block counts off the
    # marked matrix; that shortcut must give what splitting cell by cell does.
    m = MATRICES["spectrogram 129x714"]
    assert m.size > reference.LITERAL_SPLIT_CELLS
    for choice in THRESHOLDS:
        t = threshold_for(m, choice)
        for grid in (None, m.shape):
            short = reference.spatial_block_counts(m, t, grid)
            literal = reference.spatial_block_counts(m, t, grid, literal_split_cells=m.size)
            assert len(short) == len(literal) == m.shape[0]
            for s, lit in zip(short, literal):
                assert reference.same_array(s, lit)


def test_matrix_is_left_unchanged(scv):
    m = MATRICES["inf"].copy()
    before = m.copy()
    scv(m, -70.0, ([3, 1], 2))
    scv(m, -70.0, (np.int64(2), 3))
    assert np.array_equal(m, before, equal_nan=True)
