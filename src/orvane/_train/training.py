"""Training inputs and epochs of :class:`orvane.Velbrik`.

:func:`training_data` checks what a user passes to ``fit`` and turns it into
the arrays the native trainers take; :func:`run_epoch` makes one call of the
trainer of a loss.  Neither keeps anything between calls.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import TYPE_CHECKING, NamedTuple

import numpy as np
import scipy.sparse as sp

from orvane._core.checks import INT32_MAX, as_csr, as_features, positives
from orvane._core.native import call
from orvane._core.params import effective
from orvane._query.ids import known_pattern
from orvane._train.penalty import epoch_alphas, slice_bounds, slice_limit
from orvane._train.visits import permutation32, visits
from orvane.models.velbrik.CLproximity import (
    _native_bpr,
    _native_kos,
    _native_warp,
    _team_warp,
)
from orvane.models.velbrik.CLproximity._native_state import CSRMatrix

if TYPE_CHECKING:
    from typing import Any

    from orvane._core.hints import Array, FloatArray, Sparse
    from orvane.models.velbrik.CLproximity._native_state import FastVelbrik

__all__ = [
    "Inputs",
    "TrainingData",
    "check_finite",
    "checked_inputs",
    "examples",
    "run_epoch",
    "training_data",
]


@dataclass(frozen=True, eq=False)
class TrainingData:
    """Checked inputs of the trainers, for all the epochs of one call."""

    user_features: sp.csr_matrix
    item_features: sp.csr_matrix
    native_user_features: CSRMatrix
    native_item_features: CSRMatrix
    positives: CSRMatrix
    user_ids: np.ndarray  # of the examples (the WARP and BPR trainers; k-OS: empty)
    item_ids: np.ndarray
    labels: np.ndarray
    weights: np.ndarray
    active_users: np.ndarray  # users with a positive (the k-OS trainer)
    widest_row: int  # the most positives of one user
    # Every stored entry of the interactions, as 1: the model's exclusions.
    known: sp.csr_matrix | None


class Inputs(NamedTuple):
    """The checked inputs of ``fit``, before they become the trainers' examples."""

    positives: sp.csr_matrix  # canonical, the positive entries set to 1
    weights: FloatArray  # of every positive, in the entry order of ``positives``
    user_features: sp.csr_matrix
    item_features: sp.csr_matrix
    # Every stored entry of the interactions, as 1 (known_pattern); None where
    # no model is made of them (a shard of a distributed fit).
    known: sp.csr_matrix | None = None


def training_data(
    interactions: Sparse,
    user_features: Sparse | None,
    item_features: Sparse | None,
    sample_weight: Sparse | None,
    loss: str,
    n_features: tuple[int, int] | None = None,
) -> TrainingData:
    """Check the inputs of ``fit`` and convert them for the trainer of ``loss``.

    ``n_features``, when given, holds the user and the item feature counts
    of the parameters that training goes on from.
    """
    return examples(
        checked_inputs(interactions, user_features, item_features, sample_weight, loss, n_features),
        loss,
    )


def checked_inputs(
    interactions: Sparse,
    user_features: Sparse | None,
    item_features: Sparse | None,
    sample_weight: Sparse | None,
    loss: str,
    n_features: tuple[int, int] | None = None,
) -> Inputs:
    """Check the inputs of ``fit`` (see :func:`training_data`)."""
    n_user_features, n_item_features = (None, None) if n_features is None else n_features
    inter = as_csr(interactions, "interactions")
    n_users, n_items = inter.shape
    if n_users == 0 or n_items == 0:
        raise ValueError(
            f"interactions has shape {inter.shape}; it needs at least one user and one item"
        )
    ufeat = as_features(user_features, n_users, "user_features", n_user_features)
    ifeat = as_features(item_features, n_items, "item_features", n_item_features)
    for name, feat in (("user_features", ufeat), ("item_features", ifeat)):
        if feat.shape[1] == 0:
            raise ValueError(
                f"{name} has no columns; give at least one feature per row "
                "(or leave it out for identity features)"
            )
    pos = positives(inter)
    if pos.nnz == 0:
        raise ValueError("interactions has no positive entry (value > 0): nothing to learn from")
    if sample_weight is not None and loss == "warp-kos":
        raise ValueError(
            "the 'warp-kos' loss does not use sample weights; drop "
            "sample_weight or choose loss='warp' or 'bpr'"
        )
    if sample_weight is not None:
        weights = positive_weights(sample_weight, inter.shape, pos)
    elif loss == "als":  # least squares weighs each positive by its value
        weights = np.ascontiguousarray(inter.data[inter.data > 0], dtype=np.float32)
    else:
        weights = np.ones(pos.nnz, np.float32)
    return Inputs(pos, weights, ufeat, ifeat, known_pattern(inter))


