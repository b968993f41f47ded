"""The module `korvane` as Python code inside a host application sees it.

Run by tests/host/embedded_pytest inside the interpreter that the C++
interface started (the bundle is the working directory).
"""

import ast
import concurrent.futures
import ctypes
import io
import sys
import warnings

import numpy as np
import pytest

import korvane
import libkorvane

libc = ctypes.CDLL(None)

# The analysis parameters, in order; the binding's defaults are the module's.
PARAMETERS = ["audio_signal", "audio_samplerate", "silence_threshold", "db_threshold", "cv_threshold",
              "window", "nperseg", "noverlap", "nfft", "debug"]
DEFAULTS = dict(zip(PARAMETERS[2:], libkorvane.detect_signal.__defaults__, strict=True))

SIGNATURE = (
    "detect_signal(audio_signal: numpy.ndarray[numpy.float64], audio_samplerate: float, "
    "silence_threshold: float = 0.003, db_threshold: float = -70.0, cv_threshold: float = -70.0, "
    "window: tuple = ('tukey', 0.25), nperseg: int = 256, noverlap: int = 32, nfft: int = 256, "
    "debug: bool = False) -> object"
)


def c_output(capfd):
    """What C stdio and Python wrote to standard output so far."""
    libc.fflush(None)
    return capfd.readouterr().out


@pytest.fixture
def recorded(monkeypatch):
    """Replaces libkorvane.detect_signal by a recorder of its arguments."""
    calls = []

    def record(*args, **kwargs):
        calls.append((args, kwargs))
        return {"recorded": True}

    monkeypatch.setattr(libkorvane, "detect_signal", record)
    return calls


def test_module_docstring():
    assert korvane.__doc__ == "Korvane library with embedded Python"


@pytest.mark.parametrize(
    "name, doc",
    [
        ("initialize_python", "initialize_python() -> None\n\nInitialize Python interpreter\n"),
        ("finalize_python", "finalize_python() -> None\n\nFinalize Python interpreter\n"),
        ("detect_signal", SIGNATURE + "\n\nDetect signal characteristics in audio data\n"),
    ],
)
def test_function_docs(name, doc):
    assert getattr(korvane, name).__doc__ == doc


def test_same_library_as_the_host():
    # korvane.so names libkorvane.so: one loaded library, one interface state.
    assert korvane.initialize_python() is None


def test_finalize_from_python_is_refused_while_ready():
    with pytest.raises(RuntimeError, match="finalize_python cannot shut down"):
        korvane.finalize_python()
    # Still ready afterwards.
    assert korvane.detect_signal(np.zeros(100), 16000)["silence_state"]["silence"] is True


def test_defaults_are_passed_through(recorded):
    signal = np.zeros(10)
    assert korvane.detect_signal(signal, 16000) == {"recorded": True}
    (args, kwargs), = recorded
    assert kwargs == {}
    assert args[0] is signal
    assert args[1:] == (16000.0, *DEFAULTS.values())
    assert [type(a) for a in args[1:]] == [float, float, float, float, tuple, int, int, int, bool]


def test_keywords_reach_the_analysis_by_position(recorded):
    korvane.detect_signal(
        audio_signal=np.zeros(3), audio_samplerate=8000, window=("hann",), nperseg=128, debug=True
    )
    (args, _), = recorded
    assert args[1:] == (8000.0, *dict(DEFAULTS, window=("hann",), nperseg=128, debug=True).values())


def test_list_of_numbers_becomes_a_float64_array(recorded):
    korvane.detect_signal([0, 1, 2], 16000)
    (args, _), = recorded
    assert isinstance(args[0], np.ndarray)
    assert args[0].dtype == np.float64
    assert args[0].tolist() == [0.0, 1.0, 2.0]


@pytest.mark.parametrize(
    "kwargs",
    [
        {"window": ["tukey", 0.25]},
        {"nperseg": 256.0},
        {"audio_samplerate": "16000"},
    ],
    ids=["list-window", "float-nperseg", "str-samplerate"],
)
def test_unconvertible_arguments_are_refused_before_the_call(recorded, capfd, kwargs):
    args = {"audio_signal": np.zeros(10), "audio_samplerate": 16000, **kwargs}
    with pytest.raises(TypeError, match="incompatible function arguments") as info:
        korvane.detect_signal(**args)
    assert "1. " + SIGNATURE[len("detect_signal"):] in str(info.value)
    assert recorded == []
    assert c_output(capfd) == ""


