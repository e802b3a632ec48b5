"""Where the benchmarks find the shared data sets (never copied into the repository)."""

from __future__ import annotations

from pathlib import Path


def shared_data(name: str = "") -> Path:
    """``shared/data/<name>`` in the nearest folder above this file that has it.

    Worktrees sit deeper than the main checkout, so every parent is tried.
    Without one, ``../shared/data/<name>`` (relative to the working
    directory), for a message naming where it was looked for.
    """
    for parent in Path(__file__).resolve().parents:
        candidate = parent / "shared" / "data" / name
        if candidate.is_dir():
            return candidate
    return Path("../shared/data") / name
