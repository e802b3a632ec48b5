"""Scores, top-n lists and ranks of a fitted :class:`orvane.Velbrik` model.

Each function takes the native model and the feature matrices to score with
(canonical CSR, checked), checks the rest of its arguments and calls the
native scoring core through :func:`orvane._core.native.call`.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, NamedTuple

import numpy as np
import scipy.sparse as sp

from orvane._core.checks import (
    as_csr,
    as_ids,
    check_memory,
    csr_rows,
    known_entries,
    positives,
    sparse_shape,
)
from orvane._core.native import call
from orvane.models.velbrik.CLproximity import (
    _native_scoring,
    _topn,
)
from orvane.models.velbrik.CLproximity._native_state import CSRMatrix

if TYPE_CHECKING:
    from collections.abc import Callable
    from typing import Any

    from orvane._core.hints import Array

if TYPE_CHECKING:
    from orvane._core.hints import ArrayLike, FloatArray, IntArray, Sparse
    from orvane.models.velbrik.CLproximity._native_state import FastVelbrik

    # A top-n selection, (native, ufeat, ifeat, users, n, exclude, num_threads)
    # to lists as top_items makes them: top_items itself, or an item index's search.
    Select = Callable[
        [FastVelbrik, Sparse, Sparse, Array, int, Sparse | None, int], tuple[Array, FloatArray]
    ]

__all__ = [
    "Ranking",
    "predict",
    "rank_positives",
    "recommend",
    "recommend_all",
    "score_grid",
    "top_items",
    "top_n",
]

# Largest grid scored in one native call (a signed 32-bit count, and a bound
# on the memory of one block of scores).
GRID_BLOCK = 1 << 22


class Ranking(NamedTuple):
    """The ranks of held-out positives (see :meth:`orvane.Velbrik.rank_positives`)."""

    #: float32 CSR matrix: the rank of every test positive, at its position.
    ranks: sp.csr_matrix
    #: float32 0/1 CSR matrix: the test positives (the entries of ``ranks``).
    positives: sp.csr_matrix
    #: float32 0/1 CSR matrix: the training items left out of each user's ranking.
    excluded: sp.csr_matrix


def predict(
    native: FastVelbrik,
    ufeat: Sparse,
    ifeat: Sparse,
    user_ids: ArrayLike,
    item_ids: ArrayLike,
    grid: bool,
    num_threads: int,
) -> FloatArray:
    """Scores of (user, item) pairs, or of every user against every item with ``grid``."""
    items = as_ids(item_ids, ifeat.shape[0], "item_ids")
    if np.ndim(user_ids) == 0 and not grid:
        users = as_ids(np.full(len(items), user_ids), ufeat.shape[0], "user_ids")
    else:
        users = as_ids(user_ids, ufeat.shape[0], "user_ids")
    if grid:
        return score_grid(native, ufeat[users], ifeat[items], num_threads)
    if len(users) != len(items):
        raise ValueError(
            f"user_ids and item_ids have lengths {len(users)} and {len(items)}; "
            "pair mode needs equal lengths (pass grid=True for all pairs)"
        )
    out = np.zeros(len(items), np.float32)
    if len(items):
        call(
            _native_scoring.predict_velbrik,
            item_features=CSRMatrix(ifeat),
            user_features=CSRMatrix(ufeat),
            user_ids=users,
            item_ids=items,
            predictions=out,
            model=native,
            num_threads=num_threads,
        )
    return out


def score_grid(native: FastVelbrik, ufeat: Sparse, ifeat: Sparse, num_threads: int) -> FloatArray:
    """Scores of every row of ``ufeat`` against every row of ``ifeat``."""
    n_users, n_items = ufeat.shape[0], ifeat.shape[0]
    check_memory(
        4 * n_users * n_items,
        f"a grid of {n_users} x {n_items} scores",
        "score fewer users or items at a time",
    )
    out = np.zeros((n_users, n_items), np.float32)
    if n_users == 0 or n_items == 0:
        return out
    items_c = CSRMatrix(ifeat)
    item_pos = np.arange(n_items, dtype=np.int32)
    block = max(1, GRID_BLOCK // n_items)
    for start in range(0, n_users, block):
        stop = min(start + block, n_users)
        scores = np.zeros((stop - start) * n_items, np.float32)
        call(
            _native_scoring.predict_velbrik,
            item_features=items_c,
            user_features=CSRMatrix(ufeat[start:stop]),
            user_ids=np.arange(stop - start, dtype=np.int32),
            item_ids=item_pos,
            predictions=scores,
            model=native,
            num_threads=num_threads,
            cross_join=True,
        )
        out[start:stop] = scores.reshape(stop - start, n_items)
    return out


def recommend(
    native: FastVelbrik,
    ufeat: Sparse,
    ifeat: Sparse,
    user_ids: ArrayLike,
    n: int,
    exclude: Sparse | None,
    num_threads: int,
    select: Select | None = None,
) -> tuple[IntArray, FloatArray]:
    """The ``n`` best items of each user, best first, and their scores (by ``select``,
    default :func:`top_items`)."""
    users = as_ids(user_ids, ufeat.shape[0], "user_ids")
    items, scores = (select or top_items)(native, ufeat, ifeat, users, n, exclude, num_threads)
    return items.astype(np.int64), scores


def recommend_all(
    native: FastVelbrik,
    ufeat: Sparse,
    ifeat: Sparse,
    user_ids: ArrayLike | None,
    n: int,
    exclude: Sparse | None,
    as_frame: bool,
    num_threads: int,
    select: Select | None = None,
) -> Any:
    """The top-``n`` lists of every user (or of ``user_ids``) as a rank matrix or a table
    (by ``select``, default :func:`top_items`)."""
    n_users, n_items = ufeat.shape[0], ifeat.shape[0]
    if user_ids is None:
        users = np.arange(n_users, dtype=np.int32)
    else:
        users = np.unique(as_ids(user_ids, n_users, "user_ids"))
    if as_frame:
        try:
            import pandas as pd
        except ImportError:
            raise ImportError(
                "as_frame=True needs pandas (pip install pandas); without it the "
                "recommendations come as a sparse matrix of ranks"
            ) from None
    items, scores = (select or top_items)(native, ufeat, ifeat, users, n, exclude, num_threads)
    # Unused slots come last in a list, so each user's picks are a prefix.
    picked = items >= 0
    ranks = np.broadcast_to(np.arange(1, items.shape[1] + 1, dtype=np.int32), items.shape)
    if as_frame:
        return pd.DataFrame(
            {
                "user": np.repeat(users.astype(np.int64), picked.sum(axis=1)),
                "item": items[picked].astype(np.int64),
                "score": scores[picked],
                "rank": ranks[picked],
            }
        )
    # One row per user of the model, its picks in increasing item id.
    by_item = np.argsort(np.where(picked, items, n_items), axis=1, kind="stable")
    picked = np.take_along_axis(picked, by_item, axis=1)
    counts = np.zeros(n_users, np.int64)
    counts[users] = picked.sum(axis=1)
    indptr = np.zeros(n_users + 1, np.int64)
    np.cumsum(counts, out=indptr[1:])
    out = sp.csr_matrix(
        (
            np.take_along_axis(ranks, by_item, axis=1)[picked],
            np.take_along_axis(items, by_item, axis=1)[picked],
            indptr,
        ),
        shape=(n_users, n_items),
    )
    out.has_sorted_indices = True
    return out


def top_items(
    native: FastVelbrik,
    ufeat: Sparse,
    ifeat: Sparse,
    users: Array,
    n: int,
    exclude: Sparse | None,
    num_threads: int,
) -> tuple[Array, FloatArray]:
    """int32 items and float32 scores, (len(users), min(n, n_items)), best first
    (-1 and NaN in unused slots), by the native top-n selection.

    Only the rows of ``exclude`` of the listed users are read (see
    :func:`orvane._core.checks.csr_rows`).
    """
    excluded = exclusion_rows(exclude, users, ufeat.shape[0], ifeat.shape[0])
    items, scores = empty_lists(len(users), min(n, ifeat.shape[0]))
    if items.size:
        call(
            _topn.top_n,
            item_features=CSRMatrix(ifeat),
            user_features=CSRMatrix(ufeat),
            user_ids=users,
            exclude=None if excluded is None else CSRMatrix(excluded),
            n=items.shape[1],
            items=items.reshape(-1),
            scores=scores.reshape(-1),
            model=native,
            num_threads=num_threads,
        )
    return items, scores


def exclusion_rows(
    exclude: Sparse | None, users: Array, n_users: int, n_items: int
) -> Sparse | None:
    """Row i: the items not to recommend to ``users[i]`` (canonical CSR), or None.

    ``exclude`` must cover the ``n_users`` users and ``n_items`` items
    scored; only the rows of the listed users are read.
    """
    if exclude is None:
        return None
    shape = sparse_shape(exclude, "exclude")
    if shape != (n_users, n_items):
        raise ValueError(
            f"exclude has shape {shape} but the model scores "
            f"{n_users} users and {n_items} items; pass the "
            "interaction matrix of the same users and items"
        )
    rows: Sparse = known_entries(csr_rows(exclude, users, "exclude"))
    return rows


def empty_lists(n_users: int, width: int) -> tuple[Array, FloatArray]:
    """Top-n lists to fill: int32 items -1 and float32 scores NaN, (n_users, width)."""
    check_memory(
        16 * n_users * width,
        f"{width} recommendations for {n_users} users",
        "ask for fewer users or items at a time",
    )
    return np.full((n_users, width), -1, np.int32), np.full((n_users, width), np.nan, np.float32)


def top_n(grid: Array, width: int) -> tuple[Array, Array]:
    """The ``width`` best columns of each row of ``grid``, best first, and their values.

    Equal values are ordered by column, also where they straddle the cut:
    of several columns tied at the ``width``-th value, the first ones are
    chosen.  Columns holding -inf (left out) are never chosen: their slots
    hold -1 and NaN.
    """
    n_columns = grid.shape[1]
    if 0 < width < n_columns:
        top = np.argpartition(-grid, width - 1, axis=1)[:, :width]
        # The partition picks any of the columns tied at the cut: choose again,
        # by column, in the rows that have more of them than it kept.
        cut = np.take_along_axis(grid, top, axis=1).min(axis=1, keepdims=True)
        for row in np.flatnonzero(np.count_nonzero(grid >= cut, axis=1) > width):
            candidates = np.flatnonzero(grid[row] >= cut[row])
            top[row] = candidates[np.lexsort((candidates, -grid[row, candidates]))[:width]]
    else:
        top = np.broadcast_to(np.arange(n_columns), (grid.shape[0], n_columns))[:, :width]
    top_scores = np.take_along_axis(grid, top, axis=1)
    order = np.lexsort((top, -top_scores), axis=1)
    top = np.take_along_axis(top, order, axis=1)
    top_scores = np.take_along_axis(top_scores, order, axis=1)
    valid = top_scores > -np.inf
    return np.where(valid, top, -1), np.where(valid, top_scores, np.nan)


def rank_positives(
    native: FastVelbrik,
    ufeat: Sparse,
    ifeat: Sparse,
    test_interactions: Sparse,
    train_interactions: Sparse | None,
    num_threads: int,
) -> Ranking:
    """The :class:`Ranking` of the positives of ``test_interactions``."""
    test = positives(as_csr(test_interactions, "test_interactions"))
    expected = (ufeat.shape[0], ifeat.shape[0])
    if test.shape != expected:
        raise ValueError(
            f"test_interactions has shape {test.shape} but the model's features "
            f"describe {expected[0]} users and {expected[1]} items; pass the "
            "features of these users and items"
        )
    if train_interactions is None:
        train = sp.csr_matrix(test.shape, dtype=np.float32)
        train.indices = train.indices.astype(np.int32)
        train.indptr = train.indptr.astype(np.int32)
    else:
        train = known_entries(as_csr(train_interactions, "train_interactions"))
        if train.shape != test.shape:
            raise ValueError(
                f"train_interactions has shape {train.shape} but "
                f"test_interactions has shape {test.shape}; both must cover "
                "the same users and items"
            )
    if test.nnz == 0:
        raise ValueError("test_interactions has no positive entry (value > 0) to rank")
    ranks = np.zeros(test.nnz, np.float32)
    call(
        _native_scoring.predict_ranks,
        item_features=CSRMatrix(ifeat),
        user_features=CSRMatrix(ufeat),
        test_interactions=CSRMatrix(test),
        train_interactions=CSRMatrix(train),
        ranks=ranks,
        model=native,
        num_threads=num_threads,
    )
    out = sp.csr_matrix((ranks, test.indices, test.indptr), shape=test.shape)
    return Ranking(out, test, train)
