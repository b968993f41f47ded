"""Throughput of korvane-detect on one hour of audio, beside ffmpeg's silencedetect.

    python bench/bench_cli.py [--content mixed|noise] [--hours N] [--repeats N] [--check]

Makes (once, cached in build/bench-cli/) a 1-hour 16 kHz mono 16-bit WAV and
runs, on the same file, with 1 s blocks and JSON Lines to /dev/null:

  korvane-detect --jobs 1
  korvane-detect --jobs <cores>
  ffmpeg -af silencedetect            (reference point; installed with apt-get
                                       when missing and running as root)

Each is timed as the best wall time of --repeats runs; "x real time" is
seconds of audio per second of wall time. From the tool's --verbose lines:
the start-up (until the last analysing process has its interpreter ready),
the analysis phase (from the first ready interpreter to the last analysed
block; with several processes it also holds the spread of their start-ups),
and the max RSS of each analysing process. A whole run on a 1 s file shows
the fixed cost of one process.

Every process spends its start-up importing numpy and scipy.signal before it
can analyse anything, and --jobs 1 pays that once too, so the wall-time
speed-up of --jobs N is bounded by (start-up + analysis) / start-up whatever
the number of cores; the speed-up of the analysis phase is printed beside it,
and so is what this machine gives any program: how fast as many copies of a
CPU-bound Python loop as there are cores run at once, against one alone.

--hours N gives the tool the hour file N times (N hours of audio in one run,
shared out across the workers file by file and run by run); ffmpeg is then
skipped. --content mixed (default) repeats a 20 s cycle of the sample kinds of
scripts/make_samples.py (speech with a pause, white and pink noise, dither
silence, a tone): 30 % of the blocks are silent, which the library answers
without a spectrogram. --content noise is white noise throughout, the
slowest case. --check exits 1 when a target is missed.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
LIB_DIR = Path(os.environ.get("KORVANE_LIB_DIR", ROOT / "build")).resolve()
TOOL = LIB_DIR / "bundle" / "bin" / "korvane-detect"
CACHE = LIB_DIR / "bench-cli"
sys.path.insert(0, str(ROOT / "scripts"))

import make_samples  # noqa: E402
from pcm_wav import open_wav, write_wav  # noqa: E402

RATE = 16000
HOUR = 3600
REALTIME_TARGET = 1000.0  # --jobs 1, x real time
SPEEDUP_TARGET = 0.8  # x cores, --jobs cores over --jobs 1


def cores():
    return len(os.sched_getaffinity(0))


def cycle(seed):
    """20 s of the sample kinds, mono, at RATE."""
    rng = np.random.default_rng(seed)
    parts = [
        make_samples.speech(RATE, rng),  # 6 s, 2 s of it silent
        make_samples.white_noise(RATE, rng),  # 4 s
        make_samples.pink_noise(RATE, rng),  # 4 s
        make_samples.silence(RATE, rng),  # 4 s
        make_samples.tone_stereo(RATE, rng)[: 2 * RATE, 0],  # 2 s, left channel
    ]
    return np.concatenate(parts)


def make_file(content):
    """The 1-hour file, made once per content kind."""
    CACHE.mkdir(parents=True, exist_ok=True)
    path = CACHE / f"hour_{content}.wav"
    if path.exists() and path.stat().st_size == 44 + HOUR * RATE * 2:
        return path
    tmp = path.with_suffix(".tmp")
    with open_wav(tmp, RATE) as write:
        if content == "noise":
            rng = np.random.default_rng(11)
            for _ in range(HOUR // 60):
                write(np.clip(0.2 * rng.standard_normal(60 * RATE), -1, 1))
        else:
            # Ten different cycles, repeated: 200 s of distinct audio.
            cycles = [cycle(seed) for seed in range(10)]
            for i in range(HOUR // 20):
                write(cycles[i % 10])
    tmp.rename(path)
    return path


def make_short():
    path = CACHE / "one_second.wav"
    if not path.exists():
        write_wav(path, make_samples.white_noise(RATE, np.random.default_rng(1))[:RATE], RATE)
    return path


def run_tool(paths, jobs, served_env=None):
    """Wall time and the max RSS (MiB) of each analysing process; in a
    process of its own, or served by the warm server that `served_env`
    (XDG_RUNTIME_DIR) leads to."""
    server = ["--no-server"] if served_env is None else []
    start = time.perf_counter()
    proc = subprocess.run([str(TOOL), *server, "--format", "jsonl", "--quiet", "--verbose", "--jobs", str(jobs),
                           *map(str, paths)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                          env=served_env)
    wall = time.perf_counter() - start
    if proc.returncode != 0:
        sys.exit(f"korvane-detect failed ({proc.returncode}):\n{proc.stderr}")
    rss = [float(m) for m in re.findall(r"max RSS ([0-9.]+) MiB", proc.stderr)]
    ready = [float(m) for m in re.findall(r"ready after ([0-9.]+) s", proc.stderr)]
    # Processes that analysed blocks: the first of them to be ready opens the phase.
    busy = [(float(r), float(last)) for r, last, blocks in
            re.findall(r"ready after ([0-9.]+) s, last block after ([0-9.]+) s, ([0-9]+) blocks",
                       proc.stderr) if int(blocks) > 0]
    phase = max(last for _, last in busy) - min(r for r, _ in busy) if busy else 0.0
    return wall, rss, max(ready, default=0.0), phase


SPIN = "import time\nt = time.perf_counter()\nx = 0\nfor i in range(10_000_000): x += i\nprint(time.perf_counter() - t)"


def parallel_ceiling(n):
    """How fast n copies of a CPU-bound loop run at once, relative to one
    alone: what n processes of any kind can gain on this machine."""
    def spin(copies):
        procs = [subprocess.Popen([sys.executable, "-c", SPIN], stdout=subprocess.PIPE, text=True)
                 for _ in range(copies)]
        return [float(p.communicate()[0]) for p in procs]
    alone = min(spin(1)[0] for _ in range(3))
    together = min(sum(spin(n)) / n for _ in range(3))
    return alone / together


def best(fn, repeats):
    runs = [fn() for _ in range(repeats)]
    return min(runs, key=lambda r: r[0])


def ensure_ffmpeg():
    if shutil.which("ffmpeg"):
        return "ffmpeg", None
    if os.geteuid() != 0 or not shutil.which("apt-get"):
        return None, "ffmpeg not installed (and not root to apt-get it)"
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")

    def apt_get(*args):
        return subprocess.run(["apt-get", *args], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              env=env).returncode

    install = ("install", "-y", "-qq", "--no-install-recommends", "ffmpeg")
    rc = apt_get(*install)
    if rc != 0:  # a fresh machine has no package lists yet
        rc = apt_get("update", "-qq") or apt_get(*install)
    if rc != 0 or not shutil.which("ffmpeg"):
        return None, "apt-get install ffmpeg failed"
    return "ffmpeg", None


def run_ffmpeg(ffmpeg, path):
    start = time.perf_counter()
    proc = subprocess.run([ffmpeg, "-nostdin", "-hide_banner", "-nostats", "-i", str(path),
                           "-af", "silencedetect=noise=-50dB:d=1", "-f", "null", "-"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    wall = time.perf_counter() - start
    if proc.returncode != 0:
        sys.exit(f"ffmpeg failed:\n{proc.stderr}")
    return wall, [], 0.0, 0.0


def report_checks(checks, check):
    """Prints (target, met, measured) rows; the exit status for --check."""
    width = max(48, *(len(what) for what, _, _ in checks))
    print()
    print(f"  {'target':{width}} {'measured':>10}  status")
    for what, ok, measured in checks:
        print(f"  {what:{width}} {measured:>10}  {'met' if ok else 'MISSED'}")
    return 1 if check and not all(ok for _, ok, _ in checks) else 0


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--content", choices=["mixed", "noise"], default="mixed")
    parser.add_argument("--hours", type=int, default=1, help="the hour file this many times over")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--check", action="store_true", help="exit 1 when a target is missed")
    args = parser.parse_args(argv)
    if not TOOL.exists():
        sys.exit(f"{TOOL} not found: run 'make build' first")

    n = cores()
    path = make_file(args.content)
    short = make_short()
    fixed, fixed_rss, _, _ = best(lambda: run_tool([short], 1), args.repeats)
    rows = []
    paths = [path] * args.hours
    audio = HOUR * args.hours
    for jobs in (1, n):
        rows.append((f"korvane-detect --jobs {jobs}", *best(lambda: run_tool(paths, jobs), args.repeats)))
    ffmpeg, note = ensure_ffmpeg() if args.hours == 1 else (None, None)
    if ffmpeg:
        rows.append(("ffmpeg -af silencedetect", *best(lambda: run_ffmpeg(ffmpeg, path), args.repeats)))

    ceiling = parallel_ceiling(n)
    load = os.getloadavg()[0]
    print(f"{args.hours} h of 16 kHz mono 16-bit WAV ({args.content}), 1 s blocks, {n} cores, "
          f"best of {args.repeats}, load average {load:.1f} at the end")
    print(f"whole run on a 1 s file (start, one block, shut-down): {fixed:.2f} s, "
          f"max RSS {max(fixed_rss):.0f} MiB")
    print("start-up: until the last interpreter is ready; analysis: first ready interpreter to last block")
    print()
    print(f"{'run':28} {'wall':>7} {'x real time':>12} {'start-up':>9} {'analysis':>9} {'max RSS/process':>16}")
    for name, wall, rss, ready, phase in rows:
        start = f"{ready:.2f}s" if ready else "-"
        analysis = f"{phase:.2f}s" if ready else "-"
        mem = f"{max(rss):.0f} MiB x {len(rss)}" if rss else "-"
        print(f"{name:28} {wall:6.2f}s {audio / wall:11.0f}x {start:>9} {analysis:>9} {mem:>16}")
    if note:
        print(f"{'ffmpeg -af silencedetect':28} skipped: {note}")

    (_, one, _, ready_one, phase_one), (_, many, _, _, phase_many) = rows[0], rows[1]
    speedup = one / many
    phase_speedup = phase_one / max(phase_many, 1e-9)
    print()
    print(f"machine: {n} copies of a CPU-bound loop at once each run at {ceiling:.2f} of the speed of one "
          f"alone, so no {n} processes gain more than {ceiling * n:.1f}x")
    print(f"speed-up --jobs {n} over --jobs 1: {speedup:.2f}x wall ({speedup / n:.2f} x cores; at most "
          f"{one / ready_one:.2f}x with a start-up of {ready_one:.2f} s); "
          f"{phase_speedup:.1f}x in the analysis phase ({phase_speedup / n:.2f} x cores)")
    checks = [
        (f"--jobs 1 >= {REALTIME_TARGET:.0f}x real time", audio / one >= REALTIME_TARGET, f"{audio / one:.0f}x"),
        (f"--jobs {n} speed-up >= {SPEEDUP_TARGET} x {n} = {SPEEDUP_TARGET * n:.1f}x",
         speedup >= SPEEDUP_TARGET * n, f"{speedup:.2f}x"),
        ("  the same, analysis phase only", phase_speedup >= SPEEDUP_TARGET * n, f"{phase_speedup:.2f}x"),
    ]
    return report_checks(checks, args.check)


if __name__ == "__main__":
    sys.exit(main())
