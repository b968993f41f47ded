"""korvane-detect's output when writing it is hard: a reader that stops
reading while stop signals come, a second signal to a run that is still
stopping, a signal before the run has begun, and a filesystem that fills
up. Whatever happens, the output is whole lines, each exactly as a calm
run writes it, none lost or out of order, and the exit status says why the
run ended."""

import fcntl
import os
import signal
import subprocess
import time

import numpy as np
import pytest

from helpers import process_state
from pcm_wav import write_wav
from test_korvane_detect import TOOL, built_tool, clean_env  # noqa: F401
from test_server import Place, children

RATE = 8000
BLOCK = "0.25"  # 8 blocks in each 2 s file: each file is one task, also with --jobs 2
FILES = 40
WAIT = 60.0

pytestmark = [pytest.mark.filterwarnings("ignore::UserWarning", "ignore::RuntimeWarning")]


@pytest.fixture(scope="module")
def sounds(tmp_path_factory):
    """Many short files of tone, silence and noise, and what a calm run
    writes for them: (paths, lines in order)."""
    d = tmp_path_factory.mktemp("sounds")
    rng = np.random.default_rng(3)
    t = np.arange(RATE // 2) / RATE
    paths = []
    for k in range(FILES):
        parts = [0.5 * np.sin(2 * np.pi * (200 + 10 * k) * t), np.zeros(t.size),
                 rng.normal(0, 0.2, t.size), 0.3 * np.sin(2 * np.pi * 700 * t)]
        paths.append(write_wav(d / f"f{k:02d}.wav", np.concatenate(parts), RATE))
    calm = subprocess.run([str(TOOL), "--format", "jsonl", "--block", BLOCK, *map(str, paths)],
                          capture_output=True, env=clean_env(), timeout=300)
    assert calm.returncode == 0, calm.stderr.decode()
    lines = calm.stdout.splitlines(keepends=True)
    assert len(lines) == 8 * FILES
    return paths, lines


def check_whole_and_in_order(out, calm, jobs):
    """Every line of `out` whole and one of the calm run's; in its order;
    of each file the first blocks with none missing, and no more files cut
    short than there were tasks under way."""
    assert out.endswith(b"\n"), f"cut line at the end: {out[-80:]!r}"
    position = {line: i for i, line in enumerate(calm)}
    got = out.splitlines(keepends=True)
    for line in got:
        assert line in position, f"a line the calm run does not write: {line[:200]!r}"
    where = [position[line] for line in got]
    assert where == sorted(where) and len(set(where)) == len(where), "lines out of order"
    per_file = {}
    for i in where:
        per_file.setdefault(i // 8, []).append(i % 8)
    for blocks in per_file.values():
        assert blocks == list(range(len(blocks))), f"blocks missing: {blocks}"
    cut_short = [f for f, blocks in per_file.items() if len(blocks) < 8]
    assert len(cut_short) <= jobs, per_file
    return len(got)


def blocked_writing(pid):
    """The process waits in a write to a full pipe."""
    try:
        with open(f"/proc/{pid}/wchan") as f:
            wchan = f.read()
        state = process_state(pid)
    except FileNotFoundError:
        return False
    return state == "S" and wchan.endswith("pipe_write")


def wait_for(what, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while not what():
        assert time.monotonic() < deadline, f"waited in vain for {what.__doc__ or what}"
        time.sleep(0.01)


def read_lines(fd, count):
    """Reads until `count` newlines have come; returns what was read."""
    data = b""
    while data.count(b"\n") < count:
        chunk = os.read(fd, 4096)
        assert chunk, "the output ended early"
        data += chunk
    return data


def read_all(fd):
    data = b""
    while chunk := os.read(fd, 65536):
        data += chunk
    return data


class Runs:
    """Runs of the tool with standard output on a pipe the test reads as it
    pleases; cold, or served by a private warm server."""

    def __init__(self, served, tmp_path):
        self.place = Place(tmp_path) if served else None
        if served:
            assert self.place.run("--server", "start").returncode == 0
            self.server, _ = self.place.status()

    def start(self, args, **popen):
        read_end, write_end = os.pipe()
        # One page: a write that waits for room has written nothing yet, the
        # case in which a signal makes it fail with EINTR.
        fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
        env = self.place.env if self.place else dict(clean_env(), KORVANE_DETECT_SERVER="0")
        proc = subprocess.Popen([str(TOOL), *map(str, args)], stdout=write_end,
                                stderr=subprocess.PIPE, env=env, **popen)
        os.close(write_end)
        return proc, read_end

    def writer(self, proc):
        """The process that writes the output: the tool, or its request."""
        if not self.place:
            return proc.pid

        def request_started():
            return children(self.server)
        wait_for(request_started)
        (request,) = children(self.server)
        return request

    def close(self):
        if self.place:
            self.place.stop_all()


@pytest.fixture(params=["cold", "served"])
def runs(request, tmp_path):
    r = Runs(request.param == "served", tmp_path)
    yield r
    r.close()


def signal_taken(pid, sig):
    """No longer pending: a handler has it."""
    with open(f"/proc/{pid}/status") as f:
        fields = dict(line.split(":\t", 1) for line in f.read().splitlines() if ":\t" in line)
    return not int(fields["ShdPnd"], 16) & (1 << (sig - 1))


# Lines read before the reader stops reading, the signal sent once the tool
# waits to write, and how it writes: each moment finds the run at another
# point. A line at a time, a write waits with nothing written yet (the
# signal ends it with EINTR); in chunks larger than the pipe, with part of
# its chunk written (a short write).
MOMENTS = [(0, signal.SIGTERM, ["--line-buffered"]), (60, signal.SIGINT, []),
           (150, signal.SIGHUP, ["--line-buffered"])]


@pytest.mark.parametrize("jobs", [1, 2])
def test_signal_while_the_reader_does_not_read_leaves_whole_lines(runs, jobs, sounds):
    paths, calm = sounds
    for before, sig, writing in MOMENTS:
        proc, out = runs.start(["--format", "jsonl", "--block", BLOCK, "--jobs", jobs, *writing,
                                *paths])
        try:
            data = read_lines(out, before)
            writer = runs.writer(proc)
            wait_for(lambda: blocked_writing(writer))
            # To the writer itself (served: as the server passes it on), so
            # that the test sees it taken while the write still waits.
            os.kill(writer, sig)
            wait_for(lambda: signal_taken(writer, sig))
            # Only now does the reader read everything.
            data += read_all(out)
            status = proc.wait(timeout=WAIT)
        finally:
            os.close(out)
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        err = proc.stderr.read().decode()
        proc.stderr.close()
        assert status == 128 + sig, (sig.name, before, err)
        assert f"interrupted by {sig.name}" in err, err
        assert "cannot write" not in err, err
        written = check_whole_and_in_order(data, calm, jobs)
        assert before <= written < len(calm)


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_second_signal_ends_a_run_that_is_still_stopping(sig, sounds, tmp_path):
    # The run cannot stop while its reader reads nothing: the first signal
    # asks for the clean end, the second will not wait for it.
    paths, _ = sounds
    runs = Runs(False, tmp_path)
    proc, out = runs.start(["--format", "jsonl", "--block", BLOCK, *paths])
    try:
        wait_for(lambda: blocked_writing(proc.pid))
        proc.send_signal(sig)
        wait_for(lambda: signal_taken(proc.pid, sig))
        # Back in the write it was interrupted in (between the two, a busy
        # machine may catch it retrying).
        wait_for(lambda: proc.poll() is not None or blocked_writing(proc.pid))
        assert proc.poll() is None, "the run did not wait"
        proc.send_signal(sig)
        assert proc.wait(timeout=WAIT) == -sig
    finally:
        os.close(out)
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stderr.close()


def hold_stop_signals():
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM, signal.SIGHUP})


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
def test_signal_before_the_handlers_are_in_ends_the_run_cleanly(runs, sig, sounds):
    # Started with the signals held back, the tool finds one pending from
    # its very first instruction: it is the run's to take, as a signal that
    # comes before the handlers are in would be.
    paths, _ = sounds
    proc, out = runs.start(["--format", "jsonl", "--block", BLOCK, *paths[:2]],
                           preexec_fn=hold_stop_signals)
    proc.send_signal(sig)
    try:
        data = read_all(out)
        status = proc.wait(timeout=WAIT)
    finally:
        os.close(out)
    err = proc.stderr.read().decode()
    proc.stderr.close()
    assert status == 128 + sig, err
    assert f"interrupted by {sig.name}" in err
    assert data == b""


# ---------------------------------------------------------------------------
# A full filesystem
# ---------------------------------------------------------------------------
@pytest.fixture
def small_disk(tmp_path):
    """A directory on a 64 KiB filesystem of its own (a tmpfs mounted for
    the test; root only)."""
    mount = tmp_path / "small"
    mount.mkdir()
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0777", "tmpfs",
                           str(mount)], capture_output=True)
    if done.returncode != 0:
        pytest.skip("cannot mount a small tmpfs to fill: "
                    + (done.stderr.decode().strip() or f"mount exited {done.returncode}"))
    yield mount
    subprocess.run(["umount", "-l", str(mount)], check=True)


