#!/usr/bin/env python3
"""Checks the sanitizer pass's selection against per-test native coverage.

    sanitizer_coverage.py COVERAGE_DIR BUILD_DIR

COVERAGE_DIR is what tests/native_coverage.py wrote during a pytest run
against BUILD_DIR (a build with --coverage): one directory of counters per
test and manifests saying whether `make test-asan` runs that test. Prints
every line of our native sources (analysis/, wrapper/, tools/,
bundle_check/) that some test reaches but no test of the sanitizer pass
does, with the tests that reach it, and exits 1 if there is any: a test
marked `sanitized_elsewhere` that reaches such a line must lose the mark.
"""

import concurrent.futures
import glob
import json
import os
import re
import subprocess
import sys

OURS = re.compile(r"/(analysis|wrapper|tools|bundle_check)/")


def reached_lines(test_dir, notes):
    """(file, line) of our sources that the counters under test_dir mark as run."""
    counters = glob.glob(os.path.join(test_dir, "**", "*.gcda"), recursive=True)
    by_dir = {}
    for gcda in counters:
        # gcov wants the notes file beside the counters.
        gcno = notes.get(os.path.relpath(gcda, test_dir)[: -len(".gcda")] + ".gcno")
        if gcno is None:
            continue
        beside = gcda[: -len(".gcda")] + ".gcno"
        if not os.path.lexists(beside):
            os.symlink(gcno, beside)
        by_dir.setdefault(os.path.dirname(gcda), []).append(gcda)
    lines = set()
    for obj_dir, files in by_dir.items():
        out = subprocess.run(["gcov", "--json-format", "--stdout", "-o", obj_dir, *files],
                             capture_output=True, text=True, cwd=test_dir).stdout
        for text in out.splitlines():
            if not text.startswith("{"):
                continue
            for f in json.loads(text).get("files", []):
                if OURS.search(f["file"]):
                    lines.update((f["file"], ln["line_number"])
                                 for ln in f["lines"] if ln["count"] > 0)
    return lines


def main():
    coverage_dir, build_dir = (os.path.realpath(a) for a in sys.argv[1:3])
    notes = {os.path.relpath(p, "/"): p
             for p in glob.glob(os.path.join(build_dir, "**", "*.gcno"), recursive=True)}
    tests = {}
    for manifest in glob.glob(os.path.join(coverage_dir, "manifest-*.jsonl")):
        with open(manifest) as f:
            for text in f:
                entry = json.loads(text)
                tests[entry["dir"]] = entry
    dirs = [d for d in os.listdir(coverage_dir) if os.path.isdir(os.path.join(coverage_dir, d))]
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 2) as pool:
        reached = dict(zip(dirs, pool.map(
            lambda d: reached_lines(os.path.join(coverage_dir, d), notes), dirs)))

    def sanitized(d):
        return d.startswith("in-process-") or tests.get(d, {}).get("sanitized", True)

    in_pass = set().union(*(lines for d, lines in reached.items() if sanitized(d)))
    missing = {}
    for d, lines in reached.items():
        if not sanitized(d):
            for line in lines - in_pass:
                missing.setdefault(line, []).append(tests[d]["test"])
    total = len(in_pass | set(missing))
    print(f"sanitizer coverage: {len(in_pass)} of {total} native lines the tests reach "
          f"are reached by the sanitizer pass")
    for (path, line), who in sorted(missing.items()):
        print(f"  {path}:{line} only by {', '.join(sorted(who)[:3])}"
              + (f" and {len(who) - 3} more" if len(who) > 3 else ""))
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
