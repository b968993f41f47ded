"""Many sound files analysed on a Dask cluster, the records streamed back in
input order.

The work is cut into tasks of at most ``task_seconds`` of audio: a short
file whole, a long one in runs of consecutive blocks (a run is entered by a
seek to its first block, so the records are those of one pass over the
file). Tasks go to the cluster a bounded number at a time; finished ones
wait, up to that bound, until those before them are handed out."""

from __future__ import annotations

import contextlib
import logging
import os
import signal
import stat
import sys
import time
import uuid
import warnings
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Generator, Iterable, Iterator

from ._analysis import Record, file_name, open_file
from ._audio import FileSource
from ._blocks import block_count, check_plan, make_plan, Plan
from ._errors import AudioFileError, AudioFileWarning
from ._progress import Progress

if TYPE_CHECKING:
    from distributed import Client


@dataclass(frozen=True)
class Options:
    """What every task analyses with, as analyze_file takes it."""

    block: float | None = 1.0
    hop: float | None = None
    channel: int | None = None
    per_channel: bool = False
    detect_params: dict[str, Any] = field(default_factory=dict)


@dataclass(frozen=True)
class Task:
    index: int  # in output order
    file: int  # index of the path
    path: str  # as given: the records' "file"
    first: int = 0  # first block
    limit: int | None = None  # blocks; None up to the end
    last_of_file: bool = True
    seconds: float = 0.0  # of audio, as planned (0 when not known)
    location: str = ""  # the absolute path: relative names are the caller's


@dataclass
class Outcome:
    """What a task gives back: its records, the error that stopped its file
    (None if none), the warnings met, the task's own wall time."""

    records: list[Record]
    error: str | None
    warnings: list[tuple[type[Warning], str]]
    seconds: float


def plan_tasks(paths: Iterable[str], options: Options, task_seconds: float) -> list[Task]:
    """Tasks in output order, each file split by korvane-detect's rule into
    runs of at most ``task_seconds`` of audio. A file is probed here to be
    split; one that cannot be opened here, whose length is unknown or that
    cannot be entered exactly at a frame is one task, and the worker tells
    what it finds."""
    seconds = check_plan(options.block, options.hop)
    tasks: list[Task] = []
    for i, path in enumerate(paths):
        where = os.path.abspath(path)
        try:
            # Only regular files: opening a FIFO here would take its data.
            source = FileSource(where) if stat.S_ISREG(os.stat(where).st_mode) else None
        except (OSError, ValueError):  # AudioFileError is an OSError
            source = None
        if source is None:
            tasks.append(Task(len(tasks), i, path, location=where))
            continue
        try:
            rate, frames, exact = source.samplerate, source.frames, source.exact_seek
        finally:
            source.close()
        known = frames / rate if frames is not None else 0.0
        plan = make_plan(seconds, rate)
        if not isinstance(plan, Plan) or plan.whole or frames is None or not exact:
            tasks.append(Task(len(tasks), i, path, seconds=known, location=where))
            continue
        from . import _core

        count = block_count(plan, frames)
        per_task = _core.blocks_within(plan.length, plan.hop, rate, task_seconds)
        for first, limit, last in _core.file_runs(count, per_task):
            if first == 0 and last:
                tasks.append(Task(len(tasks), i, path, seconds=known, location=where))
                continue
            span = min(frames, (first + per_task - 1) * plan.hop + plan.length) - first * plan.hop
            tasks.append(Task(len(tasks), i, path, first, None if last else limit, last,
                              max(span, 0) / rate, where))
    return tasks


def run_task(task: Task, options: Options) -> Outcome:
    """Analyses one task (on a worker). A file that cannot be opened or
    decoded ends the task with the records before the problem and the
    problem's text; other errors (the parameters') are raised."""
    began = time.perf_counter()
    records: list[Record] = []
    error: str | None = None
    # debug=True traces go to the worker's standard error: its standard
    # output may be the one the records are written to (a local cluster's).
    trace = contextlib.redirect_stdout(sys.stderr) if options.detect_params.get("debug") \
        else contextlib.nullcontext()
    with warnings.catch_warnings(record=True) as met, trace:
        warnings.simplefilter("always")
        try:
            analysis = open_file(task.location, options.block, options.hop, options.channel,
                                 options.per_channel, options.detect_params)
            analysis.name = task.path
            try:
                for _, block_records in analysis.blocks(task.first, task.limit):
                    records.extend(block_records)
            finally:
                analysis.close()
        except AudioFileError as e:
            error = e.reason
    # Once per file: every run of it sees the same header.
    kept = [(w.category, str(w.message)) for w in met
            if task.last_of_file or not issubclass(w.category, AudioFileWarning)]
    return Outcome(records, error, kept, time.perf_counter() - began)


