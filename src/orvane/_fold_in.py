"""Users the model has not seen, represented against its frozen item side.

:class:`FoldedUsers` holds the latent vectors and biases of new users;
:meth:`orvane.Velbrik.fold_in` makes them from the users' interactions (and
feature rows), and ``predict`` and ``recommend`` take them in place of user
ids.  :func:`fold_in` learns the vectors: each user's vector starts from what
its feature rows give (zero without features) and takes the steps the
model's loss would take for the user's positives, with the item vectors held
fixed; the model itself is never changed.
"""

from __future__ import annotations

import hashlib
import math
from typing import TYPE_CHECKING

import numpy as np

from orvane._checks import identity, positives
from orvane._scoring import GRID_BLOCK
from orvane._state import STATE_ARRAYS
from orvane.models.velbrik.CLproximity._native_state import FastVelbrik

if TYPE_CHECKING:
    from collections.abc import Callable
    from typing import Any

    from orvane._state import FittedState
    from orvane._typing import Array, ArrayLike, FloatArray, Sparse

__all__ = ["FoldedUsers", "fold_in", "native_for"]

# The cap of WARP's rank-based loss, as in the trainers.
MAX_LOSS = 10.0


class FoldedUsers:
    """Users given by their latent vectors and biases rather than by ids.

    Made by :meth:`orvane.Velbrik.fold_in`; ``predict`` and ``recommend``
    accept it wherever they take user ids, its users being rows 0 to
    ``len(users) - 1`` (an ``exclude`` matrix then has one row per folded
    user).  Indexing with an int, a slice or an array of ints gives the
    folded users of those rows.

    Folded users are bound to the model that made them: another model, or
    this one after it was fitted or trained again, refuses them with a
    ValueError (their vectors are only meaningful against the item vectors
    they were learnt against).  Users made directly from arrays are bound
    to no model and accepted by any of matching ``n_components``.

    Parameters
    ----------
    biases : array of float, shape (n_users,)
    embeddings : array of float, shape (n_users, n_components)
        Stored as float32 copies.
    known : scipy.sparse.csr_matrix, shape (n_users, n_items), optional
        The items each user was folded in from (excluded by
        ``model.by_id.recommend``).
    """

    __slots__ = ("_origin", "biases", "embeddings", "known")

    def __init__(
        self, biases: ArrayLike, embeddings: ArrayLike, known: Sparse | None = None
    ) -> None:
        biases = np.array(biases, dtype=np.float32, ndmin=1)
        embeddings = np.array(embeddings, dtype=np.float32, ndmin=2)
        if biases.ndim != 1 or embeddings.ndim != 2 or len(biases) != len(embeddings):
            raise ValueError(
                f"FoldedUsers needs one bias per row of embeddings, got biases of shape "
                f"{biases.shape} and embeddings of shape {embeddings.shape}"
            )
        if not (np.all(np.isfinite(biases)) and np.all(np.isfinite(embeddings))):
            raise ValueError("FoldedUsers holds NaN or infinite values")
        if known is not None and known.shape[0] != len(biases):
            raise ValueError(f"known has {known.shape[0]} rows for {len(biases)} folded users")
        self.biases, self.embeddings = biases, np.ascontiguousarray(embeddings)
        self.known = known
        # (n_items, fingerprint of the item side) of the model that made them.
        self._origin: tuple[int, bytes] | None = None

    def _rows(self, rows: Any) -> FoldedUsers:
        out = FoldedUsers(
            self.biases[rows],
            self.embeddings[rows],
            None if self.known is None else self.known[rows],
        )
        out._origin = self._origin
        return out

    def __len__(self) -> int:
        return len(self.biases)

    def __getitem__(self, rows: int | slice | ArrayLike) -> FoldedUsers:
        if isinstance(rows, slice):
            return self._rows(rows)
        rows = np.asarray(rows)
        if rows.dtype.kind not in "iu":
            raise TypeError(
                f"FoldedUsers are indexed by ints, slices or int arrays, got {rows.dtype}"
            )
        return self._rows(rows.reshape(-1))

    def __repr__(self) -> str:
        return f"FoldedUsers({len(self)} users, {self.embeddings.shape[1]} components)"


