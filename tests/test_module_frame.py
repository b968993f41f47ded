"""The module as an object: its namespace, its function objects, how it is
imported (once per process, in one interpreter) and how its functions find
the module-level names they use."""

import builtins
import importlib
import importlib.util
import json
import os
import shutil
import subprocess
import sys
import textwrap
import traceback

import numpy as np
import pytest
import scipy.signal

from conftest import ADTS, DS, FUNCTIONS, MFS, SCV, SD, detect_defaults
from helpers import NumpyStandIn

SIG = np.array([0.0, -0.5, 0.25])
QUIET = np.full(64, 0.001)  # silent with the default threshold
MATRIX = np.array([[-80.0, -60.0], [-70.0, -50.0]])
NOISE = np.random.default_rng(7).standard_normal(4096) * 0.1
SILENCE_THRESHOLD = detect_defaults()["silence_threshold"]


def fn(lk, name):
    return getattr(lk, name)


@pytest.fixture
def namespace(lk):
    """Lets a test rebind or delete names in the module and in builtins."""
    saved = [(d, dict(d)) for d in (vars(lk), vars(builtins))]
    yield vars(lk)
    for d, before in saved:
        for key in [k for k in d if k not in before]:
            del d[key]
        for key, value in before.items():
            if d.get(key, object()) is not value:
                d[key] = value


# --- namespace -------------------------------------------------------------


def test_namespace_holds_exactly_the_module_names(lk):
    import_attrs = {"__name__", "__doc__", "__package__", "__loader__", "__spec__",
                    "__file__", "__builtins__"}
    assert set(vars(lk)) - import_attrs == {"np", "signal", "DTYPE", "__test__", *FUNCTIONS}
    assert lk.np is np
    assert lk.signal is scipy.signal
    assert lk.DTYPE is np.float64
    assert type(lk.__test__) is dict and lk.__test__ == {}
    assert lk.__builtins__ is builtins


def test_module_identity_from_its_spec(lk):
    assert lk.__name__ == "libkorvane"
    assert lk.__doc__ is None
    assert lk.__file__ == lk.__spec__.origin
    assert lk.__loader__ is lk.__spec__.loader
    assert lk.__package__ == ""
    assert not hasattr(lk, "__path__")  # not a package


# --- function objects --------------------------------------------------------

DEFAULTS = [
    (SD, (0.003,)),
    (ADTS, (-70.0,)),
    (SCV, (70.0, None, False)),
    (MFS, None),
    (DS, (0.003, -70.0, -70.0, ("tukey", 0.25), 256, 32, 256, False)),
]


@pytest.mark.parametrize("name, defaults", DEFAULTS)
def test_function_attributes(lk, name, defaults):
    f = fn(lk, name)
    assert f.__name__ == name
    assert f.__qualname__ == name
    assert f.__module__ == "libkorvane"
    assert f.__doc__ is None
    assert f.__defaults__ == defaults
    if defaults is not None:
        # 256 must be an int and False a bool, not floats that compare equal.
        assert [type(v) for v in f.__defaults__] == [type(v) for v in defaults]


@pytest.fixture
def defaults_restored(lk):
    saved = {name: fn(lk, name).__defaults__ for name in FUNCTIONS}
    yield
    for name, value in saved.items():
        fn(lk, name).__defaults__ = value


@pytest.mark.parametrize(
    "name, new_defaults, call, expected",
    [
        # 1.0 would make SIG silent.
        (SD, (1.0,), lambda f: f(SIG), (0.5, False)),
        (SD, None, lambda f: f(SIG), (0.5, False)),
        (ADTS, (0.0,), lambda f: f(MATRIX)[1], -70.0),
        # -1000 with one block would mark every cell: (0.0, 100.0).
        (SCV, (-1000.0, (1, 1), True), lambda f: f(MATRIX), (0.0, 0.0)),
        (DS, (1e-9, 0.0, 0.0, None, 16, 8, 16, True),
         lambda f: f(QUIET, 8000)["silence_state"],
         {"max_signal": 0.001, "silence_threshold": 0.003, "silence": True}),
    ],
    ids=[SD, SD + "-none", ADTS, SCV, DS],
)
def test_setting_defaults_does_not_change_calls(lk, defaults_restored, capsys, name,
                                                new_defaults, call, expected):
    f = fn(lk, name)
    f.__defaults__ = new_defaults
    assert f.__defaults__ == new_defaults
    assert call(f) == expected
    assert capsys.readouterr().out == ""  # a debug default of True must not apply


