"""The analyses compute natively only while the module's numpy is the one
bound at import; whatever is rebound in the module is what runs."""

from pathlib import Path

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


# A name the native paths stand in for may be replaced before the module is
# imported: by a callable object, by a Python function of other code, or
# deleted. The calls must then be made, so that the module gives what the
# literal NumPy and SciPy steps give with the replacement, whose calls are
# counted (a guard that took the replacement for the original would compute
# natively and never call it). Each case runs in an interpreter of its own,
# since the module is imported once per process.
BEFORE_IMPORT = """
import sys
sys.path.insert(0, {tests!r})
import numpy as np
import scipy.signal
from scipy.signal import _signaltools

class Counted:
    # A callable object, not a function: wraps the original, changes its result.
    def __init__(self, original, change):
        self.original, self.change, self.calls = original, change, 0
    def __call__(self, *args, **kwargs):
        self.calls += 1
        return self.change(self.original(*args, **kwargs))

def lambda_of_other_code(original, change):
    counted = Counted(original, change)
    function = lambda *args, **kwargs: counted(*args, **kwargs)
    function.counted = counted
    return function

owner, name = {owner}, {name!r}
original = getattr(owner, name)
if {how!r} == "deleted":
    delattr(owner, name)
    replacement = None
elif {how!r} == "callable object":
    replacement = Counted(original, {change})
    setattr(owner, name, replacement)
else:
    setattr(owner, name, lambda_of_other_code(original, {change}))
    replacement = getattr(owner, name).counted

import libkorvane
import reference
from reference import assert_same_outcome, outcome

samples = np.random.default_rng(8).standard_normal(16000)
got = outcome(libkorvane.detect_signal, samples, 16000)
calls = replacement.calls if replacement is not None else None
expected = outcome(reference.detect_signal, samples, 16000)
assert_same_outcome(got, expected, compare_warnings=False)
if replacement is not None:
    assert calls > 0, "the replacement was never called"
else:
    assert isinstance(got[1], AttributeError), got
print("ok")
"""


REPLACED_BEFORE_IMPORT = [
    ("scipy.signal", "spectrogram", "callable object", "lambda r: (r[0], r[1], 2.0 * r[2])"),
    ("scipy.signal", "spectrogram", "function of other code", "lambda r: (r[0], r[1], 2.0 * r[2])"),
    ("scipy.signal", "spectrogram", "deleted", None),
    ("_signaltools", "detrend", "callable object", "lambda r: r + 1.0"),
    ("_signaltools", "detrend", "function of other code", "lambda r: r + 1.0"),
    ("np", "mean", "callable object", "lambda r: r + 1.0"),
    ("np", "sum", "callable object", "lambda r: r + 1"),
    ("np", "sum", "deleted", None),
    ("np", "median", "callable object", "lambda r: 2.0 * r"),
    ("np", "median", "function of other code", "lambda r: 2.0 * r"),
    ("np", "std", "callable object", "lambda r: 0.5 * r"),
]


@pytest.mark.parametrize(
    "owner, name, how, change",
    [pytest.param(*case, id=f"{case[1]}-{case[2]}".replace(" ", "-")) for case in REPLACED_BEFORE_IMPORT],
)
def test_replaced_before_import_is_what_runs(python_subprocess, owner, name, how, change):
    code = BEFORE_IMPORT.format(tests=str(Path(__file__).parent), owner=owner, name=name, how=how,
                                change=change)
    done = python_subprocess(code)
    assert (done.returncode, done.stdout.strip()) == (0, "ok"), done.stderr[-3000:]


# And the other way: with NumPy as it comes, nothing closes the guards, so
# the analyses call no Python function at all (a guard that took one of
# NumPy's own functions for a replacement would send every call through
# NumPy: the same results, at NumPy's speed).
@pytest.mark.parametrize("function, args", [
    ("__above_db_threshold_stats", "m, -70.0"),
    ("__spatial_coefficient_of_variation", "m, -70.0, m.shape, False"),
    ("__median_fluctuation_strength2", "m.T"),
])
def test_numpy_as_it_comes_leaves_the_native_paths_open(python_subprocess, function, args):
    done = python_subprocess(f"""
        import sys
        import numpy as np
        import libkorvane
        m = np.random.default_rng(0).standard_normal((129, 71)) * 30 - 70
        analysis = getattr(libkorvane, "{function}")
        analysis({args})
        called = []
        sys.setprofile(lambda frame, event, arg:
                       event == "call" and called.append(frame.f_code.co_qualname))
        analysis({args})
        sys.setprofile(None)
        print(called)
    """)
    assert (done.returncode, done.stdout.strip()) == (0, "[]"), done.stderr[-3000:]