@pytest.mark.parametrize("to, jobs", [("-o", 1), ("-o", 2), ("stdout", 1)])
def test_full_disk_leaves_whole_lines_and_says_so(to, jobs, small_disk, sounds):
    paths, calm = sounds
    target = small_disk / "out.jsonl"
    args = [str(TOOL), "--format", "jsonl", "--block", BLOCK, "--jobs", str(jobs),
            *map(str, paths)]
    env = dict(clean_env(), KORVANE_DETECT_SERVER="0")
    if to == "-o":
        proc = subprocess.run([*args, "-o", str(target)], capture_output=True, env=env,
                              timeout=300)
        named = str(target)
    else:
        with open(target, "wb") as f:
            proc = subprocess.run(args, stdout=f, stderr=subprocess.PIPE, env=env, timeout=300)
        named = "standard output"
    assert proc.returncode == 1
    (message,) = proc.stderr.decode().splitlines()
    assert message.startswith(f"korvane-detect: cannot write the output to {named}: "
                              "No space left on device; the file ")
    assert message.endswith(" last whole line"), message
    data = target.read_bytes()
    assert 0 < len(data) <= 64 * 1024
    written = check_whole_and_in_order(data, calm, jobs)
    assert [line for line in data.splitlines(keepends=True)] == calm[:written]
