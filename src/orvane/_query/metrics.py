"""Metrics from ranks, one value per user, shared by :mod:`orvane.evaluation`
and the validation of :meth:`orvane.Velbrik.fit`.

Each metric takes the ranks of the held-out positives (a sparse matrix with
the structure of ``test``), the test positives, the training items left out
of the ranking and the users with test positives, as
:meth:`orvane.Velbrik.rank_positives` gives them; see
:mod:`orvane.evaluation` for what the ranks and the metrics mean.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

import numpy as np

from orvane._core.native import call
from orvane.models.velbrik.CLproximity import _native_auc
from orvane.models.velbrik.CLproximity._native_state import CSRMatrix

if TYPE_CHECKING:
    from collections.abc import Callable

    from orvane._core.hints import Array, FloatArray, IntArray, Sparse

__all__ = ["AT_K", "auc", "per_user", "precision", "recall", "reciprocal_rank"]


def per_user(values: Array, matrix: Sparse, users: IntArray, reduce: np.ufunc) -> Array:
    """Reduce the values of each evaluated row with a ufunc (``np.add``, ``np.minimum``)."""
    return reduce.reduceat(values, matrix.indptr[users]) if len(users) else values[:0]


def auc(
    ranks: Sparse, test: Sparse, train: Sparse, users: IntArray, num_threads: int
) -> FloatArray:
    """ROC AUC of each user; sorts each row of ``ranks.data`` in place."""
    # Items both in train and in test are ranked as test positives and are
    # not negatives either: count only the train items that are not in test.
    overlap = np.diff(train.multiply(test).tocsr().indptr)
    num_train = np.ascontiguousarray(np.diff(train.indptr) - overlap, dtype=np.int32)
    out = np.zeros(test.shape[0], np.float32)
    rank_data = ranks.data  # sorted per row in place by the native code
    call(
        _native_auc.calculate_auc_from_rank,
        ranks=CSRMatrix(ranks),
        num_train_positives=num_train,
        rank_data=rank_data,
        auc=out,
        num_threads=int(num_threads),  # checked by the caller
    )
    return out[users]


def hits(ranks: Sparse, test: Sparse, users: IntArray, k: int) -> Array:
    return per_user((ranks.data < k).astype(np.float64), test, users, np.add)


def precision(ranks: Sparse, test: Sparse, train: Sparse, users: IntArray, k: int) -> FloatArray:
    return np.asarray(hits(ranks, test, users, k) / k, dtype=np.float32)


def recall(ranks: Sparse, test: Sparse, train: Sparse, users: IntArray, k: int) -> FloatArray:
    return np.asarray(hits(ranks, test, users, k) / np.diff(test.indptr)[users], dtype=np.float32)


def reciprocal_rank(ranks: Sparse, test: Sparse, train: Sparse, users: IntArray) -> FloatArray:
    best = per_user(ranks.data.astype(np.float64), test, users, np.minimum)
    return np.asarray(1.0 / (best + 1.0), dtype=np.float32)


# The metrics of the top k, by name.
AT_K: dict[str, Callable[[Sparse, Sparse, Sparse, IntArray, int], FloatArray]] = {
    "precision": precision,
    "recall": recall,
}
