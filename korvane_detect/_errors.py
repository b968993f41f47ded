"""The package's own exception and warning."""

from __future__ import annotations


class AudioFileError(OSError):
    """A sound file that cannot be opened or decoded, or not analysed as asked.

    ``str()`` names the file and the reason, as in
    ``"talk.wav: cannot open: No such file or directory"``; the two are also
    kept apart in :attr:`filename` and :attr:`reason`.
    """

    def __init__(self, filename: str, reason: str) -> None:
        super().__init__(reason)
        self.filename = filename
        self.reason = reason

    def __str__(self) -> str:
        return f"{self.filename}: {self.reason}"

    def __reduce__(self) -> tuple[type[AudioFileError], tuple[str, str]]:
        return type(self), (self.filename, self.reason)


class AudioFileWarning(UserWarning):
    """A file that holds less audio than its header announces.

    What it holds is analysed; the warning comes after its last record.
    """
