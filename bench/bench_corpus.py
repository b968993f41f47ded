"""analyze_corpus on a local Dask cluster beside korvane-detect --jobs 0.

    python bench/bench_corpus.py [--files 20] [--minutes 30] [--repeats 2] [--check]

Makes (once, cached in build/bench-corpus/) --files 16 kHz mono 16-bit WAV
files of --minutes each (default 20 x 30 min = 10 h), of the mixed content
of bench_cli.py (each file starts at another point of its cycles), and
analyses them with 1 s blocks, in the same run:

  korvane-detect --jobs 0 --format jsonl        (standard output to /dev/null)
  analyze_corpus on a LocalCluster with one single-threaded worker process
  per core, default task_seconds (600), the records iterated and dropped
  the same, with out=results.parquet

Each is the best wall time of --repeats runs; "x real time" is seconds of
audio per second of wall time. The cluster is started once before the runs
(its start-up is printed on its own; the tool's start-up is in its times):
a cluster serves many runs. Scheduler overhead: from Dask's task stream,
per worker, the idle time between the end of one task and the start of the
next while tasks were waiting, against the tasks' compute time; and the
task's compute time against the time run_task measured inside itself.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
LIB_DIR = Path(os.environ.get("KORVANE_LIB_DIR", ROOT / "build")).resolve()
TOOL = LIB_DIR / "bundle" / "bin" / "korvane-detect"
CACHE = LIB_DIR / "bench-corpus"
sys.path[:0] = [str(LIB_DIR), str(ROOT), str(ROOT / "scripts"), str(ROOT / "bench")]

from bench_cli import RATE, cores, cycle, report_checks  # noqa: E402
from pcm_wav import open_wav  # noqa: E402

THROUGHPUT_TARGET = 0.8  # analyze_corpus over korvane-detect --jobs 0
OVERHEAD_TARGET = 0.05  # scheduler overhead per task, of the task's time


def make_files(count, minutes):
    CACHE.mkdir(parents=True, exist_ok=True)
    cycles = [cycle(seed) for seed in range(10)]
    per_file = minutes * 60 // 20
    paths = []
    for i in range(count):
        path = CACHE / f"part{i:02d}_{minutes}min.wav"
        if not (path.exists() and path.stat().st_size == 44 + per_file * 20 * RATE * 2):
            tmp = path.with_suffix(".tmp")
            with open_wav(tmp, RATE) as write:
                for k in range(per_file):
                    write(cycles[(i + k) % 10])
            tmp.rename(path)
        paths.append(path)
    return paths


def run_tool(paths):
    start = time.perf_counter()
    # In a process of its own, its start-up inside its time: a warm server
    # (one is started by any earlier run) would leave it out.
    proc = subprocess.run([str(TOOL), "--no-server", "--format", "jsonl", "--quiet", "--jobs", "0",
                           *map(str, paths)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          text=True)
    if proc.returncode != 0:
        sys.exit(f"korvane-detect failed ({proc.returncode}):\n{proc.stderr}")
    return time.perf_counter() - start


def run_corpus(client, paths, out=None):
    import korvane_detect as kd

    start = time.perf_counter()
    names = [str(p) for p in paths]
    if out is None:
        count = sum(1 for _ in kd.analyze_corpus(names, client=client, progress=False))
    else:
        count = kd.analyze_corpus(names, client=client, progress=False, out=out).records
    return time.perf_counter() - start, count


def overhead(client, paths):
    """Idle time between tasks on a worker, and the compute time outside
    run_task, both as shares of the tasks' compute time."""
    from distributed import get_task_stream

    from korvane_detect._corpus import Options, outcomes, plan_tasks

    tasks = plan_tasks([str(p) for p in paths], Options(), 600.0)
    inside = 0.0
    start = time.perf_counter()
    with get_task_stream(client) as stream:
        for _, outcome in outcomes(client, tasks, Options()):
            inside += outcome.seconds
    wall = time.perf_counter() - start
    by_worker = {}
    for t in stream.data:
        for s in t["startstops"]:
            if s["action"] == "compute":
                by_worker.setdefault(t["worker"], []).append((s["start"], s["stop"]))
    compute = sum(stop - start for spans in by_worker.values() for start, stop in spans)
    gaps = []
    for spans in by_worker.values():
        spans.sort()
        # Clamped: a worker stamps the next start before the last stop at times.
        gaps += [max(0.0, b[0] - a[1]) for a, b in zip(spans, spans[1:])]
    return len(tasks), compute, inside, sum(gaps), len(gaps), wall


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=20)
    parser.add_argument("--minutes", type=int, default=30)
    parser.add_argument("--repeats", type=int, default=2)
    parser.add_argument("--check", action="store_true", help="exit 1 when a target is missed")
    args = parser.parse_args(argv)
    if not TOOL.exists():
        sys.exit(f"{TOOL} not found: run 'make build' first")
    from distributed import Client

    from korvane_detect._corpus import local_cluster

    n = cores()
    load = os.getloadavg()[0]
    paths = make_files(args.files, args.minutes)
    audio = args.files * args.minutes * 60.0
    began = time.perf_counter()
    cluster = local_cluster(n)
    client = Client(cluster)
    client.wait_for_workers(n)
    client.run(lambda: __import__("korvane_detect._corpus"))  # the package on each worker
    startup = time.perf_counter() - began
    try:
        # In turns, so that a change in the machine's load hits all alike.
        tool = corpus = parquet = float("inf")
        with tempfile.TemporaryDirectory() as tmp:
            for _ in range(args.repeats):
                tool = min(tool, run_tool(paths))
                corpus = min(corpus, run_corpus(client, paths)[0])
                parquet = min(parquet, run_corpus(client, paths, Path(tmp) / "results.parquet")[0])
        tasks, compute, inside, idle, gaps, stream_wall = overhead(client, paths)
    finally:
        client.close()
        cluster.close()

    print(f"analyze_corpus vs korvane-detect --jobs 0: {args.files} files x {args.minutes} min "
          f"= {audio / 3600:.1f} h of 16 kHz mono, 1 s blocks, {n} cores")
    print(f"best of {args.repeats} in turns; load average before {load:.1f}; cluster start-up {startup:.2f} s ({n} workers), "
          f"not in the times below")
    print(f"load average after {os.getloadavg()[0]:.1f}\n")
    print(f"{'run':48} {'wall':>8} {'x real time':>12} {'per core':>9}")
    for name, wall in [("korvane-detect --jobs 0 (jsonl to /dev/null)", tool),
                       ("analyze_corpus, records iterated", corpus),
                       ("analyze_corpus, out=results.parquet", parquet),
                       ("analyze_corpus incl. cluster start-up", corpus + startup)]:
        print(f"{name:48} {wall:7.2f}s {audio / wall:11,.0f}x {audio / wall / n:8,.0f}x")
    per_task = compute / tasks
    print(f"\n{tasks} tasks of <= 600 s: compute {per_task:.3f} s a task (run_task inside itself "
          f"{inside / tasks:.3f} s); idle between tasks on a worker {idle / max(gaps, 1) * 1000:.1f} ms "
          f"a task ({gaps} gaps)")
    # Everything the workers were not computing, the tail of the run (when
    # fewer tasks than workers are left) included, per task.
    spare = (n * stream_wall - compute) / tasks
    print(f"end to end: {n} workers x {stream_wall:.2f} s wall - the compute = {spare * 1000:.0f} ms a "
          f"task ({spare / per_task:.1%} of its time; the tail of the run included)")
    share = idle / max(gaps, 1) / per_task
    outside = (compute - inside) / compute
    checks = [
        (f"analyze_corpus throughput >= {THROUGHPUT_TARGET}x korvane-detect --jobs 0",
         tool / corpus >= THROUGHPUT_TARGET, f"{tool / corpus:.2f}x"),
        (f"scheduler idle per task < {OVERHEAD_TARGET:.0%} of the task's time",
         share < OVERHEAD_TARGET, f"{share:.2%}"),
        (f"task compute outside run_task < {OVERHEAD_TARGET:.0%}",
         outside < OVERHEAD_TARGET, f"{outside:.2%}"),
    ]
    return report_checks(checks, args.check)


if __name__ == "__main__":
    sys.exit(main())