def error_record(path: str, reason: str) -> Record:
    """The record of a file that could not be analysed (in full)."""
    return {"file": path, "error": reason}  # type: ignore[typeddict-item]


def _loop_without_sigint() -> Any:
    """A running Dask event loop whose thread blocks SIGINT.

    The worker processes of a local cluster are started from that thread
    and inherit its signal mask, so a Ctrl-C at the terminal (sent to the
    whole process group) reaches only this process, which stops the run
    and then the cluster, instead of every worker dying with a traceback.
    multiprocessing's resource tracker is started first: starting it later,
    from that thread, would unblock SIGINT there."""
    from multiprocessing import resource_tracker

    from distributed.utils import LoopRunner

    resource_tracker.ensure_running()
    runner = LoopRunner()
    before = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    try:
        runner.start()
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, before)
    return runner


def local_cluster(workers: int | None = None) -> Any:
    """One single-threaded worker process per core on this machine."""
    from distributed import LocalCluster

    n = workers or os.cpu_count() or 1
    # Parallel work comes from the processes; BLAS threads would only compete.
    env = {name: os.environ.get(name, "1")
           for name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS")}
    runner = _loop_without_sigint()
    try:
        cluster = LocalCluster(n_workers=n, threads_per_worker=1, processes=True,
                               host="127.0.0.1", dashboard_address=None, env=env,
                               loop=runner.loop)
    except BaseException:
        runner.stop()
        raise
    close = cluster.close

    def close_with_loop(*args: Any, **kwargs: Any) -> Any:
        try:
            return close(*args, **kwargs)
        finally:
            runner.stop()

    cluster.close = close_with_loop  # type: ignore[method-assign]  # the loop is its alone
    return cluster


def _window(client: Client) -> int:
    """How many tasks may be out at once: enough to keep every worker busy
    while the one at the head of the order runs late, few enough that
    finished records held back stay small."""
    threads = sum(client.nthreads().values()) or 1
    return max(4, 3 * threads)


def outcomes(client: Client, tasks: list[Task], options: Options, retries: int = 2,
             window: int | None = None) -> Iterator[tuple[Task, Outcome]]:
    """Each task with its outcome, in task order, as the cluster finishes them."""
    from distributed import as_completed

    limit = window or _window(client)
    run = uuid.uuid4().hex
    todo = iter(tasks)
    by_key: dict[Any, Task] = {}
    finished: dict[int, Outcome] = {}
    next_index = 0
    racing = as_completed()
    futures = []

    def submit() -> None:
        # Submitted but not yet handed out: bounded by `limit`.
        while len(by_key) + len(finished) < limit:
            task = next(todo, None)
            if task is None:
                return
            future = client.submit(run_task, task, options, key=f"korvane-{run}-{task.index}",
                                   retries=retries, pure=False)
            by_key[future.key] = task
            futures.append(future)
            racing.add(future)

    try:
        submit()
        for future in racing:
            task = by_key.pop(future.key)
            finished[task.index] = future.result()
            future.release()
            while next_index in finished:
                yield tasks[next_index], finished.pop(next_index)
                next_index += 1
            submit()
    finally:
        left = [f for f in futures if f.key in by_key]
        if left:
            client.cancel(left)


def corpus_batches(client: Client, paths: list[str], options: Options, task_seconds: float,
                   progress: Progress | None = None
                   ) -> Generator[tuple[list[Record], bool], None, None]:
    """The records of every file in order, a task's at a time, each with
    whether its file is done; a file that could not be analysed (in full)
    gives an error record after what it gave, and nothing from its later
    runs."""
    tasks = plan_tasks(paths, options, float(task_seconds))
    if progress is not None:
        progress.start(len(tasks), sum(t.seconds for t in tasks))
    failed: set[int] = set()
    for task, outcome in outcomes(client, tasks, options):
        if progress is not None:
            progress.advance(task.seconds)
        if task.file in failed:
            continue
        for category, message in outcome.warnings:
            warnings.warn(message, category, stacklevel=2)
        batch = outcome.records
        if outcome.error is not None:
            failed.add(task.file)
            batch.append(error_record(task.path, outcome.error))
        yield batch, task.last_of_file or outcome.error is not None
    if progress is not None:
        progress.finish()


@dataclass
class CorpusReport:
    """What a run with ``out=`` wrote: the result file, its companion of
    stretches, the records written and the error records among them (files
    and blocks that could not be analysed, records that could not be
    written)."""

    out: str
    stretches: str
    records: int = 0
    errors: list[Record] = field(default_factory=list)


class _Run:
    """A client to run on: the caller's, or a local cluster made for the run
    and shut down with it."""

    def __init__(self, client: Client | None, workers: int | None) -> None:
        self._own: Any = None
        if client is None:
            from distributed import Client

            self._own = local_cluster(workers)
            client = Client(self._own)
        self.client = client

    def quiet(self) -> None:
        """Dask's log lines off, here and on the workers of our own cluster:
        after an interrupt, cancelled tasks and closing connections are
        expected, and would only bury the command's own lines."""
        logging.getLogger("distributed").setLevel(logging.CRITICAL)
        if self._own is not None:
            with contextlib.suppress(Exception):
                self.client.run(_quiet_logs)

    def close(self) -> None:
        if self._own is not None:
            self.client.close()
            self._own.close()


def _quiet_logs() -> None:
    logging.getLogger("distributed").setLevel(logging.CRITICAL)


def analyze_corpus(paths: Iterable[str | bytes | os.PathLike[str] | os.PathLike[bytes]], client: Client | None = None,
                   block: float | None = 1.0, hop: float | None = None,
                   channel: int | None = None, per_channel: bool = False,
                   task_seconds: float = 600, out: str | os.PathLike[str] | None = None,
                   min_duration: float = 0.0, min_return: float = 0.0,
                   workers: int | None = None, progress: bool | None = None,
                   **detect_params: Any) -> Any:
    """Analyses many sound files on a Dask cluster, as :func:`analyze_file`
    analyses one.

    ``client``: a ``dask.distributed.Client``; by default a local cluster
    with ``workers`` (default: one per core) single-threaded worker
    processes, made for the run and shut down after it. Every worker must be
    able to open every path (and so must this process, to split long files).
    Long files are cut into runs of whole blocks of at most ``task_seconds``
    of audio each; the records are the same as in one pass.

    Without ``out``: an iterator of the records, in the order of ``paths``
    and of the blocks, as they come back; a file that cannot be opened or
    decoded (in full) gives ``{"file": path, "error": reason}`` after its
    records, if any, and the other files go on. With ``out`` (a name ending
    in ``.jsonl`` or ``.parquet``): the records are written there, and the
    stretches of each file (``min_duration``, ``min_return`` as in
    :func:`stretches`) beside it in ``NAME.stretches.EXT``, as they come;
    returns a :class:`CorpusReport`. A progress bar goes to standard error
    when it is a terminal (``progress=False``: never).
    """
    options = Options(block, hop, channel, per_channel, detect_params)
    check_plan(block, hop)
    if not isinstance(task_seconds, (int, float)) or isinstance(task_seconds, bool) \
            or not task_seconds > 0:
        raise ValueError(f"task_seconds must be a positive number of seconds, got {task_seconds!r}")
    names = [file_name(p, "paths") for p in paths]
    bar = Progress(enabled=False if progress is False else None)

    def batches() -> Iterator[tuple[list[Record], bool]]:
        run = _Run(client, workers)
        try:
            yield from corpus_batches(run.client, names, options, task_seconds, bar)
        finally:
            run.close()

    if out is None:
        return (record for batch, _ in batches() for record in batch)
    from ._corpus_out import ResultWriter, companion

    writer = ResultWriter(out, min_duration, min_return)
    report = CorpusReport(writer.path, companion(writer.path))
    with writer:
        for batch, file_done in batches():
            unwritten = writer.write(batch, file_done)
            report.records += len(batch)
            report.errors.extend(r for r in batch if r.get("error"))
            report.errors.extend(unwritten)
        report.errors.extend(writer.close())
    return report
