#!/usr/bin/env python3
"""Lays out the deployment bundle that a host application runs from.

The embedded interpreter's home is the working directory ("./"), so the
bundle holds, relative to its root: libkorvane.so (and korvane.so naming the
same file, so that ``import korvane`` reaches the very library the host
loaded), lib/libpython3.12.so.1.0, lib/libkorvane_bundle.so (which tells a
host whether it runs from the bundle), lib/python3.12 with the standard library
and lib-dynload, a site-packages with the runtime distributions (below), the
public headers and a CMake package under lib/cmake/korvane.

It holds what it runs and nothing more: no test suites, no byte-code caches
but those of its own interpreter, and of the development environment only
the runtime distributions and what they require.

By default files are symbolic links into the Python installation and the
virtual environment (cheap, for the build tree). With --copy every entry is a
real file, so the bundle still runs after being moved elsewhere.
"""

import argparse
import compileall
import filecmp
import fnmatch
import importlib.metadata
import os
import shutil
import stat
import sys
from pathlib import Path, PurePosixPath

from packaging.requirements import Requirement
from packaging.utils import canonicalize_name

PY = "python3.12"
LIBPYTHON = "libpython3.12.so.1.0"

# What the bundle's interpreter imports beyond the standard library: these
# distributions and whatever they require at run time, followed through
# their installed metadata (optional extras are not followed). matplotlib
# serves the korvane_detect package (--package), which korvane-detect
# imports for --plot only; the package reads audio through its own module
# (--package-module), the tool's reader.
RUNTIME_DISTRIBUTIONS = ("numpy", "scipy", "matplotlib")

# Parts of the standard library (paths relative to it, glob patterns) that
# nothing in the bundle runs: programs, the pip installer, tkinter, the files
# for building extensions (static libpython, Makefile) and the C test modules.
STDLIB_LEFT_OUT = (
    "site-packages",
    "idlelib",
    "turtledemo",
    "tkinter",
    "ensurepip",
    "config-3.*",
    "lib-dynload/_test*",
    "lib-dynload/_ctypes_test.*",
    "lib-dynload/_xxtestfuzz.*",
)
# Directories holding a test suite, at any depth: the standard library's
# test/, numpy/_core/tests, scipy/signal/tests, ...
TEST_SUITE_DIRS = frozenset({"test", "tests", "idle_test"})
# The one byte-code cache the bundle's interpreter reads (not the -O ones).
CACHE_SUFFIX = f".{sys.implementation.cache_tag}.pyc"

CONFIG = """\
# CMake package of a korvane deployment bundle: find_package(korvane) gives
# the target korvane::korvane (the library and the C++ interface,
# korvane_wrapper.h) and korvane::bundle_check (the same, with the bundle
# check of korvane_bundle.h linked first). Paths are relative to this file,
# so the bundle can be moved.
get_filename_component(_korvane_root "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(NOT TARGET korvane::korvane)
  add_library(korvane::korvane SHARED IMPORTED)
  set_target_properties(korvane::korvane PROPERTIES
    IMPORTED_LOCATION "${_korvane_root}/libkorvane.so"
    IMPORTED_SONAME "libkorvane.so"
    INTERFACE_INCLUDE_DIRECTORIES "${_korvane_root}/include"
    INTERFACE_COMPILE_FEATURES cxx_std_17
    # libkorvane.so needs libpython from the bundle's lib/ at link time too.
    INTERFACE_LINK_OPTIONS "LINKER:-rpath-link,${_korvane_root}/lib")
  # Finds libpython from any working directory. Opt-in, so that a host
  # linked as before needs nothing more to start; linked before
  # libkorvane.so, which then finds libpython loaded.
  add_library(korvane::bundle SHARED IMPORTED)
  set_target_properties(korvane::bundle PROPERTIES
    IMPORTED_LOCATION "${_korvane_root}/lib/libkorvane_bundle.so"
    IMPORTED_SONAME "libkorvane_bundle.so")
  add_library(korvane::bundle_check INTERFACE IMPORTED)
  set_target_properties(korvane::bundle_check PROPERTIES
    INTERFACE_LINK_LIBRARIES "korvane::bundle;korvane::korvane")
endif()
set(korvane_BUNDLE_DIR "${_korvane_root}")
unset(_korvane_root)
"""

