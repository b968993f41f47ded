"""The station monitor with many stations by URL in real time.

    python bench/bench_monitor.py [--stations N] [--seconds N] [--together] [--dump FILE] [--check]

--stations URLs (64 by default) of one mount of the loopback station
(tests/stream_server.py), as an Icecast server serves them: 44.1 kHz stereo
AAC in ADTS, sent frame by frame at the frames' times after a burst on
connecting. The mount's audio is 3 s of tone, then 3 s of digital silence,
looping, so that every station decides an event about every 3 s; each is
alerted by webhook to a receiver in a process of its own (HTTP/1.1, the
connection kept open between requests). The listeners' bursts go from 2 s
to 5 s, so that the stations' blocks end evenly out of phase over a second
and their flips evenly over 3 s, as independent stations' do (about 21
events a second). With --together every station gets the same burst and
the server starts them all at once when the last has connected, so that
all 64 flip with blocks that end at the same moment (the worst case: say,
the stations' common studio falls silent, and their streams began
together).
Measured over --seconds once every station has come past its burst:

  CPU per station: the monitor's user + system time over the wall time, per
      station, against korvane-detect reading the same URLs in one process
      (the reference, measured in the same run);
  peak RSS (VmHWM) of either;
  alert delay: from the moment the server wrote the last byte of the frame
      that holds the last sample of the block that confirms a silence_start
      or silence_end, to the webhook's arrival at the receiver; and its two
      parts: to the event's log line read here from the monitor's standard
      error (the monitor writes it before it queues the alert), and from
      there to the arrival;
  status: /status.json's size and the time to fetch it, polled twice a
      second as the page does, by a process of its own.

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

from bench_url import block_end_offsets  # noqa: E402
from conftest import LIB_DIR  # noqa: E402
from monitor_helpers import Monitor, Receiver, station_toml  # noqa: E402
from stream_server import StreamServer, adts_frames, make_media, outside_env  # noqa: E402

RATE = 44100
MOUNT = "/flip.aac"
FLIP = 3.0  # seconds of tone, then as many of silence
# Blocks that may still come in a burst (up to 5 s) are left out.
SKIP_BLOCKS = 6
# A station's time-out for no audio: with --together the first stations
# wait for the last to connect, through the monitor's start-up.
TIMEOUT = 30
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


def make_flip(media):
    """flip.aac beside the station's other media: tone and silence in turns."""
    out = media / "flip.aac"
    if not out.exists():
        subprocess.run(
            ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
             "-f", "lavfi", "-i", f"sine=frequency=440:duration={FLIP}:sample_rate={RATE}",
             "-f", "lavfi", "-i", f"anullsrc=r={RATE}:cl=mono",
             "-filter_complex", f"[1:a]atrim=0:{FLIP}[s];[0:a][s]concat=n=2:v=0:a=1,"
             "pan=stereo|c0=c0|c1=c0[out]",
             "-map", "[out]", "-c:a", "aac", "-b:a", "128k", "-f", "adts", str(out)],
            check=True, env=outside_env())
    return out


def looped_offsets(data, blocks):
    """The byte offset, counted over the mount's loops, of the last byte of
    the frame that holds each block's last sample."""
    frames = adts_frames(data)
    loops = blocks * RATE // (1024 * len(frames)) + 2
    repeated = [(end + k * len(data), samples) for k in range(loops) for end, samples in frames]
    return block_end_offsets(repeated, 0, blocks)


def bursts(n, together):
    return [2.0] * n if together else [2.0 + 3.0 * k / n for k in range(n)]


def urls(server, n, together, listen):
    return [server.url(f"{MOUNT}?burst={b:.4f}" + (f"&together={n}" if together else "")
                       + (f"&listener={k}" if listen else ""))
            for k, b in enumerate(bursts(n, together))]


def measure(pid, seconds):
    c0, t0 = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    return (cpu_seconds(pid) - c0) / (time.monotonic() - t0), peak_rss_mb(pid)


def past_bursts(server, before, n):
    """Waits until the n listeners have connected and come past their bursts."""
    while server.mount_requests(MOUNT) < before + n:
        time.sleep(0.1)
    time.sleep(5.0)


