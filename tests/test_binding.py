"""How the five functions bind, convert and validate their arguments, and
what they leave behind (traceback entries, references, memory)."""

import gc
import math
import sys
import tracemalloc
import traceback
from collections import namedtuple

import numpy as np
import pytest

from conftest import ADTS, DS, FUNCTIONS, MFS, SCV, SD, detect_defaults
from helpers import ArraySubclass, read_only

RNG = np.random.default_rng(11)
SIG = np.array([0.0, -0.5, 0.25])
QUIET = np.full(64, 0.001)  # silent with the default threshold: no spectrogram
NOISE = RNG.standard_normal(8192) * 0.1
# 16 rows or more: the fluctuation ratios hold no NaN, so no warnings.
LEVELS = RNG.uniform(-90.0, -40.0, (16, 6))

# Valid arguments in parameter order; values differ from the defaults so
# that a parameter bound to the wrong slot changes the result.
VALID = {
    SD: {"audio_signal": SIG, "threshold": 0.1},
    ADTS: {"matrix": LEVELS, "threshold": -65.0},
    SCV: {"matrix": LEVELS, "threshold": -65.0, "grid_shape": (2, 3), "debug": False},
    MFS: {"matrix": LEVELS},
    DS: {"audio_signal": NOISE, "audio_samplerate": 8000, "silence_threshold": 0.002,
         "db_threshold": -75.0, "cv_threshold": -60.0, "window": ("hann",), "nperseg": 128,
         "noverlap": 16, "nfft": 256, "debug": False},
}


def fn(lk, name):
    return getattr(lk, name)


def with_arg(name, **changes):
    kwargs = dict(VALID[name])
    kwargs.update(changes)
    return kwargs


def raised_by(f, *args, **kwargs):
    try:
        f(*args, **kwargs)
    except Exception as exc:  # noqa: BLE001 - the exception is what is examined
        return exc
    pytest.fail("no exception raised")


class BoomError(Exception):
    """Raised by a Boom's conversions, with the Boom's tag."""


class Boom:
    """Every conversion of this object raises BoomError(tag)."""

    def __init__(self, tag):
        self.tag = tag

    def __float__(self):
        raise BoomError(self.tag)

    def __int__(self):
        raise BoomError(self.tag)

    def __bool__(self):
        raise BoomError(self.tag)


class HasFloat:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class HasIndex:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class HasInt:
    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


class HasBool:
    def __init__(self, value):
        self.value = value

    def __bool__(self):
        return self.value


class FloatSub(float):
    pass


class IntSub(int):
    pass


class KeywordSub(str):
    pass


class IntOverridingInt(int):
    def __int__(self):
        return 99


# --- positional count and keywords -------------------------------------------------

COUNT_CASES = [
    (SD, (), {}, "__silence_detection() takes at least 1 positional argument (0 given)"),
    (SD, (0, 0, 0), {}, "__silence_detection() takes at most 2 positional arguments (3 given)"),
    (SD, (), {"threshold": 0.1},
     "__silence_detection() takes at least 1 positional argument (0 given)"),
    (ADTS, (), {}, "__above_db_threshold_stats() takes at least 1 positional argument (0 given)"),
    (ADTS, (0, 0, 0), {},
     "__above_db_threshold_stats() takes at most 2 positional arguments (3 given)"),
    (SCV, (), {"debug": True, "threshold": 1.0},
     "__spatial_coefficient_of_variation() takes at least 1 positional argument (0 given)"),
    (SCV, (0,) * 5, {},
     "__spatial_coefficient_of_variation() takes at most 4 positional arguments (5 given)"),
    (MFS, (), {}, "__median_fluctuation_strength2() takes exactly 1 positional argument (0 given)"),
    (MFS, (0, 0), {},
     "__median_fluctuation_strength2() takes exactly 1 positional argument (2 given)"),
    (MFS, (0, 0), {"matrix": 0},
     "__median_fluctuation_strength2() takes exactly 1 positional argument (2 given)"),
    (DS, (), {}, "detect_signal() takes at least 2 positional arguments (0 given)"),
    (DS, (0,), {}, "detect_signal() takes at least 2 positional arguments (1 given)"),
    (DS, (), {"audio_samplerate": 8000},
     "detect_signal() takes at least 2 positional arguments (0 given)"),
    # With keywords the count is the position of the first unfilled parameter.
    (DS, (0,), {"debug": True}, "detect_signal() takes at least 2 positional arguments (1 given)"),
    (DS, (), {"audio_signal": 0, "nperseg": 256},
     "detect_signal() takes at least 2 positional arguments (1 given)"),
    (DS, (0,) * 11, {}, "detect_signal() takes at most 10 positional arguments (11 given)"),
    (DS, (0,) * 11, {"debug": True},
     "detect_signal() takes at most 10 positional arguments (11 given)"),
]


