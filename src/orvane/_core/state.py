"""What a :class:`orvane.Velbrik` model learns, kept apart from its hyperparameters.

A :class:`FittedState` holds the twelve parameter and accumulator arrays,
the native model that trains and scores with them (it holds the very same
arrays, so a change to one is a change to the other), the feature matrices
of the last fit and the random stream that shuffles the training examples.
"""

from __future__ import annotations

import os
from dataclasses import dataclass, field
from typing import TYPE_CHECKING

import numpy as np
import scipy.sparse as sp

from orvane._core.checks import as_features, check_memory
from orvane._core.native import call
from orvane._core.params import SHAPING, effective
from orvane.models.velbrik.CLproximity import _fold_in as _native_fold_in
from orvane.models.velbrik.CLproximity._native_state import FastVelbrik

if TYPE_CHECKING:
    from typing import Any

    from orvane._core.hints import FloatArray, Sparse
    from orvane._query.ids import ModelIds

__all__ = [
    "ARRAYS",
    "KINDS",
    "SIDES",
    "STATE_ARRAYS",
    "FittedState",
    "StateArray",
    "state_arrays",
]

# The one table of the state arrays: per side, per kind (the parameters,
# adagrad's squared-gradient sums or adadelta's running average of them, and
# adadelta's running average of squared steps), an array of latent vectors
# (rows x n_components) and one of biases (rows).  "{}" is the side.
SIDES = ("item", "user")
KINDS = {
    "params": ("{}_feature_embeddings", "{}_feature_biases"),
    "grad": ("{}_feature_grad_acc", "{}_bias_grad_acc"),
    "step": ("{}_feature_step_acc", "{}_bias_step_acc"),
}


@dataclass(frozen=True)
class StateArray:
    """One of the twelve state arrays: its name, side, kind and layout."""

    name: str
    side: str
    kind: str
    vectors: bool  # latent vectors (rows, n_components), else biases (rows,)

    @property
    def accumulator(self) -> bool:
        """Whether the array holds an optimiser's running sums rather than parameters."""
        return self.kind != "params"

    @property
    def parameter(self) -> str:
        """The name of the parameter array this one has the shape of (itself for one)."""
        return KINDS["params"][0 if self.vectors else 1].format(self.side)

    def shape(self, rows: int, n_components: int) -> tuple[int, ...]:
        return (rows, n_components) if self.vectors else (rows,)


# Per side: the latent vectors of every kind, then the biases of every kind
# (the order of the native model's constructor and of the model file).
_TABLE = tuple(
    StateArray(KINDS[kind][0 if vectors else 1].format(side), side, kind, vectors)
    for side in SIDES
    for vectors in (True, False)
    for kind in KINDS
)
STATE_ARRAYS = tuple(spec.name for spec in _TABLE)
ARRAYS = {spec.name: spec for spec in _TABLE}


def state_arrays(
    side: str | None = None, kind: str | None = None, accumulator: bool | None = None
) -> tuple[StateArray, ...]:
    """The entries of the table on ``side`` of ``kind`` (any when None), in table order."""
    return tuple(
        spec
        for spec in _TABLE
        if (side is None or spec.side == side)
        and (kind is None or spec.kind == kind)
        and (accumulator is None or spec.accumulator == accumulator)
    )


# Scalars of the native model that training changes.
MODEL_SCALARS = ("item_scale", "user_scale", "learning_rate", "rho", "epsilon", "max_sampled")


def initial_arrays(
    n_item_features: int, n_user_features: int, params: dict[str, Any], rng: np.random.RandomState
) -> dict[str, FloatArray]:
    """Fresh parameters: small random embeddings, zero biases.

    Adagrad's squared-gradient accumulators start at 1 so that the first
    step (learning_rate / sqrt(accumulator)) is finite and equal to the
    learning rate; adadelta's running averages start at 0.
    """
    d = params["n_components"]
    rows = n_item_features + n_user_features
    check_memory(
        3 * 4 * d * rows + 8 * d * max(n_item_features, n_user_features),
        f"the parameters of {rows} features with n_components={d}",
        "lower n_components or use fewer features",
    )
    grad_init = 0.0 if params["learning_schedule"] == "adadelta" else 1.0
    rows_of = {"item": n_item_features, "user": n_user_features}
    arrays = {}
    for spec in _TABLE:  # in table order: the item embeddings draw first
        shape = spec.shape(rows_of[spec.side], d)
        if spec.kind == "params" and spec.vectors:
            arrays[spec.name] = uniform_rows(rng, shape, d)
        elif spec.kind == "grad" and grad_init:
            arrays[spec.name] = np.full(shape, grad_init, np.float32)
        else:
            # Zeroed by the system as the pages are first used, not written
            # here: the accumulators of the other schedule are never written
            # at all, and a large model's arrays cost no pass over memory.
            arrays[spec.name] = np.zeros(shape, np.float32)
    return arrays


