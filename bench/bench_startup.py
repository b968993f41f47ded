"""Start-up and per-block cost of korvane-detect, each beside its reference.

    python bench/bench_startup.py [--content mixed|noise] [--repeats N] [--check]

Four comparisons, each measured side by side in one run (the two sides
alternate, best of --repeats):

  1. korvane-detect on a 1 s file (whole run: start, one block, shut-down)
     against `python -c "import numpy, scipy.signal"` in a reference
     environment with NumPy 2.5.5 and SciPy 1.18.1, which this script makes
     once (a venv in build/bench-startup/, from the same Python 3.12 as
     .venv): what importing the analysis' dependencies costs any Python
     program.
  2. korvane-detect --jobs 0 (one worker per core) on 1 h of 16 kHz audio
     against ffmpeg -af silencedetect on the same file (Debian's ffmpeg,
     installed with apt-get when missing and running as root).
  3. The tool's analysis phase with --jobs 1 per 1 s block (from its
     --verbose lines: first block to last) against libkorvane.detect_signal
     called in a Python loop over the same blocks, decoded as libsndfile
     decodes them (16-bit PCM / 32768). The loop runs in a fresh process
     per round, one pass, like the tool, with OPENBLAS_NUM_THREADS=1 and
     glibc's mmap and trim thresholds raised as the tool raises them, so
     that the ratio is the tool's own cost per block and not the allocator.
  4. korvane-detect --jobs 1 on the hour: seconds of audio per second of
     wall time.

Each of the tool's runs is measured twice: cold (--no-server: a process of
its own starts and shuts down its interpreter) and warm (served by the
per-user server, which this script starts in a runtime directory of its
own and stops at the end). The targets are checked on the warm runs, the
tool's default once a server runs; the cold ratios are printed beside them.

The hour file and the 1 s file are bench_cli.py's (build/bench-cli/).
--check exits 1 when a target is missed. Timings on a shared machine are
noisy: the sides of each comparison alternate so that load hits both, and
the load average is printed.
"""

import argparse
import json
import os
import contextlib
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import bench_cli

ROOT = bench_cli.ROOT
LIB_DIR = bench_cli.LIB_DIR
TOOL = bench_cli.TOOL
HOUR = bench_cli.HOUR
RATE = bench_cli.RATE

REFERENCE_PINS = ("numpy==2.5.5", "scipy==1.18.1")
REFERENCE_VENV = LIB_DIR / "bench-startup" / "reference-venv"
IMPORT = "import numpy, scipy.signal"

SHORT_TARGET = 0.5  # tool on 1 s / reference import
PARALLEL_TARGET = 1.0  # tool --jobs 0 on 1 h / ffmpeg
BLOCK_TARGET = 1.2  # tool per block / detect_signal per block
REALTIME_TARGET = 2000.0  # tool --jobs 1 on 1 h, x real time

# As korvane-detect's keep_freed_memory().
TUNABLES = "glibc.malloc.mmap_threshold=67108864:glibc.malloc.trim_threshold=134217728"

LOOP = r"""
import sys, time, wave
import numpy as np
import libkorvane
with wave.open(sys.argv[1]) as w:
    x = np.frombuffer(w.readframes(w.getnframes()), "<i2").astype(np.float64) / 32768.0
n = int(sys.argv[2])
blocks = [x[i:i + n].copy() for i in range(0, len(x), n)]
start = time.perf_counter()
for b in blocks:
    libkorvane.detect_signal(b, int(sys.argv[3]))
print(time.perf_counter() - start, len(blocks))
"""