@pytest.mark.parametrize("name, args, kwargs, message", COUNT_CASES)
def test_positional_count_errors(lk, name, args, kwargs, message):
    with pytest.raises(TypeError) as exc:
        fn(lk, name)(*args, **kwargs)
    assert str(exc.value) == message


KEYWORD_CASES = [
    (SD, (0,), {"audio_signal": 0},
     "__silence_detection() got multiple values for keyword argument 'audio_signal'"),
    (SD, (0, 0), {"threshold": 0},
     "__silence_detection() got multiple values for keyword argument 'threshold'"),
    (SD, (0,), {"thresh": 0}, "__silence_detection() got an unexpected keyword argument 'thresh'"),
    # Keywords are examined in the order given.
    (SD, (0,), {"zzz": 0, "audio_signal": 0},
     "__silence_detection() got an unexpected keyword argument 'zzz'"),
    (SD, (0,), {"audio_signal": 0, "zzz": 0},
     "__silence_detection() got multiple values for keyword argument 'audio_signal'"),
    # An unknown keyword is reported before the missing required parameter.
    (MFS, (), {"foo": 0},
     "__median_fluctuation_strength2() got an unexpected keyword argument 'foo'"),
    (ADTS, (0,), {"matrix": 0},
     "__above_db_threshold_stats() got multiple values for keyword argument 'matrix'"),
    (SCV, (0,), {"grid": 0},
     "__spatial_coefficient_of_variation() got an unexpected keyword argument 'grid'"),
    (DS, (0, 0), {"audio_samplerate": 0},
     "detect_signal() got multiple values for keyword argument 'audio_samplerate'"),
    (DS, (0, 0), {"Debug": 0}, "detect_signal() got an unexpected keyword argument 'Debug'"),
]


@pytest.mark.parametrize("name, args, kwargs, message", KEYWORD_CASES)
def test_keyword_errors(lk, name, args, kwargs, message):
    with pytest.raises(TypeError) as exc:
        fn(lk, name)(*args, **kwargs)
    assert str(exc.value) == message


def test_non_string_keyword_is_rejected(lk):
    with pytest.raises(TypeError, match="keywords must be strings"):
        fn(lk, SD)(SIG, **{1: 0.1})


@pytest.mark.parametrize("keyword", [KeywordSub("threshold"), "".join(["thres", "hold"])],
                         ids=["str-subclass", "not-interned"])
def test_keywords_match_by_string_equality(lk, keyword):
    assert fn(lk, ADTS)(LEVELS, **{keyword: -65.0}) == fn(lk, ADTS)(LEVELS, -65.0)


@pytest.mark.parametrize("name", FUNCTIONS)
def test_keywords_in_any_order_equal_positional(lk, name):
    f = fn(lk, name)
    values = list(VALID[name].values())
    expected = repr(f(*values))
    items = list(VALID[name].items())
    for split in range(len(items)):
        keywords = dict(reversed(items[split:]))
        assert repr(f(*values[:split], **keywords)) == expected, split


@pytest.mark.parametrize(
    "name, required",
    [(SD, (SIG,)), (ADTS, (LEVELS,)), (SCV, (LEVELS,)), (DS, (NOISE, 8000))],
)
def test_omitted_parameters_take_their_defaults(lk, name, required):
    # The defaults a call uses are the ones __defaults__ lists (whose values
    # test_module_frame pins).
    f = fn(lk, name)
    assert repr(f(*required)) == repr(f(*required, *f.__defaults__))


# --- double ------------------------------------------------------------------------