def test_defaults_of_required_only_function_never_fill_it(lk, defaults_restored):
    f = fn(lk, MFS)
    f.__defaults__ = (MATRIX,)
    with pytest.raises(TypeError) as exc:
        f()
    assert str(exc.value) == (
        "__median_fluctuation_strength2() takes exactly 1 positional argument (0 given)")


# --- one module object --------------------------------------------------------


@pytest.fixture
def sys_modules_restored(lk):
    yield
    sys.modules["libkorvane"] = lk


def _import_again(lk):
    return importlib.import_module("libkorvane")


def _import_after_delete(lk):
    del sys.modules["libkorvane"]
    return importlib.import_module("libkorvane")


def _reload(lk):
    return importlib.reload(lk)


def _create_and_exec_from_spec(lk):
    module = importlib.util.module_from_spec(lk.__spec__)
    lk.__spec__.loader.exec_module(module)
    return module


@pytest.mark.parametrize(
    "again", [_import_again, _import_after_delete, _reload, _create_and_exec_from_spec])
def test_every_import_yields_the_one_module_object(lk, sys_modules_restored, again):
    functions = {name: fn(lk, name) for name in FUNCTIONS}
    test_dict = lk.__test__
    module = again(lk)
    assert module is lk
    assert sys.modules["libkorvane"] is lk
    # Executing the module again must not rebuild its contents.
    assert all(fn(module, name) is f for name, f in functions.items())
    assert module.__test__ is test_dict


# --- module-level names, looked up at each use ----------------------------------


def test_rebound_np_is_what_silence_detection_calls(lk, namespace):
    recorder = NumpyStandIn()
    namespace["np"] = recorder
    audio = SIG.copy()
    assert fn(lk, SD)(audio) == (0.5, False)
    assert recorder.lookups == ["max", "abs"]
    assert [c[0] for c in recorder.calls] == ["abs", "max"]
    (_, abs_args, abs_kwargs, abs_result), (_, max_args, max_kwargs, _) = recorder.calls
    assert abs_args[0] is audio and len(abs_args) == 1 and abs_kwargs == {}
    assert max_args[0] is abs_result and len(max_args) == 1 and max_kwargs == {}


def test_each_call_looks_np_up_afresh(lk, namespace):
    sd = fn(lk, SD)
    first, second = NumpyStandIn(), NumpyStandIn()
    namespace["np"] = first
    sd(SIG)
    namespace["np"] = second
    sd(SIG)
    assert first.lookups == second.lookups == ["max", "abs"]
    assert len(first.calls) == len(second.calls) == 2


@pytest.mark.parametrize(
    "name, function, args",
    [
        ("np", SD, (SIG,)),
        ("np", ADTS, (MATRIX,)),
        ("np", MFS, (MATRIX,)),
        ("DTYPE", MFS, (MATRIX,)),
        ("np", DS, (NOISE, 8000)),
        ("signal", DS, (NOISE, 8000)),
        (SD, DS, (NOISE, 8000)),
        (ADTS, DS, (NOISE, 8000)),
        (SCV, DS, (NOISE, 8000)),
        (MFS, DS, (NOISE, 8000)),
    ],
)
def test_name_missing_everywhere_raises_name_error(lk, namespace, name, function, args):
    f = fn(lk, function)  # fetched before the name may be deleted
    del namespace[name]
    with pytest.raises(NameError) as exc:
        f(*args)
    assert str(exc.value) == f"name '{name}' is not defined"
    entries = [e.name for e in traceback.extract_tb(exc.value.__traceback__)]
    assert f"libkorvane.{function}" in entries


def test_np_found_among_builtins_when_missing_in_module(lk, namespace):
    recorder = NumpyStandIn()
    del namespace["np"]
    builtins.np = recorder
    assert fn(lk, SD)(SIG) == (0.5, False)
    assert [c[0] for c in recorder.calls] == ["abs", "max"]


def test_module_namespace_wins_over_builtins(lk, namespace):
    in_builtins = NumpyStandIn()
    builtins.np = in_builtins
    fn(lk, SD)(SIG)
    assert in_builtins.lookups == [] and in_builtins.calls == []


def test_analysis_found_among_builtins_is_called_by_detect_signal(lk, namespace):
    seen = []

    def fake(audio, threshold):
        seen.append((audio, threshold))
        return (0.25, True)

    ds = fn(lk, DS)
    del namespace[SD]
    builtins.__dict__[SD] = fake
    record = ds(NOISE, 8000)
    assert seen and seen[0][0] is NOISE
    assert record["silence_state"] == {"max_signal": 0.25, "silence_threshold": SILENCE_THRESHOLD,
                                       "silence": True}


