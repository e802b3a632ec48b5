"""The least-squares trainer of :class:`orvane.Velbrik` (``loss="als"``).

An epoch is one sweep: the user side solved given the item side, then the
item side given the users, each by one call of the native ``solve_side``
(``_als``).  It minimises

    sum over every (user, item) pair of c_ui (p_ui - s_ui)^2
    + regularization * (squared norms of the feature embeddings in use)

with p_ui = 1 and c_ui = 1 + confidence * w_ui at the positives (w the
interaction value or the sample weight) and p_ui = 0, c_ui = 1 elsewhere.
The biases are not learned: training with "als" sets them to zero (and the
lazy scales of the other losses to 1), so that a score is the dot product of
the two representations, formed by the same kernels as for every loss.
Features that no row of the training call uses are left as they are.
"""

from __future__ import annotations

import weakref
from typing import TYPE_CHECKING, NamedTuple

import numpy as np
import scipy.sparse as sp

from orvane._core.checks import check_memory, physical_memory
from orvane._core.native import call
from orvane._query.fold_in import item_side
from orvane.models.velbrik.CLproximity import _als

if TYPE_CHECKING:
    from typing import Any

    from numpy.typing import NDArray

    from orvane._core.hints import Array, FloatArray, Sparse
    from orvane._core.state import FittedState
    from orvane._train.training import TrainingData

__all__ = [
    "Positives",
    "confidences",
    "epoch",
    "explain",
    "fold_in",
    "history_split",
    "objective",
    "prepare",
    "solve_side",
]

# The solver's components are padded to a multiple of this (the widest vector).
_PAD = 16
# Per-feature preconditioner blocks (d x d, double) are kept while they take
# at most this share of the machine's memory; beyond, their diagonals are.
_BLOCK_SHARE = 8


class Positives(NamedTuple):
    """The positives of both sides with their confidences, as the solver takes them."""

    by_user: sp.csr_matrix  # users x items, values c_ui
    by_item: sp.csr_matrix  # items x users, values c_ui


def confidences(positives: Sparse, weights: FloatArray, confidence: float) -> Positives:
    """``Positives`` of canonical positives with the weight of every entry (in its order)."""
    values = (1.0 + float(confidence) * weights.astype(np.float64)).astype(np.float32)
    by_user = sp.csr_matrix(
        (values, positives.indices.astype(np.int32), positives.indptr.astype(np.int32)),
        shape=positives.shape,
    )
    by_item = by_user.T.tocsr()
    by_item.sort_indices()
    return Positives(by_user, _int32(by_item))


def _int32(m: sp.csr_matrix) -> sp.csr_matrix:
    m.indptr = m.indptr.astype(np.int32, copy=False)
    m.indices = m.indices.astype(np.int32, copy=False)
    return m


# The positives of a training call, per TrainingData and confidence.
_PREPARED: weakref.WeakKeyDictionary[Any, tuple[float, Positives]] = weakref.WeakKeyDictionary()


def prepare(data: TrainingData, confidence: float) -> Positives:
    """The :class:`Positives` of ``data`` (made once per training call and confidence)."""
    cached = _PREPARED.get(data)
    if cached is not None and cached[0] == confidence:
        return cached[1]
    n_users, n_items = data.user_features.shape[0], data.item_features.shape[0]
    counts = np.bincount(data.user_ids, minlength=n_users)
    indptr = np.concatenate([[0], np.cumsum(counts)]).astype(np.int32)
    pos = sp.csr_matrix(
        (np.ones(len(data.item_ids), np.float32), data.item_ids, indptr), shape=(n_users, n_items)
    )
    prepared = confidences(pos, data.weights, confidence)
    _PREPARED[data] = (confidence, prepared)
    return prepared


def _csr_arrays(name: str, m: sp.csr_matrix) -> dict[str, np.ndarray]:
    return {
        f"{name}_indptr": np.ascontiguousarray(m.indptr, dtype=np.int32),
        f"{name}_indices": np.ascontiguousarray(m.indices, dtype=np.int32),
        f"{name}_values" if name != "positives" else "confidences": np.ascontiguousarray(
            m.data, dtype=np.float32
        ),
    }


