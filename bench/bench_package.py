"""korvane_detect on one hour of audio: analyze_file against korvane-detect,
and plot.

    python bench/bench_package.py [--content mixed|noise] [--repeats N] [--check]

On the 1-hour 16 kHz mono WAV of bench_cli.py (made once, cached in
build/bench-cli/), in the same run:

  korvane-detect --jobs 1   its analysis phase, from its --verbose lines
                            (interpreter ready to last block): start-up excluded
  analyze_file              in a fresh process, after importing the package:
                            every record of the file, with the default 1 s blocks
  plot                      in a fresh process: wall time of plot(file, png) (the
                            analysis, the decimated spectrogram, the picture) and
                            its peak resident size above the process's size
                            before the call (VmHWM after resetting it)

Each is the best of --repeats runs. Targets: analyze_file at least 0.8x the
tool's throughput; plot under 5 s and under 300 MB. --check exits 1 when one
is missed. The library comes from $KORVANE_LIB_DIR (default build/), the
package from the checkout.
"""

import argparse
import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "bench"))

import bench_cli  # noqa: E402

THROUGHPUT_TARGET = 0.8  # analyze_file over korvane-detect --jobs 1
PLOT_SECONDS = 5.0
PLOT_MB = 300.0

ANALYZE = """
    import json, sys, time
    import korvane_detect
    # The package loads its modules (NumPy, SciPy, the library) on first
    # use: that is start-up, as the tool's interpreter start is.
    analyze_file = korvane_detect.analyze_file
    start = time.perf_counter()
    blocks = sum(1 for _ in analyze_file(sys.argv[1]))
    print(json.dumps({"seconds": time.perf_counter() - start, "blocks": blocks}))
"""

PLOT = """
    import json, sys, time
    import korvane_detect

    def status(key):
        with open("/proc/self/status") as f:
            return next(int(l.split()[1]) for l in f if l.startswith(key + ":")) / 1024.0

    plot = korvane_detect.plot  # loaded before the clock and the size, as above

    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets VmHWM to the current size
    before = status("VmRSS")
    start = time.perf_counter()
    plot(sys.argv[1], sys.argv[2])
    seconds = time.perf_counter() - start
    print(json.dumps({"seconds": seconds, "mb": status("VmHWM") - before, "before": before}))
"""


def in_python(code, *args):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(bench_cli.LIB_DIR), str(ROOT)])
    env.setdefault("PYTHONWARNINGS", "ignore")  # as the tool runs the library
    for name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
        env.setdefault(name, "1")  # as the tool does
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
                          capture_output=True, text=True, env=env, cwd="/")
    if proc.returncode != 0:
        sys.exit(f"failed:\n{proc.stderr}")
    return json.loads(proc.stdout)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--content", choices=["mixed", "noise"], default="mixed")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--check", action="store_true", help="exit 1 when a target is missed")
    args = parser.parse_args(argv)
    if not bench_cli.TOOL.exists():
        sys.exit(f"{bench_cli.TOOL} not found: run 'make build' first")

    path = bench_cli.make_file(args.content)
    audio = bench_cli.HOUR
    tool = min(bench_cli.run_tool([path], 1)[3] for _ in range(args.repeats))
    analyze = min((in_python(ANALYZE, path) for _ in range(args.repeats)),
                  key=lambda r: r["seconds"])
    out = bench_cli.CACHE / "plot.png"
    plots = [in_python(PLOT, path, out) for _ in range(args.repeats)]
    plot_s = min(p["seconds"] for p in plots)
    plot_mb = max(p["mb"] for p in plots)

    print(f"korvane_detect vs korvane-detect: 1 h of 16 kHz {args.content} audio, "
          f"{analyze['blocks']} blocks of 1 s, best of {args.repeats}")
    print(f"  korvane-detect --jobs 1, analysis phase   {tool:8.2f} s   {audio / tool:7.0f}x real time")
    print(f"  analyze_file                              {analyze['seconds']:8.2f} s   "
          f"{audio / analyze['seconds']:7.0f}x real time")
    print(f"  plot (analysis + spectrogram + PNG)       {plot_s:8.2f} s   "
          f"peak {plot_mb:.0f} MB above the {plots[0]['before']:.0f} MB before the call "
          f"(worst of {args.repeats})")
    ratio = tool / analyze["seconds"]
    checks = [
        (f"analyze_file throughput >= {THROUGHPUT_TARGET}x the tool's", f"{ratio:.2f}x",
         ratio >= THROUGHPUT_TARGET),
        (f"plot of 1 h < {PLOT_SECONDS:.0f} s", f"{plot_s:.2f} s", plot_s < PLOT_SECONDS),
        (f"plot of 1 h < {PLOT_MB:.0f} MB above the process", f"{plot_mb:.0f} MB",
         plot_mb < PLOT_MB),
    ]
    print()
    print(f"  {'target':54} {'measured':>10}   status")
    for what, measured, ok in checks:
        print(f"  {what:54} {measured:>10}   {'met' if ok else 'MISSED'}")
    return 1 if args.check and not all(ok for *_, ok in checks) else 0


if __name__ == "__main__":
    sys.exit(main())
