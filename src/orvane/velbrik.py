"""The hybrid latent-feature recommender, :class:`Velbrik`.

A user and an item are each represented by the sum of the latent vectors
(and biases) of their features, weighted by the feature values.  With only
identity features (one feature per user, one per item) this is a classic
matrix-factorisation model; with metadata features (genres, demographics)
users and items that share features share parameters, which helps sparse
users and items and lets the model score users and items it never saw in
training, from their features alone.

The model is trained on implicit feedback with one of three ranking losses
and scored, ranked and evaluated by the native core of
``orvane.models.velbrik.CLproximity``.  This module prepares the inputs the
core expects (canonical sparse matrices, int32 ids, float32 buffers), checks
everything the core does not check, and drives training epoch by epoch.
"""

from __future__ import annotations

import numbers
import os
from collections.abc import Mapping

import numpy as np
import scipy.sparse as sp

from orvane._checks import (
    INT32_MAX,
    as_csr,
    as_features,
    as_ids,
    check_memory,
    check_num_threads,
    csr_from_arrays,
    known_entries,
    positives,
    random_state_for,
)
from orvane._files import atomic_write
from orvane._native import call
from orvane._npz import InvalidArchive, NpzReader
from orvane.models.velbrik.CLproximity import (
    _native_bpr,
    _native_kos,
    _native_scoring,
    _native_warp,
)
from orvane.models.velbrik.CLproximity._native_state import CSRMatrix, FastVelbrik

__all__ = ["Velbrik"]

LOSSES = ("warp", "bpr", "warp-kos")
SCHEDULES = ("adagrad", "adadelta")

# Hyperparameters that shape the fitted state: the embeddings' width and the
# meaning of the accumulators.
SHAPING = ("n_components", "learning_schedule")

# Scalars of the native model that training changes.
MODEL_SCALARS = ("item_scale", "user_scale", "learning_rate", "rho", "epsilon", "max_sampled")

# Order of the state arrays, per side: embeddings, their squared-gradient and
# squared-step accumulators, then the same three for the biases.
STATE_ARRAYS = (
    "item_feature_embeddings",
    "item_feature_grad_acc",
    "item_feature_step_acc",
    "item_feature_biases",
    "item_bias_grad_acc",
    "item_bias_step_acc",
    "user_feature_embeddings",
    "user_feature_grad_acc",
    "user_feature_step_acc",
    "user_feature_biases",
    "user_bias_grad_acc",
    "user_bias_step_acc",
)

# Largest grid scored in one native call (a signed 32-bit count, and a bound
# on the memory of one block of scores).
GRID_BLOCK = 1 << 22

FILE_FORMAT = 1

# A trained model's scales are folded back to 1 whenever they pass this
# threshold (the native trainers' constant of the same name).
SCALE_FOLD_THRESHOLD = 1e6


def _state_problem(name, array, schedule):
    """What is wrong with a state array that no trained model can hold, or None."""
    if not np.isfinite(array).all():
        return f"{name} holds NaN or infinite values"
    if "_acc" in name and array.size:
        # Sums and averages of squares: adagrad's sums start at 1, the rest at 0.
        if schedule == "adagrad" and "grad_acc" in name and array.min() < 1.0:
            return f"{name} holds values below 1, which adagrad never leaves"
        if array.min() < 0.0:
            return f"{name} holds negative values; it accumulates squares"
    return None


def _int_param(name, value, low, high=None):
    if isinstance(value, bool) or not isinstance(value, numbers.Integral) or value < low:
        raise ValueError(f"{name} must be an integer >= {low}, got {value!r}")
    if high is not None and value > high:
        raise ValueError(f"{name} must be an integer <= {high}, got {value!r}")
    return int(value)


def _float_param(name, value, low, high=np.inf, low_open=False, high_open=False):
    if isinstance(value, bool) or not isinstance(value, numbers.Real) or not np.isfinite(value):
        raise ValueError(f"{name} must be a finite number, got {value!r}")
    value = float(value)
    below = value <= low if low_open else value < low
    above = value >= high if high_open else value > high
    if below or above:
        lo = "(" if low_open else "["
        hi = ")" if high_open or high == np.inf else "]"
        raise ValueError(f"{name} must be in {lo}{low:g}, {high:g}{hi}, got {value!r}")
    return value