def python_float_error(obj):
    """What the interpreter's own float conversion raises for obj."""
    try:
        math.isnan(obj)
    except Exception as exc:  # noqa: BLE001
        return type(exc), str(exc)
    raise AssertionError(f"{obj!r} converts")


@pytest.mark.parametrize(
    "value, expected",
    [
        (1, 1.0),
        (-70, -70.0),
        (True, 1.0),
        (FloatSub(2.5), 2.5),
        (np.float32(0.5), 0.5),
        (np.int64(-3), -3.0),
        (HasFloat(3.25), 3.25),
        (HasIndex(7), 7.0),
        (2**53 + 1, 9007199254740992.0),
        (float("nan"), float("nan")),
        (float("-inf"), float("-inf")),
    ],
)
def test_double_conversion(lk, value, expected):
    # The above-threshold statistics hand their threshold back as a float.
    got = fn(lk, ADTS)(LEVELS, value)[1]
    assert type(got) is float
    assert repr(got) == repr(expected)


@pytest.mark.parametrize(
    "value",
    ["0.5", None, b"1", [1.0], HasFloat(1), HasFloat("1.0"), 10**400],
    ids=["str", "None", "bytes", "list", "float-returns-int", "float-returns-str", "huge-int"],
)
def test_double_conversion_errors_are_pythons_own(lk, value):
    exc = raised_by(fn(lk, ADTS), LEVELS, value)
    assert (type(exc), str(exc)) == python_float_error(value)


DOUBLE_PARAMS = [(SD, "threshold"), (ADTS, "threshold"), (SCV, "threshold"),
                 (DS, "silence_threshold"), (DS, "db_threshold"), (DS, "cv_threshold")]


@pytest.mark.parametrize("name, param", DOUBLE_PARAMS)
def test_every_double_parameter_converts_and_propagates(lk, name, param):
    f = fn(lk, name)
    exc = raised_by(f, **with_arg(name, **{param: "x"}))
    assert (type(exc), str(exc)) == (TypeError, "must be real number, not str")
    boom = Boom(param)
    exc = raised_by(f, **with_arg(name, **{param: boom}))
    assert type(exc) is BoomError and exc.args == (param,)


# --- 32-bit integer ------------------------------------------------------------------

INT_PARAMS = ["audio_samplerate", "nperseg", "noverlap", "nfft"]


class Stop(Exception):
    pass


@pytest.fixture
def spectrogram_call(lk):
    """Replaces the module's `signal` with one that records the spectrogram
    call and stops the pipeline there."""
    seen = {}

    class Recorder:
        def spectrogram(self, *args, **kwargs):
            seen["args"], seen["kwargs"] = args, kwargs
            raise Stop

    saved = vars(lk)["signal"]
    lk.signal = Recorder()
    try:
        yield seen
    finally:
        lk.signal = saved


def spectrogram_value(seen, param):
    if param == "audio_samplerate":
        return seen["args"][1]
    return seen["kwargs"][param]


@pytest.mark.parametrize(
    "value, expected",
    [
        (256, 256),
        (256.7, 256),
        (256.9, 256),
        (-3.9, -3),
        (True, 1),
        (IntSub(5), 5),
        (IntOverridingInt(5), 5),  # an int is taken by its value, not its __int__
        (np.int64(7), 7),
        (np.float64(2.5), 2),
        (HasInt(9), 9),
        (2**31 - 1, 2147483647),
        (-(2**31), -2147483648),
    ],
)
@pytest.mark.parametrize("param", INT_PARAMS)
def test_int32_conversion(lk, spectrogram_call, param, value, expected):
    with pytest.raises(Stop):
        fn(lk, DS)(**with_arg(DS, **{param: value}))
    got = spectrogram_value(spectrogram_call, param)
    assert type(got) is int
    assert got == expected