def examples(inputs: Inputs, loss: str) -> TrainingData:
    """The arrays the trainer of ``loss`` takes, from checked inputs."""
    pos, weights, ufeat, ifeat, known = inputs
    n_users, n_items = pos.shape
    if loss == "warp-kos":  # visits users and reads their rows of the positives
        user_ids = item_ids = np.empty(0, np.int32)
        labels = np.empty(0, np.float32)
    else:
        user_ids = np.repeat(np.arange(n_users, dtype=np.int32), np.diff(pos.indptr))
        item_ids = pos.indices.astype(np.int32, copy=False)  # read, never written
        labels = np.ones(pos.nnz, np.float32)
    if loss == "bpr":
        user_ids, item_ids, labels, weights = catalogue_pool(
            user_ids, item_ids, labels, weights, n_items
        )
    return TrainingData(
        user_features=ufeat,
        item_features=ifeat,
        native_user_features=CSRMatrix(ufeat),
        native_item_features=CSRMatrix(ifeat),
        positives=CSRMatrix(pos),
        user_ids=np.ascontiguousarray(user_ids),
        item_ids=np.ascontiguousarray(item_ids),
        labels=labels,
        weights=weights,
        active_users=np.flatnonzero(np.diff(pos.indptr)).astype(np.int32),
        widest_row=int(np.diff(pos.indptr).max()),
        known=known,
    )