@pytest.mark.parametrize(
    "name, result, section, expected",
    [
        (SD, (np.float64(0.25), np.bool_(True)), "silence_state",
         {"max_signal": 0.25, "silence_threshold": SILENCE_THRESHOLD, "silence": True}),
        (ADTS, (np.int64(10), None, np.int64(4), np.float64(40.0)), "above_db_threshold_stats",
         {"total_count": 10, "db_threshold": -70.0, "above_db_val_count": 4,
          "above_db_val_percentage": 40.0}),
        (SCV, (np.float64(0.5), 12.5), "spatial_coefficient_of_variation",
         {"cv_threshold": -70.0, "cv": 0.5, "cv_percentage": 12.5}),
        (MFS, (np.zeros(15), np.full(15, 0.5)), "median_fluctuation_strength",
         {"abs_fs_count": [0.0] * 15, "abs_fs_ratio": [0.5] * 15}),
    ],
)
def test_detect_signal_calls_the_analysis_bound_in_the_module(lk, namespace, name, result,
                                                             section, expected):
    calls = []

    def fake(*args):
        calls.append(args)
        return result

    namespace[name] = fake
    record = fn(lk, DS)(NOISE, 8000)
    assert len(calls) == 1
    assert record[section] == expected
    # NumPy scalars from a rebound analysis still arrive as plain Python values.
    assert [type(v) for v in record[section].values()] == [type(v) for v in expected.values()]


def test_rebound_signal_receives_the_one_default_window(lk, namespace):
    windows = []

    class SignalRecorder:
        def __getattr__(self, attr):
            real = getattr(scipy.signal, attr)

            def call(*args, **kwargs):
                windows.append(kwargs["window"])
                return real(*args, **kwargs)

            return call

    namespace["signal"] = SignalRecorder()
    ds = fn(lk, DS)
    ds(NOISE, 8000)
    ds(NOISE, 8000)
    assert windows[0] == ("tukey", 0.25)
    assert windows[0] is windows[1]


@pytest.mark.parametrize("where", ["module", "builtins"])
def test_debug_output_uses_the_print_found_at_import(lk, namespace, capsys, where):
    replaced = []
    target = namespace if where == "module" else vars(builtins)
    target["print"] = lambda *a, **k: replaced.append(a)
    fn(lk, DS)(QUIET, 8000, debug=True)
    out = capsys.readouterr().out
    assert replaced == []
    assert out.startswith("max signal value: 0.001, silence threshold: 0.003, silence: True\n")


# --- imports in a fresh interpreter ------------------------------------------------


def _json_from(proc):
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


def _indent(block):
    lines = [line.strip() for line in block.strip().splitlines()]
    return "\n    ".join(lines)


IMPORT_FAILURE = """
    import importlib, importlib.util, json, sys, traceback
    {setup}
    out = {{}}
    try:
        import libkorvane
    except BaseException as exc:
        out["error"] = [type(exc).__name__, str(exc)]
        out["tb"] = [e.name for e in traceback.extract_tb(exc.__traceback__)]
    out["left_behind"] = "libkorvane" in sys.modules
    {repair}
    importlib.invalidate_caches()
    import libkorvane
    out["signal"] = libkorvane.signal.__name__
    out["np"] = libkorvane.np.__name__
    out["works"] = list(getattr(libkorvane, "__silence_detection")(libkorvane.np.zeros(3)))
    print(json.dumps(out))
"""


def test_import_without_numpy_fails_and_a_later_import_succeeds(python_subprocess):
    setup = """
    import os
    saved = list(sys.path)
    sys.path[:] = [p for p in sys.path if not os.path.isdir(os.path.join(p or ".", "numpy"))]
    assert importlib.util.find_spec("numpy") is None
    """
    repair = "sys.path[:] = saved"
    out = _json_from(python_subprocess(IMPORT_FAILURE.format(setup=_indent(setup),
                                                             repair=repair)))
    assert out["error"] == ["ModuleNotFoundError", "No module named 'numpy'"]
    assert out["tb"][:2] == ["<module>", "init libkorvane"]
    assert out["left_behind"] is False
    assert out["np"] == "numpy" and out["signal"] == "scipy.signal"
    assert out["works"] == [0.0, True]