CONFIG_VERSION = """\
set(PACKAGE_VERSION "@VERSION@")
if(PACKAGE_FIND_VERSION VERSION_GREATER PACKAGE_VERSION)
  set(PACKAGE_VERSION_COMPATIBLE FALSE)
else()
  set(PACKAGE_VERSION_COMPATIBLE TRUE)
  if(PACKAGE_FIND_VERSION STREQUAL PACKAGE_VERSION)
    set(PACKAGE_VERSION_EXACT TRUE)
  endif()
endif()
"""


def remove(path: Path) -> None:
    if path.is_symlink() or path.is_file():
        path.unlink()
    elif path.is_dir():
        shutil.rmtree(path)


def same_file(src: Path, dst: Path) -> bool:
    """Whether ``dst`` is a real file with the content and mode of ``src``."""
    if dst.is_symlink() or not dst.is_file():
        return False
    a, b = src.stat(), dst.stat()
    return (a.st_size == b.st_size and stat.S_IMODE(a.st_mode) == stat.S_IMODE(b.st_mode)
            and filecmp.cmp(src, dst, shallow=False))


def place(src: Path, dst: Path, copy: bool) -> None:
    """Puts ``src`` at ``dst``, as a link or as a real copy; what is there
    already is left alone. A running program (the warm server) tells a
    new build by its files' identity: a make that changed nothing must
    change none of them."""
    if not copy:
        target = str(src.resolve())
        if dst.is_symlink() and os.readlink(dst) == target:
            return
        remove(dst)
        dst.parent.mkdir(parents=True, exist_ok=True)
        dst.symlink_to(target)
    elif src.is_dir():
        sync(src, [PurePosixPath(p.relative_to(src).as_posix())
                   for p in sorted(src.rglob("*")) if not p.is_dir()], dst, True)
    elif not same_file(src, dst):
        dst.parent.mkdir(parents=True, exist_ok=True)
        # Replaced in one step: a program running from it keeps its file.
        fresh = dst.with_name(dst.name + ".new")
        remove(fresh)
        shutil.copy2(src, fresh)
        if dst.is_dir() and not dst.is_symlink():
            remove(dst)
        os.replace(fresh, dst)


def write_text(path: Path, text: str) -> None:
    """Writes ``text`` unless the file holds it already."""
    if path.is_symlink() or not path.is_file() or path.read_text() != text:
        remove(path)
        path.write_text(text)


def sync(src_root: Path, files, dst_root: Path, copy: bool, inner=(), extra=None) -> None:
    """``dst_root`` holding exactly ``files`` of ``src_root``: real
    directories, each file a link (or a copy); entries already right are
    kept, the others made so, and anything else removed but byte-code
    caches (the bundle's interpreter's own) and the directories ``inner``
    (laid out by a sync of their own). ``extra`` maps further files of
    ``dst_root`` to where they come from."""
    extra = extra or {}
    files = list(files) + list(extra)
    if dst_root.is_symlink() or (dst_root.exists() and not dst_root.is_dir()):
        remove(dst_root)
    wanted = set(files)
    if dst_root.is_dir():
        for dirpath, dirnames, filenames in os.walk(dst_root):
            here = Path(dirpath)
            rel_here = PurePosixPath(here.relative_to(dst_root).as_posix())
            if rel_here.name == "__pycache__":
                continue
            dirnames[:] = [d for d in dirnames if (rel_here / d).as_posix() not in inner]
            for name in filenames + [d for d in dirnames if (here / d).is_symlink()]:
                if rel_here / name not in wanted:
                    (here / name).unlink()
        # A byte-code cache outlives no directory whose files all went (a
        # distribution left out since the last layout).
        holding = {parent.as_posix() for rel in wanted for parent in PurePosixPath(rel).parents}
        for dirpath, _, _ in os.walk(dst_root, topdown=False):
            here = Path(dirpath)
            rel_here = PurePosixPath(here.relative_to(dst_root).as_posix())
            if (rel_here.name == "__pycache__" and rel_here.parent.as_posix() not in holding
                    and not any(PurePosixPath(i) in (rel_here, *rel_here.parents)
                                for i in inner)):
                shutil.rmtree(here)
                continue
            if here != dst_root and not any(here.iterdir()):
                here.rmdir()
    made = set()
    for rel in files:
        dst = dst_root / rel
        if dst.parent not in made:
            if dst.parent.is_symlink() or (dst.parent.exists() and not dst.parent.is_dir()):
                remove(dst.parent)
            dst.parent.mkdir(parents=True, exist_ok=True)
            made.add(dst.parent)
        place(extra.get(rel, src_root / rel), dst, copy)


