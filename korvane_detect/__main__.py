"""python -m korvane_detect corpus ...: see korvane_detect._cli."""

import signal
import sys


def _early_stop(signum: int, frame: object) -> None:
    # Until the command's own handlers are in: nothing is written yet.
    print("python -m korvane_detect: interrupted", file=sys.stderr)
    sys.exit(128 + signum)


for _signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
    signal.signal(_signum, _early_stop)

from ._cli import main  # noqa: E402

sys.exit(main())
