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
``orvane.models.velbrik.CLproximity``.  The estimator keeps its
hyperparameters as given and its learned state apart; the work is done by
the modules beside it: ``_params`` (hyperparameter checks and defaults),
``_training`` (training inputs and epochs), ``_scoring`` (scores, top-n
lists, ranks), ``_state`` (the learned state) and ``_persistence`` (the
model file).
"""

from __future__ import annotations

import dataclasses
import functools
from typing import TYPE_CHECKING

import numpy as np
import scipy.sparse as sp

from orvane._core.checks import (
    as_csr,
    as_features,
    as_ids,
    check_int,
    check_num_threads,
    csr_rows,
    positives,
    random_state_for,
    sparse_shape,
)
from orvane._core.guard import current, training
from orvane._core.params import HYPERPARAMETERS, check_hyperparameters, default_epochs, effective
from orvane._core.state import FittedState, initial_arrays
from orvane._io.persistence import pickled, read_model, unpickled, write_model
from orvane._query import ann as _ann
from orvane._query import scoring as _scoring
from orvane._query.ann import ItemIndex
from orvane._query.explain import Explanation, explain, feature_names
from orvane._query.fold_in import FoldedUsers, bind, fold_in, native_for
from orvane._query.ids import ById, ModelIds, entry_weights, ids_of_fit, known_pattern, unpack
from orvane._query.scoring import Ranking
from orvane._query.similar import most_similar
from orvane._train import als as _als
from orvane._train.epochs import check_plan, train_epochs
from orvane._train.training import run_epoch, training_data

if TYPE_CHECKING:
    from collections.abc import Callable, Sequence
    from typing import Any

    from typing_extensions import Self

    from orvane._core.guard import Run
    from orvane._core.hints import (
        ArrayLike,
        FloatArray,
        IntArray,
        PathLike,
        RandomStateLike,
        Sparse,
    )
    from orvane._query.scoring import Select
    from orvane._train.epochs import Plan
    from orvane._train.training import TrainingData

__all__ = ["Explanation", "FoldedUsers", "ItemIndex", "Ranking", "Velbrik"]


def _ids(state: FittedState) -> ModelIds:
    if state.ids is None:
        raise ValueError(
            "this model comes from a file of an earlier version of orvane, which kept no ids "
            "or training items; fit it again to have them"
        )
    return state.ids


def _learned(get: Callable[[FittedState], Any], doc: str) -> Any:
    """A read-only attribute of the learned state: ``get(state)``; ValueError before fit."""
    return property(lambda model: get(model._fitted_state()), doc=doc)


def _read_only(matrix: Sparse) -> Sparse:
    """A CSR matrix over read-only views of the arrays of ``matrix``."""
    parts = tuple(
        np.asarray(memoryview(array).toreadonly())
        for array in (matrix.data, matrix.indices, matrix.indptr)
    )
    return sp.csr_matrix(parts, shape=matrix.shape, copy=False)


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
    loss : {'warp', 'bpr', 'warp-kos', 'als'}, default 'warp'
        ``'warp'`` samples negatives until one outscores the positive (less a
        margin of 1) and steps harder the sooner it finds one: it optimises
        the top of the ranking and is the best choice for precision@k.
        ``'bpr'`` takes one random negative per positive (half of the draws
        uniform over the catalogue, half in proportion to item popularity)
        and steps by a sigmoid of the score margin: it optimises the AUC and
        runs on several threads.  ``'warp-kos'`` visits users rather than interactions and
        trains on the k-th best of n sampled positives.  ``'als'`` fits the
        scores to the interactions by weighted least squares over every
        (user, item) pair, alternating sides (see ``regularization``): fast,
        deterministic, on any number of threads; it does not learn biases
        (they are set to zero) and uses none of the step-size
        hyperparameters (``learning_schedule``, ``learning_rate``, ``rho``,
        ``epsilon``, ``item_alpha``, ``user_alpha``, ``max_sampled``, ``k``,
        ``n``).  See the guide page "Least squares".
    learning_schedule : {'adagrad', 'adadelta'}, default 'adagrad'
        Per-parameter adaptive step sizes.
    learning_rate : float, optional
        Step size of adagrad (unused by adadelta).  Default: 0.025 for
        'warp', 0.05 for 'warp-kos', 0.1 for 'bpr'.
    rho : float, default 0.95
        Decay of adadelta's running averages.
    epsilon : float, default 1e-6
        Adadelta's conditioning constant.
    item_alpha, user_alpha : float, optional
        L2 penalty on the item and user feature parameters, applied lazily:
        every update multiplies the parameters it steps by 1 + alpha x their
        step size, and an epoch shrinks every row by about exp(-alpha x
        learning_rate x updates), updates being the positives of an epoch
        (its users for 'warp-kos').  A value given is this penalty per
        update, at any size of data.  The default is a penalty per epoch:
        1e-4 for 'warp' and 'bpr' up to 100,000 positives and 1e-3 for
        'warp-kos' up to 2,000 users, and that value x 100,000 / positives
        (x 2,000 / users) on more, so that one epoch shrinks the rows alike
        at any size.  The defaults stay clear of collapse (see
        :class:`CollapseWarning`) with twice the learning rate or twice the
        components on MovieLens 100K and Last.fm 2K, and at 1 to 50 million
        interactions (see "Choosing a loss" and "Training at scale" in the
        user guide).  An epoch whose updates could grow the lazy scale beyond
        e runs as several native calls.
    max_sampled : int, default 10
        WARP and k-OS: most negatives drawn per positive before giving up.
    k : int, default 5
        k-OS: rank (1 = best) among the sampled positives of the one trained on.
    n : int, default 10
        k-OS: number of positives sampled per user visit.
    random_state : int, numpy.random.RandomState, numpy.random.Generator or None
        Seeds everything random in training: the initial parameters, the
        visiting order of every epoch and the generators that draw the
        negatives.  An int gives the same model, bit for bit, on every
        ``fit`` with the same data and parameters, in any thread of the
        process, when one thread trains; several threads update one model
        without locks, so their results depend on timing ('als' excepted:
        its result is the same for every number of threads).
    regularization : float, default 30.0
        'als' only: the L2 penalty ``regularization * sum ||v_f||^2`` over
        the latent vectors of the features (of both sides) that the
        training data uses.  The default (with ``confidence`` 3.0) was the
        best of a grid on validation splits of MovieLens 100K and Last.fm
        2K; the penalty grows with the data, so tune it for yours.
    confidence : float, default 3.0
        'als' only: a positive weighs ``1 + confidence * w`` in the squared
        error (``w`` its interaction value, or its ``sample_weight``), every
        other (user, item) pair 1 with target 0.
    cg_steps : int, default 3
        'als' only: conjugate-gradient steps per side and epoch, from the
        current parameters (more: closer to the exact solve of each side).

    The constructor only stores its arguments (as scikit-learn estimators
    do: ``get_params``, ``set_params`` and ``sklearn.base.clone`` work); they
    are checked by ``fit``, ``fit_partial`` and ``save``, which refuse an
    invalid value with a ValueError that names it.

    Attributes
    ----------
    item_feature_embeddings, user_feature_embeddings : ndarray of float32
        The latent vector of every item (user) feature (read-only).
    item_feature_biases, user_feature_biases : ndarray of float32
        The bias of every item (user) feature (read-only).
    n_item_features, n_user_features : int
        The number of item (user) features the parameters belong to.
    item_features_, user_features_ : scipy.sparse.csr_matrix of float32
        The feature matrices of the last fit, one row per item (user), over
        read-only arrays.
    history_ : list of dict
        One record per epoch trained: epoch, seconds, validation metrics.
    learning_rate_, item_alpha_, user_alpha_ : float
        The values in use: the hyperparameter, or its loss's default.
    metadata : dict
        Arrays (numbers or strings) saved and loaded with the model.

    The attributes of the learned state raise ValueError before the model
    is fitted (``fitted`` tells).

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

    # Learned state (see orvane._core.state) and the user's metadata, kept under
    # these names: class-level defaults, so that __init__ sets nothing but the
    # hyperparameters.  They are read and set as _state and _metadata, which
    # in the thread of a fit in progress are those of the call (orvane._core.guard).
    _stored_state: FittedState | None = None
    _stored_metadata: dict[str, Any] | None = None

    def __init__(
        self,
        n_components: int = 64,
        loss: str = "warp",
        learning_schedule: str = "adagrad",
        learning_rate: float | None = None,
        rho: float = 0.95,
        epsilon: float = 1e-6,
        item_alpha: float | None = None,
        user_alpha: float | None = None,
        max_sampled: int = 10,
        k: int = 5,
        n: int = 10,
        random_state: RandomStateLike = None,
        regularization: float = 30.0,
        confidence: float = 3.0,
        cg_steps: int = 3,
    ) -> None:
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
        self.regularization = regularization
        self.confidence = confidence
        self.cg_steps = cg_steps

    # ------------------------------------------------------------------
    # Hyperparameters

    def get_params(self, deep: bool = True) -> dict[str, Any]:
        """The hyperparameters, as a dict of keyword arguments of the constructor.

        ``deep`` is accepted as in scikit-learn; no hyperparameter of this
        model is itself an estimator, so it changes nothing.
        """
        return {name: getattr(self, name) for name in HYPERPARAMETERS}

    def set_params(self, **params: Any) -> Self:
        """Set hyperparameters by name, as in scikit-learn; returns the model.

        Values are checked where they are used (``fit``, ``fit_partial``,
        ``save``); an unknown name raises ValueError and sets nothing.
        """
        valid = self.get_params()
        for name in params:
            if name not in valid:
                raise ValueError(
                    f"Invalid parameter {name!r} for estimator {self!r}. "
                    f"Valid parameters are: {sorted(valid)!r}."
                )
        for name, value in params.items():
            setattr(self, name, value)
        return self

    @property
    def learning_rate_(self) -> float:
        """The learning rate in use (``learning_rate`` or the loss's default)."""
        value: float = effective(self.get_params(), "learning_rate")
        return value

    @property
    def item_alpha_(self) -> float:
        """The item-side L2 penalty in use."""
        value: float = effective(self.get_params(), "item_alpha")
        return value

    @property
    def user_alpha_(self) -> float:
        """The user-side L2 penalty in use."""
        value: float = effective(self.get_params(), "user_alpha")
        return value

    def __repr__(self) -> str:
        args = ", ".join(f"{name}={getattr(self, name)!r}" for name in tuple(HYPERPARAMETERS)[:3])
        return f"Velbrik({args}, ...)"

    # ------------------------------------------------------------------
    # Learned state

    @property
    def fitted(self) -> bool:
        """True once the model has parameters (after ``fit`` or ``load``)."""
        return self._state is not None

    @property
    def _state(self) -> FittedState | None:
        """The learned state: the model's, or, in the thread of a ``fit`` in
        progress (and so in its callbacks), the state that call trains."""
        run = current(self)
        return self._stored_state if run is None else run.state

    @_state.setter
    def _state(self, state: FittedState | None) -> None:
        run = current(self)
        if run is None:
            self._stored_state = state
        else:
            run.state = state

    @property
    def _metadata(self) -> dict[str, Any] | None:
        """The metadata, as :attr:`_state`: those of a ``fit`` in progress in its thread."""
        run = current(self)
        if run is not None and run.metadata is not None:
            return run.metadata  # type: ignore[no-any-return]
        return self._stored_metadata

    @_metadata.setter
    def _metadata(self, metadata: dict[str, Any] | None) -> None:
        run = current(self)
        if run is not None and run.metadata is not None:
            run.metadata = metadata
        else:
            self._stored_metadata = metadata

    def _commit(self, state: FittedState, metadata: dict[str, Any] | None = None) -> None:
        """Make ``state`` the learned state, with ``metadata`` (a trained or loaded model's).

        The one place outside ``fit`` that replaces what the model learned:
        a load, a distributed fit, a model made on a worker.
        """
        self._state, self._metadata = state, metadata

    def _fitted_state(self) -> FittedState:
        state = self._state
        if state is None:
            raise ValueError("this Velbrik model is not fitted yet; call fit(interactions) first")
        return state

    item_feature_embeddings = _learned(
        lambda state: state.scaled("item_feature_embeddings"),
        "The latent vector of every item feature (float32, n_item_features x n_components).",
    )
    item_feature_biases = _learned(
        lambda state: state.scaled("item_feature_biases"), "The bias of every item feature."
    )
    user_feature_embeddings = _learned(
        lambda state: state.scaled("user_feature_embeddings"),
        "The latent vector of every user feature (float32, n_user_features x n_components).",
    )
    user_feature_biases = _learned(
        lambda state: state.scaled("user_feature_biases"), "The bias of every user feature."
    )
    n_item_features = _learned(
        lambda state: state.n_item_features, "The number of item features of the parameters."
    )
    n_user_features = _learned(
        lambda state: state.n_user_features, "The number of user features of the parameters."
    )
    item_features_ = _learned(
        lambda state: _read_only(state.item_features),
        "The item-feature matrix of the last fit (float32 CSR), one row per item.",
    )
    user_features_ = _learned(
        lambda state: _read_only(state.user_features),
        "The user-feature matrix of the last fit (float32 CSR), one row per user.",
    )
    history_ = _learned(
        lambda state: [dict(record) for record in state.history],
        """One dict per epoch trained since ``fit`` (or ``load``), in order.

        Keys: ``"epoch"`` (counted from 1), ``"seconds"`` (the epoch's
        training time, without evaluation) and, for the epochs scored on
        ``validation``, one key per metric (``"precision@10"``, ...).
        ``pandas.DataFrame(model.history_)`` makes a table of it and
        :func:`orvane.plot.learning_curve` a figure.  ``fit_partial``
        appends to it; a model fitted with ``patience`` holds the parameters
        of its best evaluation, while the history goes on to the last epoch
        trained.
        """,
    )

    @property
    def by_id(self) -> ById:
        """The model's verbs in raw ids (:class:`orvane.ById`).

        ``model.by_id.recommend("ann")``, ``model.by_id.recommend_all()``,
        ``model.by_id.similar_items(...)``, ``model.by_id.fold_in(...)``:
        users and items by the raw ids of the data set the model was fitted
        on (:class:`~orvane.data.RecData`), or by position for a model
        fitted on a plain matrix.  The model's own verbs take positions.
        """
        return ById(self)

    has_ids_ = _learned(
        lambda state: state.ids is not None and state.ids.users is not None,
        "Whether the model knows the raw ids of a data set (False: positions are its ids).",
    )
    users_ = _learned(
        lambda state: _ids(state).user_map(),
        "The raw user ids of the fit (an IdMap; positions for a fit on a matrix).",
    )
    items_ = _learned(
        lambda state: _ids(state).item_map(),
        "The raw item ids of the fit (an IdMap; positions for a fit on a matrix).",
    )
    item_names_ = _learned(
        lambda state: _ids(state).item_names,
        "A readable label of each item (ndarray of str), or None.",
    )
    item_info_ = _learned(
        lambda state: dict(_ids(state).item_info),
        "The item metadata columns kept from the data set (dict of name to array).",
    )
    known_items_ = _learned(
        lambda state: _ids(state).known,
        "Each training user's items (float32 CSR, 1.0 per entry), excluded by ``by_id``.",
    )

    @property
    def metadata(self) -> dict[str, Any]:
        """A dict of arrays (numbers or strings) saved and loaded with the model.

        Empty after ``fit``; ``fit_partial`` keeps it.
        """
        metadata = self._metadata
        if metadata is None:
            metadata = self._metadata = {}
        return metadata

    @metadata.setter
    def metadata(self, value: dict[str, Any]) -> None:
        self._metadata = value

    # ------------------------------------------------------------------
    # Training

    def fit(
        self,
        interactions: Sparse,
        user_features: Sparse | None = None,
        item_features: Sparse | None = None,
        sample_weight: Sparse | None = None,
        epochs: int | None = None,
        num_threads: int = 1,
        verbose: bool = False,
        *,
        validation: tuple[Sparse, Sparse | None] | Sparse | None = None,
        metric: str | Sequence[str] = "precision@10",
        eval_every: int = 1,
        patience: int | None = None,
        callbacks: Sequence[Callable[[Velbrik, int, dict[str, float]], object]] = (),
    ) -> Self:
        """Train a fresh model on ``interactions``.

        The previous parameters are replaced once the new ones are trained:
        until then, other threads that read the model (``predict``,
        ``recommend``, ``save``, ...) get the previous parameters, while the
        callbacks of this call see the model as trained so far.  See
        :meth:`fit_partial` to go on training.  Every input is checked
        before anything changes, and a call that fails (invalid input,
        divergence, a failure of the native core, an interrupt) leaves the
        model as it was.  A model trains in one call at a time: ``fit``,
        ``fit_partial`` or :func:`orvane.distributed.fit` called on it
        while it trains (from a callback, or from another thread) raises
        RuntimeError.

        Parameters
        ----------
        interactions : scipy.sparse matrix, shape (n_users, n_items), or RecData
            Entries with a value above zero are positives; zero, negative and
            missing entries are not.  A :class:`~orvane.data.RecData` (from
            :func:`~orvane.data.from_dataframe` or a loader) gives its
            interactions and feature matrices (arguments given here win;
            its ``weights`` are used only if passed as ``sample_weight``),
            and the model keeps its raw ids, item names and metadata and
            each user's training items, for :attr:`by_id` (a plain matrix
            gives positions as ids).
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
        epochs : int, optional
            Passes over the data.  Default: 50 for 'warp', 25 for 'bpr', 400
            for 'warp-kos' (which steps once per user rather than once per
            positive): with the other defaults, the fewest at which
            precision@10 on held-out data comes within 5 % of its best on
            MovieLens 100K and Last.fm 2K.  Pass ``validation`` and
            ``patience`` to stop once it no longer improves.
        num_threads : int, default 1
            Threads that train (all losses), between 1 and max(256, 4 x the
            processors available); a larger value is refused with a
            ValueError.  With more than one, results vary from run to run.
        verbose : bool, default False
            Show a progress bar over the epochs, with the latest validation
            metrics (it needs tqdm, ``pip install 'orvane[progress]'``;
            without it a line per epoch goes to standard error).
        validation : (test_interactions, train_interactions), optional
            Held-out data to score the model on during training: the
            held-out positives and the items to leave out of each user's
            ranking (usually ``interactions``; or None), both of the shape of
            ``interactions``.  Scored with the feature matrices of this call.
        metric : str or sequence of str, default "precision@10"
            What to score on ``validation``: ``"auc"``, ``"precision@k"``,
            ``"recall@k"``, ``"reciprocal_rank"`` (the metrics of
            :mod:`orvane.evaluation`, averaged over the users with held-out
            positives; higher is better).  With several, the first is the
            one ``patience`` follows.
        eval_every : int, default 1
            Score every ``eval_every`` epochs, and after the last one.
        patience : int, optional
            Stop once the leading metric has not improved (risen above its
            best) for ``patience`` evaluations in a row, and end with the
            model of the best evaluation.  For that the call keeps a copy of
            the model's arrays (parameters and accumulators) as they were at
            the best evaluation: memory for the model once more.  None (the
            default): train every epoch and keep the last model.
        callbacks : sequence of callables, default ()
            Each is called after every epoch as ``callback(model, epoch,
            metrics)``: the model as trained so far, the epoch (counted
            from 1 since ``fit`` or ``load``) and a dict of that epoch's
            validation metrics (empty when none were computed).  A callback
            that returns True stops training after this epoch; one that
            raises makes the call fail (the model is put back as it was).

        Every epoch is recorded in :attr:`history_`.  A run that collapses
        (representations growing without bound, or the validation metric
        falling back to chance) issues a :class:`CollapseWarning` that
        names the likely cause and fix.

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
        if epochs is None:
            epochs = default_epochs(self.loss)
        with training(self, "fit") as run:
            # A state of its own, from no state, with empty metadata: the
            # model's stay as they are (for other threads) until it is trained.
            run.replaces, run.metadata = True, {}
            self._fit_partial(
                run,
                interactions,
                user_features,
                item_features,
                sample_weight,
                epochs,
                num_threads,
                verbose,
                (validation, metric, eval_every, patience, callbacks),
            )
            self._stored_state, self._stored_metadata = run.state, run.metadata
        return self

    def fit_partial(
        self,
        interactions: Sparse,
        user_features: Sparse | None = None,
        item_features: Sparse | None = None,
        sample_weight: Sparse | None = None,
        epochs: int = 1,
        num_threads: int = 1,
        verbose: bool = False,
        *,
        validation: tuple[Sparse, Sparse | None] | Sparse | None = None,
        metric: str | Sequence[str] = "precision@10",
        eval_every: int = 1,
        patience: int | None = None,
        callbacks: Sequence[Callable[[Velbrik, int, dict[str, float]], object]] = (),
    ) -> Self:
        """Train for ``epochs`` more passes, starting from the current parameters.

        Arguments as in :meth:`fit`, except that ``epochs`` defaults to 1
        (one more pass per call).  The feature matrices must have the same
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
        with training(self, "fit_partial") as run:
            self._fit_partial(
                run,
                interactions,
                user_features,
                item_features,
                sample_weight,
                epochs,
                num_threads,
                verbose,
                (validation, metric, eval_every, patience, callbacks),
            )
            if run.replaces:  # a first training call: the model takes its state now
                self._stored_state = run.state
        return self

    def _fit_partial(
        self,
        run: Run,
        interactions: Sparse,
        user_features: Sparse | None,
        item_features: Sparse | None,
        sample_weight: Sparse | None,
        epochs: int,
        num_threads: int,
        verbose: bool,
        plan_args: tuple[Any, str | Sequence[str], int, int | None, Any],
    ) -> None:
        """The training of :meth:`fit_partial`, in the training call ``run``."""
        validation, metric, eval_every, patience, callbacks = plan_args
        params = self.get_params()
        check_hyperparameters(params)
        epochs = check_int("epochs", epochs, 0)
        num_threads = check_num_threads(num_threads)
        interactions, user_features, item_features, dataset = unpack(
            interactions, user_features, item_features
        )
        state = self._state
        if state is not None:
            state.check_shaped_by(params, "go on training it")
        data = training_data(
            interactions,
            user_features,
            item_features,
            sample_weight,
            params["loss"],
            n_features=None if state is None else state.n_features,
        )
        plan = check_plan(
            (data.user_features.shape[0], data.item_features.shape[0]),
            validation,
            metric,
            eval_every,
            patience,
            callbacks,
        )
        ids = ids_of_fit(dataset, data.known, (user_features, item_features))
        if params["loss"] == "als":  # kept for explanations by history item
            ids.weights = entry_weights(ids.known, data.user_ids, data.item_ids, data.weights)
        if state is None:
            self._train_from_scratch(run, data, params, epochs, num_threads, verbose, plan)
            assert run.state is not None
            run.state.ids = ids
            return
        if dataset is None and state.ids is not None and state.ids.shape == ids.shape:
            # The same users and items as before: their ids still hold.
            ids = dataclasses.replace(state.ids, known=ids.known, weights=ids.weights)
        undo, epochs_before = state.snapshot(), len(state.history)
        try:
            self._train(state, data, params, epochs, num_threads, verbose, plan)
        except BaseException:
            state.restore(undo)
            del state.history[epochs_before:]
            raise
        state.ids = ids

    def _train_from_scratch(
        self,
        run: Run,
        data: TrainingData,
        params: dict[str, Any],
        epochs: int,
        num_threads: int,
        verbose: bool,
        plan: Plan,
    ) -> None:
        """Train a state from fresh parameters, the state of ``run``.

        The training thread (and so the callbacks) sees it as the model's
        state while it trains; the model takes it when the call succeeds.
        On failure the random stream is put back.
        """
        rng = random_state_for(params["random_state"])
        undo = rng.get_state()
        try:
            arrays = initial_arrays(
                data.item_features.shape[1], data.user_features.shape[1], params, rng
            )
            state = FittedState.create(arrays, params, data.user_features, data.item_features, rng)
            run.replaces, run.state = True, state
            self._train(state, data, params, epochs, num_threads, verbose, plan)
        except BaseException:
            run.state = None
            rng.set_state(undo)  # a RandomState given as random_state is the caller's
            raise

    def _train(
        self,
        state: FittedState,
        data: TrainingData,
        params: dict[str, Any],
        epochs: int,
        num_threads: int,
        verbose: bool,
        plan: Plan,
    ) -> None:
        """Epochs on checked inputs, from the current parameters of ``state``."""
        if state.rng is None:  # a loaded model's first training call
            state.rng = random_state_for(params["random_state"])
        state.apply(params)
        state.changed()
        state.user_features, state.item_features = data.user_features, data.item_features
        train_epochs(self, state, data, params, epochs, num_threads, plan, verbose, self._run_epoch)

    def _run_epoch(
        self, state: FittedState, data: TrainingData, params: dict[str, Any], num_threads: int
    ) -> None:
        assert state.rng is not None  # set by _train
        state.changed()
        if params["loss"] == "als":
            _als.epoch(state, data, params, num_threads)
        else:
            run_epoch(state.native, state.rng, data, params, num_threads)

    # ------------------------------------------------------------------
    # Scoring

    def _scoring_inputs(
        self, user_features: Sparse | None, item_features: Sparse | None
    ) -> tuple[Any, Sparse, Sparse]:
        """The native model and the feature matrices to score with."""
        state = self._fitted_state()
        return (state.native, *state.scoring_features(user_features, item_features))

    def _users_inputs(
        self,
        user_ids: int | ArrayLike | FoldedUsers | None,
        user_features: Sparse | None,
        item_features: Sparse | None,
    ) -> tuple[Any, Sparse, Sparse, Any]:
        """The native model, the feature matrices and the user ids to score with.

        Folded users are scored by a native model of their own over this
        model's items, as the rows of an identity matrix; ``user_ids`` None
        stands for every row of the user features.
        """
        if not isinstance(user_ids, FoldedUsers):
            native, ufeat, ifeat = self._scoring_inputs(user_features, item_features)
            return native, ufeat, ifeat, np.arange(ufeat.shape[0]) if user_ids is None else user_ids
        if user_features is not None:
            raise ValueError(
                "folded users carry their own representations: pass user_features to fold_in, "
                "not with them"
            )
        native, _, ifeat = self._scoring_inputs(None, item_features)
        native, ufeat = native_for(self._fitted_state(), user_ids)
        return native, ufeat, ifeat, 0 if len(user_ids) == 1 else np.arange(len(user_ids))

    def _selection(self, index: ItemIndex | None, ifeat: Sparse) -> Select | None:
        """How to pick top-n lists: None (every item scored), or ``index``'s search
        once it is found to be of this model and these item features."""
        if index is None:
            return None
        if not isinstance(index, ItemIndex):
            raise TypeError(
                f"index must be an ItemIndex from model.item_index(...), got {type(index).__name__}"
            )
        index.check(self._fitted_state(), ifeat)
        return functools.partial(_ann.top_items, index)

    def predict(
        self,
        user_ids: int | ArrayLike | FoldedUsers,
        item_ids: ArrayLike,
        user_features: Sparse | None = None,
        item_features: Sparse | None = None,
        grid: bool = False,
        num_threads: int = 1,
    ) -> FloatArray:
        """Score users against items.

        Parameters
        ----------
        user_ids : int, array of int or FoldedUsers
            Rows of the user-feature matrix.  An int is paired with every item
            (pair mode).  :class:`FoldedUsers` (from :meth:`fold_in`) stand
            for their users, in order; one folded user is paired with every
            item, as an int.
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
        native, ufeat, ifeat, users = self._users_inputs(user_ids, user_features, item_features)
        return _scoring.predict(native, ufeat, ifeat, users, item_ids, grid, num_threads)

    def recommend(
        self,
        user_ids: int | ArrayLike | FoldedUsers | None = None,
        n: int = 10,
        exclude: Sparse | None = None,
        user_features: Sparse | None = None,
        item_features: Sparse | None = None,
        num_threads: int = 1,
        index: ItemIndex | None = None,
    ) -> tuple[IntArray, FloatArray]:
        """Top-``n`` items for each user, best first.

        The catalogue is scored a tile of users at a time and each user keeps
        only its best ``n`` items as it goes: no users x items block of
        scores is built, so every user of a large catalogue can be asked for
        at once.  The scores are those of :meth:`predict`, bit for bit.

        Users the model has not seen are one call away: from their feature
        rows, ``recommend(user_features=rows)``; from a few interactions,
        ``recommend(fold_in(interactions), exclude=interactions)``.

        Parameters
        ----------
        user_ids : int, array of int or FoldedUsers, optional
            Users to recommend for: rows of the user features (a user may be
            listed more than once), or :class:`FoldedUsers` from
            :meth:`fold_in`.  None (the default): every row of
            ``user_features`` if given, else every user of the fit.
        n : int, default 10
            Items per user.
        exclude : scipy.sparse matrix, shape (n_users, n_items), optional
            Items not to recommend: every stored non-zero entry (typically the
            training interactions, so that users are not shown what they
            already know); for folded users, one row per folded user.  A
            CSR matrix is read only at the rows of the users asked for, so
            passing the whole training matrix for one user costs what that
            user's row holds; other formats are converted whole on every
            call.  The matrix is read afresh on every call (nothing is
            cached), so changes made to it between calls are always seen.  A
            matrix whose structure is broken (a negative or too large column
            index, say) in the rows read is refused.
        user_features, item_features : scipy.sparse matrix, optional
            As in :meth:`predict`.
        num_threads : int, default 1
            Threads to score with, between 1 and max(256, 4 x the processors
            available); a larger value is refused with a ValueError.  The
            result is the same for every number of threads.
        index : ItemIndex, optional
            Pick each user's items among the candidates of an index of the
            model's items (:meth:`item_index`) instead of scoring every
            item: approximate with ``kind="hnsw"``, the lists of exact
            recommend with ``kind="flat"``.  Excluded items are dropped from
            the candidates, and more are fetched while too few are left.
            The index must have been built from this model as it is now and
            for the item features scored with; otherwise ValueError.

        Returns
        -------
        items : ndarray of int64, shape (len(user_ids), min(n, n_items))
            Item ids, best first: higher scores first, equal scores in
            increasing item id.  Never more columns than the catalogue has
            items.  An item whose score is NaN is never recommended; when a
            user has fewer items left than columns (after exclusion and NaN
            scores), the remaining slots hold -1.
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
        n = check_int("n", n, 1)
        native, ufeat, ifeat, users = self._users_inputs(user_ids, user_features, item_features)
        select = self._selection(index, ifeat)
        return _scoring.recommend(native, ufeat, ifeat, users, n, exclude, num_threads, select)

    def recommend_all(
        self,
        n: int = 10,
        exclude: Sparse | None = None,
        user_ids: ArrayLike | None = None,
        user_features: Sparse | None = None,
        item_features: Sparse | None = None,
        as_frame: bool = False,
        num_threads: int = 1,
        index: ItemIndex | None = None,
    ) -> Any:
        """Top-``n`` items of every user, as a sparse matrix of ranks or a table.

        The lists of :meth:`recommend` (same order, same exclusion, same
        scores), for all users at once, without a users x items block of
        scores: memory grows with the number of recommendations only.

        Parameters
        ----------
        n : int, default 10
            Items per user.
        exclude : scipy.sparse matrix, shape (n_users, n_items), optional
            As in :meth:`recommend`.
        user_ids : array of int, optional
            Recommend for these users only (each once, whatever the order or
            repetitions); default: every user.
        user_features, item_features : scipy.sparse matrix, optional
            As in :meth:`predict`; ``user_features`` sets the number of users.
        as_frame : bool, default False
            Return a pandas DataFrame instead of a sparse matrix (needs
            pandas, which is imported only then).
        num_threads : int, default 1
            As in :meth:`recommend`.
        index : ItemIndex, optional
            As in :meth:`recommend`.

        Returns
        -------
        scipy.sparse.csr_matrix of int32, shape (n_users, n_items)
            Row u holds, at the column of each item recommended to user u,
            its rank in u's list: 1 for the best, up to ``n``.  Items not
            recommended and users not asked for have no entry (ranks rather
            than scores, so that no stored value is ever zero or negative).
        pandas.DataFrame, when ``as_frame``
            Columns ``user``, ``item``, ``score`` (float32) and ``rank``
            (1 = best), one row per recommendation, by user id then rank.

        Examples
        --------
        >>> import scipy.sparse as sp
        >>> from orvane import Velbrik
        >>> x = sp.random(10, 8, density=0.3, format="csr", random_state=2)
        >>> model = Velbrik(n_components=4, random_state=0).fit(x)
        >>> ranks = model.recommend_all(n=3, exclude=x)
        >>> ranks.shape, ranks.nnz, sorted(set(ranks.data.tolist()))
        ((10, 8), 30, [1, 2, 3])
        """
        num_threads = check_num_threads(num_threads)
        n = check_int("n", n, 1)
        native, ufeat, ifeat = self._scoring_inputs(user_features, item_features)
        select = self._selection(index, ifeat)
        return _scoring.recommend_all(
            native, ufeat, ifeat, user_ids, n, exclude, bool(as_frame), num_threads, select
        )

    def rank_positives(
        self,
        test_interactions: Sparse,
        train_interactions: Sparse | None = None,
        user_features: Sparse | None = None,
        item_features: Sparse | None = None,
        num_threads: int = 1,
    ) -> Ranking:
        """Ranks of the test positives, with what the ranking left out.

        The ranking that :meth:`predict_rank` and the metrics of
        :mod:`orvane.evaluation` are computed from.  The rank of a positive
        is the number of catalogue items, other than the positive itself
        and the user's training items, that the model scores at least as
        high: 0 is the top of the list.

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
        Ranking
            A named tuple of three float32 CSR matrices of shape
            (n_users, n_items): ``ranks``, the rank of every test positive
            at its position; ``positives``, the test positives as 0/1
            entries (the entries of ``ranks``); ``excluded``, the training
            items left out, as 0/1 entries.

        Examples
        --------
        >>> import numpy as np, scipy.sparse as sp
        >>> from orvane import Velbrik
        >>> x = sp.random(30, 20, density=0.3, format="csr", random_state=3)
        >>> model = Velbrik(n_components=4, random_state=0).fit(x)
        >>> ranking = model.rank_positives(x)
        >>> bool(ranking.ranks.nnz == ranking.positives.nnz == x.nnz)
        True
        """
        num_threads = check_num_threads(num_threads)
        native, ufeat, ifeat = self._scoring_inputs(user_features, item_features)
        return _scoring.rank_positives(
            native, ufeat, ifeat, test_interactions, train_interactions, num_threads
        )

    def predict_rank(
        self,
        test_interactions: Sparse,
        train_interactions: Sparse | None = None,
        user_features: Sparse | None = None,
        item_features: Sparse | None = None,
        num_threads: int = 1,
    ) -> Sparse:
        """Rank of every test positive among the items not in the user's training data.

        The ``ranks`` of :meth:`rank_positives`, whose parameters it takes:
        the number of catalogue items, other than the positive itself and
        the user's training items, that the model scores at least as high
        (0 is the top of the list).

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
        return self.rank_positives(
            test_interactions, train_interactions, user_features, item_features, num_threads
        ).ranks

    def user_representations(
        self, user_features: Sparse | None = None
    ) -> tuple[FloatArray, FloatArray]:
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
        _, ufeat, _ = self._scoring_inputs(user_features, None)
        return self._fitted_state().representations(ufeat, "user")

    def item_representations(
        self, item_features: Sparse | None = None
    ) -> tuple[FloatArray, FloatArray]:
        """Latent vector and bias of every item, from its features.

        Returns
        -------
        biases : ndarray of float32, shape (n_items,)
        embeddings : ndarray of float32, shape (n_items, n_components)
        """
        _, _, ifeat = self._scoring_inputs(None, item_features)
        return self._fitted_state().representations(ifeat, "item")

    def item_index(
        self,
        kind: str = "hnsw",
        item_features: Sparse | None = None,
        *,
        m: int = 32,
        ef_construction: int = 100,
        ef_search: int = 128,
        num_threads: int = 1,
    ) -> ItemIndex:
        """An index of the items for fast top-n over large catalogues (needs faiss).

        A score is ``u . i + b_u + b_i``, and ``b_u`` does not change a
        user's ranking, so a user's best items are those of largest inner
        product ``[u, 1] . [i, b_i]``.  The index holds the vectors
        ``[i, b_i]`` (float32, exactly as the model scores the items) in a
        faiss index with the inner-product metric; :meth:`recommend` and
        :meth:`recommend_all` take it as ``index=``.  faiss is an optional
        dependency: ``pip install 'orvane[ann]'``.

        How the lists compare with those of exact ``recommend``:

        - the returned scores are always the model's own (those of
          :meth:`predict`, bit for bit): the candidates the index finds are
          scored again by the model's kernel and ordered by that score,
          equal scores in increasing item id;
        - ``"hnsw"`` is approximate: a graph search that visits a small part
          of the catalogue and may miss some of a user's best items (recall
          grows with ``ef_search`` and ``m``; the documentation's
          benchmarks page has figures);
        - ``"flat"`` compares every item and gives the lists of exact
          ``recommend``: faiss's inner products may differ from the model's
          scores in the last bits, so more candidates are fetched wherever
          an item left out could come within that rounding of the last one
          kept.

        Exclusion (``exclude=``) fetches each user ``n`` plus the count of
        its excluded items candidates, drops the excluded ones and asks
        again with more where fewer than ``n`` are left.

        Parameters
        ----------
        kind : {'hnsw', 'flat'}, default 'hnsw'
            A hierarchical navigable small-world graph (approximate, fast
            on large catalogues) or a flat list (exact, every item compared).
        item_features : scipy.sparse matrix, optional
            The items to index, as in :meth:`predict`; recommend then needs
            the same ``item_features``.  Default: those of the fit.
        m : int, default 32
            'hnsw': links per node of the graph (more: better recall, more
            memory, slower to build).
        ef_construction : int, default 100
            'hnsw': breadth of the search that links each new node.
        ef_search : int, default 128
            'hnsw': breadth of the search of each query (at least the number
            of candidates fetched); may be changed later on the index.
        num_threads : int, default 1
            faiss's threads while building, as in :meth:`recommend`.

        Returns
        -------
        ItemIndex
            Bound to the model's parameters as they are now: after ``fit``,
            ``fit_partial`` (or for another model, or other item features)
            recommend refuses it with a ValueError.

        Examples
        --------
        >>> import scipy.sparse as sp
        >>> from orvane import Velbrik
        >>> x = sp.random(50, 40, density=0.1, format="csr", random_state=0)
        >>> model = Velbrik(n_components=8, random_state=0).fit(x, epochs=3)
        >>> index = model.item_index("flat")  # doctest: +SKIP
        >>> items, scores = model.recommend([0, 1], n=5, exclude=x, index=index)  # doctest: +SKIP
        """
        _, _, ifeat = self._scoring_inputs(None, item_features)
        return _ann.build(
            self._fitted_state(), ifeat, kind, m, ef_construction, ef_search, num_threads
        )

    def similar_items(
        self, item_ids: int | ArrayLike, n: int = 10, item_features: Sparse | None = None
    ) -> tuple[IntArray, FloatArray]:
        """The ``n`` items most like each item, by cosine of their latent vectors.

        Each item's latent vector (that of :meth:`item_representations`,
        without the bias) is compared with every other item's; the item
        itself is left out of its own list.

        Parameters
        ----------
        item_ids : int or array of int
            The items to find neighbours of.
        n : int, default 10
            Neighbours per item.
        item_features : scipy.sparse matrix, optional
            As in :meth:`predict`: items described by these rows instead of
            those of the fit (the neighbours are then among these rows).

        Returns
        -------
        items : ndarray of int64, shape (len(item_ids), min(n, n_items - 1))
            Item ids, most similar first; equal cosines in increasing id
            order.
        cosines : ndarray of float32, same shape
            Their cosine similarities, in [-1, 1] (0 for an item whose
            vector is zero).

        Examples
        --------
        >>> import scipy.sparse as sp
        >>> from orvane import Velbrik
        >>> x = sp.random(40, 30, density=0.2, format="csr", random_state=4)
        >>> model = Velbrik(n_components=8, random_state=0).fit(x, epochs=3)
        >>> items, cosines = model.similar_items([0, 5], n=3)
        >>> items.shape, bool((items != [[0], [5]]).all())
        ((2, 3), True)
        """
        return self._similar("item", item_ids, n, item_features)

    def similar_users(
        self, user_ids: int | ArrayLike, n: int = 10, user_features: Sparse | None = None
    ) -> tuple[IntArray, FloatArray]:
        """The ``n`` users most like each user, by cosine of their latent vectors.

        As :meth:`similar_items`, for users (``user_features`` instead of
        ``item_features``).

        Returns
        -------
        users : ndarray of int64, shape (len(user_ids), min(n, n_users - 1))
        cosines : ndarray of float32, same shape
        """
        return self._similar("user", user_ids, n, user_features)

    def explain(
        self,
        user_id: int,
        item_id: int,
        user_features: Sparse | None = None,
        item_features: Sparse | None = None,
        *,
        interactions: Sparse | None = None,
        user_feature_names: Sequence[Any] | None = None,
        item_feature_names: Sequence[Any] | None = None,
    ) -> Explanation:
        """Why the model scores ``item_id`` for ``user_id`` as it does: the score in named parts.

        A score is ``u . i + b_u + b_i``, and the user's vector ``u`` is the
        weighted sum of its features' vectors (likewise the item's), so the
        score splits exactly into the two biases and the dot product, and
        the dot product splits by item feature (how much each genre, tag or
        the item's own identity gives for this user) and, the other way
        round, by user feature.  For the least-squares loss (``"als"``), the
        user's vector is a least-squares solution over the items the user
        has, and the dot product also splits by those history items.

        Parameters
        ----------
        user_id, item_id : int
            Rows of the user and item features, as in :meth:`predict`.
        user_features, item_features : scipy.sparse matrix, optional
            As in :meth:`predict`: a new user or item described by its
            feature row (cold start) is explained as a known one.
        interactions : scipy.sparse matrix, shape (n_users, n_items), optional
            ``"als"`` models: the interactions (or confidence weights) of
            the fit, read at the user's row, for the split by history item;
            default: the weights the fit kept (a known user, no
            ``user_features``).  History items are named by the model's raw
            item ids.  Ignored by the other losses.
        user_feature_names, item_feature_names : sequence of str, optional
            One name per feature column (``RecData.user_feature_names``,
            ...); default: the names of the data set the model was fitted
            on, else ``metadata["user_feature_names"]`` (likewise for
            items), when they name each feature, else ``"user feature j"``.

        Returns
        -------
        Explanation
            ``score`` (that of :meth:`predict`), ``user_bias``,
            ``item_bias``, ``dot``, and the splits ``item_features``,
            ``user_features`` and ``history`` (``"als"`` with a history
            as above, else None), each a
            :class:`~orvane.Contributions` of names and float64
            values, largest absolute value first.  Each split adds up to
            ``dot``, and ``user_bias + item_bias + dot`` to ``score``, within
            float32 rounding.  ``to_frame()`` gives a pandas DataFrame,
            ``to_dict()`` plain values.

        Examples
        --------
        >>> import scipy.sparse as sp
        >>> from orvane import Velbrik
        >>> x = sp.random(20, 10, density=0.3, format="csr", random_state=2)
        >>> model = Velbrik(n_components=4, random_state=0).fit(x, epochs=3)
        >>> why = model.explain(0, 3)
        >>> parts = why.user_bias + why.item_bias + why.item_features.total()
        >>> bool(abs(parts - why.score) < 1e-5)
        True
        >>> why.item_features.names
        ['item feature 3']
        """
        state = self._fitted_state()
        check_int("user_id", user_id, 0)
        check_int("item_id", item_id, 0)
        ufeat, ifeat = state.scoring_features(user_features, item_features)
        user = as_ids(user_id, ufeat.shape[0], "user_id")
        item = as_ids(item_id, ifeat.shape[0], "item_id")
        meta = self.metadata
        source = dict(meta)  # the data set's feature names, else those of the metadata
        for side, count in (("user", state.n_user_features), ("item", state.n_item_features)):
            kept = None if state.ids is None else state.ids.feature_names(side, count)
            if kept is not None:
                source[f"{side}_feature_names"] = kept
        names = (
            feature_names(user_feature_names, source, state.n_user_features, "user"),
            feature_names(item_feature_names, source, state.n_item_features, "item"),
        )
        history = None
        if interactions is not None and self.loss == "als":
            n_fit = (state.user_features.shape[0], state.item_features.shape[0])
            if sparse_shape(interactions, "interactions") != n_fit:
                raise ValueError(
                    f"interactions has shape {sparse_shape(interactions, 'interactions')} but "
                    f"the model was fitted on {n_fit[0]} users and {n_fit[1]} items"
                )
            history = csr_rows(interactions, user, "interactions")
        elif self.loss == "als" and user_features is None and state.ids is not None:
            kept = state.ids.history()  # the fit's own weights, when it kept them
            history = None if kept is None else kept[user]
        # History items by raw id: the model's own, else those an earlier CLI saved.
        own = None if state.ids is None else state.ids.items
        labels = meta.get("item_ids", None) if own is None else own.ids
        score = self.predict(user, item, user_features=ufeat, item_features=ifeat)[0]
        return explain(
            state, self.get_params(), float(score), ufeat[user], ifeat[item], names, history, labels
        )

    def fold_in(
        self,
        interactions: Sparse,
        user_features: Sparse | None = None,
        epochs: int = 30,
        num_threads: int = 1,
    ) -> FoldedUsers:
        """Representations of new users from their interactions, the model unchanged.

        Each new user's latent vector starts from what its feature rows give
        (zero without ``user_features``) and then learns from the user's
        positives against the model's item vectors, which stay as they are:
        per positive and epoch, the expected step of the model's loss
        (WARP: towards the positive, away from the items that come within
        the margin of it, larger the fewer there are; BPR: away from the
        other items in proportion to the sigmoid of their margin), with
        adagrad at the model's learning rate.  The expected step is
        estimated on 32 items per step: a window of consecutive items of the
        catalogue laid out once in a random order, at a start drawn from a
        fixed seed and the user's row.  So the same inputs give the same
        users, bit for bit, whatever ``num_threads`` and on every processor
        (the vector kernels of each instruction set compute the same sums
        in the same order).  The native core does the work, a thread per
        user at a time (BLAS threads play no part).

        New items need no fold-in: an item is the sum of its features'
        vectors, so items the model has not seen are scored from their
        feature rows (``item_features=`` in :meth:`predict`,
        :meth:`recommend` and :meth:`similar_items`;
        :meth:`item_representations`), in the native core, without
        retraining.

        With ``loss="als"`` the vectors are the exact least-squares
        solution given the item side (the objective of training, for the
        new users alone, with ``regularization`` pulling each vector towards
        what its feature rows give rather than towards zero); ``epochs`` is
        not used.

        Parameters
        ----------
        interactions : scipy.sparse matrix, shape (n_new_users, n_items)
            The new users' interactions with the model's items; entries
            above zero are positives, and no stored entry is ever taken as
            a negative.
        user_features : scipy.sparse matrix, shape (n_new_users, n_user_features), optional
            The new users' feature rows (in the layout of the fit), which
            give their starting representations and their biases.
        epochs : int, default 30
            Passes over each user's positives.
        num_threads : int, default 1
            Threads, each folding in whole users.

        Returns
        -------
        FoldedUsers
            Accepted by :meth:`predict` and :meth:`recommend` in place of
            user ids.  A user without positives keeps the representation of
            its features.  They are bound to this model as it is now:
            another model, or this one once fitted or trained again, refuses
            them with a ValueError.

        Examples
        --------
        >>> import scipy.sparse as sp
        >>> from orvane import Velbrik
        >>> x = sp.random(40, 30, density=0.2, format="csr", random_state=4)
        >>> model = Velbrik(n_components=8, random_state=0).fit(x, epochs=5)
        >>> newcomers = sp.csr_matrix(([1.0, 1.0, 1.0], ([0, 0, 1], [3, 7, 12])), shape=(2, 30))
        >>> users = model.fold_in(newcomers)
        >>> items, scores = model.recommend(users, n=5, exclude=newcomers)
        >>> items.shape
        (2, 5)
        """
        state = self._fitted_state()
        params = self.get_params()
        check_hyperparameters(params)
        epochs = check_int("epochs", epochs, 0)
        num_threads = check_num_threads(num_threads)
        inter = as_csr(interactions, "interactions")
        n_items = state.item_features.shape[0]
        if inter.shape[1] != n_items:
            raise ValueError(
                f"interactions has {inter.shape[1]} columns but the model has {n_items} items; "
                "give one column per item of the fit"
            )
        if user_features is None:
            d = state.native.n_components
            biases, vectors = np.zeros(inter.shape[0], np.float32), np.zeros((inter.shape[0], d))
        else:
            rows = as_features(
                user_features, inter.shape[0], "user_features", state.n_user_features
            )
            biases, vectors = state.representations(rows, "user")
        if params["loss"] == "als":
            # The exact least-squares solution given the item side.
            pos = positives(inter)
            weights = np.asarray(inter.data[inter.data > 0], np.float32)
            users = FoldedUsers(
                biases, _als.fold_in(state, pos, weights, biases, vectors, params, num_threads)
            )
        else:
            users = fold_in(
                state,
                inter,
                biases,
                vectors,
                params["loss"],
                effective(params, "learning_rate"),
                epochs,
                num_threads,
            )
        users.known = known_pattern(inter)
        return bind(state, users)

    def _similar(
        self, side: str, ids: int | ArrayLike, n: int, features: Sparse | None
    ) -> tuple[IntArray, FloatArray]:
        n = check_int("n", n, 1)
        state = self._fitted_state()
        if side == "user":
            rows, _ = state.scoring_features(features, None)
        else:
            _, rows = state.scoring_features(None, features)
        ids = as_ids(ids, rows.shape[0], f"{side}_ids")
        _, vectors = state.representations(rows, side)
        return most_similar(vectors, ids, n)

    # ------------------------------------------------------------------
    # Persistence

    def save(self, path: PathLike) -> None:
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
        state = self._fitted_state()
        # What load would refuse is refused here, before anything is written.
        params = self.get_params()
        check_hyperparameters(params)
        state.check_shaped_by(params, "save it")
        write_model(path, params, state, self.metadata)

    def __getstate__(self) -> dict[str, Any]:
        """What pickle and copy keep: the attributes, and the model file's content as bytes.

        A pickle holds no code but the reference to this class: the
        hyperparameters as given, a fitted model's state and metadata as the
        bytes :meth:`save` would write, and the position of its random
        stream as numbers.  Unpickling checks the state as :meth:`load`
        checks a file.
        """
        attributes = {
            k: v for k, v in vars(self).items() if k not in ("_stored_state", "_stored_metadata")
        }
        return pickled(attributes, self._state, self._metadata)

    def __setstate__(self, state: dict[str, Any]) -> None:
        """Take the content :meth:`__getstate__` made, checked before anything is set.

        Only that payload is accepted: the hyperparameters (plain values,
        kept as given, as ``__init__`` and ``set_params`` keep them), public
        attributes the user set that the class does not define, and the
        learned state as a model file's content, read and checked as
        :meth:`load` reads a file.  Anything else raises ValueError "not a
        valid pickled Velbrik: <what>" and sets nothing.

        Load pickles only from sources you trust; model files never run
        code.  Unpickling itself can run any code a pickle names (that is
        how pickle works, before this method is reached); a model file
        written by :meth:`save` and read by :meth:`load` holds plain arrays
        only.
        """
        attributes, learned, metadata = unpickled(state, type(self))
        vars(self).update(attributes)
        self._stored_state, self._stored_metadata = learned, metadata

    @classmethod
    def load(cls, path: PathLike) -> Self:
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
        params, state, metadata = read_model(path)
        model = cls(**params)
        model._commit(state, metadata)
        return model