def native_for(state: FittedState, users: FoldedUsers) -> tuple[FastVelbrik, Sparse]:
    """A native model that scores ``users`` (rows of an identity matrix) against ``state``'s items.

    It holds the very item arrays of ``state`` (read only by scoring) and
    the users' vectors; the users' accumulators are placeholders.
    """
    check_origin(state, users)
    d = state.native.n_components
    if users.embeddings.shape[1] != d:
        raise ValueError(
            f"these folded users have {users.embeddings.shape[1]} components but the model has "
            f"{d}; fold them in with this model"
        )
    n = len(users)
    arrays = {name: array for name, array in state.arrays.items() if name.startswith("item")}
    arrays.update(
        user_feature_embeddings=users.embeddings,
        user_feature_grad_acc=np.ones((n, d), np.float32),
        user_feature_step_acc=np.zeros((n, d), np.float32),
        user_feature_biases=users.biases,
        user_bias_grad_acc=np.ones(n, np.float32),
        user_bias_step_acc=np.zeros(n, np.float32),
    )
    source = state.native
    native = FastVelbrik(
        *(arrays[name] for name in STATE_ARRAYS),
        d,
        bool(source.use_adadelta),
        float(source.learning_rate),
        float(source.rho),
        float(source.epsilon),
        int(source.max_sampled),
    )
    native.item_scale = source.item_scale
    return native, identity(n)


def item_fingerprint(state: FittedState) -> bytes:
    """A fingerprint of what ``state`` scores items with, computed once per change."""
    cached = getattr(state, "_fold_fingerprint", None)
    if cached is None or cached[0] != state.generation:
        h = hashlib.blake2b(digest_size=16)
        for name in ("item_feature_embeddings", "item_feature_biases"):
            h.update(memoryview(np.ascontiguousarray(state.arrays[name])).cast("B"))
        h.update(repr(float(state.native.item_scale)).encode())
        h.update(repr(state.item_features.shape).encode())
        cached = (state.generation, h.digest())
        state._fold_fingerprint = cached  # type: ignore[attr-defined]
    return bytes(cached[1])


def bind(state: FittedState, users: FoldedUsers) -> FoldedUsers:
    """``users``, bound to the model of ``state`` as it is now."""
    users._origin = (int(state.item_features.shape[0]), item_fingerprint(state))
    return users


def check_origin(state: FittedState, users: FoldedUsers) -> None:
    """Refuse folded users made by another model (or by this one before it changed)."""
    origin = users._origin
    if origin is None:
        return
    n_items = int(state.item_features.shape[0])
    if origin[0] != n_items:
        raise ValueError(
            f"these folded users were folded in by a model of {origin[0]} items, and this one "
            f"has {n_items}: fold them in with this model"
        )
    if origin[1] != item_fingerprint(state):
        raise ValueError(
            "these folded users were folded in by another model (or by this one before it "
            "was fitted or trained again): fold them in with this model as it is now"
        )


