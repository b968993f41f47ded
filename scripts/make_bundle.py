#!/usr/bin/env python3
"""Lays out the deployment bundle that a host application runs from.

The embedded interpreter's home is the working directory ("./"), so the
bundle holds, relative to its root: libkorvane.so (and korvane.so naming the
same file, so that ``import korvane`` reaches the very library the host
loaded), lib/libpython3.12.so.1.0, lib/python3.12 with the standard library,
lib-dynload and a site-packages holding NumPy and SciPy, the public headers
and a CMake package under lib/cmake/korvane.

By default entries are symbolic links into the Python installation and the
virtual environment (cheap, for the build tree). With --copy every entry is a
real file, so the bundle still runs after being moved elsewhere.
"""

import argparse
import compileall
import os
import shutil
import sys
from pathlib import Path

PY = "python3.12"
LIBPYTHON = "libpython3.12.so.1.0"
# Not needed to run the analysis; left out of copies to keep them small.
STDLIB_SKIP_IN_COPY = {"test", "idlelib", "turtledemo", "tkinter", "ensurepip", "site-packages"}
SITE_IN_COPY = ("numpy", "numpy.libs", "scipy", "scipy.libs")

CONFIG = """\
# CMake package of a korvane deployment bundle: find_package(korvane) gives
# the imported target korvane::korvane. Paths are relative to this file, so
# the bundle can be moved.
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


def place(src: Path, dst: Path, copy: bool) -> None:
    """Puts ``src`` at ``dst``, as a link or as a real copy."""
    remove(dst)
    dst.parent.mkdir(parents=True, exist_ok=True)
    if not copy:
        dst.symlink_to(src.resolve())
    elif src.is_dir():
        shutil.copytree(src, dst, symlinks=True, ignore=shutil.ignore_patterns("__pycache__"))
    else:
        shutil.copy2(src, dst)


def build(args: argparse.Namespace) -> None:
    out = Path(args.out)
    prefix = Path(args.python_prefix)
    site = Path(args.site_packages)
    out.mkdir(parents=True, exist_ok=True)

    place(Path(args.library), out / "libkorvane.so", args.copy)
    # Always a relative link: a copy would be a second library instance
    # with its own interface state.
    remove(out / "korvane.so")
    (out / "korvane.so").symlink_to("libkorvane.so")

    place(prefix / "lib" / LIBPYTHON, out / "lib" / LIBPYTHON, args.copy)

    stdlib_src = prefix / "lib" / PY
    stdlib = out / "lib" / PY
    if stdlib.is_symlink():
        stdlib.unlink()
    stdlib.mkdir(parents=True, exist_ok=True)
    for entry in sorted(stdlib_src.iterdir()):
        if entry.name == "site-packages" or (args.copy and entry.name in STDLIB_SKIP_IN_COPY):
            continue
        place(entry, stdlib / entry.name, args.copy)
    packages = stdlib / "site-packages"
    packages.mkdir(exist_ok=True)
    for entry in sorted(site.iterdir()):
        if args.copy and not (entry.name in SITE_IN_COPY or entry.name.startswith(("numpy-", "scipy-"))):
            continue
        if entry.name == "__pycache__":
            continue
        place(entry, packages / entry.name, args.copy)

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
    (cmake_dir / "korvaneConfig.cmake").write_text(CONFIG)
    (cmake_dir / "korvaneConfigVersion.cmake").write_text(
        CONFIG_VERSION.replace("@VERSION@", args.version))

    # Tools are always copied: they locate the bundle from their own path,
    # which a link would resolve to the build tree.
    for tool in args.tool:
        place(Path(tool), out / "bin" / Path(tool).name, True)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True, help="bundle directory to (re)create")
    parser.add_argument("--library", required=True, help="built libkorvane.so")
    parser.add_argument("--python-prefix", required=True, help="prefix of the Python 3.12 installation")
    parser.add_argument("--site-packages", required=True, help="site-packages holding NumPy and SciPy")
    parser.add_argument("--nlohmann-include", required=True, help="directory holding nlohmann/json.hpp")
    parser.add_argument("--header", action="append", default=[], help="public header to install")
    parser.add_argument("--tool", action="append", default=[], help="executable to put in bin/")
    parser.add_argument("--version", default="0.1.0")
    parser.add_argument("--copy", action="store_true", help="real files instead of links")
    args = parser.parse_args(argv)
    build(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
