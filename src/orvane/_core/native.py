"""The one road into the native core.

Every native function of the hybrid model is called through :func:`call`,
as ``call(module.function, name=value, ...)``: the modules' stubs (generated
from their signature tables by ``tools/native_stubs.py``) let mypy check the
arguments against the native signature.
A native function that refuses its input or cannot allocate its scratch
memory writes a diagnostic line and returns normally, leaving its outputs
untouched or incomplete; it also leaves a failure record that its module's
``_take_failure()`` hands back (once) to the calling thread.  :func:`call`
reads that record after every call and turns it into an exception, so that
a failed call can never come back as a result: ``MemoryError`` when scratch
memory could not be had, ``ValueError`` when the input was refused.

The parallel functions refuse a team larger than :func:`thread_limit`
threads (``orvane._core.checks``, re-exported here); ``check_num_threads``
refuses it before any work starts.
"""

from __future__ import annotations

import sys
from types import ModuleType
from typing import TYPE_CHECKING, Any, ParamSpec, overload

from orvane._core.checks import check_num_threads, thread_limit

if TYPE_CHECKING:
    from collections.abc import Callable

__all__ = ["call", "native", "thread_limit"]


def native(module: ModuleType, name: str) -> Callable[..., Any]:
    """Fetch a native function, with a clear error if this build lacks it."""
    try:
        function: Callable[..., Any] = getattr(module, name)
        return function
    except AttributeError:
        raise NotImplementedError(
            f"this build of orvane has no native {name}; rebuild the package "
            "(make build) from a complete checkout"
        ) from None


P = ParamSpec("P")


@overload
def call(function: Callable[P, None], /, *args: P.args, **kwargs: P.kwargs) -> None: ...


@overload
def call(module: ModuleType, name: str, /, **arguments: Any) -> None: ...


def call(target: Any, /, *args: Any, **arguments: Any) -> None:
    """Call native ``function(**arguments)``; raise if the call failed.

    ``target`` is the native function, or its module followed by its name
    (a form whose arguments the type check cannot see).  ``num_threads``,
    when among the arguments, is checked first.  After the call the module's
    failure record of this thread is read (which clears it); a record
    becomes ``MemoryError`` ("memory": scratch allocation failed) or
    ``ValueError`` ("input": the input was refused), with the native
    message.  The outputs of a failed call must not be used.
    """
    if isinstance(target, ModuleType):
        module, (name,) = target, args
        function = native(module, name)
        args = ()
    else:
        module, function = sys.modules[target.__module__], target
    if "num_threads" in arguments:
        check_num_threads(arguments["num_threads"])
    take_failure = native(module, "_take_failure")
    function(*args, **arguments)
    failure = take_failure()
    if failure is not None:
        kind, message = failure
        if kind == "memory":
            raise MemoryError(
                f"{message}: the native core ran out of memory and computed "
                "nothing usable; free memory, use fewer threads or a smaller "
                "problem"
            )
        raise (ValueError if kind == "input" else RuntimeError)(message)
