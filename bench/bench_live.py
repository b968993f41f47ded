"""Latency and throughput of korvane-detect on live streams.

    python bench/bench_live.py [--seconds N] [--streams N] [--in-phase] [--check]

A paced writer feeds 16 kHz mono 16-bit audio (a streamed WAV: no length in
its header) in 1 s blocks at real time; a block's latency is the time from
the return of the write of its last byte to the moment the tool's line for
it is read from the tool's output (a pipe, read line by line). Scenarios:

  one stream through a FIFO, --seconds of audio;
  --streams FIFOs in one process, each paced at real time, their seconds
      evenly out of phase (independent streams do not tick together;
      --in-phase makes them, the worst case), with the process's peak RSS
      from its --verbose line;
  the same audio (--seconds x 20) fed to standard input as fast as the
      writer can, against the same WAV read from a regular file: audio
      seconds per wall-clock second of the whole run, best of 3.

The audio repeats tone, noise and silence, so that the analysis does its
full work (a spectrogram) on two blocks in three. Targets: one stream p99
<= 20 ms; the streams p99 <= 50 ms and peak RSS <= 200 MB; the fed stream
>= 0.9x the throughput of the file. --check exits 1 when one is missed.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
LIB_DIR = Path(os.environ.get("KORVANE_LIB_DIR", ROOT / "build")).resolve()
TOOL = LIB_DIR / "bundle" / "bin" / "korvane-detect"
sys.path.insert(0, str(ROOT / "scripts"))

from pcm_wav import pcm16, write_wav  # noqa: E402

RATE = 16000
BLOCK_BYTES = 2 * RATE
TARGETS = {"one": 20.0, "many": 50.0, "rss": 200.0, "throughput": 0.9}


def audio(seconds, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(RATE) / RATE
    parts = [0.5 * np.sin(2 * np.pi * 440 * t), rng.normal(0, 0.2, RATE), np.zeros(RATE)]
    return np.concatenate([parts[k % 3] for k in range(seconds)])


def stream_header():
    return (b"RIFF\xff\xff\xff\xffWAVEfmt " + (16).to_bytes(4, "little") + (1).to_bytes(2, "little")
            + (1).to_bytes(2, "little") + RATE.to_bytes(4, "little")
            + (2 * RATE).to_bytes(4, "little") + (2).to_bytes(2, "little")
            + (16).to_bytes(2, "little") + b"data\xff\xff\xff\xff")


def percentile(values, p):
    return float(np.percentile(np.asarray(values), p)) if values else float("nan")


def paced(streams, seconds, tmp, in_phase=False):
    """Latencies (ms) of every block of `streams` paced FIFOs, and the
    tool's peak RSS (MiB)."""
    fifos = []
    for i in range(streams):
        path = Path(tmp) / f"s{i:02d}.wav"
        os.mkfifo(path)
        fifos.append(path)
    proc = subprocess.Popen([str(TOOL), "--quiet", "--verbose", *map(str, fifos)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    written = {}
    read = {}
    lock = threading.Lock()

    def reader():
        for line in proc.stdout:
            now = time.perf_counter()
            m = re.match(rb'\{"file":"([^"]*)","block":(\d+)', line)
            with lock:
                read[(m.group(1).decode(), int(m.group(2)))] = now

    data = pcm16(audio(seconds)).tobytes()
    # Writers start once the interpreter is up: its start-up is not latency.
    start = threading.Event()

    def writer(i, path):
        with open(path, "wb") as f:
            f.write(stream_header())
            f.flush()
            start.wait()
            t0 = first_tick + (0.0 if in_phase else i / streams)
            for k in range(seconds):
                delay = t0 + k - time.perf_counter()
                if delay > 0:
                    time.sleep(delay)
                f.write(data[k * BLOCK_BYTES:(k + 1) * BLOCK_BYTES])
                f.flush()
                done = time.perf_counter()
                with lock:
                    written[(str(path), k)] = done

    reading = threading.Thread(target=reader)
    reading.start()
    threads = [threading.Thread(target=writer, args=(i, p)) for i, p in enumerate(fifos)]
    for t in threads:
        t.start()
    time.sleep(3.0)  # the interpreter's start-up
    first_tick = time.perf_counter() + 0.5
    start.set()
    for t in threads:
        t.join()
    reading.join(timeout=120)
    err = proc.stderr.read()
    proc.wait(timeout=120)
    if proc.returncode != 0:
        sys.exit(f"korvane-detect failed: {err.decode()}")
    missing = [key for key in written if key not in read]
    if missing:
        sys.exit(f"{len(missing)} blocks without a line, e.g. {missing[0]}")
    latencies = [1000.0 * (read[key] - written[key]) for key in written]
    rss = max(float(m) for m in re.findall(rb"max RSS ([0-9.]+) MiB", err))
    return latencies, rss


def throughput(seconds, tmp):
    """Audio seconds per wall second: (regular file, fed stream), best of 3."""
    path = write_wav(Path(tmp) / "fast.wav", audio(seconds, seed=1), RATE)
    best = {"file": float("inf"), "stream": float("inf")}
    for _ in range(3):
        t = time.perf_counter()
        subprocess.run([str(TOOL), "--quiet", "-o", "/dev/null", str(path)], check=True)
        best["file"] = min(best["file"], time.perf_counter() - t)
        t = time.perf_counter()
        with open(path, "rb") as f:
            proc = subprocess.Popen([str(TOOL), "--quiet", "-o", "/dev/null", "-"],
                                    stdin=subprocess.PIPE)
            while chunk := f.read(65536):
                proc.stdin.write(chunk)
            proc.stdin.close()
            proc.wait()
        best["stream"] = min(best["stream"], time.perf_counter() - t)
        if proc.returncode != 0:
            sys.exit("korvane-detect failed on the fed stream")
    return seconds / best["file"], seconds / best["stream"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=int, default=25)
    parser.add_argument("--streams", type=int, default=32)
    parser.add_argument("--in-phase", action="store_true")
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()
    if not TOOL.exists():
        sys.exit(f"{TOOL} is missing: run make build")

    with tempfile.TemporaryDirectory() as tmp:
        one, _ = paced(1, args.seconds, tmp)
    with tempfile.TemporaryDirectory() as tmp:
        many, rss = paced(args.streams, args.seconds, tmp, args.in_phase)
    with tempfile.TemporaryDirectory() as tmp:
        file_rate, stream_rate = throughput(20 * args.seconds, tmp)

    print(f"live streams: 16000 Hz mono 16-bit, 1 s blocks, {args.seconds} s paced per stream, "
          f"{os.cpu_count()} CPUs")
    print(f"{'scenario':<28}{'blocks':>8}{'p50 ms':>9}{'p99 ms':>9}{'max ms':>9}")
    phase = "in phase" if args.in_phase else "out of phase"
    for name, lat in [("1 stream", one), (f"{args.streams} streams, {phase}", many)]:
        print(f"{name:<28}{len(lat):>8}{percentile(lat, 50):>9.2f}{percentile(lat, 99):>9.2f}"
              f"{max(lat):>9.2f}")
    ratio = stream_rate / file_rate
    print(f"\nthroughput on {20 * args.seconds} s of audio: regular file {file_rate:.0f}x real time, "
          f"fed stream {stream_rate:.0f}x ({ratio:.2f}x the file)")
    results = [
        ("one stream p99 <= 20 ms", percentile(one, 99), TARGETS["one"], "ms", True),
        (f"{args.streams} streams p99 <= 50 ms", percentile(many, 99), TARGETS["many"], "ms", True),
        (f"{args.streams} streams peak RSS <= 200 MB", rss * 1.048576, TARGETS["rss"], "MB", True),
        ("fed stream >= 0.9x the file", ratio, TARGETS["throughput"], "x", False),
    ]
    print(f"\n  {'target':<40}{'measured':>12}   status")
    missed = False
    for name, value, target, unit, at_most in results:
        ok = value <= target if at_most else value >= target
        missed |= not ok
        print(f"  {name:<40}{value:>10.2f} {unit:<2}  {'met' if ok else 'MISSED'}")
    if args.check and missed:
        sys.exit(1)


if __name__ == "__main__":
    main()
