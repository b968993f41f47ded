# Entry points for building and testing libkorvane.so.  Every target first
# brings in whatever is missing (scripts/setup.sh is quick when nothing is).

SHELL := bash
.SHELLFLAGS := -eu -o pipefail -c
.DEFAULT_GOAL := build
MAKEFLAGS += --no-print-directory

ROOT   := $(CURDIR)
PYTHON := $(ROOT)/.venv/bin/python
# The cores this process may use (nproc honours taskset and cgroups; xdist's
# "-n auto" counts the machine's physical cores instead).
JOBS   := $(shell nproc 2>/dev/null || echo 2)

# setup.sh records which cmake it settled on (the one on PATH may be a shim
# that breaks when the global pyenv version changes).  Recursive on purpose:
# expanded when a recipe runs, i.e. after setup.
CMAKE_BINDIR = $(shell cat $(ROOT)/.deps/cmake-bindir 2>/dev/null)
CMAKE = $(if $(CMAKE_BINDIR),$(CMAKE_BINDIR)/cmake,cmake)
CTEST = $(if $(CMAKE_BINDIR),$(CMAKE_BINDIR)/ctest,ctest)

# pytest exits 5 when it collects nothing; that is only acceptable while no
# test files exist at all.  Tests marked with one xdist_group run on one
# worker (--dist loadgroup): the Dask cluster tests, so that they share one
# local cluster instead of one per worker.
#
# Which pass runs a test: `make test` runs every test against build/;
# `make test-asan` runs them again against the sanitizer build, except those
# marked `no_asan` (what they check is not built with the sanitizers: pure
# Python, the wheel test_wheel.py builds itself, type checks) and those
# tests/sanitizer_left_out.txt lists (every native line they reach, the
# pass's other tests reach too: `make sanitizer-coverage` checks that).  A
# new test runs in both passes until it is listed.  Arguments: environment,
# xdist workers, extra pytest arguments.
#
# The tool's runs in both passes are served by a warm server per xdist
# worker (KORVANE_TEST_SERVED, see tests/conftest.py): the output is the
# same, without an interpreter's start-up per run. Tests marked `cold`
# always run the tool in its own process. `make test SERVED=0` runs every
# test's runs cold.
SERVED ?= 1

define run_pytest
	rc=0; KORVANE_TEST_SERVED=$(SERVED) $(1) $(PYTHON) -m pytest -q -n $(2) --dist loadgroup $(3) tests || rc=$$?; \
	if [ $$rc -eq 5 ] && [ -z "$$(find tests -name 'test_*.py' -o -name '*_test.py' 2>/dev/null)" ]; then \
	  echo "pytest: no Python tests yet"; \
	elif [ $$rc -ne 0 ]; then exit $$rc; fi
endef

# Two xdist workers a core: many tests wait (for a stream's real time, a
# server, a process's end) rather than compute, so with one a core the
# cores idle some 30 % of the pass.  At most 16 (each worker has its own
# served interpreter).
PYTEST_WORKERS := $(shell n=$$(( 2 * $(JOBS) )); [ "$$n" -gt 16 ] && n=16; echo $$n)
# Sanitized interpreters take several times the memory (about 0.7 GB each);
# each worker has one and, served, its server another: more than 12 at once
# can exhaust a 24 GiB machine.
ASAN_WORKERS := $(shell n=$$(( 2 * $(JOBS) )); [ "$$n" -gt 6 ] && n=6; echo $$n)

ASAN_ENV = \
	LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	KORVANE_SANITIZER_PASS=1 KORVANE_LIB_DIR=$(ROOT)/build-asan

.PHONY: setup build build-asan test test-asan sanitizer-coverage run clean example bundle-copy

setup:
	@scripts/setup.sh

# Configure only when there is no generated build system yet (a failed
# configure leaves a cache behind but no Makefile); afterwards cmake --build
# re-runs configuration by itself when CMakeLists.txt or the source list
# changes.
build: setup
	@[ -f build/CMakeCache.txt ] && [ -f build/Makefile ] || $(CMAKE) -S . -B build -G "Unix Makefiles" \
		-DPython3_EXECUTABLE=$(PYTHON)
	@$(CMAKE) --build build -j$(JOBS)

