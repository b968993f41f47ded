"""A one-line progress bar for long runs, on a terminal only."""

from __future__ import annotations

import sys
import time
from typing import TextIO

_WIDTH = 24
_EVERY = 0.2  # seconds between redraws


class Progress:
    """Tasks done of all, hours of audio and speed; redrawn in place on
    ``stream`` (standard error) when it is a terminal, silent otherwise."""

    def __init__(self, stream: TextIO | None = None, enabled: bool | None = None) -> None:
        self.stream = stream if stream is not None else sys.stderr
        if enabled is None:
            isatty = getattr(self.stream, "isatty", None)
            enabled = bool(isatty and isatty())
        self.enabled = enabled
        self.tasks = self.done = 0
        self.seconds = self.audio_done = 0.0
        self.began = self.drawn = 0.0

    def start(self, tasks: int, seconds: float) -> None:
        self.tasks, self.seconds = tasks, seconds
        self.began = time.monotonic()
        self._draw(force=True)

    def advance(self, seconds: float) -> None:
        self.done += 1
        self.audio_done += seconds
        self._draw(force=self.done == self.tasks)

    def message(self, text: str) -> None:
        """A line of its own on the stream, the bar redrawn below it."""
        if self.enabled:
            self.stream.write("\r\033[K")
        self.stream.write(text + "\n")
        self.stream.flush()
        if self.enabled and self.tasks:
            self._draw(force=True)

    def finish(self) -> None:
        if self.enabled:
            self.stream.write("\n")
            self.stream.flush()

    def _draw(self, force: bool = False) -> None:
        if not self.enabled:
            return
        now = time.monotonic()
        if not force and now - self.drawn < _EVERY:
            return
        self.drawn = now
        share = self.done / self.tasks if self.tasks else 1.0
        filled = int(share * _WIDTH)
        elapsed = now - self.began
        speed = f", {self.audio_done / elapsed:,.0f}x real time" if elapsed > 0 and self.audio_done else ""
        self.stream.write(
            f"\r[{'#' * filled}{'.' * (_WIDTH - filled)}] {self.done}/{self.tasks} tasks, "
            f"{self.audio_done / 3600:.2f} of {self.seconds / 3600:.2f} h{speed}  ")
        self.stream.flush()
