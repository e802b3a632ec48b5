"""The epochs of one training call: validation, early stopping, callbacks, history, progress.

:func:`check_plan` checks, before anything is trained, what ``fit`` was
asked to do besides training (held-out data, metrics, patience, callbacks);
:func:`train_epochs` runs the epochs of the call and does it.
"""

from __future__ import annotations

import time
from collections.abc import Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING

import numpy as np

from orvane._core.checks import check_int
from orvane._core.params import LOSS_DEFAULTS
from orvane._train.collapse import CollapseWatch
from orvane._train.progress import Progress
from orvane._train.training import check_finite
from orvane._train.validation import Validation, check_validation

if TYPE_CHECKING:
    from collections.abc import Callable
    from typing import Any

    from orvane._core.state import FittedState
    from orvane._train.training import TrainingData

__all__ = ["Plan", "check_plan", "train_epochs"]


@dataclass(frozen=True, eq=False)
class Plan:
    """What a training call does besides training, checked."""

    validation: Validation | None
    eval_every: int
    patience: int | None
    callbacks: tuple[Callable[..., object], ...]


def check_plan(
    shape: tuple[int, int],
    validation: Any,
    metric: str | Sequence[str],
    eval_every: int,
    patience: int | None,
    callbacks: Any,
) -> Plan:
    """The checked :class:`Plan`; ``shape`` is that of the training interactions."""
    checked = check_validation(validation, shape, metric)
    eval_every = check_int("eval_every", eval_every, 1)
    if patience is not None:
        patience = check_int("patience", patience, 1)
        if checked is None:
            raise ValueError(
                "patience needs validation data: pass validation=(test_interactions, "
                "train_interactions) to stop when the metric stops improving"
            )
    if (
        not isinstance(callbacks, Sequence)
        or isinstance(callbacks, str)
        or not all(callable(c) for c in callbacks)
    ):
        raise TypeError(
            "callbacks must be a sequence of callables, each called as "
            f"callback(model, epoch, metrics); got {callbacks!r} (pass callbacks=[f] for one)"
        )
    return Plan(checked, eval_every, patience, tuple(callbacks))


@dataclass(eq=False)
class Best:
    """The best evaluation of a call so far and a copy of the state it was made on."""

    value: float
    epoch: int
    snapshot: dict[str, Any]


def train_epochs(
    model: object,
    state: FittedState,
    data: TrainingData,
    params: dict[str, Any],
    epochs: int,
    num_threads: int,
    plan: Plan,
    verbose: bool,
    run_epoch: Callable[[FittedState, TrainingData, dict[str, Any], int], None],
) -> None:
    """Train ``epochs`` epochs of ``state`` as ``plan`` says; returns nothing.

    ``model`` is only handed to the callbacks (this module does not depend
    on the estimator that calls it).  Each epoch: one call of
    ``run_epoch(state, data, params, num_threads)``,
    the finiteness and collapse checks, the validation metrics when due
    (every ``eval_every`` epochs and after the last), a record in the
    history, the progress display and the callbacks.  Training stops early
    when a callback returns True or when the leading metric has not improved
    for ``patience`` evaluations; with ``patience``, the state of the best
    evaluation is put back at the end.  Failures propagate: the caller puts
    the model back.
    """
    validation = plan.validation
    watch = CollapseWatch(
        validation,
        {
            "lr": LOSS_DEFAULTS[params["loss"]]["learning_rate"],
            "alpha": LOSS_DEFAULTS[params["loss"]]["item_alpha"],
        },
    )
    progress = Progress(epochs, f"{params['loss']} epochs", bool(verbose), lines=True)
    best, waited = None, 0
    try:
        for done in range(1, epochs + 1):
            epoch = len(state.history) + 1
            started = time.perf_counter()
            run_epoch(state, data, params, num_threads)
            record = {"epoch": epoch, "seconds": time.perf_counter() - started}
            check_finite(state.arrays)
            metrics = {}
            if validation is not None and (done % plan.eval_every == 0 or done == epochs):
                metrics = validation.scores(
                    state.native, state.user_features, state.item_features, num_threads
                )
            record.update(metrics)
            state.history.append(record)
            watch.check(state, epoch, metrics)
            progress.epoch(record)
            stop = False
            for callback in plan.callbacks:
                asked = callback(model, epoch, dict(metrics))
                stop = (isinstance(asked, (bool, np.bool_)) and bool(asked)) or stop
            if metrics and plan.patience is not None and validation is not None:
                value = metrics[validation.leading]
                if best is None or value > best.value:
                    snapshot = state.snapshot(None if best is None else best.snapshot)
                    best, waited = Best(value, epoch, snapshot), 0
                else:
                    waited += 1
                    stop = stop or waited >= plan.patience
            if stop:
                break
    finally:
        progress.close()
    if best is not None and best.epoch != len(state.history):
        state.restore(best.snapshot)