@pytest.mark.parametrize(
    "value, error, message",
    [
        ("256", TypeError, "an integer is required"),
        (None, TypeError, "an integer is required"),
        ([1], TypeError, "an integer is required"),
        (HasIndex(5), TypeError, "an integer is required"),  # only __int__ counts
        (2**31, OverflowError, "value too large to convert to int"),
        (-(2**31) - 1, OverflowError, "value too large to convert to int"),
        (2**63, OverflowError, None),
        (2**64, OverflowError, None),
        (-(2**64), OverflowError, None),
        (HasInt(1.5), TypeError, "__int__ returned non-int (type float)"),
        (HasInt("7"), TypeError, "__int__ returned non-int (type str)"),
        (float("nan"), ValueError, "cannot convert float NaN to integer"),
        (float("inf"), OverflowError, "cannot convert float infinity to integer"),
    ],
)
@pytest.mark.parametrize("param", INT_PARAMS)
def test_int32_conversion_errors(lk, param, value, error, message):
    exc = raised_by(fn(lk, DS), QUIET, **{"audio_samplerate": 8000, param: value})
    assert type(exc) is error
    if message is not None:
        assert str(exc) == message


@pytest.mark.parametrize("param", INT_PARAMS)
def test_int32_conversion_propagates_the_objects_own_error(lk, param):
    exc = raised_by(fn(lk, DS), QUIET, **{"audio_samplerate": 8000, param: Boom(param)})
    assert type(exc) is BoomError and exc.args == (param,)


# --- flag ---------------------------------------------------------------------------

FALSY = [False, None, 0, 0.0, "", [], np.bool_(False), HasBool(False)]
TRUTHY = [True, 1, -1, "x", "False", [0], np.bool_(True), HasBool(True)]

# Calls that print a line exactly when their flag is set.
FLAG_CALLS = {
    DS: (lambda f, flag: f(QUIET, 8000, debug=flag), "max signal value: "),
    SCV: (lambda f, flag: f(LEVELS, 0.0, None, flag), "counts: "),
}


@pytest.mark.parametrize("name", [DS, SCV])
@pytest.mark.parametrize("flag, prints", [(v, False) for v in FALSY] + [(v, True) for v in TRUTHY])
def test_flag_is_taken_by_truth_value(lk, capsys, name, flag, prints):
    call, prefix = FLAG_CALLS[name]
    call(fn(lk, name), flag)
    out = capsys.readouterr().out
    assert out.startswith(prefix) if prints else out == ""


@pytest.mark.parametrize(
    "flag", [HasBool(1), np.array([True, False])], ids=["bool-returns-int", "ambiguous-array"])
@pytest.mark.parametrize("name", [DS, SCV])
def test_flag_truth_errors_are_pythons_own(lk, capsys, name, flag):
    with pytest.raises(Exception) as expected:
        bool(flag)
    exc = raised_by(lambda: FLAG_CALLS[name][0](fn(lk, name), flag))
    assert (type(exc), str(exc)) == (expected.type, str(expected.value))
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("name", [DS, SCV])
def test_flag_truth_error_propagates_unchanged(lk, name):
    exc = raised_by(lambda: FLAG_CALLS[name][0](fn(lk, name), Boom("debug")))
    assert type(exc) is BoomError and exc.args == ("debug",)


# --- tuple or None ------------------------------------------------------------------

Window = namedtuple("Window", "name beta")
Grid = namedtuple("Grid", "rows cols")


@pytest.mark.parametrize(
    "name, param, value, type_name",
    [
        (DS, "window", ["tukey", 0.25], "list"),
        (DS, "window", Window("tukey", 0.25), "Window"),
        (DS, "window", "hann", "str"),
        (SCV, "grid_shape", [2, 3], "list"),
        (SCV, "grid_shape", Grid(2, 3), "Grid"),
        (SCV, "grid_shape", 2, "int"),
    ],
)
def test_tuple_parameter_rejects_everything_but_tuple(lk, name, param, value, type_name):
    exc = raised_by(fn(lk, name), **with_arg(name, **{param: value}))
    assert type(exc) is TypeError
    assert str(exc) == (f"Argument '{param}' has incorrect type "
                        f"(expected tuple, got {type_name})")


def test_none_passes_as_tuple(lk):
    record = fn(lk, DS)(QUIET, 8000, window=None)
    assert record["silence_state"]["silence"] is True
    scv = fn(lk, SCV)
    assert scv(LEVELS, -65.0, None) == scv(LEVELS, -65.0, LEVELS.shape)


def test_window_reaches_the_spectrogram_as_given(lk, spectrogram_call):
    window = ("kaiser", 4.0)
    with pytest.raises(Stop):
        fn(lk, DS)(NOISE, 8000, window=window)
    assert spectrogram_call["kwargs"]["window"] is window


