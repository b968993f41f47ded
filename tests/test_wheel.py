"""The wheel: built from the checkout (pip wheel .), installed into a fresh
venv with the pinned dependencies, and used from a directory outside the
checkout; the type stubs against the module."""

import ast
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from conftest import FUNCTIONS, LIB_DIR, ROOT, one_worker_for
from once_per_run import once_per_run
from package_checks import as_json, assert_same_records, tool_records

TESTS = ROOT / "tests"
STUB = ROOT / "stubs" / "libkorvane-stubs" / "__init__.pyi"
TOOL = LIB_DIR / "bundle" / "bin" / "korvane-detect"


def plain_env():
    """The environment without what sanitizer runs preload, and without
    PYTHONPATH: the venv must stand on its own."""
    return {k: v for k, v in os.environ.items()
            if k not in ("LD_PRELOAD", "PYTHONPATH") and not k.startswith(("ASAN_", "UBSAN_"))}


def run(args, **kw):
    proc = subprocess.run([str(a) for a in args], capture_output=True, text=True,
                          env=plain_env(), timeout=1200, **kw)
    assert proc.returncode == 0, f"{args}:\n{proc.stdout[-3000:]}\n{proc.stderr[-5000:]}"
    return proc


def build_and_install(root):
    dist = root / "dist"
    # As many compilers as this process has cores (os.cpu_count() counts the
    # machine's, whatever taskset leaves it).
    env_jobs = {"CMAKE_BUILD_PARALLEL_LEVEL": str(min(8, len(os.sched_getaffinity(0))))}
    subprocess.run([sys.executable, "-m", "pip", "wheel", "--no-deps", "-q", "-w", str(dist),
                    str(ROOT)], check=True, capture_output=True, text=True, timeout=1200,
                   env={**plain_env(), **env_jobs})
    [wheel] = dist.glob("korvane_detect-*.whl")
    venv = root / "venv"
    run([sys.executable, "-m", "venv", venv])
    # The wheel's own requirements, at the versions requirements.txt pins.
    # Not compiled to bytecode ahead (half the install's CPU): the venv's
    # interpreters compile what they import.
    run([venv / "bin" / "python", "-m", "pip", "install", "-q", "--disable-pip-version-check",
         "--no-compile", "-c", ROOT / "requirements.txt", f"{wheel}[plot]", "mypy"])
    return {"wheel": str(wheel), "python": str(venv / "bin" / "python")}


# The tests of the one wheel run on one xdist worker: the others would only
# wait for its build (two minutes of one core) instead of running the rest.
ONE_WHEEL = pytest.mark.xdist_group("wheel")


@pytest.fixture(scope="session")
def installed(tmp_path_factory):
    """One wheel and one venv per test run, built on the one worker that
    runs the wheel's tests."""
    one_worker_for("wheel", tmp_path_factory)
    state = once_per_run(tmp_path_factory, "wheel", build_and_install)
    state["cwd"] = str(tmp_path_factory.mktemp("elsewhere"))
    return state


def in_venv(installed, code, *args):
    """Runs ``code`` with the venv's Python in a directory outside the
    checkout; package_checks is importable (appended to the path, after the
    venv's packages)."""
    prelude = f"import sys\nsys.path.append({str(TESTS)!r})\n"
    proc = run([installed["python"], "-c", prelude + textwrap.dedent(code), *args],
               cwd=installed["cwd"])
    return proc.stdout


def site_file(installed, module):
    return in_venv(installed, f"import {module}; print({module}.__file__)").strip()


@pytest.fixture(scope="module")
def samples(tmp_path_factory):
    out = tmp_path_factory.mktemp("samples")
    run([sys.executable, ROOT / "scripts" / "make_samples.py", out])
    return sorted(out.glob("*.wav"))


