"""The one progress bar over epochs, for ``fit(verbose=True)`` and the command line.

A tqdm bar on stderr when tqdm is installed.  Without it, ``fit`` prints a
line per epoch instead (``lines=True``) and the command line, which prints
its own table, shows nothing.
"""

from __future__ import annotations

import sys
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from collections.abc import Mapping
    from typing import Any, TextIO

__all__ = ["Progress"]


class Progress:
    """A progress bar over ``epochs`` epochs, or nothing.

    Parameters
    ----------
    epochs : int
        The length of the bar.
    desc : str
        Its label.
    show : bool or None
        True: show it; None: show it only when stderr is a terminal; False:
        show nothing.
    lines : bool
        Without tqdm, print a line per epoch to stderr instead.
    leave : bool
        Keep the finished bar on the screen.
    """

    def __init__(
        self, epochs: int, desc: str, show: bool | None, *, lines: bool = False, leave: bool = True
    ) -> None:
        self.bar: Any = None
        self.lines = False
        if show is False:
            return
        try:
            from tqdm.auto import tqdm
        except ImportError:
            self.lines = lines
        else:
            self.bar = tqdm(
                total=epochs,
                desc=desc,
                unit="epoch",
                disable=None if show is None else False,
                file=sys.stderr,
                leave=leave,
            )

    def epoch(self, record: Mapping[str, float]) -> None:
        """One more epoch done; ``record`` is its history record (epoch, seconds, metrics)."""
        metrics = {key: value for key, value in record.items() if key not in ("epoch", "seconds")}
        if self.bar is not None:
            self.bar.set_postfix({key: f"{value:.4f}" for key, value in metrics.items()})
            self.bar.update()
        elif self.lines:
            shown = "".join(f"  {key} {value:.4f}" for key, value in metrics.items())
            print(
                f"epoch {record['epoch']}  {record['seconds']:.2f} s{shown}",
                file=sys.stderr,
                flush=True,
            )

    def advance(self) -> None:
        """One more epoch done, nothing to show with it."""
        if self.bar is not None:
            self.bar.update()

    def print(self, line: str, file: TextIO) -> None:
        """Print ``line`` to ``file`` without tearing the bar."""
        if self.bar is not None:
            self.bar.clear()
        print(line, file=file, flush=True)
        if self.bar is not None:
            self.bar.refresh()

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()