# --- float64 array parameters ----------------------------------------------------------

ARRAY_PARAMS = [(SD, "audio_signal", 1), (ADTS, "matrix", 2), (SCV, "matrix", 2),
                (MFS, "matrix", 2), (DS, "audio_signal", 1)]


def shaped(ndim, dtype="float64"):
    return np.zeros((3,) if ndim == 1 else (2, 3), dtype=dtype)


@pytest.mark.parametrize(
    "value, type_name",
    [([0.0, 1.0], "list"), ((0.0,), "tuple"), (memoryview(np.zeros(3)), "memoryview"),
     (np.float64(1.0), "numpy.float64"), ("abc", "str"), (3.0, "float")],
    ids=["list", "tuple", "memoryview", "numpy-scalar", "str", "float"],
)
@pytest.mark.parametrize("name, param, ndim", ARRAY_PARAMS)
def test_array_parameter_type(lk, name, param, ndim, value, type_name):
    exc = raised_by(fn(lk, name), **with_arg(name, **{param: value}))
    assert type(exc) is TypeError
    assert str(exc) == (f"Argument '{param}' has incorrect type "
                        f"(expected numpy.ndarray, got {type_name})")


@pytest.mark.parametrize(
    "name, args, error, message",
    [
        (SD, (None,), TypeError, "bad operand type for abs(): 'NoneType'"),
        (ADTS, (None,), AttributeError, "'NoneType' object has no attribute 'flatten'"),
        (SCV, (None,), TypeError, None),
        (MFS, (None,), np.exceptions.AxisError, None),
        (DS, (None, 8000), TypeError, "bad operand type for abs(): 'NoneType'"),
    ],
)
def test_none_passes_the_array_check(lk, name, args, error, message):
    # None gets past binding; each body then fails in its own way.
    exc = raised_by(fn(lk, name), *args)
    assert isinstance(exc, error)
    assert not str(exc).startswith(("Argument", "Buffer"))
    if message is not None:
        assert str(exc) == message


MISMATCH = "Buffer dtype mismatch, expected 'DTYPE_t' but got "
BIG_ENDIAN = "Big-endian buffer not supported on little-endian compiler"


DTYPE_CASES = [
    ("float32", MISMATCH + "'float'"),
    ("int64", MISMATCH + "'long'"),
    ("int32", MISMATCH + "'int'"),
    ("uint8", MISMATCH + "'unsigned char'"),
    ("bool", MISMATCH + "'bool'"),
    ("complex128", MISMATCH + "'complex double'"),
    ("complex64", MISMATCH + "'complex float'"),
    ("longdouble", MISMATCH + "'long double'"),
    ("object", MISMATCH + "Python object"),
    ([("a", "f8"), ("b", "f8")], MISMATCH + "a struct"),
    ("float16", "Does not understand character buffer dtype format string ('e')"),
    (">f8", BIG_ENDIAN),
    (">f4", BIG_ENDIAN),
]


@pytest.mark.parametrize(
    "dtype, message",
    [pytest.param(d, m, id=d if isinstance(d, str) else "struct") for d, m in DTYPE_CASES],
)
@pytest.mark.parametrize("name, param, ndim", ARRAY_PARAMS)
def test_array_element_type(lk, name, param, ndim, dtype, message):
    exc = raised_by(fn(lk, name), **with_arg(name, **{param: shaped(ndim, dtype)}))
    assert type(exc) is ValueError
    assert str(exc) == message


WRONG_NDIM = {"2d": np.zeros((2, 3)), "2d-float32": np.zeros((2, 3), dtype="float32"),
              "0d": np.array(1.0), "3d": np.zeros((1, 1, 1))}


@pytest.mark.parametrize(
    "name, param, ndim, value",
    [pytest.param(name, param, ndim, value, id=f"{name}-{label}")
     for name, param, ndim in ARRAY_PARAMS
     for label, value in WRONG_NDIM.items() if value.ndim != ndim],
)
def test_array_dimensions_checked_before_element_type(lk, name, param, ndim, value):
    exc = raised_by(fn(lk, name), **with_arg(name, **{param: value}))
    assert type(exc) is ValueError
    assert str(exc) == (f"Buffer has wrong number of dimensions "
                        f"(expected {ndim}, got {value.ndim})")