class Velbrik:
    """Hybrid latent-feature recommender trained with a ranking loss.

    Every user and item is the weighted sum of the latent vectors and biases
    of its features; the score of a (user, item) pair is the dot product of
    the two latent sums plus both biases.  Training maximises a ranking
    objective on implicit feedback: positives (interaction values > 0) should
    score above the items a user has not interacted with.

    Parameters
    ----------
    n_components : int, default 64
        Dimension of the latent vectors.
    loss : {'warp', 'bpr', 'warp-kos'}, default 'warp'
        ``'warp'`` samples negatives until one outscores the positive (less a
        margin of 1) and steps harder the sooner it finds one: it optimises
        the top of the ranking and is the best choice for precision@k.
        ``'bpr'`` takes one random negative per positive (half of the draws
        uniform over the catalogue, half in proportion to item popularity)
        and steps by a sigmoid of the score margin: it optimises the AUC and
        runs on several threads.  ``'warp-kos'`` visits users rather than interactions and
        trains on the k-th best of n sampled positives.
    learning_schedule : {'adagrad', 'adadelta'}, default 'adagrad'
        Per-parameter adaptive step sizes.
    learning_rate : float, optional
        Step size of adagrad (unused by adadelta).  Default: 0.05 for the
        WARP losses, 0.1 for BPR.
    rho : float, default 0.95
        Decay of adadelta's running averages.
    epsilon : float, default 1e-6
        Adadelta's conditioning constant.
    item_alpha, user_alpha : float, optional
        L2 penalty on the item and user feature parameters, applied lazily.
        Default: 1e-3 for the WARP losses, 1e-4 for BPR (tuned on
        MovieLens 100K, see the README).
    max_sampled : int, default 10
        WARP and k-OS: most negatives drawn per positive before giving up.
    k : int, default 5
        k-OS: rank (1 = best) among the sampled positives of the one trained on.
    n : int, default 10
        k-OS: number of positives sampled per user visit.
    random_state : int, numpy.random.RandomState, numpy.random.Generator or None
        Seeds the initial parameters and the shuffling of the examples.  An
        int gives the same initialisation and visiting order on every
        ``fit``.  (The WARP trainers draw their candidates from a generator
        of their own, one per thread with a fixed seed, which does not
        depend on it.)

    Attributes
    ----------
    item_feature_embeddings, user_feature_embeddings : ndarray of float32
        The latent vector of every item (user) feature.
    item_feature_biases, user_feature_biases : ndarray of float32
        The bias of every item (user) feature.

    Examples
    --------
    >>> import numpy as np, scipy.sparse as sp
    >>> from orvane import Velbrik
    >>> interactions = sp.random(50, 40, density=0.1, format="csr", random_state=0)
    >>> model = Velbrik(n_components=8, loss="bpr", random_state=0)
    >>> model = model.fit(interactions, epochs=5)
    >>> model.predict(0, np.arange(3)).shape
    (3,)
    >>> items, scores = model.recommend([0, 1], n=5, exclude=interactions)
    >>> items.shape
    (2, 5)
    """

    def __init__(
        self,
        n_components=64,
        loss="warp",
        learning_schedule="adagrad",
        learning_rate=None,
        rho=0.95,
        epsilon=1e-6,
        item_alpha=None,
        user_alpha=None,
        max_sampled=10,
        k=5,
        n=10,
        random_state=None,
    ):
        self.n_components = n_components
        self.loss = loss
        self.learning_schedule = learning_schedule
        self.learning_rate = learning_rate
        self.rho = rho
        self.epsilon = epsilon
        self.item_alpha = item_alpha
        self.user_alpha = user_alpha
        self.max_sampled = max_sampled
        self.k = k
        self.n = n
        self.random_state = random_state
        self._check_params()
        self._reset()

    # ------------------------------------------------------------------
    # Hyperparameters

    # The hyperparameters, with the element kinds they have in a model file
    # (integers, strings, numbers; None is saved as NaN, random_state as -1).
    PARAM_KINDS = {
        "n_components": "iu",
        "loss": "U",
        "learning_schedule": "U",
        "learning_rate": "iuf",
        "rho": "iuf",
        "epsilon": "iuf",
        "item_alpha": "iuf",
        "user_alpha": "iuf",
        "max_sampled": "iu",
        "k": "iu",
        "n": "iu",
        "random_state": "iu",
    }
    PARAMS = tuple(PARAM_KINDS)

    def get_params(self):
        """The hyperparameters, as a dict of keyword arguments of the constructor."""
        return {name: getattr(self, name) for name in self.PARAMS}

    # Defaults of the parameters left at None, per loss.
    LOSS_DEFAULTS = {
        "warp": {"learning_rate": 0.05, "alpha": 1e-3},
        "warp-kos": {"learning_rate": 0.05, "alpha": 1e-3},
        "bpr": {"learning_rate": 0.1, "alpha": 1e-4},
    }

    def _effective(self, name, key):
        value = getattr(self, name)
        if value is None:
            return self.LOSS_DEFAULTS.get(self.loss, self.LOSS_DEFAULTS["warp"])[key]
        return value

    @property
    def learning_rate_(self):
        """The learning rate in use (``learning_rate`` or the loss's default)."""
        return self._effective("learning_rate", "learning_rate")

    @property
    def item_alpha_(self):
        """The item-side L2 penalty in use."""
        return self._effective("item_alpha", "alpha")

    @property
    def user_alpha_(self):
        """The user-side L2 penalty in use."""
        return self._effective("user_alpha", "alpha")

    def _check_params(self):
        # The native core counts in signed 32 bits (n_components + 1 with the bias).
        _int_param("n_components", self.n_components, 1, INT32_MAX - 1)
        if self.loss not in LOSSES:
            raise ValueError(
                f"loss must be one of {', '.join(map(repr, LOSSES))}, got {self.loss!r}"
            )
        if self.learning_schedule not in SCHEDULES:
            raise ValueError(
                f"learning_schedule must be 'adagrad' or 'adadelta', got {self.learning_schedule!r}"
            )
        _float_param("learning_rate", self.learning_rate_, 0.0, low_open=True)
        _float_param("rho", self.rho, 0.0, 1.0, low_open=True, high_open=True)
        _float_param("epsilon", self.epsilon, 0.0, low_open=True)
        _float_param("item_alpha", self.item_alpha_, 0.0)
        _float_param("user_alpha", self.user_alpha_, 0.0)
        _int_param("max_sampled", self.max_sampled, 1, INT32_MAX)
        _int_param("k", self.k, 1, INT32_MAX)
        _int_param("n", self.n, 1, INT32_MAX)
        if self.k > self.n:
            raise ValueError(
                f"k ({self.k}) must not exceed n ({self.n}): k picks the k-th "
                "best of the n positives sampled per user"
            )
        rs = self.random_state
        if not (
            rs is None
            or isinstance(rs, (np.random.RandomState, np.random.Generator))
            or (isinstance(rs, numbers.Integral) and not isinstance(rs, bool) and 0 <= rs < 2**32)
        ):
            raise ValueError(
                "random_state must be None, an int in [0, 2**32), a "
                "numpy.random.RandomState or a numpy.random.Generator, "
                f"got {rs!r}"
            )

    def __repr__(self):
        args = ", ".join(f"{name}={getattr(self, name)!r}" for name in self.PARAMS[:3])
        return f"Velbrik({args}, ...)"

    # ------------------------------------------------------------------
    # State

    # Everything fit and fit_partial change, apart from the contents of the arrays.
    STATE_ATTRS = (
        "_model",
        "_arrays",
        "_user_features",
        "_item_features",
        "_rng",
        "_fitted_with",
        "metadata",
    )

    def _reset(self):
        self._fitted_with = {}
        self._model = None
        self._arrays = None
        self._user_features = None
        self._item_features = None
        self._rng = None
        self.metadata = {}

    @property
    def fitted(self):
        """True once the model has parameters (after ``fit`` or ``load``)."""
        return self._model is not None

    def _require_fitted(self):
        if self._model is None:
            raise ValueError("this Velbrik model is not fitted yet; call fit(interactions) first")

    def _state_array(self, name):
        self._require_fitted()
        array = self._arrays[name]
        scale = self._model.item_scale if name.startswith("item") else self._model.user_scale
        return array if scale == 1.0 else (array * scale).astype(np.float32)

    item_feature_embeddings = property(lambda self: self._state_array("item_feature_embeddings"))
    item_feature_biases = property(lambda self: self._state_array("item_feature_biases"))
    user_feature_embeddings = property(lambda self: self._state_array("user_feature_embeddings"))
    user_feature_biases = property(lambda self: self._state_array("user_feature_biases"))

    @property
    def n_user_features(self):
        self._require_fitted()
        return self._arrays["user_feature_biases"].shape[0]

    @property
    def n_item_features(self):
        self._require_fitted()
        return self._arrays["item_feature_biases"].shape[0]

    def _initialise(self, n_item_features, n_user_features):
        """Fresh parameters: small random embeddings, zero biases.

        Adagrad's squared-gradient accumulators start at 1 so that the first
        step (learning_rate / sqrt(accumulator)) is finite and equal to the
        learning rate; adadelta's running averages start at 0.
        """
        d = self.n_components
        rows = n_item_features + n_user_features
        check_memory(
            3 * 4 * d * rows + 8 * d * max(n_item_features, n_user_features),
            f"the parameters of {rows} features with n_components={d}",
            "lower n_components or use fewer features",
        )
        adadelta = self.learning_schedule == "adadelta"
        grad_init = 0.0 if adadelta else 1.0
        arrays = {}
        for side, rows in (("item", n_item_features), ("user", n_user_features)):
            arrays[f"{side}_feature_embeddings"] = (
                (self._rng.random_sample((rows, d)) - 0.5) / d
            ).astype(np.float32)
            arrays[f"{side}_feature_grad_acc"] = np.full((rows, d), grad_init, np.float32)
            arrays[f"{side}_feature_step_acc"] = np.zeros((rows, d), np.float32)
            arrays[f"{side}_feature_biases"] = np.zeros(rows, np.float32)
            arrays[f"{side}_bias_grad_acc"] = np.full(rows, grad_init, np.float32)
            arrays[f"{side}_bias_step_acc"] = np.zeros(rows, np.float32)
        self._set_state(arrays)

    def _set_state(self, arrays, item_scale=1.0, user_scale=1.0):
        self._arrays = arrays
        self._fitted_with = {name: getattr(self, name) for name in SHAPING}
        self._model = FastVelbrik(
            *(arrays[name] for name in STATE_ARRAYS),
            self.n_components,
            self.learning_schedule == "adadelta",
            self.learning_rate_,
            self.rho,
            self.epsilon,
            self.max_sampled,
        )
        self._model.item_scale = item_scale
        self._model.user_scale = user_scale

    def _check_fitted_with(self, to_do):
        """Refuse ``to_do`` when a hyperparameter that shapes the fitted state has changed.

        ``n_components`` fixes the shape of the embeddings and
        ``learning_schedule`` the meaning of the accumulators; the fitted
        parameters cannot follow a change of either.
        """
        for name, fitted in self._fitted_with.items():
            now = getattr(self, name)
            if now != fitted:
                raise ValueError(
                    f"{name} was changed from {fitted!r} to {now!r} after this model was fitted, "
                    f"and its parameters were made for {name}={fitted!r}: call fit() to train "
                    f"a fresh model with {name}={now!r}, or set it back to {fitted!r} to "
                    f"{to_do}"
                )

    def _snapshot(self, copy_arrays):
        """What training can change, to put back if it fails (see :meth:`_restore`)."""
        snapshot = {attr: getattr(self, attr) for attr in self.STATE_ATTRS}
        if self._rng is not None:
            snapshot["rng_state"] = self._rng.get_state()
        if copy_arrays and self._model is not None:
            snapshot["arrays"] = {name: array.copy() for name, array in self._arrays.items()}
            snapshot["scalars"] = {name: getattr(self._model, name) for name in MODEL_SCALARS}
        return snapshot

    def _restore(self, snapshot):
        for attr in self.STATE_ATTRS:
            setattr(self, attr, snapshot[attr])
        if "rng_state" in snapshot:
            self._rng.set_state(snapshot["rng_state"])
        for name, array in snapshot.get("arrays", {}).items():
            np.copyto(self._arrays[name], array)  # the native model holds these very arrays
        for name, value in snapshot.get("scalars", {}).items():
            setattr(self._model, name, value)

    def _sync_scalars(self):
        """Copy hyperparameters changed after construction into the native model."""
        m = self._model
        m.learning_rate = self.learning_rate_
        m.rho = self.rho
        m.epsilon = self.epsilon
        m.max_sampled = self.max_sampled

    # ------------------------------------------------------------------
    # Training

    def fit(
        self,
        interactions,
        user_features=None,
        item_features=None,
        sample_weight=None,
        epochs=1,
        num_threads=1,
        verbose=False,
    ):
        """Train a fresh model on ``interactions``.

        The previous parameters are replaced once the new ones are trained;
        see :meth:`fit_partial` to go on training.  Every input is checked
        before anything changes, and a call that fails (invalid input,
        divergence, a failure of the native core, an interrupt) leaves the
        model as it was.

        Parameters
        ----------
        interactions : scipy.sparse matrix, shape (n_users, n_items)
            Entries with a value above zero are positives; zero, negative and
            missing entries are not.
        user_features : scipy.sparse matrix, shape (n_users, n_user_features), optional
            Row u holds the feature weights of user u.  Defaults to the
            identity (one feature per user).  Rows that sum to 1 keep the
            scale of the representations independent of the feature count.
        item_features : scipy.sparse matrix, shape (n_items, n_item_features), optional
            The same for items.
        sample_weight : scipy.sparse matrix, shape (n_users, n_items), optional
            Weight of each positive (finite, non-negative), stored at the
            same positions as the positives of ``interactions``.  Not used by
            'warp-kos'.
        epochs : int, default 1
            Passes over the data.
        num_threads : int, default 1
            Threads of the BPR trainer (the WARP trainers run on one thread),
            between 1 and max(256, 4 x the processors available); a larger
            value is refused with a ValueError.
        verbose : bool, default False
            Show a progress bar over the epochs.

        Returns
        -------
        Velbrik
            The model itself.

        Examples
        --------
        >>> import scipy.sparse as sp
        >>> from orvane import Velbrik
        >>> x = sp.random(20, 30, density=0.2, format="csr", random_state=1)
        >>> Velbrik(n_components=4, random_state=0).fit(x, epochs=2).fitted
        True
        """
        self._check_params()
        epochs = _int_param("epochs", epochs, 0)
        num_threads = check_num_threads(num_threads)
        data = self._training_inputs(
            interactions, user_features, item_features, sample_weight, fitted=False
        )
        before = self._snapshot(copy_arrays=False)  # fresh arrays replace the old ones
        try:
            self._reset()
            self._train(data, epochs, num_threads, verbose)
        except BaseException:
            self._restore(before)
            raise
        return self

    def fit_partial(
        self,
        interactions,
        user_features=None,
        item_features=None,
        sample_weight=None,
        epochs=1,
        num_threads=1,
        verbose=False,
    ):
        """Train for ``epochs`` more passes, starting from the current parameters.

        Arguments as in :meth:`fit`.  The feature matrices must have the same
        columns as in the first fit (the parameters belong to the features);
        the number of users and items may differ.

        A call that fails (invalid input, divergence to non-finite values, a
        failure of the native core, an interrupt) leaves the model exactly
        as it was: parameters, feature matrices and random stream are put
        back.  For that the call keeps a copy of the parameter arrays while
        it trains, so it needs memory for them twice.

        ``n_components`` and ``learning_schedule`` shape the fitted
        parameters; after either has been changed, ``fit_partial`` (and
        :meth:`save`) refuse with a ValueError that says to call :meth:`fit`.
        The other hyperparameters may change between calls and apply from
        the next epoch on.

        Examples
        --------
        >>> import scipy.sparse as sp
        >>> from orvane import Velbrik
        >>> x = sp.random(20, 30, density=0.2, format="csr", random_state=1)
        >>> model = Velbrik(n_components=4, random_state=0)
        >>> for epoch in range(3):
        ...     model = model.fit_partial(x)
        """
        self._check_params()
        epochs = _int_param("epochs", epochs, 0)
        num_threads = check_num_threads(num_threads)
        if self.fitted:
            self._check_fitted_with("go on training it")
        data = self._training_inputs(
            interactions, user_features, item_features, sample_weight, fitted=self.fitted
        )
        before = self._snapshot(copy_arrays=True)
        try:
            self._train(data, epochs, num_threads, verbose)
        except BaseException:
            self._restore(before)
            raise
        return self

    def _train(self, data, epochs, num_threads, verbose):
        """Epochs on checked inputs, from the current state (fresh when unfitted)."""
        if self._rng is None:
            self._rng = random_state_for(self.random_state)
        if self._model is None:
            self._initialise(data["item_features"].shape[1], data["user_features"].shape[1])
        self._sync_scalars()
        self._user_features = data["user_features"]
        self._item_features = data["item_features"]

        epoch_range = range(epochs)
        if verbose:
            from tqdm.auto import tqdm

            epoch_range = tqdm(epoch_range, desc=f"{self.loss} epochs", unit="epoch")
        for _ in epoch_range:
            self._run_epoch(data, num_threads)
        self._check_finite()

    def _training_inputs(self, interactions, user_features, item_features, sample_weight, fitted):
        """Checked, converted inputs of the trainers (``fitted``: for the current parameters)."""
        inter = as_csr(interactions, "interactions")
        n_users, n_items = inter.shape
        if n_users == 0 or n_items == 0:
            raise ValueError(
                f"interactions has shape {inter.shape}; it needs at least one user and one item"
            )
        ufeat = as_features(
            user_features, n_users, "user_features", self.n_user_features if fitted else None
        )
        ifeat = as_features(
            item_features, n_items, "item_features", self.n_item_features if fitted else None
        )
        for name, feat in (("user_features", ufeat), ("item_features", ifeat)):
            if feat.shape[1] == 0:
                raise ValueError(
                    f"{name} has no columns; give at least one feature per row "
                    "(or leave it out for identity features)"
                )
        pos = positives(inter)
        if pos.nnz == 0:
            raise ValueError(
                "interactions has no positive entry (value > 0): nothing to learn from"
            )
        if sample_weight is not None and self.loss == "warp-kos":
            raise ValueError(
                "the 'warp-kos' loss does not use sample weights; drop "
                "sample_weight or choose loss='warp' or 'bpr'"
            )
        user_ids = np.repeat(np.arange(n_users, dtype=np.int32), np.diff(pos.indptr))
        item_ids = pos.indices.astype(np.int32)
        weights = (
            np.ones(pos.nnz, np.float32)
            if sample_weight is None
            else self._positive_weights(sample_weight, inter.shape, pos)
        )
        labels = np.ones(pos.nnz, np.float32)
        if self.loss == "bpr":
            user_ids, item_ids, labels, weights = self._catalogue_pool(
                user_ids, item_ids, labels, weights, n_items
            )
        return {
            "user_features": ufeat,
            "item_features": ifeat,
            "native_user_features": CSRMatrix(ufeat),
            "native_item_features": CSRMatrix(ifeat),
            "positives": CSRMatrix(pos),
            "user_ids": np.ascontiguousarray(user_ids),
            "item_ids": np.ascontiguousarray(item_ids),
            "labels": labels,
            "weights": weights,
            "active_users": np.flatnonzero(np.diff(pos.indptr)).astype(np.int32),
            "widest_row": int(np.diff(pos.indptr).max()),
        }

    @staticmethod
    def _catalogue_pool(user_ids, item_ids, labels, weights, n_items):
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
        if total > np.iinfo(np.int32).max:
            raise ValueError(
                f"{total} training examples exceed the 32-bit range of the native "
                "core; train on a subset of the interactions"
            )
        pool = np.tile(np.arange(n_items, dtype=np.int32), copies)
        return (
            np.concatenate([user_ids, np.zeros(len(pool), np.int32)]),
            np.concatenate([item_ids, pool]),
            np.concatenate([labels, np.zeros(len(pool), np.float32)]),
            np.concatenate([weights, np.zeros(len(pool), np.float32)]),
        )

    @staticmethod
    def _positive_weights(sample_weight, shape, pos):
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
            np.repeat(np.arange(shape[0], dtype=np.int64), np.diff(pos.indptr)) * n_items
            + pos.indices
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

    def _run_epoch(self, data, num_threads):
        """One call of the trainer, with a fresh visiting order."""
        common = dict(
            model=self._model,
            learning_rate=self.learning_rate_,
            item_alpha=self.item_alpha_,
            user_alpha=self.user_alpha_,
            num_threads=num_threads,
            random_state=self._rng,
        )
        if self.loss == "warp-kos":
            order = self._rng.permutation(len(data["active_users"])).astype(np.int32)
            # At most a user's positives are drawn, so n beyond the widest row
            # changes nothing but the size of the trainer's scratch buffer.
            n = min(self.n, data["widest_row"])
            call(
                _native_kos,
                "fit_warp_kos",
                item_features=data["native_item_features"],
                user_features=data["native_user_features"],
                data=data["positives"],
                user_ids=data["active_users"],
                shuffle_indices=order,
                k=self.k,
                n=n,
                **common,
            )
            return
        order = self._rng.permutation(len(data["labels"])).astype(np.int32)
        args = dict(
            item_features=data["native_item_features"],
            user_features=data["native_user_features"],
            interactions=data["positives"],
            user_ids=data["user_ids"],
            item_ids=data["item_ids"],
            Y=data["labels"],
            sample_weight=data["weights"],
            shuffle_indices=order,
            **common,
        )
        if self.loss == "warp":
            call(_native_warp, "fit_warp", **args)
        else:
            # The quiet variant writes its "lock initialised" line only when
            # verbose, like every other debug line of the native core.
            call(_native_bpr, "_fit_bpr_quiet", **args)

    def _check_finite(self):
        for name in (
            "item_feature_embeddings",
            "item_feature_biases",
            "user_feature_embeddings",
            "user_feature_biases",
        ):
            if not np.all(np.isfinite(self._arrays[name])):
                raise FloatingPointError(
                    f"training diverged: {name} is no longer finite. Lower learning_rate, "
                    "normalise the feature rows (each row summing to 1) or scale the sample "
                    "weights down, then fit again"
                )

    # ------------------------------------------------------------------
    # Scoring

    def _scoring_features(self, user_features, item_features):
        """The feature matrices to score with: given ones (checked), else those of fit."""
        self._require_fitted()
        return (
            self._side_features(
                user_features, "user_features", self._user_features, self.n_user_features
            ),
            self._side_features(
                item_features, "item_features", self._item_features, self.n_item_features
            ),
        )

    @staticmethod
    def _side_features(given, name, fitted, n_features):
        if given is None:
            return fitted
        features = as_csr(given, name)
        if features.shape[1] != n_features:
            raise ValueError(
                f"{name} has {features.shape[1]} columns but the model was "
                f"trained with {n_features}; use the same feature "
                "layout as in fit"
            )
        return features

    def predict(
        self, user_ids, item_ids, user_features=None, item_features=None, grid=False, num_threads=1
    ):
        """Score users against items.

        Parameters
        ----------
        user_ids : int or array of int
            Rows of the user-feature matrix.  An int is paired with every item
            (pair mode).
        item_ids : array of int
            Rows of the item-feature matrix.
        user_features, item_features : scipy.sparse matrix, optional
            Feature matrices to score with (new or cold-start users and items
            described by known features); default: those given to ``fit``.
        grid : bool, default False
            False: score the pairs ``(user_ids[i], item_ids[i])`` and return a
            1-D array.  True: score every user against every item and return a
            ``(len(user_ids), len(item_ids))`` array.
        num_threads : int, default 1
            Threads to score with, between 1 and max(256, 4 x the processors
            available); a larger value is refused with a ValueError.

        Returns
        -------
        ndarray of float32
            Higher means a better match; only the order of the scores of one
            user is meaningful.

        Examples
        --------
        >>> import numpy as np, scipy.sparse as sp
        >>> from orvane import Velbrik
        >>> x = sp.random(10, 8, density=0.3, format="csr", random_state=2)
        >>> model = Velbrik(n_components=4, random_state=0).fit(x)
        >>> model.predict([0, 1, 2], [5, 5, 7]).shape
        (3,)
        >>> model.predict([0, 1], np.arange(8), grid=True).shape
        (2, 8)
        """
        num_threads = check_num_threads(num_threads)
        ufeat, ifeat = self._scoring_features(user_features, item_features)
        items = as_ids(item_ids, ifeat.shape[0], "item_ids")
        if np.ndim(user_ids) == 0 and not grid:
            users = as_ids(np.full(len(items), user_ids), ufeat.shape[0], "user_ids")
        else:
            users = as_ids(user_ids, ufeat.shape[0], "user_ids")
        if grid:
            return self._score_grid(ufeat[users], ifeat[items], num_threads)
        if len(users) != len(items):
            raise ValueError(
                f"user_ids and item_ids have lengths {len(users)} and {len(items)}; "
                "pair mode needs equal lengths (pass grid=True for all pairs)"
            )
        out = np.zeros(len(items), np.float32)
        if len(items):
            call(
                _native_scoring,
                "predict_velbrik",
                item_features=CSRMatrix(ifeat),
                user_features=CSRMatrix(ufeat),
                user_ids=users,
                item_ids=items,
                predictions=out,
                model=self._model,
                num_threads=num_threads,
            )
        return out

    def _score_grid(self, ufeat, ifeat, num_threads):
        """Scores of every row of ``ufeat`` against every row of ``ifeat``."""
        n_users, n_items = ufeat.shape[0], ifeat.shape[0]
        check_memory(
            4 * n_users * n_items,
            f"a grid of {n_users} x {n_items} scores",
            "score fewer users or items at a time",
        )
        out = np.zeros((n_users, n_items), np.float32)
        if n_users == 0 or n_items == 0:
            return out
        items_c = CSRMatrix(ifeat)
        item_pos = np.arange(n_items, dtype=np.int32)
        block = max(1, GRID_BLOCK // n_items)
        for start in range(0, n_users, block):
            stop = min(start + block, n_users)
            scores = np.zeros((stop - start) * n_items, np.float32)
            call(
                _native_scoring,
                "predict_velbrik",
                item_features=items_c,
                user_features=CSRMatrix(ufeat[start:stop]),
                user_ids=np.arange(stop - start, dtype=np.int32),
                item_ids=item_pos,
                predictions=scores,
                model=self._model,
                num_threads=num_threads,
                cross_join=True,
            )
            out[start:stop] = scores.reshape(stop - start, n_items)
        return out

    def recommend(
        self, user_ids, n=10, exclude=None, user_features=None, item_features=None, num_threads=1
    ):
        """Top-``n`` items for each user, best first.

        Parameters
        ----------
        user_ids : int or array of int
            Users to recommend for.
        n : int, default 10
            Items per user.
        exclude : scipy.sparse matrix, shape (n_users, n_items), optional
            Items not to recommend: every stored non-zero entry (typically the
            training interactions, so that users are not shown what they
            already know).  A matrix whose structure is broken (a negative
            or too large column index, say) is refused.
        user_features, item_features : scipy.sparse matrix, optional
            As in :meth:`predict`.
        num_threads : int, default 1
            Threads to score with, between 1 and max(256, 4 x the processors
            available); a larger value is refused with a ValueError.

        Returns
        -------
        items : ndarray of int64, shape (len(user_ids), min(n, n_items))
            Item ids, best first; never more columns than the catalogue has
            items.  When a user has fewer items left after exclusion, the
            remaining slots hold -1.
        scores : ndarray of float32, shape (len(user_ids), min(n, n_items))
            Their scores (NaN in unused slots).

        Examples
        --------
        >>> import scipy.sparse as sp
        >>> from orvane import Velbrik
        >>> x = sp.random(10, 8, density=0.3, format="csr", random_state=2)
        >>> model = Velbrik(n_components=4, random_state=0).fit(x)
        >>> items, scores = model.recommend(3, n=4, exclude=x)
        >>> items.shape, scores.shape
        ((1, 4), (1, 4))
        """
        num_threads = check_num_threads(num_threads)
        n = _int_param("n", n, 1)
        ufeat, ifeat = self._scoring_features(user_features, item_features)
        users = as_ids(user_ids, ufeat.shape[0], "user_ids")
        n_items = ifeat.shape[0]
        if exclude is not None:
            exclude = known_entries(as_csr(exclude, "exclude"))
            if exclude.shape != (ufeat.shape[0], n_items):
                raise ValueError(
                    f"exclude has shape {exclude.shape} but the model scores "
                    f"{ufeat.shape[0]} users and {n_items} items; pass the "
                    "interaction matrix of the same users and items"
                )
        width = min(n, n_items)
        check_memory(
            12 * len(users) * width,
            f"{width} recommendations for {len(users)} users",
            "ask for fewer users or items at a time",
        )
        items = np.full((len(users), width), -1, np.int64)
        scores = np.full((len(users), width), np.nan, np.float32)
        block = max(1, GRID_BLOCK // max(n_items, 1))
        for start in range(0, len(users), block):
            chunk = users[start : start + block]
            grid = self._score_grid(ufeat[chunk], ifeat, num_threads)
            if exclude is not None:
                sub = exclude[chunk]
                grid[np.repeat(np.arange(len(chunk)), np.diff(sub.indptr)), sub.indices] = -np.inf
            if width < n_items:
                top = np.argpartition(-grid, width - 1, axis=1)[:, :width]
            else:
                top = np.broadcast_to(np.arange(n_items), grid.shape)
            top_scores = np.take_along_axis(grid, top, axis=1)
            order = np.lexsort((top, -top_scores), axis=1)
            top = np.take_along_axis(top, order, axis=1)
            top_scores = np.take_along_axis(top_scores, order, axis=1)
            valid = top_scores > -np.inf
            items[start : start + len(chunk)] = np.where(valid, top, -1)
            scores[start : start + len(chunk)] = np.where(valid, top_scores, np.nan)
        return items, scores

    def predict_rank(
        self,
        test_interactions,
        train_interactions=None,
        user_features=None,
        item_features=None,
        num_threads=1,
    ):
        """Rank of every test positive among the items not in the user's training data.

        The rank of a positive is the number of catalogue items, other than
        the positive itself and the user's training items, that the model
        scores at least as high: 0 is the top of the list.

        Parameters
        ----------
        test_interactions : scipy.sparse matrix, shape (n_users, n_items)
            Held-out interactions; entries with a value above zero are ranked.
        train_interactions : scipy.sparse matrix, shape (n_users, n_items), optional
            Items left out of each user's catalogue (every stored non-zero
            entry).
        user_features, item_features : scipy.sparse matrix, optional
            As in :meth:`predict`.
        num_threads : int, default 1
            Threads to score with, between 1 and max(256, 4 x the processors
            available); a larger value is refused with a ValueError.

        Returns
        -------
        scipy.sparse.csr_matrix of float32
            The ranks, at the positions of the test positives.

        Examples
        --------
        >>> import scipy.sparse as sp
        >>> from orvane import Velbrik
        >>> from orvane.data import random_train_test_split
        >>> x = sp.random(30, 20, density=0.3, format="csr", random_state=3)
        >>> train, test = random_train_test_split(x, 0.2, random_state=0)
        >>> model = Velbrik(n_components=4, random_state=0).fit(train)
        >>> ranks = model.predict_rank(test, train)
        >>> bool(ranks.max() < 20)
        True
        """
        ranks, _, _ = self._ranks(
            test_interactions, train_interactions, user_features, item_features, num_threads
        )
        return ranks

    def _ranks(
        self, test_interactions, train_interactions, user_features, item_features, num_threads
    ):
        """Ranks of the test positives, plus the test positives and known train items."""
        num_threads = check_num_threads(num_threads)
        ufeat, ifeat = self._scoring_features(user_features, item_features)
        test = positives(as_csr(test_interactions, "test_interactions"))
        expected = (ufeat.shape[0], ifeat.shape[0])
        if test.shape != expected:
            raise ValueError(
                f"test_interactions has shape {test.shape} but the model's features "
                f"describe {expected[0]} users and {expected[1]} items; pass the "
                "features of these users and items"
            )
        if train_interactions is None:
            train = sp.csr_matrix(test.shape, dtype=np.float32)
            train.indices = train.indices.astype(np.int32)
            train.indptr = train.indptr.astype(np.int32)
        else:
            train = known_entries(as_csr(train_interactions, "train_interactions"))
            if train.shape != test.shape:
                raise ValueError(
                    f"train_interactions has shape {train.shape} but "
                    f"test_interactions has shape {test.shape}; both must cover "
                    "the same users and items"
                )
        if test.nnz == 0:
            raise ValueError("test_interactions has no positive entry (value > 0) to rank")
        ranks = np.zeros(test.nnz, np.float32)
        call(
            _native_scoring,
            "predict_ranks",
            item_features=CSRMatrix(ifeat),
            user_features=CSRMatrix(ufeat),
            test_interactions=CSRMatrix(test),
            train_interactions=CSRMatrix(train),
            ranks=ranks,
            model=self._model,
            num_threads=num_threads,
        )
        out = sp.csr_matrix((ranks, test.indices, test.indptr), shape=test.shape)
        return out, test, train

    def user_representations(self, user_features=None):
        """Latent vector and bias of every user, from its features.

        Returns
        -------
        biases : ndarray of float32, shape (n_users,)
        embeddings : ndarray of float32, shape (n_users, n_components)

        Examples
        --------
        >>> import scipy.sparse as sp
        >>> from orvane import Velbrik
        >>> x = sp.random(10, 8, density=0.3, format="csr", random_state=2)
        >>> biases, vectors = Velbrik(n_components=4).fit(x).user_representations()
        >>> vectors.shape
        (10, 4)
        """
        ufeat, _ = self._scoring_features(user_features, None)
        return self._representations(ufeat, "user")

    def item_representations(self, item_features=None):
        """Latent vector and bias of every item, from its features.

        Returns
        -------
        biases : ndarray of float32, shape (n_items,)
        embeddings : ndarray of float32, shape (n_items, n_components)
        """
        _, ifeat = self._scoring_features(None, item_features)
        return self._representations(ifeat, "item")

    def _representations(self, features, side):
        scale = getattr(self._model, f"{side}_scale")
        emb = self._arrays[f"{side}_feature_embeddings"].astype(np.float64)
        bias = self._arrays[f"{side}_feature_biases"].astype(np.float64)
        weights = features.astype(np.float64) * scale
        return (
            np.asarray(weights @ bias, dtype=np.float32).ravel(),
            np.asarray(weights @ emb, dtype=np.float32),
        )

    # ------------------------------------------------------------------
    # Persistence

    def save(self, path):
        """Write the model to a NumPy ``.npz`` file.

        The file holds the parameter and accumulator arrays, the feature
        matrices of the last fit, the hyperparameters as plain values and the
        arrays of ``self.metadata`` (numbers or strings; nothing pickled).

        The file is written whole or not at all: the archive goes to a
        temporary file in the same folder, is flushed to disk and then takes
        the place of ``path``.  If writing fails (a full disk, an interrupt),
        an existing file at ``path`` keeps its previous content.

        Examples
        --------
        >>> import os, tempfile, scipy.sparse as sp
        >>> from orvane import Velbrik
        >>> x = sp.random(10, 8, density=0.3, format="csr", random_state=2)
        >>> model = Velbrik(n_components=4, random_state=0).fit(x)
        >>> path = os.path.join(tempfile.mkdtemp(), "model.npz")
        >>> model.save(path)
        >>> Velbrik.load(path).predict(0, [1, 2]).tolist() == model.predict(0, [1, 2]).tolist()
        True
        """
        self._require_fitted()
        # What load would refuse is refused here, before anything is written.
        self._check_params()
        self._check_fitted_with("save it")
        for name in STATE_ARRAYS:
            problem = _state_problem(name, self._arrays[name], self.learning_schedule)
            if problem:
                raise ValueError(f"cannot save this model: {problem}")
        if not isinstance(self.metadata, Mapping) or not all(
            isinstance(key, str) for key in self.metadata
        ):
            raise TypeError("metadata must be a dict with str keys to be saved")
        contents = {"format": np.int64(FILE_FORMAT)}
        for name in self.PARAMS:
            value = getattr(self, name)
            if name == "random_state":
                value = value if isinstance(value, numbers.Integral) else -1
            elif value is None:  # a loss-dependent default
                value = np.nan
            contents[f"param/{name}"] = np.asarray(value)
        for name in STATE_ARRAYS:
            contents[f"state/{name}"] = self._arrays[name]
        contents["state/item_scale"] = np.float64(self._model.item_scale)
        contents["state/user_scale"] = np.float64(self._model.user_scale)
        for side, feat in (("user", self._user_features), ("item", self._item_features)):
            contents[f"features/{side}/data"] = feat.data
            contents[f"features/{side}/indices"] = feat.indices
            contents[f"features/{side}/indptr"] = feat.indptr
            contents[f"features/{side}/shape"] = np.asarray(feat.shape, np.int64)
        for key, value in self.metadata.items():
            array = np.asarray(value)
            if array.dtype.kind not in "biufUS":
                raise TypeError(
                    f"metadata[{key!r}] must be numbers or strings to be saved, got "
                    f"dtype {array.dtype}"
                )
            contents[f"meta/{key}"] = array
        with atomic_write(path) as fh:
            np.savez(fh, **contents)

    @classmethod
    def load(cls, path):
        """Read a model written by :meth:`save`.

        The file is treated as untrusted: only the members a model file has
        are read, each member's header (element type, shape) is checked
        against the sizes the file declares before its data are read, and
        nothing is unpickled, so a file cannot run code or make loading take
        more memory than the file's size.  A file that no trained model can
        have written (damaged, truncated, NaN or infinite parameters,
        negative accumulators, inconsistent shapes, ...) raises ValueError
        "<path> is not a valid orvane model file: <what>".

        Returns
        -------
        Velbrik
        """
        try:
            with NpzReader(path) as archive:
                return cls._from_archive(archive)
        except InvalidArchive as err:
            raise ValueError(f"{os.fspath(path)} is not a valid orvane model file: {err}") from None

    @classmethod
    def _from_archive(cls, archive):
        """A model from the members of a model file, each checked before it is used."""

        def scalar(key, kinds):
            return archive.array(key, kinds, shape=()).item()

        if "format" not in archive:
            raise InvalidArchive("it has no format entry (is it an orvane model file?)")
        version = scalar("format", "iu")
        if version != FILE_FORMAT:
            raise InvalidArchive(
                f"it has format {version}; this version of orvane reads format {FILE_FORMAT}"
            )
        params = {name: scalar(f"param/{name}", kinds) for name, kinds in cls.PARAM_KINDS.items()}
        if params["random_state"] == -1:
            params["random_state"] = None
        for name in ("learning_rate", "item_alpha", "user_alpha"):
            if np.isnan(params[name]):
                params[name] = None
        try:
            model = cls(**params)
        except ValueError as err:
            raise InvalidArchive(f"its hyperparameters are invalid ({err})") from None

        features = {side: cls._saved_features(archive, side) for side in ("user", "item")}
        d = model.n_components
        arrays = {}
        for name in STATE_ARRAYS:
            rows = features[name.split("_", 1)[0]].shape[1]
            shape = (rows, d) if "feature_" in name and "bias" not in name else (rows,)
            array = archive.array(f"state/{name}", "f", shape=shape, itemsize=4)
            problem = _state_problem(name, array, model.learning_schedule)
            if problem:
                raise InvalidArchive(problem)
            arrays[name] = array
        scales = {}
        for side in ("item", "user"):
            scale = scalar(f"state/{side}_scale", "f")
            if not (0.0 < scale <= SCALE_FOLD_THRESHOLD):
                raise InvalidArchive(
                    f"{side}_scale is {scale!r}; a trained model's scale lies "
                    f"in (0, {SCALE_FOLD_THRESHOLD:g}]"
                )
            scales[side] = scale
        model._set_state(arrays, scales["item"], scales["user"])
        model._user_features, model._item_features = features["user"], features["item"]
        model.metadata = {
            key[len("meta/") :]: archive.array(key, "biufUS") for key in archive.keys("meta/")
        }
        return model

    @staticmethod
    def _saved_features(archive, side):
        """The feature matrix of one side, its structure checked before use."""
        prefix = f"features/{side}"
        shape = archive.array(f"{prefix}/shape", "iu", shape=(2,))
        if shape.min() < 1 or shape.max() > np.iinfo(np.int32).max:
            raise InvalidArchive(f"{side} features have shape {tuple(shape)}")
        indptr = archive.array(f"{prefix}/indptr", "iu", shape=(int(shape[0]) + 1,))
        nnz = int(indptr[-1])
        if not 0 <= nnz <= np.iinfo(np.int32).max:
            raise InvalidArchive(f"{side} features claim {nnz} entries")
        indices = archive.array(f"{prefix}/indices", "iu", shape=(nnz,))
        data = archive.array(f"{prefix}/data", "f", shape=(nnz,))
        try:
            return csr_from_arrays(data, indices, indptr, shape, f"the {side} feature matrix")
        except ValueError as err:
            raise InvalidArchive(str(err).split(";")[0]) from None
