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
    assert {"numpy", "scipy", "matplotlib"} <= distributions
    # The package reads through the tool's reader, not soundfile.
    assert not {"pytest", "mypy", "pybind11", "scikit-build-core", "soundfile"} & distributions
    # Beyond the distributions' own files, only the package korvane_detect.
    own = {PurePosixPath(f.as_posix()).parts[0] for d in shipped for f in d.files or ()}
    assert names - own == {"korvane_detect"}

    def package_files(root):
        return {p.relative_to(root) for p in root.rglob("*") if "__pycache__" not in p.parts}

    # The checkout's package with its built module.
    core = {p.relative_to(LIB_DIR) for p in (LIB_DIR / "korvane_detect").glob("_core.*.so")}
    assert len(core) == 1
    assert package_files(SITE / "korvane_detect") == (
        package_files(ROOT / "korvane_detect") | {p.relative_to("korvane_detect") for p in core})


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


def snapshot(root):
    """Every entry's identity and content as a running program sees them."""
    seen = {}
    for path in sorted(Path(root).rglob("*")):
        st = path.lstat()
        seen[path.relative_to(root).as_posix()] = (
            st.st_ino, st.st_mtime_ns, path.readlink().as_posix() if path.is_symlink() else None)
    return seen


@pytest.mark.parametrize("copy", [False, True], ids=["links", "copies"])
def test_laying_out_again_changes_only_what_changed(tmp_path, copy):
    src = tmp_path / "src"
    for rel, text in {"a.py": "a", "pkg/b.py": "b", "pkg/sub/c.py": "c"}.items():
        (src / rel).parent.mkdir(parents=True, exist_ok=True)
        (src / rel).write_text(text)
    files = [PurePosixPath(p) for p in ("a.py", "pkg/b.py", "pkg/sub/c.py")]
    out = tmp_path / "out"
    make_bundle.sync(src, files, out, copy, inner={"inner"})
    # What others put there: a cache of the bundle's interpreter, a tree
    # laid out by a sync of its own, and a leftover of an older layout.
    (out / "pkg" / "__pycache__").mkdir()
    (out / "pkg" / "__pycache__" / "b.cpython-312.pyc").write_bytes(b"cache")
    (out / "inner").mkdir()
    (out / "inner" / "x.py").write_text("x")
    (out / "inner" / "__pycache__").mkdir()
    (out / "inner" / "__pycache__" / "x.cpython-312.pyc").write_bytes(b"cache")
    (out / "gone" / "deep" / "__pycache__").mkdir(parents=True)
    (out / "gone" / "deep" / "old.py").write_text("old")
    (out / "gone" / "deep" / "__pycache__" / "old.cpython-312.pyc").write_bytes(b"cache")
    before = snapshot(out)

    make_bundle.sync(src, files, out, copy, inner={"inner"})
    after = snapshot(out)
    for gone in [k for k in before if k.split("/")[0] == "gone"]:
        del before[gone]
    assert after == before

    (src / "pkg" / "b.py").write_text("b, changed")
    make_bundle.sync(src, files, out, copy, inner={"inner"})
    changed = {k for k, v in snapshot(out).items()
               if after.get(k) != v and not (out / k).is_dir()}
    # A link names the same source file: only a copy changes (and the
    # directory holding it).
    assert changed == ({"pkg/b.py"} if copy else set())
    assert (out / "pkg" / "b.py").read_text() == "b, changed"


def test_placed_copy_is_replaced_only_when_it_differs(tmp_path):
    src, dst = tmp_path / "tool", tmp_path / "bin" / "tool"
    src.write_bytes(b"\x7fELF one")
    src.chmod(0o755)
    make_bundle.place(src, dst, True)
    first = dst.stat().st_ino
    make_bundle.place(src, dst, True)
    assert dst.stat().st_ino == first
    src.chmod(0o700)
    make_bundle.place(src, dst, True)
    assert dst.stat().st_ino != first and (dst.stat().st_mode & 0o777) == 0o700
    src.write_bytes(b"\x7fELF two")
    make_bundle.place(src, dst, True)
    assert dst.read_bytes() == b"\x7fELF two"
    assert sorted(p.name for p in dst.parent.iterdir()) == ["tool"]