def reference_python():
    """The reference environment's interpreter, made once from the Python
    that .venv was made from."""
    python = REFERENCE_VENV / "bin" / "python"
    stamp = REFERENCE_VENV / "pins.txt"
    pins = "\n".join(REFERENCE_PINS) + "\n"
    if python.exists() and stamp.exists() and stamp.read_text() == pins:
        return python
    base = Path(sys.base_prefix) / "bin" / f"python{sys.version_info[0]}.{sys.version_info[1]}"
    print(f"making the reference environment {REFERENCE_VENV} ({', '.join(REFERENCE_PINS)})",
          file=sys.stderr)
    subprocess.run([str(base), "-m", "venv", "--clear", str(REFERENCE_VENV)], check=True)
    subprocess.run([str(python), "-m", "pip", "install", "-q", "--disable-pip-version-check",
                    "--no-input", *REFERENCE_PINS], check=True)
    stamp.write_text(pins)
    return python


def timed(cmd, env=None):
    start = time.perf_counter()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env, check=True)
    return time.perf_counter() - start


def loop_per_block(path):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", GLIBC_TUNABLES=TUNABLES,
               PYTHONPATH=str(LIB_DIR))
    out = subprocess.run([sys.executable, "-c", LOOP, str(path), str(RATE), str(RATE)], env=env,
                         stdout=subprocess.PIPE, text=True, check=True).stdout.split()
    return float(out[0]) / int(out[1])


def tool_per_block(path, served_env=None):
    """Wall time of --jobs 1 and its analysis phase per block."""
    wall, _, _, phase = bench_cli.run_tool([path], 1, served_env)
    return wall, phase / HOUR  # 1 s blocks


@contextlib.contextmanager
def warm_server():
    """The environment of runs served by a server of their own, started
    here and stopped (and waited for) at the end."""
    with tempfile.TemporaryDirectory(prefix="bench-startup-") as runtime:
        os.chmod(runtime, 0o700)
        env = {k: v for k, v in os.environ.items() if k != "KORVANE_DETECT_SERVER"}
        env["XDG_RUNTIME_DIR"] = runtime
        subprocess.run([str(TOOL), "--server", "start"], env=env, check=True,
                       stderr=subprocess.DEVNULL)
        try:
            yield env
        finally:
            subprocess.run([str(TOOL), "--server", "stop"], env=env, stdout=subprocess.DEVNULL)
            deadline = time.monotonic() + 60
            while subprocess.run([str(TOOL), "--server", "status"], env=env,
                                 stdout=subprocess.DEVNULL).returncode == 0:
                if time.monotonic() > deadline:
                    sys.exit("the benchmark's server did not stop")
                time.sleep(0.1)


