"""Declarative constraints on parameters, and the one function that checks a table of them.

A table maps each parameter's name to what its value must be
(:class:`Integer`, :class:`Real`, :class:`Options`, :class:`Seed`, or any of
them wrapped in :class:`NoneOr`); :func:`validate` checks every value of a
table in the table's order and raises for the first that breaks its
constraint, with a message that names it and says what it must be.  The
hyperparameters of :class:`orvane.Velbrik` are one such table
(:data:`orvane._core.params.PARAMETER_CONSTRAINTS`).
"""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass
from typing import TYPE_CHECKING, Protocol

import numpy as np

from orvane._core.checks import check_float, check_int, check_random_state

if TYPE_CHECKING:
    from typing import Any

__all__ = ["Constraint", "Integer", "NoneOr", "Options", "Real", "Seed", "validate"]


class Constraint(Protocol):
    """What a value must be: :meth:`check` raises for one that is not."""

    def check(self, name: str, value: Any) -> None: ...


@dataclass(frozen=True)
class Integer:
    """An integer (not a bool) in ``low`` .. ``high``."""

    low: int
    high: int | None = None

    def check(self, name: str, value: Any) -> None:
        check_int(name, value, self.low, self.high)


@dataclass(frozen=True)
class Real:
    """A finite real number (not a bool) between ``low`` and ``high``; the
    ends belong to the interval unless ``low_open`` / ``high_open``."""

    low: float
    high: float = np.inf
    low_open: bool = False
    high_open: bool = False

    def check(self, name: str, value: Any) -> None:
        check_float(name, value, self.low, self.high, self.low_open, self.high_open)


@dataclass(frozen=True)
class Options:
    """One of a few strings."""

    values: tuple[str, ...]

    def check(self, name: str, value: Any) -> None:
        if value not in self.values:
            quoted = [repr(option) for option in self.values]
            allowed = " or ".join(quoted) if len(quoted) == 2 else f"one of {', '.join(quoted)}"
            raise ValueError(f"{name} must be {allowed}, got {value!r}")


@dataclass(frozen=True)
class Seed:
    """A ``random_state``: None, an int in [0, 2**32), a RandomState or a Generator."""

    def check(self, name: str, value: Any) -> None:
        check_random_state(value)


@dataclass(frozen=True)
class NoneOr:
    """None (a default chosen elsewhere, such as the loss's), or what ``then`` allows."""

    then: Integer | Real | Options

    def check(self, name: str, value: Any) -> None:
        if value is not None:
            self.then.check(name, value)


def validate(table: Mapping[str, Constraint], values: Mapping[str, Any]) -> None:
    """Check ``values[name]`` against each constraint of ``table``, in the table's order."""
    for name, constraint in table.items():
        constraint.check(name, values[name])
