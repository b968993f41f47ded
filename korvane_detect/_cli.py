"""python -m korvane_detect corpus: many files on a Dask cluster, with
korvane-detect's analysis options."""

from __future__ import annotations

import argparse
import json
import signal
import sys
import warnings
from types import FrameType
from typing import Any, Sequence

from ._corpus_out import json_line
from ._progress import Progress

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
{"file", "error"} and is told on standard error; the others go on.

Ctrl-C (or SIGTERM) stops after the task being written: the output holds
whole records up to there. A second Ctrl-C stops at once.

Exit status: 0 all files analysed; 1 a file or a block could not be
analysed; 2 usage error; 130 interrupted."""


def _window(text: str) -> tuple[str, float]:
    name, comma, parameter = text.partition(",")
    if not comma or not name:
        raise argparse.ArgumentTypeError(f"expected NAME,PARAMETER (e.g. tukey,0.25), got {text!r}")
    try:
        return name, float(parameter)
    except ValueError:
        raise argparse.ArgumentTypeError(f"the parameter {parameter!r} is not a number") from None


def _positive(text: str) -> float:
    value = float(text)
    if not value > 0:
        raise argparse.ArgumentTypeError(f"must be positive, got {text}")
    return value


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog=PROG, epilog=EPILOG,
                                formatter_class=argparse.RawDescriptionHelpFormatter,
                                description="Tells for each block of many sound files whether "
                                            "it is silent, noise or signal, on a Dask cluster.")
    p.add_argument("files", nargs="+", metavar="FILE", help="sound files to analyse")
    p.add_argument("--scheduler", metavar="ADDRESS",
                   help="the Dask scheduler to use, e.g. tcp://HOST:8786 [default: a local cluster]")
    p.add_argument("--workers", type=int, metavar="N",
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
    p.add_argument("--channel", type=int, metavar="N",
                   help="analyse only channel N (1 is the first) [default: the mean of all]")
    analysis = p.add_argument_group("analysis (defaults: the library's)")
    for flag, kind, metavar, text in [
        ("--silence-threshold", float, "X", "a block whose peak amplitude is below this is silent"),
        ("--db-threshold", float, "DB", "dB level for the share of loud cells"),
        ("--cv-threshold", float, "DB", "dB level for the coefficient of variation"),
        ("--window", _window, "NAME,PARAM", "spectrogram window: name and parameter"),
        ("--nperseg", int, "N", "samples per spectrogram segment"),
        ("--noverlap", int, "N", "samples shared by neighbouring segments"),
        ("--nfft", int, "N", "FFT length per segment"),
    ]:
        analysis.add_argument(flag, type=kind, metavar=metavar, help=text)
    p.add_argument("--min-duration", type=float, default=0.0, metavar="SECONDS",
                   help="stretches shorter than this are not reported (default: 0)")
    p.add_argument("--min-return", type=float, default=0.0, metavar="SECONDS",
                   help="breaks shorter than this do not end a stretch (default: 0)")
    p.add_argument("-q", "--quiet", action="store_true",
                   help="no progress bar (shown only when standard error is a terminal)")
    return p


DETECT_OPTIONS = ("silence_threshold", "db_threshold", "cv_threshold", "window", "nperseg",
                  "noverlap", "nfft")


class _Stop:
    """The first Ctrl-C or SIGTERM asks to stop after the current task; a
    second one interrupts."""

    def __init__(self) -> None:
        self.asked = False

    def __call__(self, signum: int, frame: FrameType | None) -> None:
        if self.asked:
            raise KeyboardInterrupt
        self.asked = True


class _StdoutSink:
    def write(self, records: list[Any], file_done: bool = False) -> list[Any]:
        sys.stdout.write("".join(json_line(r) for r in records))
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
    with warnings.catch_warnings():
        return _corpus(argv)


def _corpus(argv: Sequence[str]) -> int:
    args = parser().parse_args(argv)
    # From here on Ctrl-C stops the run cleanly, even before it has started.
    stop = _Stop()
    previous = {s: signal.signal(s, stop) for s in (signal.SIGINT, signal.SIGTERM)}
    try:
        status = _run(args, stop)
        return 130 if stop.asked else status
    finally:
        for s, handler in previous.items():
            signal.signal(s, handler)


def _run(args: argparse.Namespace, stop: _Stop) -> int:
    if args.whole and (args.block is not None or args.hop is not None):
        parser().error("--whole: not with --block or --hop")
    block = None if args.whole else (args.block if args.block is not None else 1.0)
    detect = {k: getattr(args, k) for k in DETECT_OPTIONS if getattr(args, k) is not None}

    from distributed import Client

    from ._blocks import check_plan
    from ._corpus import Options, _Run, corpus_batches
    from ._corpus_out import ResultWriter

    options = Options(block, args.hop, args.channel, False, detect)
    check_plan(block, args.hop)
    try:
        writer: Any = ResultWriter(args.out, args.min_duration, args.min_return) \
            if args.out else _StdoutSink()
    except (OSError, ValueError) as e:
        print(f"{PROG}: cannot write {args.out}: {e}", file=sys.stderr)
        return 1

    progress = Progress(enabled=False if args.quiet else None)
    problems: list[str] = []
    _tell_warnings(progress, problems)
    failed = complete = False
    run = batches = None
    try:
        run = _Run(Client(args.scheduler) if args.scheduler else None, args.workers)
        batches = corpus_batches(run.client, args.files, options, args.task_seconds, progress)
        for batch, file_done in batches:
            writer.write(batch, file_done)
            for record in batch:
                if record.get("error"):
                    failed = True
                    where = f"block {record['block']}: " if "block" in record else ""
                    progress.message(f"{PROG}: {record['file']}: {where}{record['error']}")
            if stop.asked:
                progress.message(f"{PROG}: interrupted; the output holds whole records up to here")
                return 130
        complete = True
    except KeyboardInterrupt:
        progress.message(f"{PROG}: interrupted")
        return 130
    except Exception as e:  # the analysis's parameters, the scheduler's address
        progress.message(f"{PROG}: {type(e).__name__}: {e}")
        return 1
    finally:
        writer.close(complete)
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

