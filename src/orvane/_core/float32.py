"""Weights read as float64 and kept as float32, without silent loss on the way.

A weight that is finite in float64 can overflow to ``inf`` in float32
(``1e39``, or a sum of duplicates such as ``3e38 + 3e38``), and a tiny one
(``1e-50``) can round to 0.  Training would then fail far from the row that
caused it, or quietly treat a positive as weightless; these helpers find
such values so that the loaders can name the rows.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

import numpy as np

if TYPE_CHECKING:
    from orvane._core.hints import Array, FloatArray, IntArray

__all__ = ["MAX", "WeightRangeError", "describe_rows", "float32_problem", "to_float32"]

_FINFO = np.finfo(np.float32)
MAX = float(_FINFO.max)
SMALLEST = float(_FINFO.smallest_subnormal)


class WeightRangeError(ValueError):
    """Weights that float32 cannot hold; ``rows`` are the input rows at fault."""

    def __init__(self, message: str, rows: IntArray, reason: str) -> None:
        super().__init__(message)
        self.rows = rows
        self.reason = reason


def float32_problem(value: float) -> str | None:
    """Why a finite number cannot be a float32 weight (None when it can)."""
    with np.errstate(over="ignore", under="ignore"):
        rounded = np.float32(value)
    if np.isinf(rounded):
        return f"is beyond the range of float32 weights (largest {MAX:.4g})"
    if rounded == 0 and value != 0:
        return f"rounds to 0 in float32 (the smallest non-zero weight is {SMALLEST:.4g})"
    return None


def to_float32(values: Array) -> tuple[FloatArray, IntArray]:
    """``values`` (finite float64) as float32, and the positions that rounding loses."""
    with np.errstate(over="ignore", under="ignore"):
        rounded = np.asarray(values, np.float64).astype(np.float32)
    lost = np.isinf(rounded) | ((rounded == 0) & (np.asarray(values) != 0))
    return rounded, np.flatnonzero(lost)


def describe_rows(rows: Array, noun: str = "row", most: int = 5) -> str:
    """``"row 3"``, ``"rows 3 and 7"`` or ``"rows 3, 7, 9, ..."`` (at most ``most`` numbers)."""
    shown = [str(int(r)) for r in rows[:most]]
    if len(rows) > most:
        return f"{noun}s " + ", ".join(shown) + ", ..."
    if len(shown) > 1:
        return f"{noun}s " + ", ".join(shown[:-1]) + " and " + shown[-1]
    return f"{noun} " + "".join(shown)
