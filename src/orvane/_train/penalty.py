"""The L2 penalty at any size of data: its strength per epoch, and epochs in slices.

The trainers apply the penalty lazily.  Every update multiplies the
parameters it steps by ``1 + alpha x their step size`` and the side's scale
by ``1 + alpha x the update's mean step size``; representations are formed
with the scale, and the fold at the end of a trainer call divides every row
of the side by it.  Two things follow, both growing with the number of
updates ``n`` in one call (positives for WARP and BPR, users for k-OS):

- the penalty of an epoch is a decay of about ``exp(-alpha x learning_rate
  x n)`` of every row that is not stepped, so one ``alpha`` is a light
  penalty on 100 thousand interactions and wipes out what was learned on 10
  million;
- within a call the scale grows to up to ``exp(alpha x learning_rate x n)``
  and amplifies every representation, and so every score and every step,
  until the fold: on millions of interactions training runs away.

This module answers both in the Python layer, with the trainers unchanged.

The defaults of ``item_alpha`` and ``user_alpha`` (left at None) are a
penalty per epoch: the loss's default alpha up to :data:`REFERENCE_UPDATES`
updates per epoch (the size of the data they were tuned on, so that such
data train exactly as before), and beyond it that alpha times the reference
over the epoch's updates, which keeps ``alpha x n`` and the epoch's decay at
the reference's.  An alpha set explicitly is passed to the trainers as it
is, as before: it is a penalty per update.

An epoch whose updates could grow the scale beyond ``exp(LOG_GROWTH_BOUND)``
runs as several trainer calls over consecutive slices of its shuffled
examples, each ending with the scale folded back; a slice holds at most
``LOG_GROWTH_BOUND / (alpha x learning_rate)`` updates.  Under adagrad a step
size is at most ``learning_rate`` (the squared-gradient sums start at 1 and
only grow), so the scale stays below ``e`` within every call.  Adadelta's
step sizes have no such bound; its slices are sized as adagrad's with the
same ``learning_rate``.  An epoch within the bound is one call, exactly as
it always was.
"""

from __future__ import annotations

import math
from typing import TYPE_CHECKING

import numpy as np

from orvane._core.params import effective

if TYPE_CHECKING:
    from typing import Any

    from orvane._core.hints import Array, Sparse

__all__ = [
    "LOG_GROWTH_BOUND",
    "REFERENCE_UPDATES",
    "epoch_alphas",
    "slice_bounds",
    "slice_limit",
    "whole_epoch_alphas",
]

# Updates per epoch of the data the default alphas were tuned on: MovieLens
# 100K and Last.fm 2K have up to 100,000 positives and 2,000 users (k-OS
# updates once per user).
REFERENCE_UPDATES = {"warp": 100_000, "bpr": 100_000, "warp-kos": 2_000}

# The natural logarithm of the largest growth of the lazy scale within one
# trainer call: the scale stays below e.
LOG_GROWTH_BOUND = 1.0

# Relative slack of the bound test, so that a product that meets the bound
# exactly but rounds a little above it (the defaults at any size above the
# reference) stays one call.
ROUNDING = 1e-9


def epoch_alphas(params: dict[str, Any], updates: int) -> tuple[float, float]:
    """The item and user alphas the trainers get in an epoch of ``updates`` updates.

    An alpha set explicitly is returned as it is.  A default one is the
    loss's default alpha on up to ``REFERENCE_UPDATES[loss]`` updates and
    that alpha x reference / ``updates`` beyond, a penalty of the same
    strength per epoch at any size.
    """
    loss = params["loss"]
    reference = REFERENCE_UPDATES.get(loss, REFERENCE_UPDATES["warp"])
    alphas = []
    for name in ("item_alpha", "user_alpha"):
        value = float(effective(params, name))
        if params[name] is None and updates > reference:
            value = value * reference / updates
        alphas.append(value)
    return alphas[0], alphas[1]


def whole_epoch_alphas(params: dict[str, Any], positives: Sparse) -> dict[str, float]:
    """``item_alpha`` and ``user_alpha`` of an epoch over all of ``positives``
    (a CSR matrix of users), for trainers that each see a part of it."""
    loss = params["loss"]
    updates = np.count_nonzero(np.diff(positives.indptr)) if loss == "warp-kos" else positives.nnz
    item_alpha, user_alpha = epoch_alphas(params, int(updates))
    return {"item_alpha": item_alpha, "user_alpha": user_alpha}


def slice_limit(alpha: float, learning_rate: float, updates: int) -> int:
    """The most updates one trainer call may make; ``updates`` when the epoch fits in one."""
    growth = alpha * learning_rate * updates
    if not growth > LOG_GROWTH_BOUND * (1 + ROUNDING):  # also 0 and NaN: one call
        return updates
    return max(1, math.floor(LOG_GROWTH_BOUND / (alpha * learning_rate)))


def slice_bounds(updating: Array | None, length: int, limit: int) -> list[tuple[int, int]]:
    """Consecutive slices of a visiting order of ``length`` visits, each with at
    most ``limit`` updating visits.

    ``updating`` tells, in visiting order, the visits that can update the
    model (None: all of them).  Visits that cannot (BPR's unlabelled pool)
    go with the slice of the updating visit before them.
    """
    if updating is None:
        starts = list(range(0, length, limit))
    else:
        # The position of every limit-th updating visit starts a slice.
        positions = np.flatnonzero(updating)
        starts = [0, *(int(p) for p in positions[limit::limit])]
    ends = [*starts[1:], length]
    return list(zip(starts, ends, strict=True))