def catalogue_pool(
    user_ids: Array, item_ids: Array, labels: Array, weights: Array, n_items: int
) -> tuple[Array, Array, Array, Array]:
    """Add label-0 examples that put every item into BPR's negative pool.

    The BPR trainer draws each negative from the item ids of the epoch's
    examples, so with positives alone popular items are drawn far more
    often than the rest and the model never learns that they are
    popular.  Unlabelled copies of the whole catalogue (skipped as
    examples, as many as there are positives) make about half of the
    draws uniform over the catalogue.
    """
    copies = -(-len(item_ids) // n_items)
    total = len(item_ids) + copies * n_items
    if total > INT32_MAX:
        raise ValueError(
            f"{total} training examples exceed the 32-bit range of the native "
            "core; train on a subset of the interactions"
        )
    n = len(item_ids)
    # Written into zeroed arrays: the pool's zeros cost no pass over memory.
    out_users, out_labels, out_weights = (
        np.zeros(total, dtype) for dtype in (np.int32, np.float32, np.float32)
    )
    out_users[:n] = user_ids
    out_labels[:n] = labels
    out_weights[:n] = weights
    out_items = np.empty(total, np.int32)
    out_items[:n] = item_ids
    out_items[n:].reshape(copies, n_items)[:] = np.arange(n_items, dtype=np.int32)
    return out_users, out_items, out_labels, out_weights


def positive_weights(sample_weight: Sparse, shape: tuple[int, int], pos: Sparse) -> FloatArray:
    """The weight of every positive entry, in the entry order of ``pos``."""
    weights = as_csr(sample_weight, "sample_weight")
    if weights.shape != shape:
        raise ValueError(
            f"sample_weight has shape {weights.shape} but interactions has "
            f"shape {shape}; give one weight per interaction"
        )
    if weights.nnz and weights.data.min() < 0:
        raise ValueError("sample_weight holds negative values; weights must be >= 0")
    n_items = shape[1]
    keys = (
        np.repeat(np.arange(shape[0], dtype=np.int64), np.diff(weights.indptr)) * n_items
        + weights.indices
    )
    wanted = (
        np.repeat(np.arange(shape[0], dtype=np.int64), np.diff(pos.indptr)) * n_items + pos.indices
    )
    at = np.searchsorted(keys, wanted)
    found = at < len(keys)
    found[found] = keys[at[found]] == wanted[found]
    if not found.all():
        missing = int((~found).sum())
        raise ValueError(
            f"sample_weight has no entry for {missing} positive interaction(s); "
            "give it the same sparsity pattern as interactions (for example "
            "build both with orvane.data.DatasetBuilder.interactions)"
        )
    return np.ascontiguousarray(weights.data[at], dtype=np.float32)


def run_epoch(
    native: FastVelbrik,
    rng: np.random.RandomState,
    data: TrainingData,
    params: dict[str, Any],
    num_threads: int,
    team: bool = False,
) -> None:
    """One epoch of the trainer of ``params["loss"]``, with a fresh visiting order.

    The epoch is one trainer call, or several over consecutive slices of the
    visiting order where one call could grow the lazy L2 scale beyond its
    bound; the default alphas are converted to the epoch's size (both in
    :mod:`orvane._train.penalty`).

    Everything random in an epoch comes from ``rng``: the visiting order, the
    seeds of BPR's per-thread generators and, for the WARP losses, the seed of
    the candidate generators, set before every epoch.  So the same stream
    gives the same epoch, bit for bit, on any thread of the process and on
    any call, as long as one thread trains (several threads share the model
    without locks, and the result then depends on their timing).  With more
    than one thread the WARP losses train on a thread team (``_team_warp``);
    ``team`` asks for the team with one thread too: the same epoch, bit for
    bit, with the interpreter lock released (the sequential trainers keep it
    for the whole epoch), and without the ``num_threads`` draws from ``rng``
    that the sequential trainers make after the epoch's own.
    """
    loss = params["loss"]
    updates = updates_per_epoch(data, loss)
    item_alpha, user_alpha = epoch_alphas(params, updates)
    common = dict(model=native, item_alpha=item_alpha, user_alpha=user_alpha)
    sequential = dict(
        learning_rate=effective(params, "learning_rate"), num_threads=num_threads, random_state=rng
    )
    limit = slice_limit(max(item_alpha, user_alpha), sequential["learning_rate"], updates)
    if limit < updates:
        run_sliced(rng, data, params, limit, common, sequential, team)
        return
    if loss == "warp-kos":
        order = permutation32(len(data.active_users), rng)
        # At most a user's positives are drawn, so n beyond the widest row
        # changes nothing but the size of the trainer's scratch buffer.
        args = dict(
            item_features=data.native_item_features,
            user_features=data.native_user_features,
            data=data.positives,
            user_ids=data.active_users,
            shuffle_indices=order,
            k=params["k"],
            n=min(params["n"], data.widest_row),
            **common,
        )
        seed = candidate_seed(rng)
        run_warp(_native_kos, "fit_warp_kos", args, seed, num_threads, sequential, team)
        return
    args = dict(
        item_features=data.native_item_features,
        user_features=data.native_user_features,
        interactions=data.positives,
        **visits(data, loss, updates, rng),
        **common,
    )
    if loss == "warp":
        seed = candidate_seed(rng)
        run_warp(_native_warp, "fit_warp", args, seed, num_threads, sequential, team)
    else:
        # The quiet variant writes its "lock initialised" line only when
        # verbose, like every other debug line of the native core.
        call(_native_bpr._fit_bpr_quiet, **args, **sequential)


def updates_per_epoch(data: TrainingData, loss: str) -> int:
    """The most updates an epoch of ``loss`` on ``data`` makes: its users for
    k-OS, else its positives (BPR's unlabelled pool makes none)."""
    if loss == "warp-kos":
        return len(data.active_users)
    return len(data.labels) if loss == "warp" else int(np.count_nonzero(data.labels))


def run_sliced(
    rng: np.random.RandomState,
    data: TrainingData,
    params: dict[str, Any],
    limit: int,
    common: dict[str, Any],
    sequential: dict[str, Any],
    team: bool,
) -> None:
    """An epoch as trainer calls over consecutive slices of one visiting order,
    each with at most ``limit`` updates (see :mod:`orvane._train.penalty`).

    The order is drawn as for one call; each slice's examples are gathered
    in that order, so that its call visits them in turn, and each call draws
    what it draws from ``rng`` (WARP's candidate seed, the trainers' own
    draws) in turn: the same stream gives the same epoch.  A BPR call draws
    its negatives among its own slice's items, a uniform sample of the
    epoch's.
    """
    loss = params["loss"]
    num_threads = sequential["num_threads"]
    if loss == "warp-kos":
        order = permutation32(len(data.active_users), rng)
        visits = np.arange(min(limit, len(order)), dtype=np.int32)
        for start, stop in slice_bounds(None, len(order), limit):
            args = dict(
                item_features=data.native_item_features,
                user_features=data.native_user_features,
                data=data.positives,
                user_ids=data.active_users[order[start:stop]],
                shuffle_indices=visits[: stop - start],
                k=params["k"],
                n=min(params["n"], data.widest_row),
                **common,
            )
            seed = candidate_seed(rng)
            run_warp(_native_kos, "fit_warp_kos", args, seed, num_threads, sequential, team)
        return
    order = permutation32(len(data.labels), rng)
    updating = None if loss == "warp" else data.labels[order] > 0
    bounds = slice_bounds(updating, len(order), limit)
    visits = np.arange(max(stop - start for start, stop in bounds), dtype=np.int32)
    for start, stop in bounds:
        rows = order[start:stop]
        args = dict(
            item_features=data.native_item_features,
            user_features=data.native_user_features,
            interactions=data.positives,
            user_ids=data.user_ids[rows],
            item_ids=data.item_ids[rows],
            Y=data.labels[rows],
            sample_weight=data.weights[rows],
            shuffle_indices=visits[: stop - start],
            **common,
        )
        del rows
        if loss == "warp":
            seed = candidate_seed(rng)
            run_warp(_native_warp, "fit_warp", args, seed, num_threads, sequential, team)
        else:
            call(_native_bpr, "_fit_bpr_quiet", **args, **sequential)


def candidate_seed(rng: np.random.RandomState) -> int:
    """The seed of the WARP trainers' candidate generators for one epoch."""
    return int(rng.randint(0, 2**63 - 1, dtype=np.int64))


def run_warp(
    module: Any,
    name: str,
    args: dict[str, Any],
    seed: int,
    num_threads: int,
    sequential: dict[str, Any],
    team: bool = False,
) -> None:
    """A WARP epoch: on the calling thread with its generator seeded, or on a team."""
    if num_threads == 1 and not team:
        call(module, "_seed_generator", seed=seed)
        call(module, name, **args, **sequential)
    else:
        call(_team_warp, name, **args, num_threads=num_threads, seed=seed)


def check_finite(arrays: dict[str, FloatArray]) -> None:
    """Raise FloatingPointError when training has made a parameter array non-finite."""
    for name in (
        "item_feature_embeddings",
        "item_feature_biases",
        "user_feature_embeddings",
        "user_feature_biases",
    ):
        if not np.all(np.isfinite(arrays[name])):
            raise FloatingPointError(
                f"training diverged: {name} is no longer finite. Lower learning_rate, "
                "normalise the feature rows (each row summing to 1) or scale the sample "
                "weights down, then fit again"
            )
