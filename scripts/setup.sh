#!/usr/bin/env bash
# Brings a machine to the point where the library can be configured and built:
#   - .venv from a pyenv CPython 3.12 that ships the shared libpython,
#     with the pinned Python requirements;
#   - GoogleTest, a C++ compiler and CMake >= 3.20 from Debian.
# Every step is guarded by a cheap check or a stamp, so a second run does
# nothing and prints a single line.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

VENV="$ROOT/.venv"
DEPS="$ROOT/.deps"
REQ="$ROOT/requirements.txt"
did_something=0

say() { echo "setup: $*"; }
die() { echo "setup: error: $*" >&2; exit 1; }

as_root() {
    if [ "$(id -u)" -eq 0 ]; then
        "$@"
    elif command -v sudo >/dev/null 2>&1; then
        sudo "$@"
    else
        die "need root (or sudo) to run: $*"
    fi
}

apt_updated=0
apt_update_once() {
    if [ "$apt_updated" -eq 0 ]; then
        say "apt-get update"
        as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
        apt_updated=1
    fi
}

apt_install() {
    apt_update_once
    say "apt-get install $*"
    as_root env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y -qq --no-install-recommends "$@" >/dev/null
    did_something=1
}

# ---------------------------------------------------------------------------
# Python 3.12 from pyenv.  The library links against libpython (it is also an
# embedding interface), so only an interpreter built with --enable-shared will
# do; pyenv's builds here are.
# ---------------------------------------------------------------------------
PYENV_BIN=""
if command -v pyenv >/dev/null 2>&1; then
    PYENV_BIN="$(command -v pyenv)"
elif [ -x "${PYENV_ROOT:-$HOME/.pyenv}/bin/pyenv" ]; then
    PYENV_BIN="${PYENV_ROOT:-$HOME/.pyenv}/bin/pyenv"
fi
if [ -n "$PYENV_BIN" ]; then
    PYENV_ROOT_DIR="$("$PYENV_BIN" root 2>/dev/null || echo "${PYENV_ROOT:-$HOME/.pyenv}")"
else
    PYENV_ROOT_DIR="${PYENV_ROOT:-$HOME/.pyenv}"
fi

usable_prefix() {
    [ -x "$1/bin/python3.12" ] && [ -f "$1/lib/libpython3.12.so.1.0" ]
}

PY_PREFIX=""
if [ -n "$PYENV_BIN" ]; then
    p="$("$PYENV_BIN" prefix 3.12.1 2>/dev/null || true)"
    if [ -n "$p" ] && usable_prefix "$p"; then
        PY_PREFIX="$p"
    fi
fi
if [ -z "$PY_PREFIX" ] && [ -d "$PYENV_ROOT_DIR/versions" ]; then
    # Newest plain 3.12.x first; variants such as free-threaded or -dev builds
    # are skipped on purpose.
    while IFS= read -r v; do
        if usable_prefix "$PYENV_ROOT_DIR/versions/$v"; then
            PY_PREFIX="$PYENV_ROOT_DIR/versions/$v"
            break
        fi
    done < <(ls -1 "$PYENV_ROOT_DIR/versions" 2>/dev/null \
                | grep -E '^3\.12\.[0-9]+$' | sort -t. -k3,3nr)
fi
if [ -z "$PY_PREFIX" ]; then
    die "no pyenv CPython 3.12 with a shared libpython found.
  looked for: $PYENV_ROOT_DIR/versions/3.12.*/bin/python3.12
         and: $PYENV_ROOT_DIR/versions/3.12.*/lib/libpython3.12.so.1.0
  get one with: env PYTHON_CONFIGURE_OPTS=--enable-shared pyenv install 3.12"
fi
PYTHON312="$PY_PREFIX/bin/python3.12"

# ---------------------------------------------------------------------------
# .venv
# ---------------------------------------------------------------------------
venv_ok() {
    [ -x "$VENV/bin/python" ] || return 1
    "$VENV/bin/python" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' \
        >/dev/null 2>&1
}
if ! venv_ok; then
    say "creating .venv from $PYTHON312"
    rm -rf "$VENV"
    "$PYTHON312" -m venv "$VENV"
    did_something=1
fi

# The stamp also records the interpreter, so a venv rebuilt from another 3.12
# gets its packages reinstalled.
req_key="$( { sha256sum < "$REQ"; "$VENV/bin/python" -c 'import sys; print(sys.version, sys.base_prefix)'; } \
            | sha256sum | cut -d' ' -f1)"
REQ_STAMP="$VENV/.requirements.stamp"
if [ "$(cat "$REQ_STAMP" 2>/dev/null || true)" != "$req_key" ]; then
    say "installing Python requirements into .venv"
    "$VENV/bin/python" -m pip install -q --disable-pip-version-check \
        --no-input --progress-bar off -r "$REQ"
    echo "$req_key" > "$REQ_STAMP"
    did_something=1
fi

# ---------------------------------------------------------------------------
# System packages
# ---------------------------------------------------------------------------
mkdir -p "$DEPS"

