"""The deployment bundle holds what it runs and nothing more: the standard
library without its test suites, the runtime distributions and what they
require, byte code of its own interpreter only."""

import subprocess
import sys
import sysconfig
from pathlib import Path, PurePosixPath

import pytest
from packaging.utils import canonicalize_name

import make_bundle
from conftest import LIB_DIR, ROOT, cmake

BUNDLE = LIB_DIR / "bundle"
STDLIB = BUNDLE / "lib" / "python3.12"
SITE = STDLIB / "site-packages"


@pytest.mark.parametrize(
    "path, left_out, expected",
    [
        ("json/decoder.py", (), True),
        ("numpy/testing/overrides.py", (), True),  # numpy.testing is a module, not a suite
        ("numpy/_core/tests/test_api.py", (), False),
        ("scipy/signal/tests/data/x.npz", (), False),
        ("test/support/__init__.py", (), False),
        ("idlelib/idle_test/htest.py", (), False),
        ("tests", (), False),  # the directory itself
        ("json/__pycache__/decoder.cpython-312.pyc", (), True),
        ("json/__pycache__/decoder.cpython-312.opt-1.pyc", (), False),
        ("json/__pycache__/decoder.cpython-311.pyc", (), False),
        ("idlelib", ("idlelib",), False),
        ("idlelib/editor.py", ("idlelib",), False),
        ("idlelibrary.py", ("idlelib",), True),
        ("lib-dynload/_testcapi.cpython-312-x86_64-linux-gnu.so", ("lib-dynload/_test*",), False),
        ("lib-dynload/_json.cpython-312-x86_64-linux-gnu.so", ("lib-dynload/_test*",), True),
        ("json/site-packages.py", ("site-packages",), True),  # patterns are anchored at the root
    ],
)
def test_shipped(path, left_out, expected):
    assert make_bundle.shipped(PurePosixPath(path), left_out) is expected


def fake_site(root, requires):
    """A site-packages of distributions name -> requirement lines, each with one module."""
    for name, lines in requires.items():
        info = root / f"{name}-1.0.dist-info"
        info.mkdir(parents=True)
        meta = ["Metadata-Version: 2.1", f"Name: {name}", "Version: 1.0"]
        meta += [f"Requires-Dist: {line}" for line in lines]
        (info / "METADATA").write_text("\n".join(meta) + "\n")
        (info / "RECORD").write_text(f"{name}/__init__.py,,\n{name}-1.0.dist-info/METADATA,,\n")
        (root / name).mkdir()
        (root / name / "__init__.py").write_text("")
    return root


def test_runtime_distributions_follow_requirements(tmp_path):
    site = fake_site(tmp_path, {
        "app": ["Lib_A>=1", "docs-tool; extra == 'doc'", "old-shim; python_version < '3'"],
        "lib-a": ["lib_b"],
        "lib-b": ["lib-a"],  # a cycle ends
        "docs-tool": [],
        "old-shim": [],
        "unrelated": [],
    })
    found = make_bundle.runtime_distributions(site, names=("app",))
    assert [d.metadata["Name"] for d in found] == ["app", "lib-a", "lib-b"]


def test_missing_runtime_distribution_stops_the_layout(tmp_path):
    site = fake_site(tmp_path, {"app": ["absent"]})
    with pytest.raises(SystemExit, match="absent is needed at run time but not installed"):
        make_bundle.runtime_distributions(site, names=("app",))


@pytest.fixture
def bundle_built():
    # A missing bundle is a broken build, not a reason to pass quietly.
    if not SITE.is_dir():
        pytest.fail(f"{SITE} is missing: build the bundle with make build", pytrace=False)


@pytest.mark.usefixtures("bundle_built")
def test_site_packages_hold_the_runtime_distributions_only():
    names = {p.name for p in SITE.iterdir()}
    distributions = {canonicalize_name(n.split("-")[0]) for n in names if n.endswith(".dist-info")}
    shipped = make_bundle.runtime_distributions(Path(sysconfig.get_paths()["purelib"]))
    assert distributions == {canonicalize_name(d.metadata["Name"]) for d in shipped}
    assert {"numpy", "scipy", "soundfile", "matplotlib"} <= distributions
    assert not {"pytest", "mypy", "pybind11", "scikit-build-core"} & distributions
    # Beyond the distributions' own files, only the package korvane_detect.
    own = {PurePosixPath(f.as_posix()).parts[0] for d in shipped for f in d.files or ()}
    assert names - own == {"korvane_detect"}

    def package_files(root):
        return {p.relative_to(root) for p in root.rglob("*") if "__pycache__" not in p.parts}

    assert package_files(SITE / "korvane_detect") == package_files(ROOT / "korvane_detect")


@pytest.mark.usefixtures("bundle_built")
def test_no_test_suites_and_no_foreign_caches():
    tag = f".{sys.implementation.cache_tag}.pyc"
    found = []
    for path in STDLIB.rglob("*"):
        rel = path.relative_to(STDLIB)
        if path.name in ("test", "tests", "idle_test"):
            found.append(rel)
        elif path.suffix == ".pyc" and not path.name.endswith(tag):
            found.append(rel)
    assert found == []
    assert (STDLIB / "json" / "__pycache__" / f"decoder{tag}").exists()  # its own caches stay
    assert not list(STDLIB.glob("config-3.*"))
    assert not list(STDLIB.glob("lib-dynload/_test*"))


@pytest.fixture(scope="module")
def example_host(tmp_path_factory):
    """examples/host built against the bundle with find_package(korvane)."""
    build = tmp_path_factory.mktemp("example")
    for args in ([cmake(), "-S", str(ROOT / "examples" / "host"), "-B", str(build),
                  f"-DCMAKE_PREFIX_PATH={BUNDLE}"],
                 [cmake(), "--build", str(build)]):
        done = subprocess.run(args, capture_output=True, text=True, timeout=240)
        assert done.returncode == 0, done.stdout + done.stderr
    return build / "detect_example"


def test_host_started_elsewhere_names_the_bundle(example_host, tmp_path):
    # Without the bundle check the loader would stop it before main():
    # "libpython3.12.so.1.0: cannot open shared object file".
    done = subprocess.run([str(example_host)], cwd=tmp_path, capture_output=True, text=True,
                          timeout=120)
    assert (done.returncode, done.stdout) == (2, "")
    assert done.stderr == (f"korvane: the working directory {tmp_path} is not the bundle {BUNDLE}; "
                           "start the program there, since the interpreter and its modules are "
                           "found relative to the working directory\n")


def test_host_started_in_the_bundle_runs(example_host):
    done = subprocess.run([str(example_host)], cwd=BUNDLE, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.startswith("korvane 初始化完成\n{")
    assert done.stdout.endswith("}\nkorvane 已释放\n")
