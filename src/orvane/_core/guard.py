"""One training call at a time per model, and readers that keep the old state meanwhile.

:func:`training` marks a model as being trained for the length of a block;
a second training call on it (from a callback of the first, or from another
thread) is refused with a RuntimeError instead of training the state the
first call is still using.  The mark lives in a table of this module rather
than on the model, so that the model's attributes stay its hyperparameters
(and pickles and copies hold no lock).

A call that trains a fresh state (``fit``) keeps it in its :class:`Run`
until it has finished: the thread that trains (and the callbacks it calls)
sees the new state through :func:`current`, every other thread the model's
state as it was, until the call puts the new one in place at the end.
"""

from __future__ import annotations

import contextlib
import functools
import threading
from collections.abc import Callable
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, TypeVar, cast

if TYPE_CHECKING:
    from collections.abc import Iterator

__all__ = ["Run", "current", "training", "trains"]

F = TypeVar("F", bound=Callable[..., Any])


@dataclass(eq=False)
class Run:
    """A training call in progress on one model.

    Attributes
    ----------
    thread : int
        The identifier of the thread that trains.
    replaces : bool
        True once the call trains a state of its own, which the model takes
        when the call succeeds; the training thread then sees ``state`` and
        ``metadata`` in place of the model's.
    state, metadata
        The new state and metadata (when ``replaces``).
    """

    thread: int
    replaces: bool = False
    state: Any = None
    metadata: Any = None


_RUNS: dict[int, Run] = {}
_LOCK = threading.Lock()


def _refusal(run: Run, entry: str) -> RuntimeError:
    if run.thread == threading.get_ident():
        where = "from within that call (a callback of fit, say)"
    else:
        where = "from another thread while it trains"
    return RuntimeError(
        f"{entry} was called on a model that is being trained, {where}: one model "
        "trains in one call at a time; train a copy (sklearn.base.clone(model) or "
        "copy.deepcopy(model)) or wait until the call returns"
    )


@contextlib.contextmanager
def training(model: object, entry: str) -> Iterator[Run]:
    """Mark ``model`` as being trained by this thread for the block; RuntimeError
    (naming ``entry``, the method called) if it is already."""
    key = id(model)
    run = Run(threading.get_ident())
    with _LOCK:
        busy = _RUNS.get(key)
        if busy is not None:
            raise _refusal(busy, entry)
        _RUNS[key] = run
    try:
        yield run
    finally:
        with _LOCK:
            del _RUNS[key]


def current(model: object) -> Run | None:
    """The run that replaces ``model``'s state, when this thread is the one training it."""
    run = _RUNS.get(id(model))
    if run is not None and run.replaces and run.thread == threading.get_ident():
        return run
    return None


def trains(entry: str) -> Callable[[F], F]:
    """Decorate a function whose first argument is the model it trains with :func:`training`."""

    def decorate(function: F) -> F:
        @functools.wraps(function)
        def guarded(model: object, *args: Any, **kwargs: Any) -> Any:
            with training(model, entry):
                return function(model, *args, **kwargs)

        return cast("F", guarded)

    return decorate