missing=()
if ! command -v g++ >/dev/null 2>&1; then
    missing+=(g++)
fi
if [ ! -f /usr/lib/x86_64-linux-gnu/libgtest.a ] \
   || [ ! -f /usr/lib/x86_64-linux-gnu/libgtest_main.a ] \
   || [ ! -f /usr/include/gtest/gtest.h ]; then
    missing+=(libgtest-dev)
fi
# korvane-detect (tools/): audio input and option parsing.
if [ ! -f /usr/include/sndfile.h ] \
   || [ ! -e /usr/lib/x86_64-linux-gnu/libsndfile.so ]; then
    missing+=(libsndfile1-dev)
fi
if [ ! -f /usr/include/CLI/CLI.hpp ]; then
    missing+=(libcli11-dev)
fi
# The tool's end-to-end tests speak and convert real sound.
command -v espeak-ng >/dev/null 2>&1 || missing+=(espeak-ng)
command -v sox >/dev/null 2>&1 || missing+=(sox)
# The FFmpeg reader (tools/input/): FFmpeg's libraries, and the ffmpeg command
# its tests make media with and compare against.
for lib in avformat avcodec swresample avutil; do
    if [ ! -f "/usr/lib/x86_64-linux-gnu/pkgconfig/lib$lib.pc" ]; then
        missing+=("lib$lib-dev")
    fi
done
command -v pkg-config >/dev/null 2>&1 || missing+=(pkg-config)
command -v ffmpeg >/dev/null 2>&1 || missing+=(ffmpeg)
# Certificates FFmpeg checks https servers against; the tests make their own
# with openssl.
[ -f /etc/ssl/certs/ca-certificates.crt ] || missing+=(ca-certificates)
command -v openssl >/dev/null 2>&1 || missing+=(openssl)
# The station monitor (monitor/): its stations file, alerts (HTTP with TLS,
# signatures) and HTTP server; its page is tested in a headless browser.
[ -f /usr/include/toml++/toml.h ] || missing+=(libtomlplusplus-dev)
[ -f /usr/include/x86_64-linux-gnu/curl/curl.h ] || missing+=(libcurl4-openssl-dev)
[ -f /usr/include/httplib.h ] || missing+=(libcpp-httplib-dev)
[ -f /usr/include/openssl/hmac.h ] || missing+=(libssl-dev)
command -v chromium >/dev/null 2>&1 || missing+=(chromium)

# CMake: any >= 3.20 will do.  The one on PATH may be a pyenv shim that only
# works under a particular global Python, so the real binary is resolved and
# its directory recorded for the Makefile.
cmake_real() {
    # Prints the real path of a working cmake >= 3.20, or fails.
    local c="$1" ver
    ver="$("$c" --version 2>/dev/null | sed -n 's/^cmake version \([0-9][0-9.]*\).*/\1/p')" || return 1
    [ -n "$ver" ] || return 1
    [ "$(printf '%s\n3.20\n' "$ver" | sort -V | head -n1)" = "3.20" ] || return 1
    local t
    t="$(mktemp)"
    echo 'message("${CMAKE_COMMAND}")' > "$t"
    "$c" -P "$t" 2>&1 || { rm -f "$t"; return 1; }
    rm -f "$t"
}
find_cmake() {
    # The one recorded last time wins while it still works, so a build tree
    # is not driven by different CMake versions depending on the caller's PATH.
    local c recorded=""
    [ -f "$DEPS/cmake-bindir" ] && recorded="$(cat "$DEPS/cmake-bindir")/cmake"
    for c in "$recorded" "$(command -v cmake 2>/dev/null || true)" /usr/local/bin/cmake /usr/bin/cmake; do
        [ -n "$c" ] && [ -x "$c" ] || continue
        if cmake_real "$c"; then return 0; fi
    done
    return 1
}
CMAKE_PATH="$(find_cmake || true)"
if [ -z "$CMAKE_PATH" ]; then
    missing+=(cmake)
fi

if [ "${#missing[@]}" -gt 0 ]; then
    apt_install "${missing[@]}"
fi
if [ -z "$CMAKE_PATH" ]; then
    CMAKE_PATH="$(find_cmake || true)"
    [ -n "$CMAKE_PATH" ] || die "no cmake >= 3.20 even after installing Debian's cmake"
fi
command -v g++ >/dev/null 2>&1 || die "g++ still missing after apt-get install g++"
[ -f /usr/lib/x86_64-linux-gnu/libgtest.a ] || die "libgtest-dev installed but libgtest.a is missing"

cmake_dir="$(dirname "$CMAKE_PATH")"
[ -x "$cmake_dir/ctest" ] || die "found $CMAKE_PATH but no ctest beside it"
if [ "$(cat "$DEPS/cmake-bindir" 2>/dev/null || true)" != "$cmake_dir" ]; then
    echo "$cmake_dir" > "$DEPS/cmake-bindir"
    say "using cmake from $cmake_dir"
    did_something=1
fi

if [ "$did_something" -eq 0 ]; then
    say "up to date"
else
    say "done (python: $PY_PREFIX, cmake: $cmake_dir)"
fi