@pytest.mark.parametrize("name, param, ndim", ARRAY_PARAMS)
def test_buffer_request_error_propagates(lk, name, param, ndim):
    value = shaped(ndim, "datetime64[s]")
    with pytest.raises(ValueError) as numpy_error:
        memoryview(value)
    exc = raised_by(fn(lk, name), **with_arg(name, **{param: value}))
    assert (type(exc), str(exc)) == (ValueError, str(numpy_error.value))


@pytest.mark.parametrize("fmt, accepted", [("d", True), ("@d", True), ("=d", True),
                                           ("<d", True), ("!d", False), (">d", False)])
def test_buffer_byte_order_marks(lk, fmt, accepted):
    testbuffer = pytest.importorskip("_testbuffer")
    exported = testbuffer.ndarray(SIG.tolist(), shape=[3], format=fmt)

    class Exporter(np.ndarray):
        def __buffer__(self, flags):
            return memoryview(exported)

    audio = SIG.view(Exporter)
    sd = fn(lk, SD)
    if accepted:
        assert sd(audio) == (0.5, False)
    else:
        exc = raised_by(sd, audio)
        assert (type(exc), str(exc)) == (ValueError, BIG_ENDIAN)


SAMPLES = RNG.standard_normal(40)
MATRIX = RNG.uniform(-90.0, -40.0, (40, 18))

VIEW_CASES = [
    (SD, (0.3,), SAMPLES[::2]),
    (SD, (0.3,), SAMPLES[::-3]),
    (SD, (0.3,), read_only(SAMPLES)),
    (SD, (0.3,), SAMPLES.view(ArraySubclass)),
    (DS, (8000,), NOISE[::2]),
    (DS, (8000,), read_only(NOISE)),
    (DS, (8000,), NOISE.view(ArraySubclass)),
]
for _name, _extra in [(ADTS, (-65.0,)), (SCV, (-65.0,)), (MFS, ())]:
    VIEW_CASES += [
        (_name, _extra, MATRIX.T),
        (_name, _extra, MATRIX[::2, ::3]),
        (_name, _extra, MATRIX[::-1, 1:]),
        (_name, _extra, np.asfortranarray(MATRIX)),
        (_name, _extra, read_only(MATRIX)),
        (_name, _extra, MATRIX.view(ArraySubclass)),
    ]


@pytest.mark.parametrize("name, extra, view", VIEW_CASES)
def test_any_layout_gives_the_result_of_a_contiguous_copy(lk, name, extra, view):
    f = fn(lk, name)
    before = view.copy()
    expected = f(np.ascontiguousarray(view), *extra)
    assert repr(f(view, *extra)) == repr(expected)
    assert np.array_equal(view, before)  # the argument is left as it was


class Tracked(np.ndarray):
    """Counts buffer requests and releases made on it."""

    log = []

    def __buffer__(self, flags):
        Tracked.log.append("get")
        return memoryview(np.asarray(self))

    def __release_buffer__(self, view):
        Tracked.log.append("release")
        view.release()


@pytest.mark.parametrize(
    "name, args, raises",
    [
        (SD, (SIG,), False),
        (SD, (np.zeros(0),), True),  # fails in the body, view held
        (SD, (np.zeros((2, 2)),), True),  # fails validation
        (ADTS, (LEVELS,), False),
        (ADTS, (np.zeros((0, 3)),), True),
        (SCV, (LEVELS, -65.0), False),
        (MFS, (LEVELS,), False),
        (DS, (NOISE, 8000), False),
        (DS, (NOISE, 8000, *list(detect_defaults().values())[:5], 300), True),  # noverlap > nperseg
    ],
)
def test_every_buffer_view_is_released(lk, name, args, raises):
    Tracked.log = []
    array, rest = args[0].view(Tracked), args[1:]
    if raises:
        raised_by(fn(lk, name), array, *rest)
    else:
        fn(lk, name)(array, *rest)
    assert Tracked.log.count("get") >= 1
    assert Tracked.log.count("get") == Tracked.log.count("release")


# --- order of the checks -----------------------------------------------------------------

