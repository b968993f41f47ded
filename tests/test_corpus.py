"""analyze_corpus and python -m korvane_detect corpus on a local Dask
cluster: the records of analyze_file whatever the split, a worker killed
mid-run, files that fail, result files that survive an interrupt."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import warnings

import numpy as np
import pytest
import soundfile

import korvane_detect as kd
from conftest import LIB_DIR, ROOT, one_worker_for
from korvane_detect._corpus import Options, plan_tasks
from package_checks import as_json, assert_same_records

sys.path.insert(0, str(ROOT / "scripts"))
import make_samples  # noqa: E402

pytestmark = [
    # On one xdist worker, so that its tests share one local cluster.
    pytest.mark.xdist_group("cluster"),
    # Short blocks: SciPy shortens the segment, NumPy divides by zero counts.
    pytest.mark.filterwarnings("ignore::UserWarning", "ignore::RuntimeWarning"),
]

RATE = 8000
TOOL = LIB_DIR / "bundle" / "bin" / "korvane-detect"


def _long_audio(seconds, seed):
    """Noise, silence and a tone in turns of a few seconds, so that runs of
    a split file start and end inside stretches."""
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * RATE)) / RATE
    x = 0.3 * np.sin(2 * np.pi * 440 * t)
    turn = (t // 3.7).astype(int) % 3
    x[turn == 0] = 0.2 * rng.standard_normal(int((turn == 0).sum()))
    x[turn == 1] = 1e-4 * rng.standard_normal(int((turn == 1).sum()))
    return x


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    """The samples, a long file (cut at 10 s tasks into several runs, the
    last one partial), the same as FLAC (entered exactly: split too) and as
    MP3 (not entered exactly at a frame: one task)."""
    out = tmp_path_factory.mktemp("corpus")
    make_samples.main(["make_samples", str(out)])
    audio = _long_audio(61.3, 1)
    soundfile.write(out / "long.wav", audio, RATE, subtype="PCM_16")
    soundfile.write(out / "long.flac", audio, RATE, subtype="PCM_16")
    soundfile.write(out / "long.mp3", audio, RATE, format="MP3", subtype="MPEG_LAYER_III")
    return sorted(str(p) for p in out.glob("*.*") if p.suffix in (".wav", ".flac", ".mp3"))


@pytest.fixture(scope="module")
def client(tmp_path_factory):
    from distributed import Client, LocalCluster

    one_worker_for("cluster", tmp_path_factory)

    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=None) as cluster, Client(cluster) as c:
        yield c


def reference(files, **options):
    return [r for f in files for r in kd.analyze_file(f, **options)]


def assert_same(expected, got):
    assert_same_records([as_json(r) for r in expected], got)


# ---------------------------------------------------------------------------
# The plan
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("name, options, task_seconds, runs", [
    ("long.wav", {}, 10, 7),  # 62 blocks: 6 runs of 10 and one of 2
    ("long.wav", {}, 1000, 1),
    ("long.wav", {"block": 0.5, "hop": 0.7}, 10, 7),  # gaps: 88 blocks, 14 a task
    ("long.wav", {"block": 0.3, "hop": 0.2}, 10, 7),  # overlaps: 306 blocks, 49 a task
    ("long.wav", {"block": 4.0}, 1, 16),  # a task is at least one block
    ("long.wav", {"block": None}, 10, 1),
    ("long.flac", {}, 10, 7),
    ("long.mp3", {}, 10, 1),
    ("missing.wav", {}, 10, 1),
])
def test_plan_cuts_long_files_in_runs_of_blocks(corpus, tmp_path, name, options, task_seconds,
                                                runs):
    path = os.path.join(os.path.dirname(corpus[0]), name)
    opts = Options(options.get("block", 1.0), options.get("hop"))
    tasks = plan_tasks([path], opts, task_seconds)
    assert len(tasks) == runs
    assert tasks[0].first == 0 and tasks[-1].limit is None and tasks[-1].last_of_file
    for before, after in zip(tasks, tasks[1:]):
        assert after.first == before.first + before.limit and not before.last_of_file
    if runs > 1:
        assert max(t.seconds for t in tasks) <= max(task_seconds, options.get("block", 1.0))


@pytest.mark.parametrize("block, hop, task_seconds, per_task", [
    (1.0, None, 10, 10),
    (1.0, None, 10.5, 10),
    (1.0, None, 1.5, 1),   # between block and block + hop: one block a run
    (0.5, 0.7, 1.0, 1),    # the same with gaps
    (0.5, 0.7, 1.2, 2),    # exactly two blocks' span
    (0.3, 0.2, 10, 49),
    (4.0, None, 1, 1),     # a task is at least one block
])
def test_plan_runs_are_the_most_blocks_within_task_seconds(corpus, block, hop, task_seconds,
                                                           per_task):
    """Every run but the last holds ``per_task`` blocks, spanning at most
    ``task_seconds`` (or one block); its seconds are its span."""
    path = os.path.join(os.path.dirname(corpus[0]), "long.wav")
    tasks = plan_tasks([path], Options(block, hop), task_seconds)
    step = block if hop is None else hop
    for task in tasks[:-1]:
        assert task.limit == per_task
        assert task.seconds == pytest.approx((per_task - 1) * step + block)
    assert tasks[-1].limit is None and tasks[-1].first == per_task * (len(tasks) - 1)


def test_tasks_out_at_once_are_bounded_while_the_head_is_slow(monkeypatch):
    """Finished tasks wait for the head of the order, and count against the
    bound: however slow the head, no more than ``window`` tasks are out."""
    import distributed

    from korvane_detect._corpus import Outcome, outcomes

    class Future:
        def __init__(self, key, index):
            self.key, self.index = key, index

        def result(self):
            return Outcome([{"file": f"{self.index}.wav", "error": "x"}], None, [], 0.0)

        def release(self):
            pass

    class Client:
        def __init__(self):
            self.submitted, self.out_at_head = [], None

        def submit(self, fn, task, options, key, retries, pure):
            self.submitted.append(Future(key, task.index))
            return self.submitted[-1]

        def cancel(self, futures):
            pass

        def nthreads(self):
            return {"w1": 1}

    class Racing:
        """Every task finishes at once, but the head only when nothing else is left."""

        def __init__(self):
            self.pending = []

        def add(self, future):
            self.pending.append(future)

        def __iter__(self):
            while self.pending:
                others = [f for f in self.pending if f.index != 0]
                future = others[0] if others else self.pending[0]
                if future.index == 0:
                    client.out_at_head = len(client.submitted)
                self.pending.remove(future)
                yield future

    client = Client()
    monkeypatch.setattr(distributed, "as_completed", Racing)
    tasks = plan_tasks([f"missing{i}.wav" for i in range(12)], Options(), 600)
    got = [task.index for task, _ in outcomes(client, tasks, Options(), window=4)]
    assert got == list(range(12))
    assert client.out_at_head == 4


# ---------------------------------------------------------------------------
# Records: analyze_file's, however the files are split
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("options", [
    {},
    {"block": 0.5, "hop": 0.7},
    {"block": 0.3, "hop": 0.2, "channel": 1},
    {"block": None},
    {"per_channel": True, "nperseg": 128, "noverlap": 16, "db_threshold": -60},
], ids=lambda o: ",".join(f"{k}={v}" for k, v in o.items()) or "defaults")
def test_records_are_analyze_files(client, corpus, options):
    got = list(kd.analyze_corpus(corpus, client=client, task_seconds=10, **options))
    assert_same(reference(corpus, **options), got)


def test_own_local_cluster_is_made_and_shut_down(corpus):
    import psutil

    def running():
        # Not multiprocessing's resource tracker: it stays for the process's life.
        return {p.pid for p in psutil.Process().children(recursive=True)
                if "resource_tracker" not in " ".join(p.cmdline())}

    before = running()
    got = list(kd.analyze_corpus(corpus, workers=2, task_seconds=10))
    assert_same(reference(corpus), got)
    deadline = time.monotonic() + 20
    while (left := running() - before) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert not left, "the run's worker processes are still running"


def test_worker_killed_mid_run_changes_nothing(client, corpus):
    """The tasks of a killed worker run again on another; the records are
    complete and in order."""
    long = [p for p in corpus if p.endswith("long.wav")] * 4
    before = set(client.run(os.getpid).values())
    got = []
    records = kd.analyze_corpus(long, client=client, task_seconds=2)
    got.append(next(records))
    victim = sorted(before)[0]
    os.kill(victim, signal.SIGKILL)
    got.extend(records)
    assert_same(reference(long), got)
    client.wait_for_workers(2, timeout=60)
    after = set(client.run(os.getpid).values())
    assert victim not in after


def test_unreadable_file_gives_an_error_record_and_the_others_go_on(client, corpus, tmp_path):
    bad = tmp_path / "notes.wav"
    bad.write_text("not audio\n")
    good = [p for p in corpus if "speech" in p or "long.wav" in p]
    paths = [good[0], str(tmp_path / "missing.wav"), str(bad), good[1]]
    got = list(kd.analyze_corpus(paths, client=client, task_seconds=10))
    errors = [r for r in got if "block" not in r]
    assert errors == [
        {"file": paths[1], "error": "cannot open: No such file or directory"},
        {"file": paths[2],
         "error": "not a sound file that libsndfile or FFmpeg can read (libsndfile: format not "
                  "recognised; FFmpeg: invalid data (not a format FFmpeg reads, or damaged))"},
    ]
    assert_same(reference([good[0]]) + reference([good[1]]),
                [r for r in got if "block" in r])
    # In input order: each error where its file stands.
    assert [r["file"] for r in got if r["file"] in paths[1:3]] == paths[1:3]


def test_truncated_file_warns_once(client, tmp_path):
    """Each run of a file holding less than its header announces sees the
    same header: one warning, after the records of what it holds."""
    path = tmp_path / "cut.wav"
    soundfile.write(path, _long_audio(30, 2), RATE, subtype="PCM_16")
    data = path.read_bytes()
    path.write_bytes(data[: len(data) // 2])
    with pytest.warns(kd.AudioFileWarning, match="truncated") as met:
        got = list(kd.analyze_corpus([str(path)], client=client, task_seconds=5))
    assert len([w for w in met if w.category is kd.AudioFileWarning]) == 1
    with pytest.warns(kd.AudioFileWarning):
        assert_same(reference([str(path)]), got)


# ---------------------------------------------------------------------------
# Result files
# ---------------------------------------------------------------------------
@pytest.mark.parametrize("ext", ["jsonl", "parquet"])
def test_result_files_hold_the_records_and_stretches(client, corpus, tmp_path, ext):
    paths = corpus + [str(tmp_path / "missing.wav")]
    out = tmp_path / f"results.{ext}"
    report = kd.analyze_corpus(paths, client=client, task_seconds=10, out=out, min_return=1.0)
    records = reference(corpus)
    written = list(kd.read_results(out))
    assert report.records == len(written) == len(records) + 1
    assert report.errors == [written[-1]] == [
        {"file": paths[-1], "error": "cannot open: No such file or directory"}]
    if ext == "jsonl":
        assert_same_records(written[:-1], records)
        assert [json.loads(line) for line in out.read_text().splitlines()] == written
    else:
        # Parquet keeps NaN: the records come back bit for bit.
        assert_same(records, [as_json(r) for r in written[:-1]])
        import pyarrow.parquet as pq
        assert pq.read_table(out).num_rows == len(records) + 1
    assert kd.read_stretches(out) == kd.stretches(records, min_return=1.0)
    assert report.stretches == str(tmp_path / f"results.stretches.{ext}")


def test_out_must_name_a_known_format(tmp_path):
    with pytest.raises(ValueError, match=r"\.jsonl or \.parquet"):
        kd.analyze_corpus([], out=tmp_path / "results.csv")


@pytest.mark.parametrize("kwargs, error", [
    ({"task_seconds": 0}, ValueError),
    ({"task_seconds": "600"}, ValueError),
    ({"block": -1}, ValueError),
    ({"block": None, "hop": 1.0}, ValueError),
])
def test_bad_arguments_are_told_at_the_call(kwargs, error):
    with pytest.raises(error):
        kd.analyze_corpus(["x.wav"], **kwargs)


# ---------------------------------------------------------------------------
# The command
# ---------------------------------------------------------------------------
def command(args, **kw):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(LIB_DIR), str(ROOT)]))
    return subprocess.Popen([sys.executable, "-m", "korvane_detect", "corpus", *map(str, args)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                            **{"text": True, **kw})


def test_command_writes_records_and_exits_1_for_a_bad_file(client, corpus, tmp_path):
    missing = tmp_path / "missing.wav"
    good = [p for p in corpus if "speech" in p or "tone" in p]
    proc = command(["--scheduler", client.cluster.scheduler_address, "--block", "0.5", good[0],
                    missing, good[1]])
    stdout, stderr = proc.communicate(timeout=120)
    assert proc.returncode == 1, stderr
    assert f"{missing}: cannot open: No such file or directory" in stderr
    lines = [json.loads(line) for line in stdout.splitlines()]
    assert lines[len(reference([good[0]], block=0.5))] == {
        "file": str(missing), "error": "cannot open: No such file or directory"}
    assert_same_records([r for r in lines if "block" in r], reference(good, block=0.5))


@pytest.mark.parametrize("args, status, told", [
    (["--window", "nosuch,0.5"], 1, "ValueError"),  # the library's parameter error, on a worker
    ([], 1, "truncated: the header announces"),  # a file cut short, as the tool tells it
])
def test_command_tells_problems(client, tmp_path, args, status, told):
    path = tmp_path / "cut.wav"
    soundfile.write(path, _long_audio(4, 3), RATE, subtype="PCM_16")
    data = path.read_bytes()
    path.write_bytes(data[: len(data) // 2])
    proc = command(["--scheduler", client.cluster.scheduler_address, *args, path])
    _, stderr = proc.communicate(timeout=120)
    assert proc.returncode == status and told in stderr, stderr
    assert "Traceback" not in stderr and "RuntimeWarning" not in stderr, stderr


def test_command_usage_errors_exit_2(tmp_path):
    for args in (["--whole", "--block", "1", "x.wav"], ["--window", "tukey", "x.wav"], []):
        proc = command(args)
        _, stderr = proc.communicate(timeout=60)
        assert proc.returncode == 2, (args, stderr)


@pytest.mark.parametrize("ext", ["jsonl", "parquet"])
def test_interrupted_command_leaves_a_whole_file(client, corpus, tmp_path, ext):
    long = [p for p in corpus if p.endswith("long.wav")] * 20
    out = tmp_path / f"results.{ext}"
    before = client.run_on_scheduler(lambda dask_scheduler: list(dask_scheduler.clients))
    proc = command(["--scheduler", client.cluster.scheduler_address, "--task-seconds", "1",
                    "--out", out, *long])

    def head_taken(dask_scheduler, before):
        # The command's first task done and its result taken (released by
        # the command, which writes it right after).
        runs = {ts.key.rsplit("-", 1)[0] for ts in dask_scheduler.tasks.values()
                if any(c.client_key not in before for c in ts.who_wants)}
        return bool(runs) and all(f"{run}-0" not in dask_scheduler.tasks for run in runs)

    # Once the command has its first records, ask it to stop.
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and not client.run_on_scheduler(head_taken,
                                                                      before=before):
        time.sleep(0.02)
    if ext == "jsonl":
        while time.monotonic() < deadline and not out.read_bytes().endswith(b"\n"):
            time.sleep(0.02)
    proc.send_signal(signal.SIGINT)
    _, stderr = proc.communicate(timeout=60)
    assert proc.returncode == 130, stderr
    written = list(kd.read_results(out))
    one = reference(long[:1])
    full = one * len(long)
    assert 0 < len(written) < len(full)
    assert_same(full[: len(written)], [as_json(r) for r in written])
    # The stretches of the files written in full.
    assert kd.read_stretches(out) == kd.stretches(one) * (len(written) // len(one))


def test_command_takes_the_tools_analysis_options(client, corpus, tmp_path):
    """--per-channel and the others, by the tool's names and defaults."""
    mixed = tmp_path / "two.wav"
    soundfile.write(mixed, np.stack([_long_audio(3, 4), _long_audio(3, 5)[::-1]], axis=1), RATE,
                    subtype="PCM_16")
    args = ["--block", "0.5", "--nperseg", "128", "--noverlap", "16", "--nfft", "256",
            "--silence-threshold", "0.001", "--db-threshold", "-60", "--cv-threshold", "-65",
            "--window", "kaiser,6"]
    proc = command(["--scheduler", client.cluster.scheduler_address, "--per-channel", *args,
                    mixed])
    stdout, stderr = proc.communicate(timeout=120)
    assert proc.returncode == 0, stderr
    assert_same_records([json.loads(line) for line in stdout.splitlines()], reference(
        [str(mixed)], block=0.5, per_channel=True, nperseg=128, noverlap=16, nfft=256,
        silence_threshold=0.001, db_threshold=-60, cv_threshold=-65, window=("kaiser", 6.0)))