def test_analysis_error_is_printed_and_raised_unchanged(capfd):
    with pytest.raises(ValueError) as info:
        korvane.detect_signal(np.random.default_rng(0).standard_normal(4000), 16000, noverlap=300)
    out = c_output(capfd)
    # The line carries pybind11's rendering: type, message, then the traceback.
    assert out.startswith(f"korvane 检测错误: ValueError: {info.value}\n")
    assert out.count("korvane 检测错误") == 1
    assert any(entry.name == "libkorvane.detect_signal" for entry in info.traceback)


def test_result_is_the_analysis_record():
    signal = np.random.default_rng(1).standard_normal(16000)
    assert korvane.detect_signal(signal, 16000) == libkorvane.detect_signal(signal, 16000)


def runtime_warnings(call):
    """What `call` returns, and the texts of the RuntimeWarnings it gives."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = call()
    return result, sorted({str(w.message) for w in caught if w.category is RuntimeWarning})


def test_floating_point_warnings_of_the_analysis_stay_inside():
    # Half the block exact zeros: zero power meets log10, minus infinity minus itself.
    signal = np.random.default_rng(3).standard_normal(16000)
    signal[:8000] = 0.0
    before = np.geterr()
    record, seen = runtime_warnings(lambda: korvane.detect_signal(signal, 16000))
    assert seen == []
    assert np.geterr() == before
    direct, direct_seen = runtime_warnings(lambda: libkorvane.detect_signal(signal, 16000))
    assert direct_seen == ["divide by zero encountered in log10", "invalid value encountered in subtract"]
    assert repr(record) == repr(direct)  # NaN included


def test_signature_names_the_parameters_and_the_module_defaults():
    # pybind11 functions carry their signature in the first docstring line
    # only; it must read as a Python signature of the analysis parameters.
    line = korvane.detect_signal.__doc__.splitlines()[0]
    (definition,) = ast.parse(f"def {line}: pass").body
    assert definition.name == "detect_signal"
    args = definition.args
    assert [a.arg for a in args.args] == PARAMETERS
    assert not (args.posonlyargs or args.kwonlyargs or args.vararg or args.kwarg)
    assert [ast.literal_eval(d) for d in args.defaults] == list(DEFAULTS.values())
    assert ast.unparse(args.args[0].annotation) == "numpy.ndarray[numpy.float64]"


@pytest.fixture
def unbuffered_console(monkeypatch):
    """C stdio and sys.stdout write straight to file descriptor 1, a print in
    two writes (text, newline) that let other threads run in between: what
    is captured is in the order of the writes."""
    c_stdout = ctypes.c_void_p.in_dll(libc, "stdout")
    libc.setvbuf(c_stdout, None, 2, 0)  # _IONBF
    monkeypatch.setattr(sys, "stdout", io.TextIOWrapper(
        io.FileIO(1, "w", closefd=False), encoding="utf-8", write_through=True))
    yield
    libc.fflush(None)
    libc.setvbuf(c_stdout, None, 1, 0)  # _IOLBF, sufficient to restore order


def test_python_threads_keep_each_calls_lines_together(capfd, unbuffered_console):
    rng = np.random.default_rng(2)
    calls = [  # debug traces of both forms, and a trace line before an error line
        (rng.standard_normal(16000), {"debug": True}),
        (np.full(16000, 0.001), {"debug": True}),
        (rng.standard_normal(16000), {"debug": True, "noverlap": 300}),
        (rng.standard_normal(16000), {}),
    ]

    def call(i):
        samples, kwargs = calls[i]
        try:
            return repr(korvane.detect_signal(samples, 16000, **kwargs))
        except ValueError as exc:
            return f"ValueError: {exc}"

    alone = []  # made on a pool thread too: the error line holds the traceback
    with concurrent.futures.ThreadPoolExecutor(max_workers=1) as pool:
        for i in range(len(calls)):
            alone.append((pool.submit(call, i).result(), c_output(capfd)))
    assert alone[2][1].startswith("max signal value: ") and "\nkorvane 检测错误: " in alone[2][1]
    order = [i % len(calls) for i in range(8 * 20)]
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        results = list(pool.map(call, order))
    out = c_output(capfd)
    assert results == [alone[i][0] for i in order]
    # The output is the calls' outputs one after another, each whole.
    pos, printed = 0, []
    while pos < len(out):
        match = next((i for i, (_, o) in enumerate(alone) if o and out.startswith(o, pos)), None)
        assert match is not None, f"not whole calls' lines at {pos}: {out[max(0, pos - 300):pos + 600]!r}"
        printed.append(match)
        pos += len(alone[match][1])
    assert sorted(printed) == sorted(i for i in order if alone[i][1])
