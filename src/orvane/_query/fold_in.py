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
from typing import TYPE_CHECKING

import numpy as np

from orvane._core.checks import identity, positives
from orvane._core.native import call
from orvane._core.state import STATE_ARRAYS
from orvane.models.velbrik.CLproximity import _fold_in as _native_fold_in
from orvane.models.velbrik.CLproximity._native_state import FastVelbrik

if TYPE_CHECKING:
    from typing import Any

    from numpy.typing import NDArray

    from orvane._core.hints import ArrayLike, FloatArray, Sparse
    from orvane._core.state import FittedState

__all__ = ["FoldedUsers", "fold_in", "native_for"]

# Items drawn per positive and epoch to estimate the expected step of the
# trainer (see bench/fold_in.py for the quality this gives), and the seed of
# the draws: a fixed one, so that the same inputs give the same users.
CANDIDATES = 32
SEED = 0x5EED_F01D
# The width of the native fold-in's vectors (item vectors are padded to it).
LANES = 16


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
        **{name: arrays[name] for name in STATE_ARRAYS},
        n_components=d,
        use_adadelta=bool(source.use_adadelta),
        learning_rate=float(source.learning_rate),
        rho=float(source.rho),
        epsilon=float(source.epsilon),
        max_sampled=int(source.max_sampled),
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


def item_side(state: FittedState) -> tuple[FloatArray, FloatArray]:
    """The biases and vectors of ``state``'s items (of the fit), computed once per change."""
    cached = getattr(state, "_fold_items", None)
    if cached is None or cached[0] != state.generation:
        biases, vectors = state.representations(state.item_features, "item")
        cached = (state.generation, np.ascontiguousarray(biases), np.ascontiguousarray(vectors))
        state._fold_items = cached  # type: ignore[attr-defined]
    return cached[1], cached[2]


def fold_table(state: FittedState) -> tuple[NDArray[np.int32], FloatArray, FloatArray]:
    """The item side laid out for the native fold-in, computed once per change.

    The items in a random order of a fixed seed (so that a window of
    consecutive rows is a uniform sample of the catalogue, read from memory
    in one sweep), their vectors padded with zero columns to a multiple of
    16: the slot of each item, and the biases and vectors by slot.
    """
    cached = getattr(state, "_fold_table", None)
    if cached is None or cached[0] != state.generation:
        biases, vectors = item_side(state)
        n, d = vectors.shape
        order = np.random.default_rng(SEED).permutation(n)
        slots = np.empty(n, np.int32)
        slots[order] = np.arange(n, dtype=np.int32)
        table = np.zeros((n, -(-d // LANES) * LANES), np.float32)
        table[:, :d] = vectors[order]
        cached = (state.generation, slots, np.ascontiguousarray(biases[order]), table)
        state._fold_table = cached  # type: ignore[attr-defined]
    return cached[1], cached[2], cached[3]


def fold_in(
    state: FittedState,
    interactions: Sparse,
    base_biases: FloatArray,
    base_vectors: FloatArray,
    loss: str,
    learning_rate: float,
    epochs: int,
    num_threads: int = 1,
) -> FoldedUsers:
    """The :class:`FoldedUsers` of the rows of ``interactions`` (checked, canonical CSR).

    ``base_biases`` and ``base_vectors`` are the users' representations from
    their feature rows (zeros without features); the vectors move from
    there, the biases stay (they shift every score of a user alike).  The
    native core learns each user on its own (threads over users), taking
    the sampled expected steps of the loss's trainer.  (The least-squares
    loss solves for its users exactly instead: ``Velbrik.fold_in`` calls
    its solver.)
    """
    pos = positives(interactions)
    vectors = np.array(base_vectors, dtype=np.float32, order="C", ndmin=2)
    if len(vectors) and interactions.shape[1] > 1:
        slots, table_biases, table = fold_table(state)
        d = vectors.shape[1]
        padded = np.zeros((len(vectors), table.shape[1]), np.float32)
        padded[:, :d] = vectors
        call(
            _native_fold_in,
            "fold_in_users",
            item_vectors=table,
            item_biases=table_biases,
            positive_indptr=pos.indptr.astype(np.int32, copy=False),
            positive_indices=slots[pos.indices],
            known_indptr=interactions.indptr.astype(np.int32, copy=False),
            known_indices=slots[interactions.indices],
            vectors=padded,
            loss=1 if loss == "bpr" else 0,
            learning_rate=float(learning_rate),
            epochs=epochs,
            max_sampled=int(state.native.max_sampled),
            candidates=CANDIDATES,
            seed=SEED,
            num_threads=num_threads,
        )
        vectors = padded[:, :d]
    return FoldedUsers(base_biases, vectors)