# The sanitizer build serves the Python suites: the library, the bundle and
# the tools in it, not the C++ host tests.
build-asan: setup
	@[ -f build-asan/CMakeCache.txt ] && [ -f build-asan/Makefile ] || $(CMAKE) -S . -B build-asan -G "Unix Makefiles" \
		-DPython3_EXECUTABLE=$(PYTHON) -DKORVANE_SANITIZE=ON
	@$(CMAKE) --build build-asan -j$(JOBS) --target bundle

test: build
	$(PYTHON) scripts/check_layers.py
	scripts/check_exports.sh build/libkorvane.so
	$(CTEST) --test-dir build --output-on-failure -j$(JOBS)
	@$(call run_pytest,KORVANE_LIB_DIR=$(ROOT)/build,$(PYTEST_WORKERS))
	@$(MAKE) example
	@$(MAKE) bundle-copy
	scripts/check_bundle_copy.sh

test-asan: build-asan
	@$(call run_pytest,$(ASAN_ENV),$(ASAN_WORKERS),-m 'not no_asan')

# Native line coverage per test (build-cov/: the bundle with --coverage, at
# -O0, every run cold), then the check of tests/sanitizer_left_out.txt:
# no line may be reached only by tests it lists, and every test it lists
# must exist.  Not part of CI; run it after changing what a listed test
# runs.  To choose the pass's tests again (a greedy cover, each line the
# suites reach by two chosen tests, the fewest seconds per line wanted; the
# tests kept regardless are in the script), after a run:
#   scripts/sanitizer_coverage.py --select build-cov/per-test build-cov
# writes the list (--times JUNIT_XML weighs the tests by a sanitizer pass's
# own times, from `make test-asan PYTEST_ADDOPTS=--junitxml=FILE`).  Each
# object links its __gcov_dump and __gcov_reset, which
# tests/native_coverage_exit.c, preloaded, calls at _exit and between tests.
COV_LINK = --coverage -Wl,-u,__gcov_dump,-u,__gcov_reset

sanitizer-coverage: setup
	@$(CMAKE) -S . -B build-cov -G "Unix Makefiles" \
		-DPython3_EXECUTABLE=$(PYTHON) -DCMAKE_BUILD_TYPE=Debug \
		-DCMAKE_CXX_FLAGS="--coverage -fprofile-update=atomic" \
		-DCMAKE_EXE_LINKER_FLAGS="$(COV_LINK)" -DCMAKE_SHARED_LINKER_FLAGS="$(COV_LINK)" \
		-DCMAKE_MODULE_LINKER_FLAGS="$(COV_LINK)" > /dev/null
	@$(CMAKE) --build build-cov -j$(JOBS) --target bundle
	gcc -shared -fPIC -O2 -Wall -Wextra -Werror -DCOVERAGE_BUILD='"$(ROOT)/build-cov"' \
		-o build-cov/native_coverage_exit.so tests/native_coverage_exit.c -ldl
	rm -rf build-cov/per-test
	find build-cov -name '*.gcda' -delete
	KORVANE_TEST_SERVED=0 KORVANE_LIB_DIR=$(ROOT)/build-cov KORVANE_COVERAGE_DIR=$(ROOT)/build-cov/per-test \
		LD_PRELOAD=$(ROOT)/build-cov/native_coverage_exit.so \
		$(PYTHON) -m pytest -q -n $(JOBS) --dist loadgroup -m 'not no_asan' tests || \
		echo "sanitizer-coverage: some tests failed; the script keeps them in the pass"
	$(PYTHON) scripts/sanitizer_coverage.py build-cov/per-test build-cov

# korvane-detect from the bundle, as a table, over the generated samples.
run: build samples/.made
	build/bundle/bin/korvane-detect --format table samples/*.wav

# The sample sound files, made again when their generator changes.
samples/.made: scripts/make_samples.py scripts/pcm_wav.py
	$(PYTHON) scripts/make_samples.py samples
	@touch $@

clean:
	rm -rf build build-asan build-cov

# A host project built against the bundle with find_package(korvane), then
# run from the bundle as its working directory.
example: build
	@$(CMAKE) -S examples/host -B build/example -DCMAKE_PREFIX_PATH=$(ROOT)/build/bundle > /dev/null
	@$(CMAKE) --build build/example > /dev/null
	cd build/bundle && ../example/detect_example

# A relocatable bundle of real files in build/bundle-copy.
bundle-copy: build
	@$(CMAKE) --build build --target bundle-copy
