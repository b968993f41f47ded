"""The station monitor with many stations in real time.

    python bench/bench_monitor.py [--stations N] [--seconds N] [--check]

--stations FIFOs (64 by default), each fed 16 kHz mono 16-bit audio (a
streamed WAV) at real time in 0.1 s pieces, their phases spread over a
second; each station turns silent and back every 3 s (its own offset), so
that every station decides an event about every 3 s, each alerted by
webhook to a receiver in this process. Measured over --seconds after the
first block of every station:

  CPU per station: the monitor's user + system time over the wall time, per
      station, against korvane-detect reading the same FIFOs live in one
      process (the reference, measured in the same run);
  peak RSS (VmHWM) of either;
  alert delay: from the write of the last sample of the block that confirms
      a silence_start or silence_end to the webhook's arrival here (and, for
      comparison, to the event's log line read here from standard error);
  status: /status.json's size and the time to fetch it, polled twice a
      second as the page does.

Targets: RSS <= 400 MB, p99 alert delay <= 100 ms, status <= 1 MB and
<= 50 ms per fetch (p99). --check exits 1 when one is missed.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "tests")]

from monitor_helpers import Feed, Monitor, Receiver, station_toml  # noqa: E402
from conftest import LIB_DIR  # noqa: E402

RATE = 16000
TOOL = LIB_DIR / "bundle" / "bin" / "korvane-detect"
TARGETS = {"rss": 400.0, "delay": 100.0, "status_bytes": 1e6, "status_ms": 50.0}
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def peak_rss_mb(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
    return float("nan")


def start_feeds(directory, n, tag):
    feeds = [Feed(Path(directory) / f"{tag}{i}.fifo", "tone", rate=RATE) for i in range(n)]

    def begin(k, feed):
        time.sleep(k / n)  # phases spread over a second
        feed.start()

    starters = [threading.Thread(target=begin, args=(k, f)) for k, f in enumerate(feeds)]
    for t in starters:
        t.start()
    return feeds, starters


def toggle(feeds, stop):
    """Each station silent and back every 3 s, from its own offset."""
    begun = time.monotonic()
    while not stop.is_set():
        now = time.monotonic() - begun
        for k, feed in enumerate(feeds):
            phase = (now + 3.0 * k / len(feeds)) % 6.0
            feed.kind = "silence" if phase >= 3.0 else "tone"
        stop.wait(0.05)


def measure(pid, seconds, during=None):
    c0, t0 = cpu_seconds(pid), time.monotonic()
    end = t0 + seconds
    while time.monotonic() < end:
        if during:
            during()
        else:
            time.sleep(0.5)
    return (cpu_seconds(pid) - c0) / (time.monotonic() - t0), peak_rss_mb(pid)


def reference(directory, n, seconds):
    """korvane-detect on the same kind of FIFOs: its CPU and RSS."""
    feeds, starters = start_feeds(directory, n, "ref")
    proc = subprocess.Popen([str(TOOL), "--format", "events", "--quiet",
                             *(str(f.path) for f in feeds)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            env={k: v for k, v in os.environ.items() if not k.startswith("PYTHON")})
    for t in starters:
        t.join()
    while any(f.written < 2 * RATE for f in feeds):
        time.sleep(0.1)
    time.sleep(2.0)  # its interpreter has started and it reads every stream
    try:
        cpu, rss = measure(proc.pid, seconds)
    finally:
        proc.terminate()
        proc.wait()
        for f in feeds:
            f.close()
    return cpu, rss


def feeder(directory, n, tag, out):
    """Run as a process of its own (so that the receiver here competes with
    no writer for the interpreter): feeds the FIFOs, turns them silent and
    back until stdin closes, then writes each feed's write times to `out`."""
    feeds, starters = start_feeds(directory, n, tag)
    stop = threading.Event()
    toggler = threading.Thread(target=toggle, args=(feeds, stop))
    toggler.start()
    sys.stdin.read()
    stop.set()
    toggler.join()
    for f in feeds:
        f.close()
    Path(out).write_text(json.dumps({str(f.path): f.times for f in feeds}))


def verdict_p99(metrics):
    """The 99th percentile of the monitor's own histogram of the delay from
    a block's last sample to its verdict, over all stations: the upper
    bound of the bucket it falls in, in ms."""
    from prometheus_client.parser import text_string_to_metric_families
    buckets = {}
    for family in text_string_to_metric_families(metrics):
        if family.name == "korvane_station_verdict_delay_seconds":
            for s in family.samples:
                if s.name.endswith("_bucket"):
                    le = float(s.labels["le"])
                    buckets[le] = buckets.get(le, 0) + s.value
    total = buckets.get(float("inf"), 0)
    for le in sorted(buckets):
        if total and buckets[le] >= 0.99 * total:
            return le * 1000
    return float("nan")


def percentile(values, p):
    return float(np.percentile(values, p)) if values else float("nan")


