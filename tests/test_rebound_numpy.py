"""The analyses compute natively only while the module's numpy is the one
bound at import; whatever is rebound in the module is what runs."""

import numpy as np
import pytest

from helpers import NumpyStandIn


@pytest.fixture
def module(lk):
    saved = dict(vars(lk))
    yield lk
    for name in ("np", "DTYPE"):
        if name in saved:
            setattr(lk, name, saved[name])


SQUARE = np.array([[-80.0, -60.0], [-70.0, -50.0]])
GRID = np.random.default_rng(5).standard_normal((6, 7))


@pytest.mark.parametrize(
    "function, args",
    [
        ("__silence_detection", (np.zeros(4),)),
        ("__above_db_threshold_stats", (SQUARE,)),
        ("__spatial_coefficient_of_variation", (SQUARE, -70.0)),
        ("__median_fluctuation_strength2", (SQUARE,)),
    ],
)
def test_missing_np_is_a_name_error(module, function, args):
    del module.np
    with pytest.raises(NameError, match="^name 'np' is not defined$"):
        getattr(module, function)(*args)


def test_rebound_sum_counts_the_cells(module):
    module.np = NumpyStandIn(sum=lambda a: 1)
    assert getattr(module, "__above_db_threshold_stats")(SQUARE) == (4, -70.0, 1, 25.0)


def test_rebound_std_sets_the_coefficient(module):
    module.np = NumpyStandIn(std=lambda a: np.float64(0.0))
    assert getattr(module, "__spatial_coefficient_of_variation")(SQUARE, -70.0) == (0.0, 50.0)


def test_rebound_dtype_sets_the_precision_of_the_counts(module):
    spatial = getattr(module, "__spatial_coefficient_of_variation")
    float64_result = spatial(GRID, 0.3, (2, 7))
    module.DTYPE = np.float32
    # The literal steps with float32 block counts.
    binary = np.asarray(GRID > 0.3, dtype=np.float32)
    counts = [np.array([np.sum(b) for b in np.split(band, 7, axis=1)], dtype=np.float32)
              for band in np.split(binary, 2, axis=0)]
    joined = np.concatenate(counts).astype(np.float32)
    expected = (float(np.std(joined) / np.mean(joined)),
                float(np.sum(joined != 0) / len(joined) * 100))
    assert spatial(GRID, 0.3, (2, 7)) == expected
    assert expected != float64_result


def test_rebound_median_feeds_the_totals(module):
    module.np = NumpyStandIn(median=lambda m, axis: np.zeros(m.shape[0]))
    count, _ = getattr(module, "__median_fluctuation_strength2")(np.array([[0.0], [1.0], [3.0]]))
    assert count.tolist() == [0.0] * 15
