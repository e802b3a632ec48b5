"""Nearest neighbours by cosine similarity of learned latent vectors.

:func:`most_similar` serves :meth:`orvane.Velbrik.similar_items` and
:meth:`orvane.Velbrik.similar_users`: it ranks every row of a matrix of
latent vectors against the query rows, leaving each query out of its own
list.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

import numpy as np

from orvane._core.checks import check_memory
from orvane._query.scoring import GRID_BLOCK, top_n

if TYPE_CHECKING:
    from numpy.typing import NDArray

    from orvane._core.hints import Array, ArrayLike, FloatArray, IntArray

__all__ = ["most_similar"]


def unit_rows(vectors: ArrayLike) -> NDArray[np.float64]:
    """The rows of ``vectors`` scaled to length 1, in float64; zero rows stay zero."""
    vectors = np.asarray(vectors, dtype=np.float64)
    norms = np.linalg.norm(vectors, axis=1)
    norms[norms == 0] = 1.0
    unit: NDArray[np.float64] = vectors / norms[:, None]
    return unit


def most_similar(vectors: Array, ids: Array, n: int) -> tuple[IntArray, FloatArray]:
    """The ``n`` rows most similar to each row of ``ids``, best first, and their cosines.

    Cosines are computed in float64 and rounded to float32, and rows are
    ordered by the rounded cosine, equal ones by row number: rounding makes
    equal vectors tie exactly, whatever order the product summed them in.  A zero vector has cosine 0 with every row.  Each
    query is left out of its own list, so a list has at most
    ``len(vectors) - 1`` entries; its slots beyond that hold -1 and NaN.
    """
    rows = len(vectors)
    width = min(n, max(rows - 1, 0))
    check_memory(
        12 * len(ids) * width,
        f"{width} neighbours for {len(ids)} queries",
        "ask for fewer queries or neighbours at a time",
    )
    unit = unit_rows(vectors)
    neighbours = np.full((len(ids), width), -1, np.int64)
    cosines = np.full((len(ids), width), np.nan, np.float32)
    block = max(1, GRID_BLOCK // max(rows, 1))
    for start in range(0, len(ids), block):
        chunk = ids[start : start + block]
        grid = (unit[chunk] @ unit.T).astype(np.float32)
        grid[np.arange(len(chunk)), chunk] = -np.inf  # not its own neighbour
        top, top_cosines = top_n(grid, width)
        neighbours[start : start + len(chunk)] = top
        cosines[start : start + len(chunk)] = top_cosines
    return neighbours, cosines