@pytest.mark.parametrize("args", [[], ["--per-channel", "--block", "0.7"]])
def test_command_writes_the_tools_json_lines(client, corpus, tmp_path, args):
    """Byte for byte korvane-detect --format jsonl: the records' text is the
    tool's own writer's, lossy formats decoded by the tool's reader."""
    ogg = tmp_path / "long.ogg"
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-i",
                    next(p for p in corpus if p.endswith("long.wav")), "-c:a", "libvorbis", "-y",
                    str(ogg)], check=True, timeout=120)
    files = [*corpus, str(ogg)]
    proc = command(["--scheduler", client.cluster.scheduler_address, "--task-seconds", "10",
                    *args, *files], text=False)
    stdout, stderr = proc.communicate(timeout=300)
    assert proc.returncode == 0, stderr
    tool = subprocess.run([str(TOOL), "--format", "jsonl", *args, *files], capture_output=True,
                          timeout=300)
    assert tool.returncode == 0, tool.stderr
    assert stdout == tool.stdout


ANALYSIS_OPTIONS = ["--block", "--hop", "--whole", "--channel", "--per-channel",
                    "--silence-threshold", "--db-threshold", "--cv-threshold", "--window",
                    "--nperseg", "--noverlap", "--nfft", "--debug", "--min-duration",
                    "--min-return"]