def test_import_with_scipy_lacking_signal_fails_and_a_later_import_succeeds(
        python_subprocess, tmp_path):
    (tmp_path / "scipy").mkdir()
    (tmp_path / "scipy" / "__init__.py").write_text("")
    setup = f"sys.path.insert(0, {str(tmp_path)!r})"
    repair = (f"sys.path.remove({str(tmp_path)!r})\n"
              "    for key in [k for k in sys.modules if k.split('.')[0] == 'scipy']:\n"
              "        del sys.modules[key]")
    out = _json_from(python_subprocess(IMPORT_FAILURE.format(setup=setup, repair=repair)))
    assert out["error"] == ["ImportError", "cannot import name signal"]
    assert out["tb"][:2] == ["<module>", "init libkorvane"]
    assert out["left_behind"] is False
    assert out["signal"] == "scipy.signal"
    assert out["works"] == [0.0, True]


def test_signal_taken_from_sys_modules_when_scipy_lacks_the_attribute(python_subprocess,
                                                                     tmp_path):
    (tmp_path / "scipy").mkdir()
    (tmp_path / "scipy" / "__init__.py").write_text("")
    code = f"""
        import sys, types
        sys.path.insert(0, {str(tmp_path)!r})
        marker = types.ModuleType("scipy.signal")
        sys.modules["scipy.signal"] = marker
        import libkorvane
        import scipy
        print(libkorvane.signal is marker, hasattr(scipy, "signal"))
    """
    proc = python_subprocess(code)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["True", "False"]


# numpy's `__spec__` as the import finds it: without the flag (or with no
# `__spec__`)
# numpy counts as loaded; an error other than the missing attribute is not
# swallowed.
@pytest.mark.parametrize(
    "found_by_import, error",
    [
        ("None", None),
        ("RaisingFlag(AttributeError)", None),
        ("RaisingFlag(MemoryError)", ["MemoryError", "reading the flag"]),
        ("RaisingFlag(KeyboardInterrupt)", ["KeyboardInterrupt", "reading the flag"]),
    ],
)
def test_numpy_initialising_lookup_clears_only_a_missing_attribute(python_subprocess,
                                                                   found_by_import, error):
    setup = textwrap.dedent(f"""\
        import numpy, scipy.signal
        saved = numpy.__spec__
        class RaisingFlag:
            def __init__(self, raised):
                self.raised = raised
            @property
            def _initializing(self):
                raise self.raised("reading the flag")
        numpy.__spec__ = {found_by_import}""").replace("\n", "\n    ")
    repair = "numpy.__spec__ = saved"
    out = _json_from(python_subprocess(IMPORT_FAILURE.format(setup=setup, repair=repair)))
    assert out.get("error") == error
    if error:
        assert out["tb"][:2] == ["<module>", "init libkorvane"]
        assert out["left_behind"] is False
    assert out["np"] == "numpy" and out["works"] == [0.0, True]


def test_create_step_copies_what_the_spec_has(python_subprocess):
    code = """
        import _imp, importlib.util, json, types
        origin = importlib.util.find_spec("libkorvane").origin

        class Broken:
            name, origin = "libkorvane", origin

            @property
            def loader(self):
                raise ValueError("no loader here")

        out = {}
        try:
            _imp.create_dynamic(Broken())
        except ValueError as exc:
            out["broken"] = str(exc)
        bare = _imp.create_dynamic(types.SimpleNamespace(name="libkorvane", origin=origin))
        out["bare"] = [bare.__file__ == origin, bare.__loader__, bare.__package__,
                       hasattr(bare, "__path__")]
        # The process has no module object yet, so each creation is a new one.
        module_spec = types.SimpleNamespace(name="libkorvane", origin=origin, loader="L",
                                            parent=None, submodule_search_locations=["somewhere"])
        full = _imp.create_dynamic(module_spec)
        out["full"] = [full is not bare, full.__loader__, full.__package__, full.__path__]
        _imp.exec_dynamic(full)
        import libkorvane
        out["kept"] = libkorvane is full
        print(json.dumps(out))
    """
    out = _json_from(python_subprocess(code))
    assert out == {
        "broken": "no loader here",
        "bare": [True, None, None, False],
        "full": [True, "L", None, ["somewhere"]],
        "kept": True,
    }


SUB_CHILD = """
try:
    import libkorvane
except ImportError as exc:
    print("sub:", type(exc).__name__, exc, flush=True)
else:
    print("sub: imported", flush=True)
"""