def versions(python):
    code = "import json, numpy, scipy; print(json.dumps([numpy.__version__, scipy.__version__]))"
    return json.loads(subprocess.run([str(python), "-c", code], stdout=subprocess.PIPE, text=True,
                                     check=True).stdout)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--content", choices=["mixed", "noise"], default="mixed")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--check", action="store_true", help="exit 1 when a target is missed")
    args = parser.parse_args(argv)
    if not TOOL.exists():
        sys.exit(f"{TOOL} not found: run 'make build' first")
    ffmpeg, note = bench_cli.ensure_ffmpeg()
    if not ffmpeg:
        sys.exit(f"ffmpeg is needed for the comparison on the hour: {note}")

    reference = reference_python()
    hour = bench_cli.make_file(args.content)
    short = bench_cli.make_short()
    ref_env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    tool_short = [str(TOOL), "--format", "jsonl", "--quiet", str(short)]
    tool_parallel = [str(TOOL), "--format", "jsonl", "--quiet", "--jobs", "0", str(hour)]
    cold = ["--no-server"]

    with warm_server() as served:
        timed(tool_short[:1] + cold + tool_short[1:])  # page cache, and .pyc files
        timed(tool_short, served)
        timed([str(reference), "-c", IMPORT], ref_env)
        runs = {k: [] for k in ("short", "short warm", "import", "parallel", "parallel warm",
                                "ffmpeg", "serial", "serial warm", "tool block",
                                "tool block warm", "loop block")}
        for _ in range(args.repeats):
            runs["short"].append(timed(tool_short[:1] + cold + tool_short[1:]))
            runs["short warm"].append(timed(tool_short, served))
            runs["import"].append(timed([str(reference), "-c", IMPORT], ref_env))
            runs["parallel"].append(timed(tool_parallel[:1] + cold + tool_parallel[1:]))
            runs["parallel warm"].append(timed(tool_parallel, served))
            runs["ffmpeg"].append(bench_cli.run_ffmpeg(ffmpeg, hour)[0])
            for suffix, env in (("", None), (" warm", served)):
                wall, block = tool_per_block(hour, env)
                runs["serial" + suffix].append(wall)
                runs["tool block" + suffix].append(block)
            runs["loop block"].append(loop_per_block(hour))
    best = {k: min(v) for k, v in runs.items()}

    ref_versions = versions(reference)
    own_versions = versions(sys.executable)
    print(f"korvane-detect with NumPy {own_versions[0]}, SciPy {own_versions[1]}; reference "
          f"environment NumPy {ref_versions[0]}, SciPy {ref_versions[1]}; {bench_cli.cores()} cores, "
          f"best of {args.repeats}, load average {os.getloadavg()[0]:.1f} at the end")
    print(f"1 h file: 16 kHz mono 16-bit WAV ({args.content}), 1 s blocks; "
          "cold: --no-server, warm: served")
    print()
    rows = [
        ("korvane-detect, 1 s file, cold", best["short"]),
        ("korvane-detect, 1 s file, warm", best["short warm"]),
        (f"python -c '{IMPORT}' (reference env)", best["import"]),
        ("korvane-detect --jobs 0, 1 h, cold", best["parallel"]),
        ("korvane-detect --jobs 0, 1 h, warm", best["parallel warm"]),
        ("ffmpeg -af silencedetect, 1 h", best["ffmpeg"]),
        ("korvane-detect --jobs 1, 1 h, cold", best["serial"]),
        ("korvane-detect --jobs 1, 1 h, warm", best["serial warm"]),
    ]
    for name, t in rows:
        print(f"  {name:56} {t:8.3f} s")
    for name, key in (("korvane-detect --jobs 1, analysis per block, cold", "tool block"),
                      ("korvane-detect --jobs 1, analysis per block, warm", "tool block warm"),
                      ("detect_signal in a Python loop, per block", "loop block")):
        print(f"  {name:56} {best[key] * 1e3:8.3f} ms")

    def ratios(suffix):
        return (best["short" + suffix] / best["import"],
                best["parallel" + suffix] / best["ffmpeg"],
                best["tool block" + suffix] / best["loop block"],
                HOUR / best["serial" + suffix])

    short_ratio, parallel_ratio, block_ratio, realtime = ratios(" warm")
    cold_ratios = ratios("")
    print()
    print("  cold, for comparison: 1 s file {:.2f}x, --jobs 0 {:.2f}x, per block {:.2f}x, "
          "--jobs 1 {:.0f}x real time".format(*cold_ratios))
    checks = [
        (f"1 s file, warm: tool / reference import <= {SHORT_TARGET}x",
         short_ratio <= SHORT_TARGET, f"{short_ratio:.2f}x"),
        (f"1 h, --jobs 0, warm: tool / ffmpeg <= {PARALLEL_TARGET}x",
         parallel_ratio <= PARALLEL_TARGET, f"{parallel_ratio:.2f}x"),
        (f"per block, warm: tool / detect_signal loop <= {BLOCK_TARGET}x",
         block_ratio <= BLOCK_TARGET, f"{block_ratio:.2f}x"),
        (f"1 h, --jobs 1, warm >= {REALTIME_TARGET:.0f}x real time",
         realtime >= REALTIME_TARGET, f"{realtime:.0f}x"),
    ]
    return bench_cli.report_checks(checks, args.check)


if __name__ == "__main__":
    sys.exit(main())
