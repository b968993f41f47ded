#!/usr/bin/env python3
"""Checks, or chooses again, the tests the sanitizer pass leaves out, by
per-test native line coverage.

    sanitizer_coverage.py COVERAGE_DIR BUILD_DIR
    sanitizer_coverage.py --select [--times JUNIT_XML] COVERAGE_DIR BUILD_DIR

COVERAGE_DIR is what tests/native_coverage.py wrote during a pytest run
against BUILD_DIR (a build with --coverage): one directory of counters per
test, the processes each test started, and manifests (test, outcome,
seconds, whether tests/sanitizer_left_out.txt lists it). Only lines of our
native sources count (analysis/, wrapper/, tools/, bundle_check/,
bindings/, monitor/).

Counters outside COVERAGE_DIR (a process that ran without its test's
GCOV_PREFIX) fail both. The check prints every line that some test reaches but only listed tests
do, and every listed test that no longer runs (renamed, gone, or now
`no_asan`) or was not measured whole, and exits 1 if there is any.

--select writes the list again: the pass keeps the tests of ALWAYS, those
using a fixture of ALWAYS_WITH_FIXTURES, and
every test not measured whole (failed or skipped under coverage, or one of
its processes of ours ended by a signal, without writing its counters),
then, greedily, the test that covers the most lines still wanted per
second, until every line the suites reach is reached by --covered chosen
tests (2; or by all that reach it); the others are listed. Seconds are the coverage run's own unless --times gives a
sanitizer pass's JUnit report (a test it lacks is scaled by the median
ratio of the two).
"""

import argparse
import concurrent.futures
import glob
import hashlib
import heapq
import json
import os
import statistics
import subprocess
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
# The list and its reading are the suites' own (what the pass deselects).
sys.path.insert(0, str(ROOT / "tests"))
from sanitizer_selection import LEFT_OUT_FILE, left_out as read_left_out  # noqa: E402

OURS = ("analysis", "wrapper", "tools", "bundle_check", "bindings", "monitor")
HEADER = """\
# The tests the sanitizer pass (make test-asan) leaves out: every native line
# they reach, the pass's other tests reach too. Written by
# scripts/sanitizer_coverage.py --select, checked by make sanitizer-coverage.
"""

# Kept in the pass whatever coverage says: closing an RTMP connection asks
# the reader's interrupt callback after FFmpeg freed its context, a fault
# only the address sanitizer saw; the lines it runs, other tests run too.
ALWAYS = (
    "tests/test_ffmpeg_input.py::test_live_protocol_from_an_ffmpeg_server[rtmp]",
    "tests/test_ffmpeg_input.py::test_live_protocol_with_nobody_there[rtmp]",
)


# So are the tests that use a process their module's tests share: which of
# them started it, and so has its counters, depends on the order of the run
# (the warm server of tests/test_server.py's comparisons).
ALWAYS_WITH_FIXTURES = ("warm",)


def ours(path):
    rel = os.path.relpath(os.path.realpath(path), ROOT)
    return rel.split(os.sep, 1)[0] in OURS


def counter_files(test_dir, notes):
    """(notes file, digest of the counters, counters file) for each counters
    file under test_dir; many tests write the same bytes for an object
    (all zero, say), which gcov then reads once."""
    found = []
    for gcda in glob.glob(os.path.join(test_dir, "**", "*.gcda"), recursive=True):
        gcno = notes.get(os.path.relpath(gcda, test_dir)[: -len(".gcda")] + ".gcno")
        if gcno is not None:
            with open(gcda, "rb") as f:
                found.append((gcno, hashlib.sha1(f.read()).digest(), gcda))
    return found


def lines_of_counters(gcno, gcda):
    """(file, line) of our sources that one counters file marks as run."""
    # gcov wants the notes file beside the counters.
    beside = gcda[: -len(".gcda")] + ".gcno"
    if not os.path.lexists(beside):
        os.symlink(gcno, beside)
    out = subprocess.run(["gcov", "--json-format", "--stdout", gcda],
                         capture_output=True, text=True, cwd=os.path.dirname(gcda)).stdout
    lines = set()
    for text in out.splitlines():
        if not text.startswith("{"):
            continue
        for f in json.loads(text).get("files", []):
            if ours(f["file"]):
                name = os.path.relpath(os.path.realpath(f["file"]), ROOT)
                lines.update((name, ln["line_number"]) for ln in f["lines"] if ln["count"] > 0)
    return frozenset(lines)