SUBINTERPRETER = """
    try:
        import _xxsubinterpreters as interpreters
    except ImportError:
        print("NO-SUBINTERPRETERS")
        raise SystemExit(0)
    {first}
    sub = interpreters.create(isolated=False)
    interpreters.run_string(sub, {child!r})
    {then}
"""

INTERPRETER_ERROR = ("ImportError Interpreter change detected - this module can only be "
                     "loaded into one interpreter per process.")


@pytest.mark.parametrize(
    "first, then, expected",
    [
        ("import libkorvane", "print('main: still', libkorvane.__name__)",
         ["sub: " + INTERPRETER_ERROR, "main: still libkorvane"]),
        ("", """
    try:
        import libkorvane
    except ImportError as exc:
        print("main:", type(exc).__name__, exc)
    """, ["sub: imported", "main: " + INTERPRETER_ERROR]),
    ],
    ids=["main-first", "sub-first"],
)
def test_module_loads_into_one_interpreter_per_process(python_subprocess, first, then,
                                                      expected):
    proc = python_subprocess(SUBINTERPRETER.format(first=first, then=then.strip(), child=SUB_CHILD),
                             env={"PYTHONWARNINGS": "ignore"})
    if "NO-SUBINTERPRETERS" in proc.stdout:
        pytest.skip("this Python has no _xxsubinterpreters")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip().splitlines() == expected


# --- version check, with Py_GetVersion faked for the module only ---------------------

VERSION_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <string.h>

int korvane_test_version_shim = 1;

/* Only the module under test sees another version; the interpreter and
   the other extensions (some of which check it too) see the real one. */
const char *Py_GetVersion(void) {
  Dl_info info;
  if (dladdr(__builtin_return_address(0), &info) && info.dli_fname &&
      strstr(info.dli_fname, "libkorvane"))
    return "3.13.0 (main, Jan  1 2025, 00:00:00) [GCC 12.2.0]";
  const char *(*real)(void) = (const char *(*)(void))dlsym(RTLD_NEXT, "Py_GetVersion");
  return real();
}
"""

VERSION_CHILD = """
    import ctypes, json, sys, warnings
    out = {"shim": hasattr(ctypes.CDLL(None), "korvane_test_version_shim")}
    warnings.simplefilter("%s", RuntimeWarning)
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("%s", RuntimeWarning)
            import libkorvane
        out["warnings"] = [str(w.message) for w in caught if w.category is RuntimeWarning]
    except RuntimeWarning as exc:
        out["raised"] = str(exc)
        out["left_behind"] = "libkorvane" in sys.modules
        warnings.resetwarnings()
        warnings.simplefilter("ignore")
        import libkorvane
    out["works"] = list(getattr(libkorvane, "__silence_detection")(libkorvane.np.zeros(3)))
    print(json.dumps(out))
"""

VERSION_WARNING = ("compile time Python version 3.12 of module 'libkorvane' does not match "
                   "runtime version 3.13")


@pytest.fixture(scope="module")
def version_shim(tmp_path_factory):
    gcc = shutil.which("gcc")
    if gcc is None:
        pytest.skip("gcc is not available")
    d = tmp_path_factory.mktemp("shim")
    (d / "shim.c").write_text(VERSION_SHIM)
    subprocess.run([gcc, "-shared", "-fPIC", "-o", str(d / "shim.so"), str(d / "shim.c"), "-ldl"],
                   check=True, capture_output=True)
    return d / "shim.so"


def _with_preload(shim):
    current = os.environ.get("LD_PRELOAD", "")
    return {"LD_PRELOAD": f"{current} {shim}".strip()}


@pytest.mark.parametrize("action", ["always", "error"])
def test_runtime_version_mismatch_warns(python_subprocess, version_shim, action):
    out = _json_from(python_subprocess(VERSION_CHILD % (action, action),
                                       env=_with_preload(version_shim)))
    if not out["shim"]:
        pytest.skip("LD_PRELOAD shim not loaded")
    if action == "always":
        assert out["warnings"] == [VERSION_WARNING]
    else:
        # The warning turned error ends the import and leaves nothing behind.
        assert out["raised"] == VERSION_WARNING
        assert out["left_behind"] is False
    assert out["works"] == [0.0, True]


def test_matching_runtime_version_does_not_warn(python_subprocess):
    out = _json_from(python_subprocess(VERSION_CHILD % ("always", "always")))
    assert out["warnings"] == []