def _help_entries(text):
    """Each option of a --help text with its help, continuation lines joined."""
    entries, current = {}, None
    for line in text.splitlines():
        start = re.match(r"^  (?:-\w, ?)?(--[\w-]+)(.*)", line)
        if start:
            current = start.group(1)
            entries[current] = start.group(2)
        elif current and line.startswith("   "):
            entries[current] += " " + line.strip()
        else:
            current = None
    return entries


def test_command_help_has_the_tools_analysis_options_and_defaults():
    from test_korvane_detect import TOOL, clean_env

    tool = _help_entries(subprocess.run([str(TOOL), "--help"], capture_output=True, text=True,
                                        timeout=60, env=clean_env()).stdout)
    proc = command(["--help"])
    mine, _ = proc.communicate(timeout=60)
    assert proc.returncode == 0
    mine = _help_entries(mine)
    # The spectrogram's and thresholds' options explained in the tool's words.
    from korvane_detect._core import ANALYSIS_OPTIONS as TABLE

    for option, _, text in TABLE:
        assert text in " ".join(tool[option].split()), option
        assert text in " ".join(mine[option].split()), option
    for option in ANALYSIS_OPTIONS:
        assert option in tool and option in mine, option
        default = re.match(r" \S+?=(\S+)", tool[option])  # the tool's OPTION META=DEFAULT
        if default:
            told = re.search(r"\(default: ([^)]+)\)", mine[option])
            assert told, option
            value, expected = told.group(1), default.group(1)
            if "," in expected:
                assert value == expected, option
            else:
                assert float(value) == float(expected), option