def reached_lines(coverage_dir, dirs, notes):
    """For each directory of dirs, the (file, line) of our sources that its
    counters mark as run."""
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 2) as pool:
        files = dict(zip(dirs, pool.map(
            lambda d: counter_files(os.path.join(coverage_dir, d), notes), dirs)))
    unique = {}
    for found in files.values():
        for gcno, digest, gcda in found:
            unique.setdefault((gcno, digest), gcda)
    keys = list(unique)
    with concurrent.futures.ProcessPoolExecutor(os.cpu_count() or 2) as pool:
        lines = dict(zip(keys, pool.map(lines_of_counters, [k[0] for k in keys],
                                        [unique[k] for k in keys], chunksize=16)))
    return {d: frozenset().union(*(lines[(gcno, digest)] for gcno, digest, _ in found))
            for d, found in files.items()}


def lost_processes(test_dir, build_dir):
    """The programs of ours (or interpreters, which may load our objects)
    among the test's processes that ended without writing their counters
    before the test ended."""
    lost = []
    for record in glob.glob(os.path.join(test_dir, "processes", "*[0-9]")):
        text = Path(record).read_text(errors="replace")
        # One that outlived its test is a fixture's, ended by its tear-down.
        if text.endswith(" ended") or os.path.exists(record + ".outlived"):
            continue
        exe = text
        if exe.startswith(build_dir + os.sep) or os.path.basename(exe).startswith("python"):
            lost.append(exe)
    return lost


def junit_seconds(path):
    """Seconds per node id from a JUnit report of pytest's."""
    seconds = {}
    for case in ET.parse(path).getroot().iter("testcase"):
        module = case.get("classname", "").split(".")
        # classname is dotted: the file's path, then any classes.
        path_parts, classes = [], []
        for part in module:
            (classes if path_parts and (ROOT / "/".join(path_parts)).with_suffix(".py").exists()
             else path_parts).append(part)
        nodeid = "/".join(path_parts) + ".py::" + "::".join(classes + [case.get("name")])
        seconds[nodeid] = float(case.get("time", 0))
    return seconds