LIST_1D, LIST_2D, ARRAY_1D, ARRAY_2D = [0.0], [[0.0]], np.zeros(3), np.zeros((2, 3))

# Each function's bad values in the order the checks must report them.
STAGES = {
    SD: [("threshold", Boom("threshold")), ("audio_signal", LIST_1D), ("audio_signal", ARRAY_2D)],
    ADTS: [("threshold", Boom("threshold")), ("matrix", LIST_2D), ("matrix", ARRAY_1D)],
    SCV: [("threshold", Boom("threshold")), ("debug", Boom("debug")), ("matrix", LIST_2D),
          ("grid_shape", [1, 1]), ("matrix", ARRAY_1D)],
    MFS: [("matrix", LIST_2D), ("matrix", ARRAY_1D)],
    DS: [("audio_samplerate", Boom("audio_samplerate")),
         ("silence_threshold", Boom("silence_threshold")),
         ("db_threshold", Boom("db_threshold")), ("cv_threshold", Boom("cv_threshold")),
         ("nperseg", Boom("nperseg")), ("noverlap", Boom("noverlap")), ("nfft", Boom("nfft")),
         ("debug", Boom("debug")), ("audio_signal", LIST_1D), ("window", ["hann"]),
         ("audio_signal", ARRAY_2D)],
}


def expected_failure(param, bad):
    if isinstance(bad, Boom):
        return BoomError, param
    if isinstance(bad, list):
        expected = "tuple" if param in ("window", "grid_shape") else "numpy.ndarray"
        return TypeError, f"Argument '{param}' has incorrect type (expected {expected}, got list)"
    return ValueError, "Buffer has wrong number of dimensions"


@pytest.mark.parametrize(
    "name, stage", [(name, i) for name, stages in STAGES.items() for i in range(len(stages))])
def test_first_failing_check_wins(lk, name, stage):
    stages = STAGES[name]
    kwargs = dict(VALID[name])
    # Later stages first, so that an earlier stage's value for the same
    # parameter (a wrong type before a wrong buffer) is the one passed.
    for param, bad in reversed(stages[stage:]):
        kwargs[param] = bad
    exc = raised_by(fn(lk, name), *kwargs.values())
    error, text = expected_failure(*stages[stage])
    assert type(exc) is error
    assert str(exc).startswith(text)


def test_binding_errors_come_before_conversion(lk):
    exc = raised_by(fn(lk, DS), Boom("audio_signal"), Boom("audio_samplerate"), bogus=1)
    assert str(exc) == "detect_signal() got an unexpected keyword argument 'bogus'"


# --- traceback entries ---------------------------------------------------------------------

TRACEBACK_CASES = [
    # (function, args, kwargs, raised inside the module itself)
    (SD, (), {}, True),
    (SD, (SIG,), {"bogus": 1}, True),
    (MFS, (SIG, SIG), {}, True),
    (DS, (NOISE,), {}, True),
    (SD, (SIG, "x"), {}, True),
    (DS, (QUIET, 2**31), {}, True),
    (DS, (QUIET, "8000"), {}, True),
    (DS, (QUIET, 8000), {"debug": Boom("debug")}, False),
    (SD, ([0.0],), {}, True),
    (SD, (SIG.astype("float32"),), {}, True),
    (ADTS, (SIG,), {}, True),
    (SCV, (LEVELS,), {"grid_shape": [1, 1]}, True),
    (MFS, (LEVELS.astype(">f8"),), {}, True),
    (DS, (NOISE, 8000), {"window": ["hann"]}, True),
    (SD, (None,), {}, True),
    (SD, (np.zeros(0),), {}, False),
    (ADTS, (np.zeros((0, 3)),), {}, True),
    (DS, (NOISE, 8000), {"noverlap": 300}, False),
]


@pytest.mark.parametrize("name, args, kwargs, own", TRACEBACK_CASES)
def test_exception_carries_the_function_entry(lk, name, args, kwargs, own):
    exc = raised_by(fn(lk, name), *args, **kwargs)
    entries = [e.name for e in traceback.extract_tb(exc.__traceback__)]
    assert entries[0] == "raised_by"
    assert entries[1] == f"libkorvane.{name}"
    if own:
        assert len(entries) == 2, entries  # exactly one entry, and the last