@pytest.mark.parametrize("args, message", [
    (["--per-channel", "--channel", "1"], "takes no --channel"),
    (["--noverlap", "256"], "--noverlap (256) must be smaller than --nperseg (256)"),
    (["--nfft", "128"], "--nfft (128) must be at least --nperseg (256)"),
    (["--nperseg", "0"], "--nperseg"),
    (["--window", "tukey,x"], "is not a number"),
    (["--min-return", "-1"], "--min-return"),
])
def test_command_checks_options_as_the_tool_does(args, message):
    proc = command([*args, "x.wav"])
    _, stderr = proc.communicate(timeout=60)
    assert proc.returncode == 2 and message in stderr, stderr


NOT_UTF8 = os.fsdecode(b"bad\xffname.wav")


@pytest.mark.parametrize("ext", ["jsonl", "parquet"])
def test_command_keeps_every_file_whatever_its_name(client, corpus, tmp_path, ext):
    """A name that is not UTF-8 among others: every file's rows, the name
    given back exactly, in the records and the stretches."""
    speech = next(p for p in corpus if p.endswith("speech.wav"))
    names = [str(tmp_path / n) for n in ("a.wav", NOT_UTF8, "b.wav")]
    for name in names:
        shutil.copy(speech, name)
    out = tmp_path / f"out.{ext}"
    proc = command(["--scheduler", client.cluster.scheduler_address, "-o", out, *names])
    _, stderr = proc.communicate(timeout=120)
    assert proc.returncode == 0, stderr
    one = reference([speech])
    expected = [{**r, "file": name} for name in names for r in one]
    assert_same(expected, [as_json(r) for r in kd.read_results(out)])
    assert [s["file"] for s in kd.read_stretches(out)] == [
        name for name in names for _ in kd.stretches(one)]