def greedy_cover(universe, reach, seconds, chosen, times):
    """Adds to `chosen` tests until each line of `universe` is reached by
    `times` chosen tests (or by all that reach it), the most lines still
    wanted per second first (lazy evaluation: a test's gain only shrinks).
    More than once, because what a test reaches through the timing of its
    processes (a server a module's tests share, a progress line) may differ
    from run to run. Returns the lines the chosen tests reach."""
    wanted = {}
    for t, lines in reach.items():
        for line in lines & universe:
            wanted[line] = wanted.get(line, 0) + 1
    wanted = {line: min(n, times) for line, n in wanted.items()}

    def take(t):
        chosen.add(t)
        for line in reach[t]:
            if wanted.get(line):
                wanted[line] -= 1

    def gain(t):
        return sum(1 for line in reach[t] if wanted.get(line))

    for t in list(chosen):
        take(t)
    heap = [(-gain(t) / seconds[t], t) for t in reach if t not in chosen]
    heap = [entry for entry in heap if entry[0] < 0]
    heapq.heapify(heap)
    while heap:
        _, t = heapq.heappop(heap)
        g = gain(t)
        if not g:
            continue
        ratio = -g / seconds[t]
        if heap and ratio > heap[0][0]:
            heapq.heappush(heap, (ratio, t))
            continue
        take(t)
    return set().union(*(reach[t] for t in chosen))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--select", action="store_true", help="write the list again")
    parser.add_argument("--times", help="a sanitizer pass's JUnit report, for the weights")
    parser.add_argument("--covered", dest="times_covered", type=int, default=2,
                        help="how many chosen tests must reach each line (default 2)")
    parser.add_argument("coverage_dir")
    parser.add_argument("build_dir")
    args = parser.parse_args()
    coverage_dir, build_dir = (os.path.realpath(a) for a in (args.coverage_dir, args.build_dir))

    notes = {os.path.relpath(p, "/"): p
             for p in glob.glob(os.path.join(build_dir, "**", "*.gcno"), recursive=True)}
    tests = {}
    for manifest in glob.glob(os.path.join(coverage_dir, "manifest-*.jsonl")):
        with open(manifest) as f:
            for text in f:
                entry = json.loads(text)
                tests[entry["test"]] = entry
    dirs = [d for d in os.listdir(coverage_dir) if os.path.isdir(os.path.join(coverage_dir, d))]
    by_dir = reached_lines(coverage_dir, dirs, notes)
    # Between tests (collection, for one) the pytest process runs what every
    # pass runs.
    between = set().union(*(lines for d, lines in by_dir.items() if d.startswith("in-process-")))
    reach = {t: by_dir.get(e["dir"], frozenset()) for t, e in tests.items()}
    unmeasured = {}
    for t, e in tests.items():
        lost = lost_processes(os.path.join(coverage_dir, e["dir"]), build_dir)
        if e["outcome"] != "passed":
            unmeasured[t] = e["outcome"] + " under coverage"
        elif lost:
            unmeasured[t] = f"{len(lost)} process(es) ended without counters ({lost[0]})"
    universe = set().union(*reach.values()) - between
    always_by_fixture = {t for t, e in tests.items()
                         if set(e.get("fixtures", ())) & set(ALWAYS_WITH_FIXTURES)}
    # Counters written without a test's GCOV_PREFIX (a process started with
    # an environment of its own) belong to no test: the run says nothing
    # sure about the tests that started them.
    stray = [p for p in glob.glob(os.path.join(build_dir, "**", "*.gcda"), recursive=True)
             if not p.startswith(coverage_dir + os.sep)]
    for p in stray[:5]:
        print(f"  counters of no test (a process without GCOV_PREFIX): {p}")
    if stray:
        print(f"sanitizer coverage: {len(stray)} counter files belong to no test")
        return 1

    for t, why in sorted(unmeasured.items()):
        print(f"  kept in the pass, not measured whole: {t}: {why}")

    if args.select:
        seconds = {t: max(e["seconds"], 0.001) for t, e in tests.items()}
        if args.times:
            sanitized = junit_seconds(args.times)
            ratios = [sanitized[t] / seconds[t] for t in tests if sanitized.get(t, 0) > 0]
            scale = statistics.median(ratios) if ratios else 1.0
            seconds = {t: max(sanitized[t], 0.001) if sanitized.get(t, 0) > 0 else s * scale
                       for t, s in seconds.items()}
        chosen = {t for t in ALWAYS if t in tests} | set(unmeasured) | always_by_fixture
        covered = greedy_cover(universe, reach, seconds, chosen, args.times_covered)
        assert covered >= universe
        left_out = sorted(set(tests) - chosen)
        LEFT_OUT_FILE.write_text(HEADER + "".join(t + "\n" for t in left_out), encoding="utf-8")
        print(f"sanitizer selection: {len(chosen)} of {len(tests)} tests cover the "
              f"{len(universe | between)} native lines the suites reach "
              f"(about {sum(seconds[t] for t in chosen):.0f} s of "
              f"{sum(seconds.values()):.0f} s); {len(left_out)} listed in "
              f"{LEFT_OUT_FILE.relative_to(ROOT)}")
        return 0

    listed = read_left_out() if LEFT_OUT_FILE.exists() else set()
    problems = 0
    for t in sorted(listed - set(tests)):
        print(f"  listed but not run by the coverage run (gone, renamed or no_asan): {t}")
        problems += 1
    for t in sorted(listed & (set(unmeasured) | set(ALWAYS) | always_by_fixture)):
        print(f"  listed but must stay in the pass: {t}")
        problems += 1
    in_pass = between.union(*(reach[t] for t in tests if t not in listed))
    missing = {}
    for t in listed & set(tests):
        for line in reach[t] - in_pass:
            missing.setdefault(line, []).append(t)
    total = len(in_pass | set(missing))
    print(f"sanitizer coverage: {len(in_pass)} of {total} native lines the tests reach "
          f"are reached by the sanitizer pass ({len(tests) - len(listed & set(tests))} of "
          f"{len(tests)} tests)")
    for (path, line), who in sorted(missing.items()):
        print(f"  {path}:{line} only by {', '.join(sorted(who)[:3])}"
              + (f" and {len(who) - 3} more" if len(who) > 3 else ""))
    return 1 if missing or problems else 0


if __name__ == "__main__":
    sys.exit(main())
