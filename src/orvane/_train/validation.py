"""Held-out data scored during training: the metrics by name, and their chance levels.

``fit(..., validation=(test, train), metric="precision@10")`` names its
metrics as strings: ``"auc"``, ``"precision@k"``, ``"recall@k"`` and
``"reciprocal_rank"`` (the metrics of :mod:`orvane.evaluation`, higher is
better).  :func:`check_validation` checks the held-out matrices once, before
training starts; :func:`scores` computes every metric asked for from one
ranking pass; :func:`chance_levels` gives what a ranking drawn at random
would score, which the collapse check compares with.
"""

from __future__ import annotations

import re
from collections.abc import Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING

import numpy as np
import scipy.sparse as sp

from orvane._core.checks import as_csr, known_entries, positives
from orvane._query import metrics as _metrics
from orvane._query.scoring import rank_positives

if TYPE_CHECKING:
    from typing import Any

    from orvane._core.hints import Sparse
    from orvane.models.velbrik.CLproximity._native_state import FastVelbrik

__all__ = ["Validation", "check_validation", "parse_metrics"]

METRIC_FORMS = "'auc', 'precision@k', 'recall@k' or 'reciprocal_rank' (k a positive integer)"


def parse_metrics(metric: str | Sequence[str]) -> tuple[tuple[str, str, int | None], ...]:
    """``metric`` (a name or a sequence of names) as a tuple of (name, kind, k)."""
    names = [metric] if isinstance(metric, str) else metric
    if not isinstance(names, Sequence) or len(names) == 0:
        raise ValueError(
            f"metric must be a name or a sequence of names, {METRIC_FORMS}; got {metric!r}"
        )
    parsed: list[tuple[str, str, int | None]] = []
    for name in names:
        match = (
            re.fullmatch(r"(precision|recall)@([1-9][0-9]{0,8})", name)
            if isinstance(name, str)
            else None
        )
        if match:
            parsed.append((name, match[1], int(match[2])))
        elif name in ("auc", "reciprocal_rank"):
            parsed.append((name, name, None))
        else:
            raise ValueError(f"metric must be {METRIC_FORMS}, got {name!r}")
    if len({name for name, _, _ in parsed}) < len(parsed):
        raise ValueError(f"metric names {metric!r} repeat a name")
    return tuple(parsed)


@dataclass(frozen=True, eq=False)
class Validation:
    """Checked held-out data and the metrics to score on them (the first one leads)."""

    test: sp.csr_matrix  # positives, 0/1
    train: sp.csr_matrix | None  # items left out of each user's ranking, 0/1
    metrics: tuple[tuple[str, str, int | None], ...]  # of (name, kind, k)

    @property
    def leading(self) -> str:
        """The name of the metric that early stopping and the collapse check follow."""
        return self.metrics[0][0]

    def scores(
        self, native: FastVelbrik, user_features: Sparse, item_features: Sparse, num_threads: int
    ) -> dict[str, float]:
        """Mean of every metric over the users with held-out positives, as a dict by name."""
        ranking = rank_positives(
            native, user_features, item_features, self.test, self.train, num_threads
        )
        ranked = (*ranking, np.flatnonzero(np.diff(ranking.positives.indptr)))
        out = {}
        for name, kind, k in self.metrics:
            if kind == "auc":
                continue  # last: it sorts the ranks in place
            if kind == "reciprocal_rank":
                values = _metrics.reciprocal_rank(*ranked)
            else:
                assert k is not None  # the metrics at k carry their k
                values = _metrics.AT_K[kind](*ranked, k)
            out[name] = float(np.mean(values))
        if "auc" in (kind for _, kind, _ in self.metrics):
            out["auc"] = float(np.mean(_metrics.auc(*ranked, num_threads)))
        return {name: out[name] for name, _, _ in self.metrics}

    def chance_levels(self) -> dict[str, float]:
        """What each metric averages to when every user's ranking is drawn at random.

        A user's eligible items are the catalogue less the training items
        that are not held-out positives; with ``m`` positives among ``n``
        eligible items, a random ranking puts each positive in the top k with
        chance min(k, n) / n and its best positive behind R of the n - m
        others, P(R >= r) = C(n - r, m) / C(n, m).
        """
        test = self.test
        users = np.flatnonzero(np.diff(test.indptr))
        m = np.diff(test.indptr)[users].astype(np.float64)
        left_out = np.zeros(test.shape[0])
        if self.train is not None:
            overlap = np.diff(self.train.multiply(test).tocsr().indptr)
            left_out = np.diff(self.train.indptr) - overlap
        n = (test.shape[1] - left_out[users]).astype(np.float64)
        out = {}
        for name, kind, k in self.metrics:
            if kind == "auc":
                out[name] = 0.5
            elif kind == "precision":
                out[name] = float(np.mean(m * np.minimum(k, n) / (n * k)))
            elif kind == "recall":
                out[name] = float(np.mean(np.minimum(k, n) / n))
            else:
                out[name] = float(
                    np.mean([_random_reciprocal_rank(a, b) for a, b in zip(m, n, strict=True)])
                )
        return out


def _random_reciprocal_rank(m: float, n: float) -> float:
    """E[1 / (R + 1)], R the items ahead of the best of m positives among n, in random order."""
    r = np.arange(1, int(n - m) + 1, dtype=np.float64)
    at_least = np.cumprod((n - m - r + 1) / (n - r + 1))  # P(R >= r), r = 1 .. n - m
    # Summation by parts: E f(R) = f(0) + sum over r >= 1 of P(R >= r) (f(r) - f(r - 1)).
    return 1.0 - float(np.sum(at_least / (r * (r + 1))))


def check_validation(
    validation: Any, shape: tuple[int, int], metric: str | Sequence[str]
) -> Validation | None:
    """The checked :class:`Validation` of ``fit``'s arguments (None without held-out data).

    ``metric`` is checked in any case, so that a misspelt name is refused
    even before validation data are given.
    """
    metrics = parse_metrics(metric)
    if validation is None:
        return None
    if not isinstance(validation, Sequence) or isinstance(validation, str) or len(validation) != 2:
        raise TypeError(
            "validation must be a pair (test_interactions, train_interactions): the held-out "
            "positives and the items to leave out of each user's ranking (or None), both of "
            f"the shape of interactions; got {type(validation).__name__}"
        )
    test_matrix, train_matrix = validation
    test = positives(as_csr(test_matrix, "validation test_interactions"))
    if test.shape != shape:
        raise ValueError(
            f"validation test_interactions has shape {test.shape} but interactions has shape "
            f"{shape}; hold out entries of the same users and items"
        )
    if test.nnz == 0:
        raise ValueError("validation test_interactions has no positive entry (value > 0) to rank")
    train = None
    if train_matrix is not None:
        train = known_entries(as_csr(train_matrix, "validation train_interactions"))
        if train.shape != shape:
            raise ValueError(
                f"validation train_interactions has shape {train.shape} but interactions has "
                f"shape {shape}; pass the training interactions (or None)"
            )
    return Validation(test, train, metrics)