def test_command_names_are_the_tools(client, corpus, tmp_path):
    """Standard output carries names as korvane-detect writes them."""
    from test_korvane_detect import TOOL, clean_env

    speech = next(p for p in corpus if p.endswith("speech.wav"))
    bad = os.fsencode(tmp_path) + b"/caf\xe9 \xff\xe2\x82.wav"
    shutil.copy(speech, bad)
    proc = subprocess.Popen(
        [sys.executable, "-m", "korvane_detect", "corpus", "--scheduler",
         client.cluster.scheduler_address, bad], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join([str(LIB_DIR), str(ROOT)])))
    stdout, stderr = proc.communicate(timeout=120)
    assert proc.returncode == 0, stderr
    tool = subprocess.run([str(TOOL), "--format", "jsonl", bad], capture_output=True,
                          timeout=120, env=clean_env())
    assert tool.returncode == 0, tool.stderr
    mine = [json.loads(line) for line in stdout.splitlines()]
    theirs = [json.loads(line) for line in tool.stdout.splitlines()]
    assert [(r["file"], r["file_bytes"]) for r in mine] == [
        (r["file"], r["file_bytes"]) for r in theirs]
    assert mine[0]["file"] == bad.decode("utf-8", "replace")


def test_exact_zeros_give_no_numpy_warnings_from_the_cluster(client, corpus, tmp_path):
    """Warnings met on the workers come back to the caller; NumPy's from
    the analysis of exact zeros are not among them."""
    x, rate = soundfile.read(next(p for p in corpus if p.endswith("speech.wav")))
    padded = tmp_path / "padded.wav"
    soundfile.write(padded, np.concatenate([np.zeros(rate // 2), x, np.zeros(rate)]), rate,
                    subtype="PCM_16")
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # over this module's filters
        got = list(kd.analyze_corpus([str(padded)], client=client, task_seconds=1))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert_same(reference([str(padded)]), got)


def _children(pid):
    import psutil

    try:
        return psutil.Process(pid).children(recursive=True)
    except psutil.NoSuchProcess:
        return []


def _handlers_in(pid):
    """Whether the command catches SIGHUP: its own handlers are in."""
    with open(f"/proc/{pid}/status") as f:
        caught = next(int(line.split()[1], 16) for line in f if line.startswith("SigCgt:"))
    return bool(caught & (1 << (signal.SIGHUP - 1)))


def _workers_started(pid):
    return any("spawn_main" in " ".join(c.cmdline()) for c in _children(pid))


def _records_written(out):
    return out.exists() and out.read_bytes().endswith(b"\n")


@pytest.mark.parametrize("moment, ext", [
    ("handlers in", "jsonl"),       # NumPy, SciPy and Dask still loading
    ("workers started", "parquet"),  # the local cluster starting
    ("records written", "jsonl"),
])
def test_command_stops_on_the_first_sigint_at_any_moment(corpus, tmp_path, moment, ext):
    """Ctrl-C at the terminal (the whole process group, workers included),
    however early: exit 130, no traceback, whole output, nothing left running."""
    import psutil

    long = [p for p in corpus if p.endswith("long.wav")] * 30
    out = tmp_path / f"results.{ext}"
    proc = command(["--workers", "2", "--task-seconds", "2", "-o", out, *long],
                   start_new_session=True)
    ready = {"handlers in": lambda: _handlers_in(proc.pid),
             "workers started": lambda: _workers_started(proc.pid),
             "records written": lambda: _records_written(out)}[moment]
    deadline = time.monotonic() + 120
    while not ready():
        assert proc.poll() is None and time.monotonic() < deadline, proc.communicate()
        time.sleep(0.01)
    helpers = _children(proc.pid)
    os.killpg(proc.pid, signal.SIGINT)
    _, stderr = proc.communicate(timeout=120)
    assert proc.returncode == 130, stderr
    assert "Traceback" not in stderr and "Error" not in stderr, stderr
    assert "interrupted" in stderr
    full = reference(long[:1]) * len(long)
    written = list(kd.read_results(out)) if out.exists() else []
    assert len(written) < len(full)
    assert_same(full[: len(written)], [as_json(r) for r in written])
    if ext == "jsonl" and out.exists():
        assert out.read_bytes() == b"" or out.read_bytes().endswith(b"\n")
    if moment == "records written":
        assert written
    gone, alive = psutil.wait_procs(helpers, timeout=30)
    assert not alive, alive


def test_command_ends_quietly_when_its_reader_goes(client, corpus):
    """| head: exit 141, as the tool, with no traceback."""
    long = [p for p in corpus if p.endswith("long.wav")] * 20  # more than a pipe holds
    proc = command(["--scheduler", client.cluster.scheduler_address, "--task-seconds", "5",
                    *long])
    assert json.loads(proc.stdout.readline())["block"] == 0
    proc.stdout.close()
    stderr = proc.stderr.read()
    assert proc.wait(timeout=120) == 141, stderr
    assert "Traceback" not in stderr and "Error" not in stderr, stderr
