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
above the reference size of :mod:`orvane._train.penalty`, where the defaults
changed anyway, so that data up to it train exactly as before.  Its
positives come first, in a random order, and its unlabelled pool after
them, where it is skipped as before.

Labels (and weights, when every positive weighs the same) do not depend on
the order of the positives, so they are not copied: the extra memory is 8
bytes per example (12 with varying weights).

BPR's order is drawn in blocks beyond the reference size, where there is
more than one block of users (:func:`blocked`): users in blocks of
:data:`BLOCK_USERS` drawn at random, the blocks one after another, each
block's examples in a random order.  A block's user rows stay in the
processor's caches while its examples are visited, where a uniform order
fetches a user's row from memory at nearly every visit once the users'
rows outgrow the caches: a third of a BPR epoch's processor time at 10
million interactions.  Every block is a uniform sample of the users and
every example is still visited once per epoch; what changes is that a
user's visits of an epoch fall within one block's stretch of it instead of
anywhere, and BPR's held-out precision is no lower for it (higher on the
planted-taste data of ``bench/scale.py``).  WARP's is far lower in blocks
(a quarter to a half of the uniform order's at 1 million interactions,
with blocks of 128 to 4,096 users), so WARP keeps its uniform order.
"""

from __future__ import annotations

from itertools import pairwise
from typing import TYPE_CHECKING

import numpy as np

from orvane._train.penalty import REFERENCE_UPDATES

if TYPE_CHECKING:
    from typing import Any

    from orvane._core.hints import Array
    from orvane._train.training import TrainingData

__all__ = ["BLOCK_USERS", "blocked", "permutation32", "visits"]

# Users per block of the visiting order.  A visit reads a user's rows in
# several arrays (its features, their vectors, biases and accumulators, its
# positives), some five pages per user: a block of 128 users spans fewer
# pages than the processor's second-level address cache holds, and its
# rows (about 1 KiB per user at the default width) a fraction of the
# level-2 cache.  Measured at 10 million interactions, 2 threads: blocks of
# 32 and 128 users cut the processor time of a WARP epoch by a third, of 512
# users by a fifth; of 128 users, a BPR epoch's by a third too.
BLOCK_USERS = 128


def permutation32(n: int, rng: np.random.RandomState) -> Array:
    """``rng.permutation(n).astype(np.int32)`` without its 8-byte copy.

    The shuffle draws the same numbers whatever the element type, so the
    order is the same; at 50 million examples this saves 400 MB at the peak.
    """
    order = np.arange(n, dtype=np.int32)
    rng.shuffle(order)
    return order


def gathered(values: Array, order: Array) -> Array:
    """A copy of ``values`` whose first ``len(order)`` entries are taken in
    ``order`` (a permutation of them), the rest as they are.

    ``np.take`` turns its indices into 8-byte integers and, bounds-checked,
    writes through a buffer as long as the output; a slice at a time keeps
    those temporaries small (they were 12 bytes per example at the peak).
    """
    head = len(order)
    out = np.zeros(values.shape, values.dtype)  # the system's zeros: no pass over memory
    if values[head:].any():  # BPR's unlabelled pool: users all 0
        out[head:] = values[head:]
    step = 1 << 20
    for start in range(0, head, step):
        stop = min(start + step, head)
        # The indices are a permutation of range(head): in bounds, so "clip"
        # only spares the buffer.
        np.take(values, order[start:stop], out=out[start:stop], mode="clip")
    return out


def visits(
    data: TrainingData, loss: str, updates: int, rng: np.random.RandomState
) -> dict[str, Any]:
    """The example arguments of one call over a whole epoch of ``loss`` (WARP or
    BPR), its visiting order drawn from ``rng``."""
    n = len(data.labels)
    if loss == "bpr" and updates <= REFERENCE_UPDATES["bpr"]:
        order = permutation32(n, rng)
        return dict(
            user_ids=data.user_ids,
            item_ids=data.item_ids,
            Y=data.labels,
            sample_weight=data.weights,
            shuffle_indices=order,
        )
    # WARP: every example is a positive; BPR: the first ``updates`` are.
    # Both sorted by user, as the rows of the interactions.
    if loss == "bpr" and len(data.active_users) > BLOCK_USERS:
        order = blocked(data.user_ids[:updates], rng)
    else:
        order = permutation32(n if loss == "warp" else updates, rng)
    user_ids = gathered(data.user_ids, order)
    item_ids = gathered(data.item_ids, order)
    weights = data.weights
    positive = weights[:updates]
    if updates and positive.min() != positive.max():
        weights = gathered(data.weights, order)
    del order
    return dict(
        user_ids=user_ids,
        item_ids=item_ids,
        Y=data.labels,
        sample_weight=weights,
        shuffle_indices=np.arange(n, dtype=np.int32),
    )


def blocked(user_ids: Array, rng: np.random.RandomState) -> Array:
    """A visiting order of examples sorted by user, in blocks of users.

    The users that have examples are drawn in a random order and cut into
    blocks of :data:`BLOCK_USERS`; the order visits the blocks one after
    another and the examples of each block in a random order of their own.

    Parameters
    ----------
    user_ids : ndarray of int32
        The user of every example, in ascending order.
    rng : numpy.random.RandomState
        Where the order is drawn from.

    Returns
    -------
    ndarray of int32
        A permutation of ``range(len(user_ids))``.
    """
    counts = np.bincount(user_ids).astype(np.int32)
    users = np.flatnonzero(counts)
    users = users[rng.permutation(len(users))]
    starts = (np.cumsum(counts, dtype=np.int64) - counts).astype(np.int32)
    lengths = counts[users]
    ends = np.cumsum(lengths, dtype=np.int64)
    # Position p of the users' run in their drawn order holds example
    # starts[user] + p - (the position where the user's run starts).
    order = np.repeat(starts[users] - (ends - lengths).astype(np.int32), lengths)
    order += np.arange(len(order), dtype=np.int32)
    bounds = np.concatenate([[0], ends[BLOCK_USERS - 1 :: BLOCK_USERS], [len(order)]])
    for start, stop in pairwise(bounds):
        rng.shuffle(order[start:stop])
    return order