def _block_budget() -> int:
    total = physical_memory()
    return (total if total is not None else 2**33) // _BLOCK_SHARE


def solve_side(
    positives: sp.csr_matrix,
    features: sp.csr_matrix,
    other_features: sp.csr_matrix,
    other_embeddings: FloatArray,
    embeddings: FloatArray,
    regularization: float,
    cg_steps: int,
    num_threads: int,
    block_budget: int | None = None,
    factors: FloatArray | None = None,
    refresh: bool = False,
) -> None:
    """One half-sweep: ``embeddings`` (updated in place) given the other side.

    ``positives`` has one row per row of ``features`` and one column per row
    of ``other_features``, its values the confidences.  ``factors`` (features
    x d (d + 1) / 2 float32, shared features only) keeps the preconditioner's
    block factors between calls: formed and written when ``refresh``, else
    reused.  The memory the native solver takes is checked first.
    """
    rows, nf = features.shape
    n_other = other_features.shape[0]
    d = embeddings.shape[1]
    dp = -(-d // _PAD) * _PAD
    budget = _block_budget() if block_budget is None else block_budget
    scratch = 4 * dp * (n_other + nf) + 8 * 65 * dp * dp
    if not _identity_like(features):
        blocks = 8 * nf * d * (d + 1) // 2
        if factors is None:
            scratch += blocks if blocks <= budget else 8 * nf * dp
        scratch += 4 * dp * (7 * nf + 2 * rows)
        scratch += num_threads * (24 * n_other + 8 * dp * dp + 4 * d * (d + 1))
    check_memory(
        scratch,
        f"a least-squares half-sweep over {rows} rows and {n_other} others with n_components={d}",
        "lower n_components or use fewer threads",
    )
    call(
        _als,
        "solve_side",
        **_csr_arrays("positives", positives),
        **_csr_arrays("features", features),
        **_csr_arrays("other", other_features),
        other_embeddings=other_embeddings,
        embeddings=embeddings,
        regularization=float(regularization),
        cg_steps=int(cg_steps),
        block_budget=int(budget),
        num_threads=num_threads,
        factors=factors,
        refresh=refresh,
    )


def _identity_like(features: sp.csr_matrix) -> bool:
    """Every row one entry and no feature shared: the solver's per-row path."""
    if features.nnz != features.shape[0] or np.any(np.diff(features.indptr) != 1):
        return False
    return bool(len(np.unique(features.indices)) == features.nnz)


def reset(state: FittedState) -> None:
    """Put the state in the form "als" trains: scales folded to 1, biases zero."""
    native = state.native
    for side in ("item", "user"):
        scale = getattr(native, f"{side}_scale")
        if scale != 1.0:
            for name in (f"{side}_feature_embeddings", f"{side}_feature_biases"):
                array = state.arrays[name]
                np.multiply(array, np.float32(scale), out=array)
            setattr(native, f"{side}_scale", 1.0)
        state.arrays[f"{side}_feature_biases"][:] = 0.0


class _Kept(NamedTuple):
    """The preconditioner's block factors of the shared-feature sides of a
    training call, and the sweeps made with them."""

    key: tuple[Any, ...]
    factors: dict[str, FloatArray]
    sweeps: list[int]


# Per TrainingData: forming and factorising a d x d block per feature costs
# more than the rest of a shared-feature sweep, and the blocks change less
# and less from sweep to sweep; they are formed again after 1, 2, 4, 8, ...
# sweeps.  Any positive definite blocks keep the objective from increasing.
_KEPT: weakref.WeakKeyDictionary[Any, _Kept] = weakref.WeakKeyDictionary()


def _kept_factors(
    data: TrainingData, params: dict[str, Any], d: int
) -> tuple[dict[str, FloatArray | None], bool]:
    """(block factors per side, or None for identity-like sides or blocks
    beyond the memory budget; whether to form them again this sweep)."""
    sides = {
        side: features
        for side, features in (("user", data.user_features), ("item", data.item_features))
        if not _identity_like(features)
        and 8 * features.shape[1] * d * (d + 1) // 2 <= _block_budget()
    }
    if not sides:
        return {"user": None, "item": None}, False
    key = (d, params["regularization"], params["confidence"], tuple(sorted(sides)))
    kept = _KEPT.get(data)
    if kept is None or kept.key != key:
        factors = {}
        for side, features in sides.items():
            size = 4 * features.shape[1] * d * (d + 1) // 2
            check_memory(
                size, f"the preconditioner of {features.shape[1]} features", "lower n_components"
            )
            factors[side] = np.zeros((features.shape[1], d * (d + 1) // 2), np.float32)
        kept = _Kept(key, factors, [0])
        _KEPT[data] = kept
    sweeps = kept.sweeps[0]
    kept.sweeps[0] += 1
    refresh = sweeps & (sweeps - 1) == 0  # 0, 1, 2, 4, 8, ...
    return {side: kept.factors.get(side) for side in ("user", "item")}, refresh


def epoch(state: FittedState, data: TrainingData, params: dict[str, Any], num_threads: int) -> None:
    """One sweep of both sides on the arrays of ``state``."""
    reset(state)
    pos = prepare(data, params["confidence"])
    arrays = state.arrays
    common = dict(regularization=params["regularization"], cg_steps=params["cg_steps"])
    factors, refresh = _kept_factors(data, params, arrays["item_feature_embeddings"].shape[1])
    solve_side(
        pos.by_user,
        data.user_features,
        data.item_features,
        arrays["item_feature_embeddings"],
        arrays["user_feature_embeddings"],
        num_threads=num_threads,
        factors=factors["user"],
        refresh=refresh,
        **common,
    )
    solve_side(
        pos.by_item,
        data.item_features,
        data.user_features,
        arrays["user_feature_embeddings"],
        arrays["item_feature_embeddings"],
        num_threads=num_threads,
        factors=factors["item"],
        refresh=refresh,
        **common,
    )


def objective(
    positives: Sparse,
    confidence_values: FloatArray,
    user_vectors: FloatArray,
    item_vectors: FloatArray,
    regularization: float,
    embeddings: tuple[FloatArray, ...],
) -> float:
    """The objective of a fitted model, in double precision (for checks and tests).

    ``positives`` (canonical CSR) with the confidence of each entry in
    ``confidence_values``; the representations of every user and item; the
    regularized embedding arrays (the features in use).
    """
    x = user_vectors.astype(np.float64)
    y = item_vectors.astype(np.float64)
    # sum over all pairs of s^2, then the positives' corrections.
    total = float(np.sum((x.T @ x) * (y.T @ y)))
    users = np.repeat(np.arange(positives.shape[0]), np.diff(positives.indptr))
    s = np.einsum("ij,ij->i", x[users], y[positives.indices])
    c = confidence_values.astype(np.float64)
    total += float(np.sum(c * (1.0 - s) ** 2 - s**2))
    total += regularization * sum(float(np.sum(e.astype(np.float64) ** 2)) for e in embeddings)
    return total


def item_gram(state: FittedState, items: FloatArray, num_threads: int) -> NDArray[np.float64]:
    """The Gramian of ``state``'s item vectors ``items``, formed once per change of the model.

    The same bits as :func:`fold_in` would form on every call (float partial
    sums over fixed chunks of items, added in double), whatever
    ``num_threads``, so keeping it changes no result.
    """
    cached = getattr(state, "_fold_gram", None)
    if cached is None or cached[0] != state.generation:
        d = items.shape[1]
        gram = np.empty((d, d), np.float64)
        call(_als, "gramian", others=items, out=gram, num_threads=num_threads)
        cached = (state.generation, gram)
        state._fold_gram = cached  # type: ignore[attr-defined]
    return cached[1]


def fold_in(
    state: FittedState,
    positives: Sparse,
    weights: FloatArray,
    base_biases: FloatArray,
    base_vectors: FloatArray,
    params: dict[str, Any],
    num_threads: int = 1,
) -> FloatArray:
    """Exact least-squares vectors of new users given the item side.

    Row u minimises ``sum_i c_ui (p_ui - b_u - b_i - x . y_i)^2 +
    regularization * ||x - base_u||^2`` over every item i, with ``b_i`` the
    item biases (zero for a model trained with "als") and ``b_u`` the user's
    bias from its features.
    """
    item_biases, items = item_side(state)  # computed once per change of the model
    n_users, d = positives.shape[0], items.shape[1]
    check_memory(
        8 * (num_threads + 1) * d * (d + 3) + 8 * n_users * d * 3,
        f"folding in {n_users} users with n_components={d}",
        "fold in fewer users at a time",
    )
    c = (1.0 + float(params["confidence"]) * weights.astype(np.float64)).astype(np.float32)
    ib = item_biases.astype(np.float64)
    ub = base_biases.astype(np.float64)
    users = np.repeat(np.arange(n_users), np.diff(positives.indptr))
    shift = ub[users] + ib[positives.indices]  # b_u + b_i at each positive
    targets = (1.0 - shift) + shift / c
    if np.any(ib) or np.any(ub):
        offsets = -(ub[:, None] * items.astype(np.float64).sum(axis=0) + ib @ items)
    else:
        offsets = np.zeros((n_users, d))
    out = np.empty((n_users, d), np.float32)
    call(
        _als,
        "fold_in",
        gram=item_gram(state, items, num_threads),
        positives_indptr=np.ascontiguousarray(positives.indptr, dtype=np.int32),
        positives_indices=np.ascontiguousarray(positives.indices, dtype=np.int32),
        confidences=c,
        others=items,
        targets=np.ascontiguousarray(targets, dtype=np.float32),
        offsets=np.ascontiguousarray(offsets, dtype=np.float32),
        priors=np.ascontiguousarray(base_vectors, dtype=np.float32),
        regularization=float(params["regularization"]),
        out=out,
        num_threads=num_threads,
    )
    return out


def history_split(
    item_vectors: Array,
    target: Array,
    history: Array,
    values: Array,
    regularization: float,
    confidence: float,
) -> Array:
    """The parts of the least-squares user vector's dot with vector ``target``, by history item.

    With the catalogue's item vectors ``Y`` (rows), the user's history items ``j`` with
    values ``r_j`` and confidences ``c_j = 1 + confidence * r_j``, the user
    vector that least squares gives is

        u = W Y^T C p,  W = (Y^T Y + Y^T (C - I) Y + regularization I)^-1,

    where ``p`` is 1 at the history items.  So ``target . u`` is the sum
    over the history of ``c_j * (target^T W y_j)``: the part of each item
    the user has.  Returned in the order of ``history`` (float64).
    """
    y = np.asarray(item_vectors, np.float64)
    own = y[history]
    c = 1.0 + confidence * np.asarray(values, np.float64)
    gram = y.T @ y + (own.T * (c - 1.0)) @ own + regularization * np.eye(y.shape[1])
    weighted = np.linalg.solve(gram, np.asarray(target, np.float64))  # W target (W symmetric)
    parts: Array = c * (own @ weighted)
    return parts


def explain(
    state: FittedState, params: dict[str, Any], items: Any, values: Any, item: Any
) -> tuple[np.ndarray, np.ndarray]:
    """How much each item of a user's history adds to the score of ``item``.

    For a user with the history ``items`` (item ids, interaction values
    ``values``), folded in as :func:`fold_in` does without features, the
    score of ``item`` is ``sum_j c_j * (W^-1 y_item) . y_j`` over the history,
    with ``W = Y'Y + Y'(C - I)Y + regularization I`` and ``c_j = 1 +
    confidence * values_j`` (the positives, values > 0).  Returns the
    history's positive items and their terms, which add up to the score
    (float64; the model's item biases, zero for "als", are not included).
    ``item`` is an item id, or the item's latent vector (a new item).
    """
    _, y = state.representations(state.item_features, "item")
    ids = np.asarray(items, dtype=np.int64)
    w = np.asarray(values, dtype=np.float64)
    keep = w > 0
    ids, w = ids[keep], w[keep]
    target = y[int(item)] if np.ndim(item) == 0 else np.asarray(item, np.float64)
    terms = history_split(
        y, target, ids, w, float(params["regularization"]), float(params["confidence"])
    )
    return ids, terms
