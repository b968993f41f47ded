"""python -m korvane_detect corpus: many files on a Dask cluster, with
korvane-detect's analysis options.

This module and the package's __init__ import nothing heavy, so that the
signal handlers are in before NumPy, SciPy and Dask are loaded."""

from __future__ import annotations

import argparse
import contextlib
import math
import os
import signal
import sys
import warnings
from types import FrameType
from typing import Any, Iterator, Sequence

PROG = "python -m korvane_detect corpus"

EPILOG = """\
Without --scheduler a local cluster is started with one single-threaded
worker process per core (--workers N for N). Every worker must be able to
open every FILE by the name given (a shared filesystem), and so must this
process, which splits long files into runs of blocks of at most
--task-seconds of audio; the records are those of one pass.

Output: --out NAME.jsonl writes one JSON object per block, as
korvane-detect --format jsonl; NAME.parquet one row per block with the
Result record flattened to columns. Either comes with NAME.stretches.EXT,
the silent and noise stretches per file. Without --out, JSON Lines go to
standard output. A file that cannot be opened or decoded gives a record
{"file", "error"} and is told on standard error; the others go on. A file
name that is not UTF-8 is written as korvane-detect writes it: "file" with
U+FFFD for the bytes that are not UTF-8, and "file_bytes" with the name's
exact bytes (base64 in JSON Lines, binary in Parquet).

Ctrl-C, SIGTERM or SIGHUP stops the run at once, also while the cluster
starts (then as soon as it has started): the output holds whole records up
to there, and the cluster is shut down. A second one ends the command at
once (the output is closed first, unless a record is being written).

Exit status: 0 all files analysed; 1 a file or a block could not be
analysed or written; 2 usage error; 130, 143 or 129 interrupted by SIGINT,
SIGTERM or SIGHUP; 141 the reader of standard output went away."""

class _Usage(Exception):
    """A usage error found after parsing, told as argparse tells its own."""


def _window(text: str) -> tuple[str, float]:
    name, comma, parameter = text.partition(",")
    if not comma or not name or "," in parameter:
        raise argparse.ArgumentTypeError(f"expected NAME,PARAMETER (e.g. tukey,0.25), got {text!r}")
    try:
        value = float(parameter)
    except ValueError:
        value = math.nan
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"the parameter {parameter!r} is not a number")
    return name, value


def _number(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"must be a finite number, got {text}")
    return value


def _amplitude(text: str) -> float:
    """A peak level as korvane-detect reads it: linear (0.003) or dBFS (-50dBFS)."""
    from ._core import parse_amplitude

    value = parse_amplitude(text)
    if value is None:
        raise argparse.ArgumentTypeError(
            f"not a linear amplitude (0.003) or a level in dBFS (-50dBFS): {text!r}")
    return value


def _positive(text: str) -> float:
    value = _number(text)
    if not value > 0:
        raise argparse.ArgumentTypeError(f"must be positive, got {text}")
    return value


def _non_negative(text: str) -> float:
    value = _number(text)
    if not value >= 0:
        raise argparse.ArgumentTypeError(f"must not be negative, got {text}")
    return value


def _count(minimum: int) -> Any:
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
        if value < minimum:
            raise argparse.ArgumentTypeError(
                f"must be {'positive' if minimum else 'at least 0'}, got {text}")
        return value
    return parse


# How the corpus command checks each analysis option's value, as
# korvane-detect does; their names, shown values and help are the tool's
# (``analysis_options``), their defaults libkorvane.detect_signal's.
_PARSERS: dict[str, Any] = {
    "--silence-threshold": _amplitude,
    "--db-threshold": _number,
    "--cv-threshold": _number,
    "--window": _window,
    "--nperseg": _count(1),
    "--noverlap": _count(0),
    "--nfft": _count(1),
}


def analysis_options() -> list[tuple[str, Any, str, str]]:
    """(flag, parser, metavar, help) of each analysis option, in the tool's order."""
    from ._core import ANALYSIS_OPTIONS

    return [(flag, _PARSERS[flag], metavar, text) for flag, metavar, text in ANALYSIS_OPTIONS]


def _dest(flag: str) -> str:
    return flag[2:].replace("-", "_")


def _shown(value: Any) -> str:
    return ",".join(map(str, value)) if isinstance(value, tuple) else str(value)