def shipped(rel: PurePosixPath, left_out=()) -> bool:
    """Whether a file or directory (path relative to the standard library or
    to site-packages) belongs in the bundle; ``left_out`` are glob patterns
    of paths left out with everything below them."""
    if TEST_SUITE_DIRS.intersection(rel.parts):
        return False
    if rel.parent.name == "__pycache__" and not rel.name.endswith(CACHE_SUFFIX):
        return False
    path = rel.as_posix()
    return not any(fnmatch.fnmatchcase(path, p) or fnmatch.fnmatchcase(path, p + "/*") for p in left_out)


def stdlib_files(root: Path):
    """The standard library's files that the bundle ships, relative to root."""
    for dirpath, dirnames, filenames in os.walk(root):
        rel = PurePosixPath(Path(dirpath).relative_to(root).as_posix())
        dirnames[:] = sorted(d for d in dirnames if shipped(rel / d, STDLIB_LEFT_OUT))
        for name in sorted(filenames):
            if shipped(rel / name, STDLIB_LEFT_OUT):
                yield rel / name


def runtime_distributions(site: Path, names=RUNTIME_DISTRIBUTIONS):
    """The distributions installed in ``site`` that ``names`` need at run
    time: the names themselves and, transitively, what they require."""
    installed = {canonicalize_name(d.metadata["Name"]): d
                 for d in importlib.metadata.distributions(path=[str(site)])}
    found, todo = {}, [Requirement(n) for n in names]
    while todo:
        req = todo.pop()
        key = canonicalize_name(req.name)
        if key in found or (req.marker is not None and not req.marker.evaluate({"extra": ""})):
            continue
        if key not in installed:
            sys.exit(f"make_bundle: {req.name} is needed at run time but not installed in {site}")
        found[key] = installed[key]
        todo += [Requirement(r) for r in installed[key].requires or ()]
    return [found[k] for k in sorted(found)]


def site_files(site: Path):
    """The runtime distributions' own files (as their RECORD lists them)
    that the bundle ships, relative to ``site``."""
    for dist in runtime_distributions(site):
        for entry in dist.files or ():
            rel = PurePosixPath(entry.as_posix())
            # Scripts installed outside site-packages (bin/f2py) stay out.
            if rel.parts[0] != ".." and shipped(rel):
                yield rel


def package_files(root: Path):
    """A pure-Python package's files, relative to it, without byte-code
    caches (the bundle's interpreter makes its own)."""
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = sorted(d for d in dirnames if d != "__pycache__")
        rel = PurePosixPath(Path(dirpath).relative_to(root).as_posix())
        for name in sorted(filenames):
            yield rel / name