# ---------------------------------------------------------------------------
# The installed module
# ---------------------------------------------------------------------------
@pytest.mark.no_asan
@ONE_WHEEL
def test_module_is_an_ordinary_extension(installed):
    path = site_file(installed, "libkorvane")
    assert "site-packages" in path and not path.startswith(str(ROOT))
    dynamic = run(["readelf", "-d", path]).stdout
    assert "libpython" not in dynamic
    assert "RUNPATH" not in dynamic and "RPATH" not in dynamic
    run([ROOT / "scripts" / "check_exports.sh", path])


@pytest.mark.no_asan
@ONE_WHEEL
def test_module_gives_the_built_modules_results(installed, lk, tmp_path):
    x = np.random.default_rng(4).standard_normal(16000) * 0.1
    x[4000:6000] = 0.0
    np.save(tmp_path / "x.npy", x)
    code = """
        import json, numpy as np, libkorvane
        from package_checks import as_json
        x = np.load(sys.argv[1])
        print(json.dumps(as_json(libkorvane.detect_signal(x, 16000, nperseg=200, noverlap=20))))
    """
    got = json.loads(in_venv(installed, code, tmp_path / "x.npy"))
    assert got == as_json(lk.detect_signal(x, 16000, nperseg=200, noverlap=20))


@pytest.mark.no_asan
@ONE_WHEEL
def test_package_version_is_the_files(installed):
    version = in_venv(installed, "import korvane_detect; print(korvane_detect.__version__)")
    assert version.strip() == (ROOT / "VERSION").read_text().strip()


# ---------------------------------------------------------------------------
@pytest.mark.no_asan
@ONE_WHEEL
def test_private_module_reads_through_the_systems_libsndfile(installed):
    path = site_file(installed, "korvane_detect._core")
    assert "site-packages" in path and os.path.basename(os.path.dirname(path)) == "korvane_detect"
    dynamic = run(["readelf", "-d", path]).stdout
    assert "libpython" not in dynamic and "libkorvane" not in dynamic
    assert "RUNPATH" not in dynamic and "RPATH" not in dynamic
    # The system's library by its path; soundfile is no requirement any more.
    needed = [line.split("[")[1].rstrip("]") for line in dynamic.splitlines() if "NEEDED" in line]
    sndfile = [n for n in needed if "libsndfile" in n]
    assert len(sndfile) == 1 and os.path.isabs(sndfile[0]) and os.path.exists(sndfile[0])
    assert "no soundfile" in in_venv(installed, """
        import importlib.util
        print("no soundfile" if importlib.util.find_spec("soundfile") is None else "soundfile")
    """)


@pytest.mark.no_asan
def test_a_build_without_libsndfile_says_what_to_install(tmp_path):
    # As on a machine without libsndfile's headers and library.
    hidden = "/usr/include;/usr/lib/x86_64-linux-gnu;/lib/x86_64-linux-gnu"
    # With this environment's build requirements (requirements.txt pins
    # them), not a fresh isolated set: the message is the configure step's,
    # and the wheel of `installed` is built in an isolated environment.
    proc = subprocess.run(
        [sys.executable, "-m", "pip", "wheel", "--no-deps", "--no-build-isolation", "-w",
         str(tmp_path), str(ROOT)],
        capture_output=True, text=True, timeout=1200,
        env={**plain_env(), "CMAKE_ARGS": f"-DCMAKE_IGNORE_PATH={hidden}"})
    assert proc.returncode != 0
    assert "apt-get install libsndfile1-dev" in proc.stdout + proc.stderr


# The installed package
# ---------------------------------------------------------------------------
@pytest.mark.no_asan
@ONE_WHEEL
def test_analyze_file_is_the_tool(installed, samples):
    tool, status, stderr = tool_records(TOOL, samples, ["--block", "0.7"])
    assert status == 0, stderr
    code = """
        import json, korvane_detect
        from package_checks import as_json
        assert "site-packages" in korvane_detect.__file__
        for path in sys.argv[1:]:
            for record in korvane_detect.analyze_file(path, block=0.7):
                print(json.dumps(as_json(record)))
    """
    lines = in_venv(installed, code, *samples).splitlines()
    assert_same_records(tool, [json.loads(line) for line in lines])


