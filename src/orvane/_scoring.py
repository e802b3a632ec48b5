"""Scores, top-n lists and ranks of a fitted :class:`orvane.Velbrik` model.

Each function takes the native model and the feature matrices to score with
(canonical CSR, checked), checks the rest of its arguments and calls the
native scoring core through :func:`orvane._native.call`.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, NamedTuple

import numpy as np
import scipy.sparse as sp

from orvane._checks import as_csr, as_ids, check_memory, known_entries, positives
from orvane._native import call
from orvane.models.velbrik.CLproximity import _native_scoring  # type: ignore[attr-defined]
from orvane.models.velbrik.CLproximity._native_state import CSRMatrix

if TYPE_CHECKING:
    from orvane._typing import ArrayLike, FloatArray, IntArray, Sparse
    from orvane.models.velbrik.CLproximity._native_state import FastVelbrik

__all__ = ["Ranking", "predict", "rank_positives", "recommend", "score_grid"]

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
            _native_scoring,
            "predict_velbrik",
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
            _native_scoring,
            "predict_velbrik",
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
) -> tuple[IntArray, FloatArray]:
    """The ``n`` best items of each user, best first, and their scores."""
    users = as_ids(user_ids, ufeat.shape[0], "user_ids")
    n_items = ifeat.shape[0]
    if exclude is not None:
        exclude = known_entries(as_csr(exclude, "exclude"))
        if exclude.shape != (ufeat.shape[0], n_items):
            raise ValueError(
                f"exclude has shape {exclude.shape} but the model scores "
                f"{ufeat.shape[0]} users and {n_items} items; pass the "
                "interaction matrix of the same users and items"
            )
    width = min(n, n_items)
    check_memory(
        12 * len(users) * width,
        f"{width} recommendations for {len(users)} users",
        "ask for fewer users or items at a time",
    )
    items = np.full((len(users), width), -1, np.int64)
    scores = np.full((len(users), width), np.nan, np.float32)
    block = max(1, GRID_BLOCK // max(n_items, 1))
    for start in range(0, len(users), block):
        chunk = users[start : start + block]
        grid = score_grid(native, ufeat[chunk], ifeat, num_threads)
        if exclude is not None:
            sub = exclude[chunk]
            grid[np.repeat(np.arange(len(chunk)), np.diff(sub.indptr)), sub.indices] = -np.inf
        if width < n_items:
            top = np.argpartition(-grid, width - 1, axis=1)[:, :width]
        else:
            top = np.broadcast_to(np.arange(n_items), grid.shape)
        top_scores = np.take_along_axis(grid, top, axis=1)
        order = np.lexsort((top, -top_scores), axis=1)
        top = np.take_along_axis(top, order, axis=1)
        top_scores = np.take_along_axis(top_scores, order, axis=1)
        valid = top_scores > -np.inf
        items[start : start + len(chunk)] = np.where(valid, top, -1)
        scores[start : start + len(chunk)] = np.where(valid, top_scores, np.nan)
    return items, scores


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
        _native_scoring,
        "predict_ranks",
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