def reference(server, n, seconds, together):
    """korvane-detect on the same URLs: its CPU and RSS."""
    before = server.mount_requests(MOUNT)
    proc = subprocess.Popen([str(TOOL), "--no-server", "--format", "events", "--quiet",
                             "--timeout", str(TIMEOUT), *urls(server, n, together, listen=False)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            env={k: v for k, v in os.environ.items() if not k.startswith("PYTHON")})
    try:
        past_bursts(server, before, n)
        return measure(proc.pid, seconds)
    finally:
        proc.terminate()
        proc.wait()


def receive(out):
    """Run as a process of its own, so that no other work here shares its
    interpreter: the webhook receiver, until stdin closes; then writes what
    came to `out`."""
    receiver = Receiver(connection="keep")
    print(receiver.url, flush=True)
    sys.stdin.read()
    receiver.close()
    with receiver._cond:
        got = [{"body": r["body"].decode(), "arrived": r["arrived"], "peer": list(r["peer"])}
               for r in receiver.requests]
    Path(out).write_text(json.dumps(got))


def poll(url, out):
    """Run as a process of its own, so that the fetch times are the
    server's and not this interpreter's: fetches `url` twice a second, as
    the page does, until stdin closes; then writes the sizes and times."""
    got = []
    stop = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
    while not stop.is_set():
        t = time.monotonic()
        with urllib.request.urlopen(url, timeout=10) as r:
            size = len(r.read())
        got.append((size, (time.monotonic() - t) * 1000))
        stop.wait(max(0.0, 0.5 - (time.monotonic() - t)))
    Path(out).write_text(json.dumps(got))


def verdict_buckets(metrics):
    """The monitor's own histogram of the delay from a block's cut to its
    verdict, over all stations: {upper bound in s: count}."""
    from prometheus_client.parser import text_string_to_metric_families
    buckets = {}
    for family in text_string_to_metric_families(metrics):
        if family.name == "korvane_station_verdict_delay_seconds":
            for s in family.samples:
                if s.name.endswith("_bucket"):
                    le = float(s.labels["le"])
                    buckets[le] = buckets.get(le, 0) + s.value
    return buckets


def verdict_p99(before, after):
    """The 99th percentile of the histogram's growth between two readings:
    the upper bound of the bucket it falls in, in ms."""
    buckets = {le: count - before.get(le, 0) for le, count in after.items()}
    total = buckets.get(float("inf"), 0)
    for le in sorted(buckets):
        if total and buckets[le] >= 0.99 * total:
            return le * 1000
    return float("nan")


def percentile(values, p):
    return float(np.percentile(values, p)) if values else float("nan")


def spread(values):
    return (f"p50 {percentile(values, 50):.1f}, p95 {percentile(values, 95):.1f}, "
            f"p99 {percentile(values, 99):.1f}, max {max(values, default=float('nan')):.1f}")


def confirming_block(event):
    """The 1 s block whose end confirmed the event."""
    return -(-round(event["detected_at"] * RATE) // RATE) - 1


def monitored(server, directory, n, seconds, together, blocks, dump=None):
    times_file = Path(directory) / "received.json"
    receiving = subprocess.Popen([sys.executable, __file__, "--receive", str(times_file)],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    hook = receiving.stdout.readline().strip()
    names = [f"station {k:02d}" for k in range(n)]
    path = Path(directory) / "stations.toml"
    path.write_text("[defaults]\nblock = 1.0\n\n" + "\n".join(
        station_toml(name, url, timeout=TIMEOUT, alerts=[
            {"type": "webhook", "url": hook, "events": ["silence_start", "silence_end"]}])
        for name, url in zip(names, urls(server, n, together, listen=True))))
    before = server.mount_requests(MOUNT)
    m = Monitor(path)
    past_bursts(server, before, n)
    polls_file = Path(directory) / "polls.json"
    polling = subprocess.Popen([sys.executable, __file__, "--poll",
                                f"http://127.0.0.1:{m.port}/status.json", str(polls_file)],
                               stdin=subprocess.PIPE)
    first_seen = time.monotonic()
    try:
        histogram = verdict_buckets(m.get("/metrics")[2].decode())
        cpu, rss = measure(m.proc.pid, seconds)
        verdict = verdict_p99(histogram, verdict_buckets(m.get("/metrics")[2].decode()))
    finally:
        for child in (receiving, polling):
            child.stdin.close()
            child.wait()
        m.stop()
    polls = json.loads(polls_file.read_text())
    sizes, fetch_ms = [size for size, _ in polls], [ms for _, ms in polls]
    sent = server.sent_times()
    logged = {}
    for seen, event in m.events:
        logged[(event["station"], event["event"], event["detected_at"])] = seen
    delays, to_log, from_log, peers, records, flips = [], [], [], set(), [], {}
    for r in json.loads(times_file.read_text()):
        peers.add(tuple(r["peer"]))
        event = json.loads(r["body"])
        block = confirming_block(event)
        written = sent.get(str(names.index(event["station"])), {}).get(block)
        if written is None or block < SKIP_BLOCKS or block >= blocks or written < first_seen:
            continue
        delays.append((r["arrived"] - written) * 1000)
        flips.setdefault((event["event"], block), []).append(written)
        seen = logged.get((event["station"], event["event"], event["detected_at"]))
        if seen is not None:
            to_log.append((seen - written) * 1000)
            from_log.append((r["arrived"] - seen) * 1000)
        records.append({"written": written, "logged": seen, **r})
    if dump:
        Path(dump).write_text(json.dumps(records))
    # How far apart the blocks that confirm one flip of the mount ended.
    apart = [1000 * (max(w) - min(w)) for w in flips.values() if len(w) > 1]
    return cpu, rss, delays, to_log, from_log, len(peers), verdict, sizes, fetch_ms, apart


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--stations", type=int, default=64)
    parser.add_argument("--seconds", type=float, default=30.0)
    parser.add_argument("--together", action="store_true",
                        help="every station flips with blocks that end at the same moment")
    parser.add_argument("--media", help="a directory for the station's media (made if missing)")
    parser.add_argument("--dump", help="write each alert's times (monotonic) and body here")
    parser.add_argument("--check", action="store_true")
    parser.add_argument("--receive", help=argparse.SUPPRESS)
    parser.add_argument("--poll", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.receive:
        return receive(args.receive)
    if args.poll:
        return poll(*args.poll)
    assert TOOL.exists(), f"{TOOL} is missing: make build"
    n = args.stations
    media = Path(args.media or Path("/tmp") / f"korvane-bench-monitor-{os.getuid()}")
    if not (media / "live.wav").exists():
        make_media(media)
    data = make_flip(media).read_bytes()
    # Enough blocks for the start-ups, the bursts and both measurements.
    blocks = int(2 * args.seconds) + 200
    with StreamServer(media, time_limit=2 * args.seconds + 600,
                      mounts={MOUNT: ("flip.aac", "audio/aac", True)}) as server, \
            tempfile.TemporaryDirectory() as d:
        server.note_sent(looped_offsets(data, blocks))
        ref_cpu, ref_rss = reference(server, n, args.seconds, args.together)
        (cpu, rss, delays, to_log, from_log, connections, verdict, sizes,
         fetch_ms, apart) = monitored(server, d, n, args.seconds, args.together, blocks, args.dump)
    print(f"{n} stations by URL ({MOUNT[1:]}, {RATE} Hz stereo, flips "
          f"{'all at once' if args.together else 'spread over 3 s'}), 1 s blocks, "
          f"{args.seconds:g} s measured, {os.cpu_count()} CPUs, load average "
          f"{os.getloadavg()[0]:.0f}")
    print(f"{'':24}{'monitor':>12}{'korvane-detect':>16}{'ratio':>8}")
    print(f"{'CPU per station (%)':24}{100 * cpu / n:12.2f}{100 * ref_cpu / n:16.2f}"
          f"{cpu / ref_cpu:8.2f}")
    print(f"{'peak RSS (MB)':24}{rss:12.1f}{ref_rss:16.1f}{rss / ref_rss:8.2f}")
    print(f"alert delay (ms), {len(delays)} alerts over {connections} connections: "
          f"{spread(delays)}")
    print(f"  the blocks that confirm one flip of the mount end within "
          f"{percentile(apart, 50):.0f} ms of each other (median over {len(apart)} flips)")
    print(f"  block to the log line read here: {spread(to_log)}")
    print(f"  log line to the webhook's arrival: {spread(from_log)}")
    print(f"  the monitor's own block-to-verdict delay: p99 <= {verdict:g} (its histogram, "
          "over the same time)")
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