def parser(defaults: dict[str, Any] | None = None) -> argparse.ArgumentParser:
    """The command's options; ``defaults`` (the library's) for --help."""
    defaults = defaults or {}
    p = argparse.ArgumentParser(prog=PROG, epilog=EPILOG,
                                formatter_class=argparse.RawDescriptionHelpFormatter,
                                description="Tells for each block of many sound files whether "
                                            "it is silent, noise or signal, on a Dask cluster.")
    p.add_argument("files", nargs="+", metavar="FILE", help="sound files to analyse")
    p.add_argument("--scheduler", metavar="ADDRESS",
                   help="the Dask scheduler to use, e.g. tcp://HOST:8786 [default: a local cluster]")
    p.add_argument("--workers", type=_count(1), metavar="N",
                   help="worker processes of the local cluster [default: one per core]")
    p.add_argument("-o", "--out", metavar="FILE",
                   help="write to FILE (.jsonl or .parquet) [default: JSON Lines on standard output]")
    p.add_argument("--task-seconds", type=_positive, default=600.0, metavar="SECONDS",
                   help="audio per task at most (default: %(default)s)")
    p.add_argument("--block", type=_positive, metavar="SECONDS",
                   help="block length in seconds (default: 1)")
    p.add_argument("--hop", type=_positive, metavar="SECONDS",
                   help="distance between block starts in seconds [default: the block length]")
    p.add_argument("--whole", action="store_true",
                   help="one block per file, all of it; not with --block, --hop")
    p.add_argument("--channel", type=_count(1), metavar="N",
                   help="analyse only channel N (1 is the first) [default: the mean of all]")
    p.add_argument("--per-channel", action="store_true",
                   help="analyse each channel on its own; records and stretches name it "
                        "[default: one signal, see --channel]")
    analysis = p.add_argument_group("analysis")
    for flag, kind, metavar, text in analysis_options():
        default = defaults.get(_dest(flag))
        shown = f" (default: {_shown(default)})" if default is not None else ""
        # argparse formats help with %: the tool's text is shown as it is.
        analysis.add_argument(flag, type=kind, metavar=metavar,
                              help=text.replace("%", "%%") + shown)
    analysis.add_argument("--debug", action="store_true",
                          help="let the library print its trace lines (on the standard error "
                               "of the workers)")
    p.add_argument("--min-duration", type=_non_negative, default=0.0, metavar="SECONDS",
                   help="stretches shorter than this are not reported (default: 0)")
    p.add_argument("--min-return", type=_non_negative, default=0.0, metavar="SECONDS",
                   help="breaks shorter than this do not end a stretch (default: 0)")
    p.add_argument("-q", "--quiet", action="store_true",
                   help="no progress bar (shown only when standard error is a terminal)")
    return p


def _analysis(args: argparse.Namespace, defaults: dict[str, Any]) -> dict[str, Any]:
    """The detect parameters given, checked against each other as
    korvane-detect checks them (with the library's defaults for the others)."""
    if args.whole and (args.block is not None or args.hop is not None):
        raise _Usage("--whole takes neither --block nor --hop")
    if args.per_channel and args.channel is not None:
        raise _Usage("--per-channel analyses every channel; it takes no --channel")
    given = {_dest(flag): getattr(args, _dest(flag)) for flag in _PARSERS}
    given = {k: v for k, v in given.items() if v is not None}
    value = {**defaults, **given}
    if value["noverlap"] >= value["nperseg"]:
        raise _Usage(f"--noverlap ({value['noverlap']}) must be smaller than "
                     f"--nperseg ({value['nperseg']})")
    if value["nfft"] < value["nperseg"]:
        raise _Usage(f"--nfft ({value['nfft']}) must be at least --nperseg ({value['nperseg']})")
    if args.debug:
        given["debug"] = True
    return given


class _Stopped(BaseException):
    """Raised by the first stop signal: not an Exception, so that nothing
    on the way out takes it for an error of its own."""


STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


class _Stop:
    """The first SIGINT, SIGTERM or SIGHUP stops the run: at once, by
    raising _Stopped where the run waits, or at the end of a section that
    must not be cut (the cluster starting, a batch being written, the end
    of the run). A second one ends the process by that signal at once,
    with the output closed first unless it is being written."""

    def __init__(self) -> None:
        self.signum = 0
        self._taken = False  # _Stopped raised
        self._holding = 0
        self.writing = False
        self.writer: Any = None

    def __call__(self, signum: int, frame: FrameType | None) -> None:
        if self.signum:
            if self.writer is not None and not self.writing:
                with contextlib.suppress(Exception):
                    self.writer.close(False)
            signal.signal(signum, signal.SIG_DFL)
            os.kill(os.getpid(), signum)
            return
        self.signum = signum
        if not self._holding:
            self._take()

    def _take(self) -> None:
        self._taken = True
        raise _Stopped

    @contextlib.contextmanager
    def held(self) -> Iterator[None]:
        """A section that a first signal does not cut; the stop is taken
        at its end, unless it was taken before."""
        self._holding += 1
        try:
            yield
        finally:
            self._holding -= 1
        if self.signum and not self._holding and not self._taken:
            self._take()

    @contextlib.contextmanager
    def writing_output(self) -> Iterator[None]:
        """Inside a held section: the output is being written."""
        self.writing = True
        try:
            yield
        finally:
            self.writing = False

    @property
    def status(self) -> int:
        return 128 + self.signum