def uniform_rows(rng: np.random.RandomState, shape: tuple[int, ...], d: int) -> FloatArray:
    """``((rng.random_sample(shape) - 0.5) / d).astype(np.float32)``, drawn a
    few rows at a time so that no float64 copy of the whole matrix is held
    (the draws come in the same order, so the values are the same)."""
    out = np.empty(shape, np.float32)
    step = max(1, (1 << 20) // max(1, shape[1]))  # 8 MB of float64 at a time
    for start in range(0, shape[0], step):
        chunk = rng.random_sample((min(step, shape[0] - start), shape[1]))
        chunk -= 0.5
        chunk /= d
        out[start : start + len(chunk)] = chunk
    return out


@dataclass(eq=False)
class FittedState:
    """The learned state of one model.

    Attributes
    ----------
    arrays : dict of str to ndarray of float32
        The arrays of :data:`STATE_ARRAYS`, held by ``native`` too.
    native : FastVelbrik
        The native model over ``arrays``, with the scales and the scalar
        hyperparameters of the last training call.
    params : dict
        The hyperparameters (checked) the arrays were made for and the
        native model was last given: those of the last training call, or of
        the model file.
    user_features, item_features : scipy.sparse.csr_matrix
        The feature matrices of the last fit (canonical float32 CSR).
    rng : numpy.random.RandomState or None
        The stream that orders the training examples; None until the first
        training call of a loaded model.
    history : list of dict
        One record per epoch trained since ``fit`` (or ``load``): the
        epoch, its seconds and the validation metrics of that epoch.
    ids : ModelIds or None
        The raw ids of the fit and its users' training items (None for a
        model file of an earlier version).
    generation : int
        Counts the changes of the parameters and feature matrices
        (:meth:`changed`), so that what was computed from them (an item
        index) can tell, cheaply, that it may be out of date.
    """

    arrays: dict[str, FloatArray]
    native: FastVelbrik
    params: dict[str, Any]
    user_features: sp.csr_matrix
    item_features: sp.csr_matrix
    rng: np.random.RandomState | None = None
    history: list[dict[str, float]] = field(default_factory=list)
    generation: int = 0
    ids: ModelIds | None = None

    @classmethod
    def create(
        cls,
        arrays: dict[str, FloatArray],
        params: dict[str, Any],
        user_features: Sparse,
        item_features: Sparse,
        rng: np.random.RandomState | None = None,
        scales: tuple[float, float] = (1.0, 1.0),
    ) -> FittedState:
        """A state over ``arrays`` for the hyperparameters ``params``; ``scales``: item, user."""
        native = FastVelbrik(
            **{name: arrays[name] for name in STATE_ARRAYS},
            n_components=params["n_components"],
            use_adadelta=params["learning_schedule"] == "adadelta",
            learning_rate=effective(params, "learning_rate"),
            rho=params["rho"],
            epsilon=params["epsilon"],
            max_sampled=params["max_sampled"],
        )
        native.item_scale, native.user_scale = scales
        return cls(arrays, native, dict(params), user_features, item_features, rng)

    def changed(self) -> None:
        """Record that the parameters or the feature matrices are about to change."""
        self.generation += 1

    @property
    def n_user_features(self) -> int:
        return int(self.arrays["user_feature_biases"].shape[0])

    @property
    def n_item_features(self) -> int:
        return int(self.arrays["item_feature_biases"].shape[0])

    @property
    def n_features(self) -> tuple[int, int]:
        """The user and the item feature counts the arrays were made for."""
        return self.n_user_features, self.n_item_features

    def scaled(self, name: str) -> FloatArray:
        """State array ``name`` with its side's scale applied, read-only (a view of
        the array itself at scale 1: writing to it would change the model behind
        the back of what was computed from it, such as an item index)."""
        array = self.arrays[name]
        scale: float = self.native.item_scale if name.startswith("item") else self.native.user_scale
        out = array if scale == 1.0 else (array * scale).astype(np.float32)
        # Through a read-only buffer, so that the flag cannot be set back.
        return np.asarray(memoryview(out).toreadonly())

    @property
    def shaped_by(self) -> dict[str, Any]:
        """The hyperparameters of :data:`orvane._core.params.SHAPING` the arrays were made for."""
        return {name: self.params[name] for name in SHAPING}

    def check_shaped_by(self, params: dict[str, Any], to_do: str) -> None:
        """Refuse ``to_do`` when a hyperparameter that shapes the state has changed.

        ``n_components`` fixes the shape of the embeddings and
        ``learning_schedule`` the meaning of the accumulators; the fitted
        parameters cannot follow a change of either.
        """
        for name, fitted in self.shaped_by.items():
            now = params[name]
            if now != fitted:
                raise ValueError(
                    f"{name} was changed from {fitted!r} to {now!r} after this model was fitted, "
                    f"and its parameters were made for {name}={fitted!r}: call fit() to train "
                    f"a fresh model with {name}={now!r}, or set it back to {fitted!r} to "
                    f"{to_do}"
                )

    def apply(self, params: dict[str, Any]) -> None:
        """Give the native model the scalar hyperparameters of ``params``."""
        self.params = dict(params)
        self.native.learning_rate = effective(params, "learning_rate")
        self.native.rho = params["rho"]
        self.native.epsilon = params["epsilon"]
        self.native.max_sampled = params["max_sampled"]

    def scoring_features(
        self, user_features: Sparse | None, item_features: Sparse | None
    ) -> tuple[Sparse, Sparse]:
        """The feature matrices to score with: given ones (checked), else those of the fit."""
        return (
            self.user_features
            if user_features is None
            else as_features(user_features, None, "user_features", self.n_user_features),
            self.item_features
            if item_features is None
            else as_features(item_features, None, "item_features", self.n_item_features),
        )

    def representations(self, features: Sparse, side: str) -> tuple[FloatArray, FloatArray]:
        """Biases and latent vectors of the rows of ``features`` on ``side``.

        Those scoring forms, bit for bit: float32 sums of each row's
        entries in order, in the native core (threads over rows).
        """
        emb = self.arrays[f"{side}_feature_embeddings"]
        rows = sp.csr_matrix(features)
        biases = np.empty(rows.shape[0], np.float32)
        vectors = np.empty((rows.shape[0], emb.shape[1]), np.float32)
        call(
            _native_fold_in,
            "represent_rows",
            indptr=rows.indptr.astype(np.int32, copy=False),
            indices=rows.indices.astype(np.int32, copy=False),
            values=rows.data.astype(np.float32, copy=False),
            embeddings=emb,
            biases=self.arrays[f"{side}_feature_biases"],
            scale=float(getattr(self.native, f"{side}_scale")),
            out_vectors=vectors,
            out_biases=biases,
            # A team pays off only on much work (one thread does about 50
            # million components a second); any team gives the same bits.
            num_threads=1 if rows.nnz * emb.shape[1] < 1 << 24 else min(os.cpu_count() or 1, 8),
        )
        return biases, vectors

    def snapshot(self, into: dict[str, Any] | None = None) -> dict[str, Any]:
        """Everything training changes but the history, copied, for :meth:`restore`.

        ``into``, an earlier snapshot of this state, is overwritten rather
        than new arrays allocated.
        """
        if into is None:
            arrays = {name: array.copy() for name, array in self.arrays.items()}
        else:
            arrays = into["arrays"]
            for name, array in self.arrays.items():
                np.copyto(arrays[name], array)
        return {
            "arrays": arrays,
            "scalars": {name: getattr(self.native, name) for name in MODEL_SCALARS},
            "params": self.params,
            "features": (self.user_features, self.item_features),
            "rng": self.rng,
            "ids": self.ids,
            "rng_state": None if self.rng is None else self.rng.get_state(),
        }

    def restore(self, snapshot: dict[str, Any]) -> None:
        """Put back what :meth:`snapshot` saw."""
        self.changed()
        for name, array in snapshot["arrays"].items():
            np.copyto(self.arrays[name], array)  # the native model holds these very arrays
        for name, value in snapshot["scalars"].items():
            setattr(self.native, name, value)
        self.params = snapshot["params"]
        self.user_features, self.item_features = snapshot["features"]
        self.rng = snapshot["rng"]
        self.ids = snapshot["ids"]
        if self.rng is not None:
            self.rng.set_state(snapshot["rng_state"])