def fold_in(
    state: FittedState,
    interactions: Sparse,
    base_biases: FloatArray,
    base_vectors: FloatArray,
    item_features: Sparse,
    loss: str,
    learning_rate: float,
    epochs: int,
) -> FoldedUsers:
    """The :class:`FoldedUsers` of the rows of ``interactions`` (checked, canonical CSR).

    ``base_biases`` and ``base_vectors`` are the users' representations from
    their feature rows (zeros without features); the vectors move from
    there, the biases stay (they shift every score of a user alike).
    """
    item_biases, item_vectors = state.representations(item_features, "item")
    items = item_vectors.astype(np.float64)
    item_biases = item_biases.astype(np.float64)
    pos = positives(interactions)
    known = interactions  # a user's items of any value are never its negatives
    vectors = base_vectors.astype(np.float64)
    n_users, n_items = interactions.shape
    # A block of users takes a handful of float64 arrays of block x n_items.
    block = max(1, GRID_BLOCK // 4 // max(n_items, 1))
    for start in range(0, n_users, block):
        rows = np.arange(start, min(start + block, n_users))
        vectors[rows] = _fold_block(
            vectors[rows],
            pos[rows],
            known[rows],
            items,
            item_biases,
            loss,
            learning_rate,
            epochs,
            int(state.native.max_sampled),
        )
    return FoldedUsers(base_biases, vectors)


def _fold_block(
    vectors: Array,
    pos: Sparse,
    known: Sparse,
    items: Array,
    item_biases: Array,
    loss: str,
    learning_rate: float,
    epochs: int,
    max_sampled: int,
) -> Array:
    """Adagrad steps on the vectors of a block of users, one per positive per epoch.

    Each step is the expected step of one visit of the positive by the
    model's trainer, and adagrad's accumulator grows by the expected square
    of the trainer's gradient, so that the steps shrink as fast as in
    training.
    """
    n_users, n_items = pos.shape
    excluded = np.zeros((n_users, n_items), bool)
    excluded[np.repeat(np.arange(n_users), np.diff(known.indptr)), known.indices] = True
    counts = np.diff(pos.indptr)
    grad_acc = np.ones_like(vectors)
    warp_loss = _warp_losses(n_items, max_sampled)
    squares = items * items
    for epoch in range(epochs):
        for t in range(int(counts.max(initial=0))):
            users = np.flatnonzero(counts > t)
            # Each user's positives in turn, from a different one every epoch.
            at = pos.indptr[users] + (t + epoch) % counts[users]
            positive = items[pos.indices[at]]
            user_vectors = vectors[users]
            scores = user_vectors @ items.T + item_biases
            positive_scores = scores[np.arange(len(users)), pos.indices[at]]
            if loss == "bpr":
                # One negative drawn uniformly, stepped by the sigmoid of the margin.
                candidates = ~excluded[users]
                share = candidates / np.maximum(candidates.sum(axis=1, keepdims=True), 1)
                sigmoid = 0.5 * (1.0 - np.tanh(0.5 * (positive_scores[:, None] - scores)))
                weights, square_weights = share * sigmoid, share * sigmoid * sigmoid
            else:
                # WARP: a negative that comes within the margin of the positive, drawn
                # uniformly; the fewer draws that takes, the larger the step.
                violating = (scores > positive_scores[:, None] - 1.0) & ~excluded[users]
                found = violating.sum(axis=1)
                mean_loss, mean_square = warp_loss(found / max(n_items - 1, 1))
                share = violating / np.maximum(found, 1)[:, None]
                weights, square_weights = share * mean_loss[:, None], share * mean_square[:, None]
            # The gradient of a visit with negative j is loss_j (item_j - positive).
            total, square_total = weights.sum(axis=1), square_weights.sum(axis=1)
            gradient = weights @ items - total[:, None] * positive
            mean_square_gradient = (
                square_weights @ squares
                - 2 * (square_weights @ items) * positive
                + square_total[:, None] * positive * positive
            )
            steps = learning_rate / np.sqrt(grad_acc[users])
            vectors[users] = user_vectors - steps * gradient
            grad_acc[users] += mean_square_gradient
    return vectors


def _warp_losses(n_items: int, max_sampled: int) -> Callable[[Array], tuple[Array, Array]]:
    """The mean and mean square of WARP's loss for a positive, given the share q of violators.

    A draw finds a violating item with chance q; finding one at draw s
    gives the loss log(floor((n_items - 1) / s)), capped at MAX_LOSS, and no
    step (loss 0) follows ``max_sampled`` failed draws.
    """
    draws = np.arange(1, max_sampled + 1)
    losses = np.array(
        [min(math.log(max(math.floor((n_items - 1) / s), 1.0)), MAX_LOSS) for s in draws]
    )

    def moments(q: Array) -> tuple[Array, Array]:
        q = np.asarray(q, dtype=np.float64)[:, None]
        chance = q * (1.0 - q) ** (draws - 1)  # of a first violator at draw s
        return chance @ losses, chance @ (losses * losses)

    return moments