class _StdoutSink:
    def __init__(self) -> None:
        from ._corpus_out import json_line

        self._line = json_line

    def write(self, records: list[Any], file_done: bool = False) -> list[Any]:
        sys.stdout.write("".join(self._line(r) for r in records))
        sys.stdout.flush()
        return []

    def close(self, complete: bool = True) -> list[Any]:
        return []


def _tell_warnings(progress: Any, problems: list[str]) -> None:
    """A file shorter than its header says is a problem (exit status 1),
    told on a line naming it;
    the analysis's numeric warnings are dropped, as the tool drops them,
    unless warnings were asked for (-W, PYTHONWARNINGS)."""
    from ._errors import AudioFileWarning

    if not sys.warnoptions:
        warnings.simplefilter("ignore")
    warnings.simplefilter("always", AudioFileWarning)
    shown = warnings.showwarning

    def show(message: Any, category: type[Warning], *rest: Any, **kw: Any) -> None:
        if issubclass(category, AudioFileWarning):
            problems.append(str(message))
            progress.message(f"{PROG}: {message}")
        else:
            shown(message, category, *rest, **kw)

    warnings.showwarning = show


def corpus(argv: Sequence[str]) -> int:
    # From here on a stop signal ends the run cleanly, even before it has started.
    stop = _Stop()
    previous = {s: signal.signal(s, stop) for s in STOP_SIGNALS}
    try:
        with warnings.catch_warnings():
            return _corpus(argv, stop)
    except _Stopped:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return stop.status
    finally:
        for s, handler in previous.items():
            signal.signal(s, handler)


def _corpus(argv: Sequence[str], stop: _Stop) -> int:
    wants_help = any(a in ("-h", "--help") for a in argv)
    defaults: dict[str, Any] = {}
    if wants_help:
        from ._analysis import DETECT_DEFAULTS as defaults
    p = parser(defaults)
    args = p.parse_args(argv)
    from ._analysis import DETECT_DEFAULTS

    try:
        detect = _analysis(args, DETECT_DEFAULTS)
    except _Usage as e:
        p.error(str(e))
    return _run(args, detect, stop)


def _run(args: argparse.Namespace, detect: dict[str, Any], stop: _Stop) -> int:
    block = None if args.whole else (args.block if args.block is not None else 1.0)

    from distributed import Client

    from ._blocks import check_plan
    from ._corpus import Options, _Run, corpus_batches
    from ._corpus_out import ResultWriter
    from ._progress import Progress

    options = Options(block, args.hop, args.channel, args.per_channel, detect)
    check_plan(block, args.hop)
    try:
        writer: Any = ResultWriter(args.out, args.min_duration, args.min_return) \
            if args.out else _StdoutSink()
    except (OSError, ValueError) as e:
        print(f"{PROG}: cannot write {args.out}: {e}", file=sys.stderr)
        return 1
    stop.writer = writer

    progress = Progress(enabled=False if args.quiet else None)
    problems: list[str] = []
    _tell_warnings(progress, problems)
    failed = complete = False
    run = batches = None

    def tell(records: list[Any]) -> None:
        nonlocal failed
        for record in records:
            if record.get("error"):
                failed = True
                where = f"block {record['block']}: " if "block" in record else ""
                progress.message(f"{PROG}: {record['file']}: {where}{record['error']}")

    try:
        if args.scheduler:
            run = _Run(Client(args.scheduler), None)
        else:
            with stop.held():  # a cluster cut off while it starts would be left behind
                run = _Run(None, args.workers)
        batches = corpus_batches(run.client, args.files, options, args.task_seconds, progress)
        for batch, file_done in batches:
            with stop.held(), stop.writing_output():
                tell(batch)
                tell(writer.write(batch, file_done))
        complete = True
    except _Stopped:
        progress.message(f"{PROG}: interrupted; the output holds whole records up to here")
        return stop.status
    except BrokenPipeError:
        # The reader of standard output is gone (| head): end as the tool does.
        with contextlib.suppress(OSError):
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 128 + signal.SIGPIPE
    except Exception as e:  # the analysis's parameters, the scheduler's address
        progress.message(f"{PROG}: {type(e).__name__}: {e}")
        return 1
    finally:
        with stop.held():
            with stop.writing_output():
                try:
                    tell(writer.close(complete))
                except OSError as e:  # a full disk, say: told, not a traceback
                    progress.message(f"{PROG}: cannot write {args.out}: {e}")
                    failed = True
            stop.writer = None
            if run is not None and not complete:  # tasks are cancelled: expected
                run.quiet()
            if batches is not None:
                batches.close()  # cancels the tasks still out
            if run is not None:
                run.close()
                if args.scheduler:
                    run.client.close()
    return 1 if failed or problems else 0


def main(argv: Sequence[str] | None = None) -> int:
    argv = list(sys.argv[1:] if argv is None else argv)
    if not argv or argv[0] not in ("corpus",):
        print(f"usage: python -m korvane_detect corpus [OPTIONS] FILE...\n"
              f"  (python -m korvane_detect corpus --help for the options)", file=sys.stderr)
        return 2
    return corpus(argv[1:])