def build(args: argparse.Namespace) -> None:
    out = Path(args.out)
    prefix = Path(args.python_prefix)
    site = Path(args.site_packages)
    out.mkdir(parents=True, exist_ok=True)

    place(Path(args.library), out / "libkorvane.so", args.copy)
    # Always a relative link: a copy would be a second library instance
    # with its own interface state.
    if not (out / "korvane.so").is_symlink() or os.readlink(out / "korvane.so") != "libkorvane.so":
        remove(out / "korvane.so")
        (out / "korvane.so").symlink_to("libkorvane.so")

    place(prefix / "lib" / LIBPYTHON, out / "lib" / LIBPYTHON, args.copy)
    # Always a copy: it finds libpython beside itself ($ORIGIN), which a link
    # would resolve to the build tree.
    place(Path(args.bundle_library), out / "lib" / Path(args.bundle_library).name, True)

    stdlib_src = prefix / "lib" / PY
    stdlib = out / "lib" / PY
    packages = list(map(Path, args.package))
    sync(stdlib_src, list(stdlib_files(stdlib_src)), stdlib, args.copy, inner={"site-packages"})
    sync(site, list(site_files(site)), stdlib / "site-packages", args.copy,
         inner={p.name for p in packages})
    # A built module of a package (korvane_detect._core) goes into it.
    modules = {}
    for module in map(Path, args.package_module):
        modules.setdefault(module.parent.name, {})[PurePosixPath(module.name)] = module
    for package in packages:
        sync(package, list(package_files(package)),
             stdlib / "site-packages" / package.name, args.copy,
             extra=modules.get(package.name))

    if args.copy:
        # The copy leaves the build machine's __pycache__ behind (it names the
        # sources by their old paths). Without byte-code of its own, every
        # start compiles what it imports again wherever Python may not write
        # it (a read-only install, PYTHONDONTWRITEBYTECODE): seconds instead
        # of a fraction of one. The copies keep their sources' times, so the
        # byte-code stays valid when the bundle is moved.
        if not compileall.compile_dir(stdlib, quiet=2, workers=0):
            raise SystemExit(f"make_bundle: byte-compiling {stdlib} failed")

    include = out / "include"
    include.mkdir(exist_ok=True)
    for header in args.header:
        place(Path(header), include / Path(header).name, True)
    place(Path(args.nlohmann_include) / "nlohmann", include / "nlohmann", True)

    cmake_dir = out / "lib" / "cmake" / "korvane"
    cmake_dir.mkdir(parents=True, exist_ok=True)
    write_text(cmake_dir / "korvaneConfig.cmake", CONFIG)
    write_text(cmake_dir / "korvaneConfigVersion.cmake",
               CONFIG_VERSION.replace("@VERSION@", args.version))

    # Tools are always copied: they locate the bundle from their own path,
    # which a link would resolve to the build tree.
    for tool in args.tool:
        place(Path(tool), out / "bin" / Path(tool).name, True)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True, help="bundle directory to (re)create")
    parser.add_argument("--library", required=True, help="built libkorvane.so")
    parser.add_argument("--bundle-library", required=True,
                        help="built libkorvane_bundle.so (the working-directory check for hosts)")
    parser.add_argument("--python-prefix", required=True, help="prefix of the Python 3.12 installation")
    parser.add_argument("--site-packages", required=True, help="site-packages holding the runtime distributions")
    parser.add_argument("--nlohmann-include", required=True, help="directory holding nlohmann/json.hpp")
    parser.add_argument("--header", action="append", default=[], help="public header to install")
    parser.add_argument("--tool", action="append", default=[], help="executable to put in bin/")
    parser.add_argument("--package", action="append", default=[],
                        help="pure-Python package directory to install into site-packages")
    parser.add_argument("--package-module", action="append", default=[],
                        help="built extension module of a package, in a directory named as "
                             "the package (build/korvane_detect/_core...so)")
    parser.add_argument("--version", required=True, help="the package version (from VERSION)")
    parser.add_argument("--copy", action="store_true", help="real files instead of links")
    args = parser.parse_args(argv)
    build(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
