"""Ranking metrics of a trained model, one value per user.

Every function ranks each user's held-out positives (test entries with a
value above zero) against the whole catalogue, leaving out the items of
the user's ``train_interactions``, and returns one value per user that has
at least one test positive, in increasing user order.  Users without test
positives are left out; ``numpy.mean`` of the result is the usual summary.

The rank of a positive is the number of eligible items (other test
positives included) that the model scores at least as high; a positive is
in the top k when its rank is below k.  The ranks are those of
:meth:`orvane.Velbrik.rank_positives`, which computes them once for all the
metrics of :func:`evaluate`.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

import numpy as np

from orvane._core.checks import check_int, check_num_threads
from orvane._query import metrics as _metrics
from orvane.velbrik import Velbrik

if TYPE_CHECKING:
    from orvane._core.hints import FloatArray, IntArray, Sparse

__all__ = ["auc_score", "evaluate", "precision_at_k", "recall_at_k", "reciprocal_rank"]


def _ranked(
    model: Velbrik,
    test_interactions: Sparse,
    train_interactions: Sparse | None,
    user_features: Sparse | None,
    item_features: Sparse | None,
    num_threads: int,
) -> tuple[Sparse, Sparse, Sparse, IntArray]:
    """The model's :class:`~orvane.velbrik.Ranking` (ranks, test positives, left-out
    training items), then the users that have test positives."""
    check_num_threads(num_threads)
    if not isinstance(model, Velbrik):
        raise TypeError(f"model must be an orvane Velbrik, got {type(model).__name__}")
    ranking = model.rank_positives(
        test_interactions, train_interactions, user_features, item_features, num_threads
    )
    users = np.flatnonzero(np.diff(ranking.positives.indptr))
    return (*ranking, users)


def auc_score(
    model: Velbrik,
    test_interactions: Sparse,
    train_interactions: Sparse | None = None,
    user_features: Sparse | None = None,
    item_features: Sparse | None = None,
    num_threads: int = 1,
) -> FloatArray:
    """ROC-AUC of each user: the chance that a test positive outscores a negative.

    Negatives are the items that are neither test positives nor training
    items of the user.  Ties count as losses.  1.0 is a perfect ranking and
    0.5 a random one.

    Parameters
    ----------
    model : orvane.Velbrik
        A fitted model.
    test_interactions : scipy.sparse matrix, shape (n_users, n_items)
        Held-out interactions; entries above zero are the positives.
    train_interactions : scipy.sparse matrix, shape (n_users, n_items), optional
        Items excluded from each user's ranking (every stored non-zero entry).
    user_features, item_features : scipy.sparse matrix, optional
        Default: those the model was fitted with.
    num_threads : int, default 1
        Threads to rank with, between 1 and max(256, 4 x the processors
        available); a larger value is refused with a ValueError.

    Returns
    -------
    ndarray of float32
        One AUC per user with at least one test positive.

    Examples
    --------
    >>> import scipy.sparse as sp
    >>> from orvane import Velbrik
    >>> from orvane.data import random_train_test_split
    >>> from orvane.evaluation import auc_score
    >>> x = sp.random(30, 20, density=0.3, format="csr", random_state=3)
    >>> train, test = random_train_test_split(x, 0.2, random_state=0)
    >>> model = Velbrik(n_components=4, random_state=0).fit(train, epochs=5)
    >>> auc = auc_score(model, test, train)
    >>> bool(((auc >= 0) & (auc <= 1)).all())
    True
    """
    ranked = _ranked(
        model, test_interactions, train_interactions, user_features, item_features, num_threads
    )
    return _metrics.auc(*ranked, num_threads)


def precision_at_k(
    model: Velbrik,
    test_interactions: Sparse,
    train_interactions: Sparse | None = None,
    k: int = 10,
    user_features: Sparse | None = None,
    item_features: Sparse | None = None,
    num_threads: int = 1,
) -> FloatArray:
    """Share of each user's top ``k`` recommendations that are test positives.

    Parameters are those of :func:`auc_score`, plus ``k`` (int, default 10).
    A user with fewer than ``k`` test positives cannot reach 1.0.

    Returns
    -------
    ndarray of float32
        One value per user with at least one test positive.

    Examples
    --------
    >>> import scipy.sparse as sp
    >>> from orvane import Velbrik
    >>> from orvane.evaluation import precision_at_k
    >>> x = sp.random(30, 20, density=0.3, format="csr", random_state=3)
    >>> model = Velbrik(n_components=4, random_state=0).fit(x, epochs=5)
    >>> float(precision_at_k(model, x, k=5).mean()) > 0.3
    True
    """
    k = check_int("k", k, 1, say="a positive integer")
    ranked = _ranked(
        model, test_interactions, train_interactions, user_features, item_features, num_threads
    )
    return _metrics.precision(*ranked, k)


def recall_at_k(
    model: Velbrik,
    test_interactions: Sparse,
    train_interactions: Sparse | None = None,
    k: int = 10,
    user_features: Sparse | None = None,
    item_features: Sparse | None = None,
    num_threads: int = 1,
) -> FloatArray:
    """Share of each user's test positives that are in their top ``k``.

    Parameters are those of :func:`precision_at_k`.

    Returns
    -------
    ndarray of float32
        One value per user with at least one test positive.
    """
    k = check_int("k", k, 1, say="a positive integer")
    ranked = _ranked(
        model, test_interactions, train_interactions, user_features, item_features, num_threads
    )
    return _metrics.recall(*ranked, k)


def reciprocal_rank(
    model: Velbrik,
    test_interactions: Sparse,
    train_interactions: Sparse | None = None,
    user_features: Sparse | None = None,
    item_features: Sparse | None = None,
    num_threads: int = 1,
) -> FloatArray:
    """1 / (position of each user's best-ranked test positive), the top being position 1.

    Parameters are those of :func:`auc_score`.

    Returns
    -------
    ndarray of float32
        One value per user with at least one test positive.
    """
    ranked = _ranked(
        model, test_interactions, train_interactions, user_features, item_features, num_threads
    )
    return _metrics.reciprocal_rank(*ranked)


def evaluate(
    model: Velbrik,
    test_interactions: Sparse,
    train_interactions: Sparse | None = None,
    k: int = 10,
    user_features: Sparse | None = None,
    item_features: Sparse | None = None,
    num_threads: int = 1,
) -> dict[str, FloatArray]:
    """All four metrics from one ranking pass.

    Parameters are those of :func:`precision_at_k`.

    Returns
    -------
    dict of str to ndarray of float32
        ``"auc"``, ``"precision"`` (at k), ``"recall"`` (at k) and
        ``"reciprocal_rank"``, one value per user with at least one test
        positive, users in the same order in every array.

    Examples
    --------
    >>> import scipy.sparse as sp
    >>> from orvane import Velbrik
    >>> from orvane.evaluation import evaluate
    >>> x = sp.random(30, 20, density=0.3, format="csr", random_state=3)
    >>> model = Velbrik(n_components=4, random_state=0).fit(x)
    >>> sorted(evaluate(model, x, k=5))
    ['auc', 'precision', 'recall', 'reciprocal_rank']
    """
    k = check_int("k", k, 1, say="a positive integer")
    ranked = _ranked(
        model, test_interactions, train_interactions, user_features, item_features, num_threads
    )
    out = {
        "precision": _metrics.precision(*ranked, k),
        "recall": _metrics.recall(*ranked, k),
        "reciprocal_rank": _metrics.reciprocal_rank(*ranked),
    }
    out["auc"] = _metrics.auc(*ranked, num_threads)  # last: it sorts the ranks in place
    return out
