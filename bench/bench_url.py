"""korvane-detect watching many stations by URL in one process.

    python bench/bench_url.py [--streams N] [--seconds N] [--mount live.aac|live.mp3] [--check]

The loopback station of tests/stream_server.py serves --streams listeners
of one mount (44.1 kHz stereo, AAC in ADTS by default, or CBR MP3) at real
time after a burst of 2 s to 3 s (their seconds end evenly out of phase;
--in-phase: all at once); one korvane-detect process watches all of them
(--format jsonl --events, 1 s blocks). Measured:

  latency: from the moment the server has written the last byte of the
      frame that holds a block's last sample, to the moment the tool's line
      for that block is read from its output pipe (the first 3 blocks of
      each stream, which come in the burst, are left out);
  CPU per stream: the process's user + system time over the steady part of
      the run, per stream, as a share of one core;
  RSS: the process's peak (VmHWM);
  reconnect: every mount goes down (HTTP 503, open connections reset), is
      left down for --outage seconds, then comes back; for each stream, the
      time from the server's return to the stream's "up" event, against
      the longest back-off (--reconnect-max) plus 1 s.

The reference, measured in the same run: the same audio as a streamed WAV
through --streams FIFOs in one process, written a second at a time at real
time with the same phases (latency from the return of a block's last
write); the URL figures are also given as ratios to it.

Targets: p99 <= 50 ms; peak RSS <= 300 MB; every up within the back-off
plus 1 s. --check exits 1 when one is missed.
"""

import argparse
import json
import os
import queue
import signal
import subprocess
import sys
import tempfile
import threading
import time
from datetime import datetime
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
LIB_DIR = Path(os.environ.get("KORVANE_LIB_DIR", ROOT / "build")).resolve()
TOOL = LIB_DIR / "bundle" / "bin" / "korvane-detect"
sys.path.insert(0, str(ROOT / "tests"))

from stream_server import StreamServer, adts_frames, make_media  # noqa: E402

RATE = 44100
SKIP_BLOCKS = 3
TARGETS = {"p99": 50.0, "rss": 300.0, "reconnect": 1.0}

MP3_KBPS = [0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320]
MP3_RATES = [44100, 48000, 32000]


def mp3_frames(data):
    """(end byte, samples) of each MPEG-1 layer III frame after the ID3 tag;
    the first (the LAME Info frame) gives no audio, and the decoder drops
    the encoder's delay plus its own 529 samples at the start."""
    i = 0
    if data[:3] == b"ID3":
        size = data[6] << 21 | data[7] << 14 | data[8] << 7 | data[9]
        i = 10 + size
    frames = []
    while i + 4 <= len(data):
        assert data[i] == 0xFF and data[i + 1] & 0xE0 == 0xE0, f"no MP3 sync at {i}"
        kbps = MP3_KBPS[data[i + 2] >> 4]
        rate = MP3_RATES[(data[i + 2] >> 2) & 3]
        length = 144 * kbps * 1000 // rate + ((data[i + 2] >> 1) & 1)
        frames.append((i + length, 1152, data[i:i + length]))
        i += length
    info = frames[0][2]
    lame = info.find(b"LAME")
    assert b"Info" in info or b"Xing" in info, "no Info frame"
    delay = (info[lame + 21] << 4) | (info[lame + 22] >> 4) if lame >= 0 else 576
    skip = delay + 529
    out = [(frames[0][0], 0)]
    for end, samples, _ in frames[1:]:
        out.append((end, samples))
    # The skipped samples come out of the first audio frames.
    return out, skip


def block_end_offsets(frames, skip, blocks):
    """The byte offset of the last byte of the frame holding each block's
    last decoded sample."""
    offsets, decoded, f = [], -skip, 0
    for k in range(blocks):
        last = (k + 1) * RATE - 1
        while decoded + frames[f][1] <= last:
            decoded += frames[f][1]
            f += 1
        offsets.append(frames[f][0] - 1)
    return offsets


