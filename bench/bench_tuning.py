"""Time of korvane-detect --tune on one hour of labelled audio, against a
plain run over the same hour.

    python bench/bench_tuning.py [--repeats N] [--check]

The hour is bench_cli.py's mixed file (cached in build/bench-cli/): a 20 s
cycle of speech with a 2 s pause, white and pink noise, dither silence and
a tone, labelled stretch by stretch (1260 labels, 3420 whole 1 s blocks).
Both runs are one process (--no-server, --jobs 1), best wall time of
--repeats. The tuning run reads every labelled block twice (its cells for
the search, then the analysis at the setting found). --check exits 1 when
the tuning run takes a minute or more.
"""

import argparse
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import bench_cli  # noqa: E402

TARGET_SECONDS = 60.0

# Per 20 s cycle: what a person calls each stretch.
CYCLE = [("signal", 0, 2), ("silent", 2, 4), ("signal", 4, 6), ("noise", 6, 10),
         ("noise", 11, 14), ("silent", 14, 18), ("signal", 18, 20)]


def labels(hour):
    path = bench_cli.CACHE / "hour_mixed_labels.txt"
    lines = [f"{verdict} {c * 20 + a} {c * 20 + b} {hour.name}"
             for c in range(bench_cli.HOUR // 20) for verdict, a, b in CYCLE]
    path.write_text("\n".join(lines) + "\n")
    return path


def timed(args):
    start = time.perf_counter()
    proc = subprocess.run([str(bench_cli.TOOL), "--no-server", "--quiet", *map(str, args)],
                          capture_output=True, text=True)
    wall = time.perf_counter() - start
    if proc.returncode != 0:
        sys.exit(f"korvane-detect failed ({proc.returncode}):\n{proc.stderr}")
    return wall, proc


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()
    hour = bench_cli.make_file("mixed")
    labelled = labels(hour)
    plain = min(timed(["--format", "jsonl", "--jobs", "1", hour])[0] for _ in range(args.repeats))
    runs = [timed(["--tune", labelled]) for _ in range(args.repeats)]
    tune, proc = min(runs, key=lambda r: r[0])
    first = proc.stdout.splitlines()[0]
    print(f"one hour, {len(CYCLE) * bench_cli.HOUR // 20} labels")
    print(f"  plain run (--jobs 1)      {plain:7.2f} s  {bench_cli.HOUR / plain:7.0f} x real time")
    print(f"  --tune                    {tune:7.2f} s  {bench_cli.HOUR / tune:7.0f} x real time"
          f"  ({tune / plain:.2f} x the plain run)")
    print(f"  {first}")
    if args.check and tune >= TARGET_SECONDS:
        print(f"MISSED: --tune took {tune:.1f} s, target under {TARGET_SECONDS:.0f} s")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
