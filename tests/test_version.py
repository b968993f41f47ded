"""The version is written once, in VERSION; the tool and the bundle's CMake
package report that one."""

import subprocess

import pytest

from conftest import LIB_DIR, ROOT, cmake

VERSION = (ROOT / "VERSION").read_text().strip()
BUNDLE = LIB_DIR / "bundle"
TOOL = BUNDLE / "bin" / "korvane-detect"
CONFIG_VERSION = BUNDLE / "lib" / "cmake" / "korvane" / "korvaneConfigVersion.cmake"


@pytest.mark.no_asan
def test_version_file_holds_one_version():
    assert (ROOT / "VERSION").read_text() == VERSION + "\n"
    assert [part.isdigit() for part in VERSION.split(".")] == [True] * 3


def test_tool_reports_the_version():
    proc = subprocess.run([str(TOOL), "--version"], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == f"korvane-detect {VERSION}\n"


def bumped(version, index, by):
    parts = [int(p) for p in version.split(".")]
    parts[index] += by
    return ".".join(map(str, parts))


@pytest.mark.no_asan
@pytest.mark.parametrize(
    "wanted, compatible, exact",
    [
        (VERSION, True, True),
        ("0.0.0", True, False),
        (bumped(VERSION, 2, 1), False, False),
        (bumped(VERSION, 0, 1), False, False),
    ],
)
def test_cmake_package_version(tmp_path, wanted, compatible, exact):
    # find_package(korvane <wanted>) includes this file with the wanted version set.
    script = tmp_path / "check.cmake"
    script.write_text(
        f'set(PACKAGE_FIND_VERSION "{wanted}")\n'
        f'include("{CONFIG_VERSION}")\n'
        'message("${PACKAGE_VERSION}|${PACKAGE_VERSION_COMPATIBLE}|${PACKAGE_VERSION_EXACT}")\n'
    )
    proc = subprocess.run([cmake(), "-P", str(script)], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    version, is_compatible, is_exact = proc.stderr.strip().split("|")
    assert version == VERSION
    assert is_compatible == ("TRUE" if compatible else "FALSE")
    assert (is_exact == "TRUE") is exact
