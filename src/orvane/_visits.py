"""The examples of an epoch laid out in visiting order, so that the trainers read them in turn.

A trainer visits its examples through ``shuffle_indices``: each visit reads
the example's user, item, label and weight at a random position of arrays
as long as the epoch, four cache misses per visit once the arrays outgrow
the caches (at 10 million interactions they cost a fifth of a WARP epoch).
Gathered in visiting order beforehand, in one pass that NumPy runs at the
speed of memory, they are read in turn, and the visiting order becomes
``0, 1, 2, ...``.

For WARP this is the same epoch, bit for bit: the same examples in the same
order.  BPR draws its negatives from the item ids at random positions of
the epoch's examples, so any rearrangement changes which item a draw
finds (not the distribution of the draws); BPR's examples are gathered only
above the reference size of :mod:`orvane._penalty`, where the defaults
changed anyway, so that data up to it train exactly as before.  Its
positives come first, in a random order, and its unlabelled pool after
them, where it is skipped as before.

Labels (and weights, when every positive weighs the same) do not depend on
the order of the positives, so they are not copied: the extra memory is 8
bytes per example (12 with varying weights).
"""

from __future__ import annotations

from typing import TYPE_CHECKING

import numpy as np

from orvane._penalty import REFERENCE_UPDATES

if TYPE_CHECKING:
    from typing import Any

    from orvane._training import TrainingData

__all__ = ["visits"]


def visits(
    data: TrainingData, loss: str, updates: int, rng: np.random.RandomState
) -> dict[str, Any]:
    """The example arguments of one call over a whole epoch of ``loss`` (WARP or
    BPR), its visiting order drawn from ``rng``."""
    n = len(data.labels)
    if loss == "bpr" and updates <= REFERENCE_UPDATES["bpr"]:
        order = rng.permutation(n).astype(np.int32)
        return dict(
            user_ids=data.user_ids,
            item_ids=data.item_ids,
            Y=data.labels,
            sample_weight=data.weights,
            shuffle_indices=order,
        )
    # WARP: every example is a positive; BPR: the first ``updates`` are.
    order = rng.permutation(n if loss == "warp" else updates).astype(np.int32)
    user_ids, item_ids = data.user_ids.copy(), data.item_ids.copy()
    np.take(data.user_ids, order, out=user_ids[:updates])
    np.take(data.item_ids, order, out=item_ids[:updates])
    weights = data.weights
    positive = weights[:updates]
    if updates and positive.min() != positive.max():
        weights = weights.copy()
        np.take(data.weights, order, out=weights[:updates])
    del order
    return dict(
        user_ids=user_ids,
        item_ids=item_ids,
        Y=data.labels,
        sample_weight=weights,
        shuffle_indices=np.arange(n, dtype=np.int32),
    )