def test_nested_failure_names_both_functions(lk):
    exc = raised_by(fn(lk, DS), None, 8000)
    entries = [e.name for e in traceback.extract_tb(exc.__traceback__)]
    assert entries[1:] == ["libkorvane.detect_signal", "libkorvane.__silence_detection"]


# --- references and memory -------------------------------------------------------------------

LEAK_ROUND = 2000

THRESHOLD = float("0.1")  # a float object of its own, not a shared constant
WINDOW = ("hann",)
FLOAT32 = SIG.astype("float32")
TWO_D = np.zeros((2, 3))
EMPTY = np.zeros(0)
NO_CELLS = np.zeros((0, 3))
BOOM = Boom("debug")

LEAK_CASES = [
    ("sd-ok", SD, (SIG, THRESHOLD), {}),
    ("sd-keywords", SD, (), {"audio_signal": SIG, "threshold": THRESHOLD}),
    ("adts-ok", ADTS, (LEVELS, THRESHOLD), {}),
    ("adts-subclass", ADTS, (LEVELS.view(ArraySubclass),), {}),
    ("scv-ok", SCV, (LEVELS, -65.0, (2, 3), False), {}),
    ("scv-early", SCV, (LEVELS,), {}),
    ("mfs-ok", MFS, (LEVELS,), {}),
    ("ds-silent", DS, (QUIET, 8000), {"window": WINDOW}),
    ("sd-count", SD, (SIG, THRESHOLD, THRESHOLD), {}),
    ("sd-keyword", SD, (SIG,), {"audio_signal": SIG}),
    ("sd-float", SD, (SIG, "x"), {}),
    ("sd-type", SD, ([0.0], THRESHOLD), {}),
    ("sd-dtype", SD, (FLOAT32, THRESHOLD), {}),
    ("sd-ndim", SD, (TWO_D, THRESHOLD), {}),
    ("sd-empty", SD, (EMPTY, THRESHOLD), {}),
    ("adts-empty", ADTS, (NO_CELLS, THRESHOLD), {}),
    ("ds-overflow", DS, (QUIET, 2**31), {}),
    ("ds-flag", DS, (QUIET, 8000), {"debug": BOOM}),
    ("ds-window", DS, (QUIET, 8000), {"window": [WINDOW]}),
]


def run_round(f, args, kwargs):
    for _ in range(LEAK_ROUND):
        try:
            f(*args, **kwargs)
        except Exception:  # noqa: BLE001 - error paths are exercised on purpose
            pass


@pytest.mark.parametrize("name, args, kwargs", [c[1:] for c in LEAK_CASES],
                         ids=[c[0] for c in LEAK_CASES])
def test_calls_leak_no_references(lk, name, args, kwargs):
    f = fn(lk, name)
    objects = [*args, *kwargs.values(), f]
    run_round(f, args, kwargs)
    before = [sys.getrefcount(o) for o in objects]
    run_round(f, args, kwargs)
    assert [sys.getrefcount(o) for o in objects] == before


@pytest.fixture
def traced():
    tracemalloc.start()
    yield
    tracemalloc.stop()


def traced_now():
    gc.collect()
    return tracemalloc.get_traced_memory()[0]


@pytest.mark.parametrize("name, args, kwargs", [c[1:] for c in LEAK_CASES],
                         ids=[c[0] for c in LEAK_CASES])
def test_calls_leak_no_memory(lk, traced, name, args, kwargs):
    f = fn(lk, name)
    run_round(f, args, kwargs)
    warm = traced_now()
    run_round(f, args, kwargs)
    # One leaked float per call would be 2000 * 24 bytes.
    assert traced_now() - warm < 8 * 1024


def test_full_pipeline_leaks_nothing(lk, traced):
    f = fn(lk, DS)
    objects = [NOISE, WINDOW]
    for _ in range(50):
        f(NOISE, 8000, window=WINDOW)
    warm = traced_now()
    before = [sys.getrefcount(o) for o in objects]
    for _ in range(200):
        f(NOISE, 8000, window=WINDOW)
    assert [sys.getrefcount(o) for o in objects] == before
    assert traced_now() - warm < 16 * 1024