class Run:
    """The tool reading `inputs`, its lines timed as they are read."""

    def __init__(self, *args):
        self.proc = subprocess.Popen(
            [str(TOOL), "--no-server", "--format", "jsonl", "--events", *map(str, args)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env={
                k: v for k, v in os.environ.items() if not k.startswith("PYTHON")})
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put((time.monotonic(), json.loads(line)))
        self.lines.put(None)

    def cpu_seconds(self):
        fields = Path(f"/proc/{self.proc.pid}/stat").read_text().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def peak_rss_mb(self):
        for line in Path(f"/proc/{self.proc.pid}/status").read_text().splitlines():
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
        return float("nan")


def fifo_reference(media, streams, seconds, in_phase):
    """The same audio (the mount's source WAV, 44.1 kHz stereo 16-bit) as a
    streamed WAV into `streams` FIFOs, written a second at a time at real
    time with the same phases: (latencies in ms from the return of a
    block's last write to its line, CPU per stream, peak RSS in MB)."""
    wav = (media / "live.wav").read_bytes()
    pcm = wav[wav.index(b"data") + 8:]
    header = (b"RIFF\xff\xff\xff\xffWAVEfmt " + (16).to_bytes(4, "little")
              + (1).to_bytes(2, "little") + (2).to_bytes(2, "little")
              + RATE.to_bytes(4, "little") + (4 * RATE).to_bytes(4, "little")
              + (4).to_bytes(2, "little") + (16).to_bytes(2, "little") + b"data\xff\xff\xff\xff")
    block = 4 * RATE
    with tempfile.TemporaryDirectory() as tmp:
        fifos = [Path(tmp) / f"station{i}.wav" for i in range(streams)]
        for f in fifos:
            os.mkfifo(f)
        run = Run(*fifos)
        written = {}
        start = time.monotonic() + 1.0

        def write(i):
            with open(fifos[i], "wb", buffering=0) as out:
                out.write(header)
                phase = 0 if in_phase else i / streams
                for k in range(seconds):
                    time.sleep(max(0.0, start + phase + k - time.monotonic()))
                    out.write(pcm[k * block:(k + 1) * block])
                    written[(i, k)] = time.monotonic()

        writers = [threading.Thread(target=write, args=(i,), daemon=True) for i in range(streams)]
        for w in writers:
            w.start()
        index = {str(f): i for i, f in enumerate(fifos)}
        arrived, cpu_at, steady = {}, None, None
        while len(arrived) < streams * seconds:
            got = run.lines.get(timeout=60)
            assert got is not None, run.proc.stderr.read().decode()
            at, line = got
            if "block" in line:
                arrived[(index[line["file"]], line["block"])] = at
                if steady is None and line["block"] >= SKIP_BLOCKS:
                    steady, cpu_at = time.monotonic(), run.cpu_seconds()
        cpu = (run.cpu_seconds() - cpu_at) / (time.monotonic() - steady) / streams
        rss = run.peak_rss_mb()
        for w in writers:
            w.join()
        run.proc.wait(timeout=60)
    latencies = [(at - written[key]) * 1000 for key, at in arrived.items()
                 if key[1] >= SKIP_BLOCKS]
    return latencies, cpu, rss


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def wall(event):
    return datetime.fromisoformat(event["wall_time"].replace("Z", "+00:00")).timestamp()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--streams", type=int, default=32)
    ap.add_argument("--seconds", type=int, default=20, help="blocks per stream before the outage")
    ap.add_argument("--mount", default="live.aac", choices=["live.aac", "live.mp3"])
    ap.add_argument("--outage", type=float, default=5.0)
    ap.add_argument("--reconnect-max", type=float, default=4.0)
    ap.add_argument("--media", help="a directory for the station's media (made if missing)")
    ap.add_argument("--in-phase", action="store_true",
                    help="every stream's blocks end at the same moment (the worst case)")
    ap.add_argument("--check", action="store_true")
    args = ap.parse_args()
    assert TOOL.exists(), f"{TOOL} is missing: make build"

    media = Path(args.media or Path("/tmp") / f"korvane-bench-url-{os.getuid()}")
    # Long enough that no mount loops during the run.
    seconds = args.seconds + 10
    if not (media / args.mount).exists() or not (media / ".seconds").exists() or \
            int((media / ".seconds").read_text()) < seconds:
        make_media(media, seconds=seconds)
        (media / ".seconds").write_text(str(seconds))
    data = (media / args.mount).read_bytes()
    if args.mount == "live.aac":
        frames, skip = adts_frames(data), 0
    else:
        frames, skip = mp3_frames(data)
    offsets = block_end_offsets(frames, skip, args.seconds)

    limit = args.seconds + args.outage + 120
    with StreamServer(media, time_limit=limit) as server:
        server.note_sent(offsets)
        # Bursts of 2 s to 3 s: the streams' seconds end evenly out of phase,
        # as independent stations' do (--in-phase: all at once).
        urls = [server.url(f"/{args.mount}?listener={i}&burst="
                           f"{2 + (0 if args.in_phase else i / args.streams):.4f}")
                for i in range(args.streams)]
        run = Run("--timeout", 3, "--reconnect-max", args.reconnect_max, *urls)
        index = {url: i for i, url in enumerate(urls)}
        arrived = {}  # (stream, block) -> time its line was read
        steady = None
        cpu_at = None
        while len(arrived) < args.streams * args.seconds:
            got = run.lines.get(timeout=60)
            assert got is not None, run.proc.stderr.read().decode()
            at, line = got
            if "block" in line and line["block"] < args.seconds:
                arrived[(index[line["file"]], line["block"])] = at
                if steady is None and line["block"] >= SKIP_BLOCKS:
                    steady, cpu_at = time.monotonic(), run.cpu_seconds()
        steady_seconds = time.monotonic() - steady
        cpu = (run.cpu_seconds() - cpu_at) / steady_seconds / args.streams
        sent = server.sent_times()

        # The outage.
        server.set_down(503)
        server.kill_streams()
        downs = set()
        while len(downs) < args.streams:
            got = run.lines.get(timeout=60)
            assert got is not None
            if got[1].get("event") == "down":
                downs.add(got[1]["file"])
        time.sleep(args.outage)
        back = time.time()
        server.set_down(None)
        ups = {}
        while len(ups) < args.streams:
            got = run.lines.get(timeout=args.reconnect_max + 30)
            assert got is not None
            if got[1].get("event") == "up":
                ups[got[1]["file"]] = wall(got[1]) - back
        rss = run.peak_rss_mb()
        run.proc.send_signal(signal.SIGINT)
        run.proc.wait(timeout=60)

    ref_latencies, ref_cpu, ref_rss = fifo_reference(media, args.streams, args.seconds,
                                                     args.in_phase)
    ref_p99 = percentile(ref_latencies, 99)
    latencies = []
    for (stream, block), at in arrived.items():
        if block < SKIP_BLOCKS:
            continue
        latencies.append((at - sent[str(stream)][block]) * 1000)
    p50, p99, worst = (percentile(latencies, 50), percentile(latencies, 99), max(latencies))
    reconnect = max(ups.values())
    print(f"URL streams: {args.streams} x {args.mount} (44100 Hz stereo) from the loopback "
          f"station, 1 s blocks, {args.seconds} s per stream, {os.cpu_count()} CPUs")
    print(f"latency over {len(latencies)} blocks: min {min(latencies):.2f} ms, p50 {p50:.2f} ms, "
          f"p99 {p99:.2f} ms, max {worst:.2f} ms")
    print(f"CPU per stream {100 * cpu:.2f} % of a core; peak RSS {rss:.1f} MB")
    print(f"outage {args.outage:.0f} s, --reconnect-max {args.reconnect_max:g}: up after the "
          f"server's return in {min(ups.values()):.2f}-{reconnect:.2f} s")
    print(f"reference, the same audio as WAV through {args.streams} FIFOs: p50 "
          f"{percentile(ref_latencies, 50):.2f} ms, p99 {ref_p99:.2f} ms, CPU per stream "
          f"{100 * ref_cpu:.2f} %, peak RSS {ref_rss:.1f} MB")
    print(f"URL / FIFO: p99 {p99 / ref_p99:.2f}x, CPU per stream {cpu / ref_cpu:.2f}x, "
          f"peak RSS {rss / ref_rss:.2f}x")
    print()
    rows = [
        ("p99 <= 50 ms", f"{p99:.2f} ms", p99 <= TARGETS["p99"]),
        ("peak RSS <= 300 MB", f"{rss:.1f} MB", rss <= TARGETS["rss"]),
        (f"up within {args.reconnect_max:g} s + 1 s", f"{reconnect:.2f} s",
         reconnect <= args.reconnect_max + TARGETS["reconnect"]),
    ]
    print(f"  {'target':<34}{'measured':>12}  status")
    for name, value, ok in rows:
        print(f"  {name:<34}{value:>12}  {'met' if ok else 'MISSED'}")
    if args.check and not all(ok for _, _, ok in rows):
        sys.exit(1)


if __name__ == "__main__":
    main()
