"""The hyperparameters of :class:`orvane.Velbrik`: their checks and defaults.

The estimator only stores what it is given; :func:`check_hyperparameters`
runs where the values are used (``fit``, ``fit_partial``, ``save``, ``load``)
and says what is wrong with the first invalid one.
"""

from __future__ import annotations

import numbers
from typing import TYPE_CHECKING

import numpy as np

from orvane._checks import INT32_MAX, check_float, check_int

if TYPE_CHECKING:
    from typing import Any

__all__ = [
    "ADDED_DEFAULTS",
    "HYPERPARAMETERS",
    "LOSSES",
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


def check_hyperparameters(params: dict[str, Any]) -> None:
    """Raise ValueError naming the first invalid value of ``params`` (a dict of all)."""
    # The native core counts in signed 32 bits (n_components + 1 with the bias).
    check_int("n_components", params["n_components"], 1, INT32_MAX - 1)
    if params["loss"] not in LOSSES:
        raise ValueError(
            f"loss must be one of {', '.join(map(repr, LOSSES))}, got {params['loss']!r}"
        )
    if params["learning_schedule"] not in SCHEDULES:
        raise ValueError(
            "learning_schedule must be 'adagrad' or 'adadelta', "
            f"got {params['learning_schedule']!r}"
        )
    check_float("learning_rate", effective(params, "learning_rate"), 0.0, low_open=True)
    check_float("rho", params["rho"], 0.0, 1.0, low_open=True, high_open=True)
    check_float("epsilon", params["epsilon"], 0.0, low_open=True)
    check_float("item_alpha", effective(params, "item_alpha"), 0.0)
    check_float("user_alpha", effective(params, "user_alpha"), 0.0)
    for name in ("max_sampled", "k", "n"):
        check_int(name, params[name], 1, INT32_MAX)
    if params["k"] > params["n"]:
        raise ValueError(
            f"k ({params['k']}) must not exceed n ({params['n']}): k picks the k-th "
            "best of the n positives sampled per user"
        )
    check_float("regularization", params["regularization"], 0.0)
    check_float("confidence", params["confidence"], 0.0)
    check_int("cg_steps", params["cg_steps"], 1, 1000)
    if params["loss"] == "als":
        # The solver keeps d x d blocks on the stack of each thread.
        check_int("n_components", params["n_components"], 1, 1024)
    rs = params["random_state"]
    if not (
        rs is None
        or isinstance(rs, (np.random.RandomState, np.random.Generator))
        or (isinstance(rs, numbers.Integral) and not isinstance(rs, bool) and 0 <= int(rs) < 2**32)
    ):
        raise ValueError(
            "random_state must be None, an int in [0, 2**32), a "
            "numpy.random.RandomState or a numpy.random.Generator, "
            f"got {rs!r}"
        )
