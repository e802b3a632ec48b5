"""Why a model scores a (user, item) pair as it does: the score split into named parts.

A score is ``u . i + b_u + b_i``, where the user's vector ``u`` and bias
``b_u`` are the weighted sums of its features' vectors and biases (likewise
for the item).  So the dot product splits exactly by item feature (feature
``g`` of the item gives ``w_g * e_g . u``) and, the other way round, by user
feature (``w_f * e_f . i``); the two biases are parts of their own.  Every
split is computed in float64 and adds up to the float32 score of
:meth:`orvane.Velbrik.predict` within float32 rounding.

For the least-squares loss the user's vector is the solution of a
regularised least-squares problem over the items the user has, so the dot
product also splits by those history items (:func:`orvane._train.als.history_split`,
kept with the solver whose solution it splits).
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import TYPE_CHECKING, NamedTuple

import numpy as np

from orvane._train.als import explain as by_history
from orvane._train.als import history_split

if TYPE_CHECKING:
    from collections.abc import Mapping, Sequence
    from typing import Any

    from numpy.typing import NDArray

    from orvane._core.hints import Array, Sparse
    from orvane._core.state import FittedState

__all__ = ["Contributions", "Explanation", "explain", "feature_names", "history_split"]


class Contributions(NamedTuple):
    """Named parts of a score, largest (in absolute value) first.

    Attributes
    ----------
    names : list of str
        What each part comes from (a feature name, a history item).
    values : ndarray of float64
        The part of the score each contributes; they sum to the part of the
        score split.
    """

    names: list[str]
    values: NDArray[np.float64]

    def total(self) -> float:
        """The sum of the parts."""
        return float(self.values.sum())


@dataclass(frozen=True)
class Explanation:
    """A score split into named parts (see :meth:`orvane.Velbrik.explain`).

    ``score == user_bias + item_bias + item_features.total()`` and
    ``score == user_bias + item_bias + user_features.total()`` within float32
    rounding: the two feature splits are two views of the same dot product.

    Attributes
    ----------
    score : float
        The score of :meth:`orvane.Velbrik.predict` (float32, as a float).
    user_bias, item_bias : float
        The two biases.
    dot : float
        The dot product of the user's and the item's latent vectors.
    item_features : Contributions
        The dot product split by the item's features: how much each feature
        of the item (its genres, tags, own identity) gives for this user.
    user_features : Contributions
        The dot product split by the user's features.
    history : Contributions or None
        Least-squares models only: the dot product split by the items the
        user has (with a part ``"(rest)"`` for what the history does not
        account for, so that it adds up); None for other losses.
    """

    score: float
    user_bias: float
    item_bias: float
    dot: float
    item_features: Contributions
    user_features: Contributions
    history: Contributions | None = None

    def to_dict(self) -> dict[str, Any]:
        """Plain Python values (JSON-ready): floats, and lists of ``{"name", "value"}``."""

        def parts(c: Contributions | None) -> list[dict[str, Any]] | None:
            if c is None:
                return None
            return [{"name": n, "value": float(v)} for n, v in zip(c.names, c.values, strict=True)]

        return {
            "score": self.score,
            "user_bias": self.user_bias,
            "item_bias": self.item_bias,
            "dot": self.dot,
            "item_features": parts(self.item_features),
            "user_features": parts(self.user_features),
            "history": parts(self.history),
        }

    def to_frame(self) -> Any:
        """A pandas DataFrame with the columns ``kind``, ``name``, ``contribution``.

        ``kind`` is ``"bias"``, ``"item feature"``, ``"user feature"`` or
        ``"history"``; the rows of each split add up to the dot product.
        Needs pandas.
        """
        try:
            import pandas as pd
        except ImportError:
            raise ImportError("Explanation.to_frame needs pandas: pip install pandas") from None
        kinds: list[str] = ["bias", "bias"]
        names: list[str] = ["user bias", "item bias"]
        values: list[float] = [self.user_bias, self.item_bias]
        for kind, c in (
            ("item feature", self.item_features),
            ("user feature", self.user_features),
            ("history", self.history),
        ):
            if c is not None:
                kinds += [kind] * len(c.names)
                names += c.names
                values += c.values.tolist()
        return pd.DataFrame({"kind": kinds, "name": names, "contribution": values})


def feature_names(
    names: Sequence[Any] | None, metadata: Mapping[str, Any], count: int, side: str
) -> list[str]:
    """The names of ``count`` features of ``side``: ``names`` (checked), else the model's
    ``metadata["<side>_feature_names"]`` when it names each feature, else ``"<side> feature j"``."""
    if names is None:
        saved = metadata.get(f"{side}_feature_names")
        if saved is not None and np.ndim(saved) == 1 and len(saved) == count:
            return [str(name) for name in np.asarray(saved).tolist()]
        return [f"{side} feature {j}" for j in range(count)]
    listed = [str(name) for name in np.asarray(names, dtype=object).ravel().tolist()]
    if len(listed) != count:
        raise ValueError(
            f"{side}_feature_names has {len(listed)} names but the model has {count} "
            f"{side} features; give one name per feature column"
        )
    return listed


def ordered(names: Sequence[str], values: Array) -> Contributions:
    """The parts, largest absolute value first (equal ones in the given order)."""
    order = np.argsort(-np.abs(values), kind="stable")
    return Contributions([names[j] for j in order], np.asarray(values, np.float64)[order])


def split_row(
    row: Sparse, embeddings: Array, biases: Array, scale: float, other: Array
) -> tuple[Array, Array, float]:
    """The features of one feature row, their parts of the dot with ``other``, and the bias.

    ``row`` is a 1 x n_features CSR row; returns the feature columns with a
    stored entry, ``scale * w_f * e_f . other`` for each (float64) and the
    row's bias ``scale * sum_f w_f b_f``.
    """
    columns = row.indices
    weights = row.data.astype(np.float64) * scale
    parts = weights * (embeddings[columns].astype(np.float64) @ other)
    bias = float(weights @ biases[columns].astype(np.float64))
    return columns, parts, bias


def explain(
    state: FittedState,
    params: dict[str, Any],
    score: float,
    urow: Sparse,
    irow: Sparse,
    names: tuple[list[str], list[str]],
    history: Sparse | None,
    item_labels: Sequence[Any] | Array | None = None,
) -> Explanation:
    """The :class:`Explanation` of the pair of feature rows ``urow``, ``irow`` (1-row CSR).

    ``score`` is the model's own score of the pair; ``names`` the user and
    the item feature names; ``history``, for the least-squares loss, the
    user's row of interactions (1 x n_items CSR), whose items are named by
    ``item_labels`` (default ``"item <position>"``).
    """
    native = state.native
    arrays = state.arrays
    user_emb, user_bias = arrays["user_feature_embeddings"], arrays["user_feature_biases"]
    item_emb, item_bias = arrays["item_feature_embeddings"], arrays["item_feature_biases"]
    u_scale, i_scale = float(native.user_scale), float(native.item_scale)
    u_weights = urow.data.astype(np.float64) * u_scale
    i_weights = irow.data.astype(np.float64) * i_scale
    u = u_weights @ user_emb[urow.indices].astype(np.float64)
    i = i_weights @ item_emb[irow.indices].astype(np.float64)
    i_cols, i_parts, b_i = split_row(irow, item_emb, item_bias, i_scale, u)
    u_cols, u_parts, b_u = split_row(urow, user_emb, user_bias, u_scale, i)
    user_names, item_names = names
    split_by_history = None
    if params.get("loss") == "als" and history is not None:
        split_by_history = _by_history(state, params, history, i, float(u @ i), item_labels)
    return Explanation(
        score=float(score),
        user_bias=b_u,
        item_bias=b_i,
        dot=float(u @ i),
        item_features=ordered([item_names[j] for j in i_cols], i_parts),
        user_features=ordered([user_names[j] for j in u_cols], u_parts),
        history=split_by_history,
    )


def _by_history(
    state: FittedState,
    params: dict[str, Any],
    history: Sparse,
    target: Array,
    dot: float,
    labels: Sequence[Any] | Array | None,
) -> Contributions:
    """The dot product split by the user's history items, and what they leave over."""
    items, parts = by_history(state, params, history.indices, history.data, target)
    if labels is None:
        names = [f"item {j}" for j in items.tolist()]
    else:
        names = [str(labels[j]) for j in items.tolist()]
    names.append("(rest)")
    return ordered(names, np.append(parts, dot - parts.sum()))