@pytest.mark.no_asan
@ONE_WHEEL
def test_plot_shows_the_silent_stretch(installed, samples, tmp_path):
    speech = next(p for p in samples if p.name == "speech.wav")
    out = tmp_path / "speech.png"
    code = """
        import json, korvane_detect
        from package_checks import band_colours, png_size
        fig = korvane_detect.plot(sys.argv[1], sys.argv[2])
        print(json.dumps({"size": png_size(sys.argv[2]), "colours": korvane_detect.VERDICT_COLOURS,
                          "band": band_colours(fig, sys.argv[2], [1.0, 3.0, 5.0])}))
    """
    got = json.loads(in_venv(installed, code, speech, out))
    assert got["size"] == [1200, 720]
    c = got["colours"]
    assert got["band"] == [c["signal"], c["silent"], c["signal"]]


# ---------------------------------------------------------------------------
# Types
# ---------------------------------------------------------------------------
@pytest.mark.no_asan
@ONE_WHEEL
def test_stubs_match_the_installed_module(installed):
    run([installed["python"], "-m", "mypy.stubtest", "libkorvane"], cwd=installed["cwd"])


USE = """
import numpy as np
import libkorvane
import korvane_detect

result = libkorvane.detect_signal(np.zeros(100), 16000, db_threshold=-60)
reveal_type(result["silence_state"]["silence"])
for record in korvane_detect.analyze_file("x.wav", block=0.5):
    reveal_type(record["start"])
reveal_type(korvane_detect.stretches([]))
libkorvane.detect_signal(np.zeros(100))
korvane_detect.analyze_file("x.wav", blocks=2.0)
"""


@pytest.mark.no_asan
@ONE_WHEEL
def test_editors_see_the_signatures(installed, tmp_path):
    (tmp_path / "use.py").write_text(USE)
    proc = subprocess.run([installed["python"], "-m", "mypy", "--strict", "--no-error-summary",
                           "--cache-dir", str(tmp_path / "cache"), "use.py"],
                          capture_output=True, text=True, cwd=tmp_path, env=plain_env(),
                          timeout=600)
    lines = proc.stdout.splitlines()
    revealed = [l.split('Revealed type is "', 1)[1] for l in lines if "Revealed type" in l]
    assert len(revealed) == 3, proc.stdout
    assert revealed[0] == 'bool"' and revealed[1] == 'float"', proc.stdout
    assert revealed[2].startswith("list[TypedDict(korvane_detect._stretches.Stretch"), proc.stdout
    errors = [l for l in lines if ": error:" in l]
    assert len(errors) == 1 and 'Missing positional argument "audio_samplerate"' in errors[0], \
        proc.stdout
    # (analyze_file takes **detect_params, so a misspelt keyword is the
    # library's TypeError at run time, not a type error.)


def stub_signatures():
    """{function name: (parameter names, defaults)} from the stub's __call__s."""
    tree = ast.parse(STUB.read_text())
    calls = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.FunctionDef) and item.name == "__call__":
                    names = [a.arg for a in item.args.args[1:]]
                    calls[node.name] = (names, tuple(ast.literal_eval(d)
                                                     for d in item.args.defaults))
    return {n.target.id: calls[n.annotation.id] for n in tree.body
            if isinstance(n, ast.AnnAssign) and isinstance(n.annotation, ast.Name)
            and n.annotation.id in calls}


@pytest.mark.parametrize("function", FUNCTIONS)
def test_stub_signatures_are_the_modules(function, lk):
    names, defaults = stub_signatures()[function]
    f = getattr(lk, function)
    assert defaults == (f.__defaults__ or ())
    for name in names:
        with pytest.raises(Exception) as caught:
            f(**{name: object()})  # incomplete or wrong, but a known keyword
        assert "unexpected keyword argument" not in str(caught.value)
    with pytest.raises(TypeError, match="unexpected keyword argument 'nonsense'"):
        f(**{names[0]: None, "nonsense": 1})
    with pytest.raises(TypeError, match="positional argument"):
        f(*[None] * (len(names) + 1))  # the stub lists every parameter
