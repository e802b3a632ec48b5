"""The hyperparameters of :class:`orvane.Velbrik`: their checks and defaults.

The estimator only stores what it is given; :func:`check_hyperparameters`
runs where the values are used (``fit``, ``fit_partial``, ``save``, ``load``)
and says what is wrong with the first invalid one.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

from orvane._core.checks import INT32_MAX, check_int
from orvane._core.constraints import Constraint, Integer, NoneOr, Options, Real, Seed, validate

if TYPE_CHECKING:
    from typing import Any

__all__ = [
    "ADDED_DEFAULTS",
    "HYPERPARAMETERS",
    "LOSSES",
    "PARAMETER_CONSTRAINTS",
    "SCHEDULES",
    "SHAPING",
    "check_hyperparameters",
    "default_epochs",
    "effective",
]

LOSSES = ("warp", "bpr", "warp-kos", "als")
SCHEDULES = ("adagrad", "adadelta")

# The hyperparameters, in the order of the constructor's arguments, with the
# element kinds they have in a model file (integers, strings, numbers; None
# is saved as NaN, a random_state that is not an int as -1).
HYPERPARAMETERS = {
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
    "regularization": "iuf",
    "confidence": "iuf",
    "cg_steps": "iu",
}

# Hyperparameters that model files and pickles written before them lack,
# with the values such a model is loaded with (their defaults).
ADDED_DEFAULTS = {"regularization": 30.0, "confidence": 3.0, "cg_steps": 3}

# Hyperparameters that shape the fitted state: the embeddings' width and the
# meaning of the accumulators.
SHAPING = ("n_components", "learning_schedule")

# Defaults of the hyperparameters left at None, per loss.  They keep training
# clear of collapse (vectors running away, metrics falling to chance) with
# twice the learning rate or twice the components, on MovieLens 100K and
# Last.fm 2K (bench/tune_defaults.py).  WARP steps once per positive, so the
# lazy scale of the L2 penalty grows over an epoch with the number of
# positives and amplifies the steps: its penalty is small.  k-OS steps once
# per user, which leaves the scale near 1, and keeps the larger penalty.
LOSS_DEFAULTS = {
    "warp": {"learning_rate": 0.025, "item_alpha": 1e-4, "user_alpha": 1e-4},
    "warp-kos": {"learning_rate": 0.05, "item_alpha": 1e-3, "user_alpha": 1e-3},
    "bpr": {"learning_rate": 0.1, "item_alpha": 1e-4, "user_alpha": 1e-4},
    # Unused by least squares (which takes no steps); listed for the
    # bookkeeping that reads every loss's values.
    "als": {"learning_rate": 0.025, "item_alpha": 1e-4, "user_alpha": 1e-4},
}


# Epochs of a fit that is not told how many, per loss: the fewest (in steps
# of 5, of 50 for k-OS) at which the validation precision@10 of the defaults
# above is within 5 % of its best on both MovieLens 100K and Last.fm 2K
# (bench/tune_defaults.py).  k-OS steps once per user, so its epochs are
# many and short.
LOSS_EPOCHS = {"warp": 50, "bpr": 25, "warp-kos": 400, "als": 15}


def default_epochs(loss: str) -> int:
    """The epochs of a fit with ``loss`` that is not told how many (an invalid
    loss gets WARP's, to be refused by :func:`check_hyperparameters`)."""
    return (
        LOSS_EPOCHS[loss] if isinstance(loss, str) and loss in LOSS_EPOCHS else LOSS_EPOCHS["warp"]
    )


def effective(params: dict[str, Any], name: str) -> Any:
    """The value of hyperparameter ``name`` in use: its own, or the loss's default."""
    value = params[name]
    if value is None:
        return LOSS_DEFAULTS.get(params["loss"], LOSS_DEFAULTS["warp"])[name]
    return value


# What each hyperparameter must be, in the order they are checked (that of
# the constructor's arguments).  None, where allowed, stands for the loss's
# default (LOSS_DEFAULTS).
PARAMETER_CONSTRAINTS: dict[str, Constraint] = {
    # The native core counts in signed 32 bits (n_components + 1 with the bias).
    "n_components": Integer(1, INT32_MAX - 1),
    "loss": Options(LOSSES),
    "learning_schedule": Options(SCHEDULES),
    "learning_rate": NoneOr(Real(0.0, low_open=True)),
    "rho": Real(0.0, 1.0, low_open=True, high_open=True),
    "epsilon": Real(0.0, low_open=True),
    "item_alpha": NoneOr(Real(0.0)),
    "user_alpha": NoneOr(Real(0.0)),
    "max_sampled": Integer(1, INT32_MAX),
    "k": Integer(1, INT32_MAX),
    "n": Integer(1, INT32_MAX),
    "random_state": Seed(),
    "regularization": Real(0.0),
    "confidence": Real(0.0),
    "cg_steps": Integer(1, 1000),
}


def check_hyperparameters(params: dict[str, Any]) -> None:
    """Raise ValueError naming the first invalid value of ``params`` (a dict of all).

    Each value is checked against :data:`PARAMETER_CONSTRAINTS`, then the
    rules that tie two of them together.
    """
    validate(PARAMETER_CONSTRAINTS, params)
    if params["k"] > params["n"]:
        raise ValueError(
            f"k ({params['k']}) must not exceed n ({params['n']}): k picks the k-th "
            "best of the n positives sampled per user"
        )
    if params["loss"] == "als":
        # The solver keeps d x d blocks on the stack of each thread.
        check_int("n_components", params["n_components"], 1, 1024)