def monitored(directory, n, seconds):
    receiver = Receiver()
    paths = [Path(directory) / f"st{k}.fifo" for k in range(n)]
    path = Path(directory) / "stations.toml"
    path.write_text("[defaults]\nblock = 1.0\n\n" + "\n".join(
        station_toml(f"station {k:02d}", p, alerts=[
            {"type": "webhook", "url": receiver.url, "events": ["silence_start", "silence_end"]}])
        for k, p in enumerate(paths)))
    times_file = Path(directory) / "times.json"
    feed = subprocess.Popen([sys.executable, __file__, "--feed", directory, str(n), str(times_file)],
                            stdin=subprocess.PIPE)
    while not all(p.exists() for p in paths):
        time.sleep(0.05)
    m = Monitor(path)
    m.wait_status(lambda s: all(st["blocks"] >= 1 for st in s.values()), timeout=60)
    sizes, fetch_ms = [], []

    def poll_status():
        t = time.monotonic()
        with urllib.request.urlopen(f"http://127.0.0.1:{m.port}/status.json", timeout=10) as r:
            body = r.read()
        fetch_ms.append((time.monotonic() - t) * 1000)
        sizes.append(len(body))
        time.sleep(max(0.0, 0.5 - (time.monotonic() - t)))

    mark = len(receiver.requests)
    first_seen = time.monotonic()
    try:
        cpu, rss = measure(m.proc.pid, seconds, poll_status)
    finally:
        feed.stdin.close()
        feed.wait()
    # Monotonic times of both processes are the one system clock.
    times = json.loads(times_file.read_text())
    by_station = {f"station {k:02d}": times[str(p)] for k, p in enumerate(paths)}
    delays = []
    for r in receiver.requests[mark:]:
        event = json.loads(r["body"])
        frame = round(event["detected_at"] * RATE)
        written = next((at for n, at in by_station[event["station"]] if n >= frame), None)
        if written is not None:
            delays.append((r["arrived"] - written) * 1000)
    # The same events as the monitor's log lines were read here: the part of
    # the delay before the alert's own way.
    logged = []
    for seen, event in m.events:
        if event["event"] in ("silence_start", "silence_end") and seen >= first_seen:
            frame = round(event["detected_at"] * RATE)
            written = next((at for n, at in by_station[event["station"]] if n >= frame), None)
            if written is not None:
                logged.append((seen - written) * 1000)
    verdict = verdict_p99(m.get("/metrics")[2].decode())
    m.stop()
    receiver.close()
    return cpu, rss, delays, logged, verdict, sizes, fetch_ms


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--stations", type=int, default=64)
    parser.add_argument("--seconds", type=float, default=30.0)
    parser.add_argument("--check", action="store_true")
    parser.add_argument("--feed", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.feed:
        directory, n, out = args.feed
        return feeder(directory, int(n), "st", out)
    n = args.stations
    with tempfile.TemporaryDirectory() as d:
        ref_cpu, ref_rss = reference(d, n, args.seconds)
        cpu, rss, delays, logged, verdict, sizes, fetch_ms = monitored(d, n, args.seconds)
    print(f"{n} stations, 16 kHz mono, 1 s blocks, {args.seconds:g} s measured, "
          f"{os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.0f}")
    print(f"{'':24}{'monitor':>12}{'korvane-detect':>16}{'ratio':>8}")
    print(f"{'CPU per station (%)':24}{100 * cpu / n:12.2f}{100 * ref_cpu / n:16.2f}"
          f"{cpu / ref_cpu:8.2f}")
    print(f"{'peak RSS (MB)':24}{rss:12.1f}{ref_rss:16.1f}{rss / ref_rss:8.2f}")
    print(f"alert delay (ms), {len(delays)} alerts: p50 {percentile(delays, 50):.1f}, "
          f"p99 {percentile(delays, 99):.1f}, max {max(delays, default=float('nan')):.1f}")
    print(f"  of which to the log line read here: p50 {percentile(logged, 50):.1f}, "
          f"p99 {percentile(logged, 99):.1f}")
    print(f"  the monitor's own block-to-verdict delay: p99 <= {verdict:g} (its histogram)")
    print(f"/status.json: {max(sizes, default=0) / 1024:.1f} KiB at most, fetch p50 "
          f"{percentile(fetch_ms, 50):.1f} ms, p99 {percentile(fetch_ms, 99):.1f} ms "
          f"({len(sizes)} fetches)")
    missed = []
    if rss > TARGETS["rss"]:
        missed.append(f"RSS {rss:.0f} MB > {TARGETS['rss']:.0f} MB")
    if not delays or percentile(delays, 99) > TARGETS["delay"]:
        missed.append(f"alert delay p99 {percentile(delays, 99):.1f} ms > {TARGETS['delay']:.0f} ms")
    if max(sizes, default=0) > TARGETS["status_bytes"]:
        missed.append("status over 1 MB")
    if percentile(fetch_ms, 99) > TARGETS["status_ms"]:
        missed.append(f"status fetch p99 {percentile(fetch_ms, 99):.1f} ms > 50 ms")
    for line in missed:
        print("missed:", line)
    if args.check and missed:
        sys.exit(1)


if __name__ == "__main__":
    main()
