"""Repeated calls, refused ones included, keep no reference to their
arguments and leave no native memory behind."""

import contextlib
import copy
import ctypes
import ctypes.util
import sys

import numpy as np
import pytest

from orvane.models.tandrel.CLtowers._native_state import TwoTowerModel, __pyx_unpickle_TwoTowerModel
from tests.calls import FUNCTIONS, valid_call

CALLS = 200


class mallinfo2(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in (
            "arena",
            "ordblks",
            "smblks",
            "hblks",
            "hblkhd",
            "usmblks",
            "fsmblks",
            "uordblks",
            "fordblks",
            "keepcost",
        )
    ]


def _malloc_in_use():
    """Bytes the C library's malloc has handed out and not had back, or None
    where that cannot be read (no glibc, or an interposed allocator such as a
    sanitizer's, which glibc's counters do not see)."""
    if not sys.platform.startswith("linux"):
        return None
    with open("/proc/self/maps") as maps:
        if any("libasan" in line or "libtsan" in line for line in maps):
            return None
    libc = ctypes.CDLL(ctypes.util.find_library("c"))
    if not hasattr(libc, "mallinfo2"):
        return None
    libc.mallinfo2.restype = mallinfo2
    return lambda: (lambda m: m.uordblks + m.hblkhd)(libc.mallinfo2())


MALLOC_IN_USE = _malloc_in_use()


def refused(fn, kw):
    """Ways to fail: a refused buffer (some already accepted), a wrong typed
    object (every buffer accepted), a refusal of the body, and for the
    trainers an exception from random_state."""
    last_array = [k for k, v in kw.items() if isinstance(v, np.ndarray)][-1]
    typed = next(k for k in kw if k in ("item_features", "ranks"))
    ways = [{last_array: kw[last_array].astype(np.float64)}, {typed: [1, 2]}]
    if fn.startswith("fit"):
        ways += [{"user_ids": np.full_like(kw["user_ids"], -5)}, {"random_state": object()}]
    else:
        ways.append({"num_threads": -1})
    return [{**kw, **change} for change in ways]


def run_many(fn, kw, times):
    call = FUNCTIONS[fn]
    for _ in range(times):
        with contextlib.suppress(TypeError, ValueError, AttributeError):
            call(**kw)


def references(kw):
    """The reference count of each argument, but of the small ints and the bools: those
    objects are shared by the whole process (before 3.12 their counts move with
    anything that uses them; from 3.12 on they are immortal)."""
    return {
        k: sys.getrefcount(v) for k, v in kw.items() if not (isinstance(v, int) and -5 <= v <= 256)
    }


@pytest.mark.parametrize("fn", sorted(FUNCTIONS))
def test_calls_keep_no_references_and_no_memory(capfd, fn):
    variants = [valid_call(fn, seed=1), *refused(fn, valid_call(fn, seed=1))]
    for kw in variants:  # warm up caches (NumPy, OpenMP thread pools)
        run_many(fn, kw, 20)
    counts = [references(kw) for kw in variants]
    in_use = MALLOC_IN_USE() if MALLOC_IN_USE else None
    for kw in variants:
        run_many(fn, kw, CALLS)
    if in_use is not None:
        # A scratch vector kept per call would be CALLS * 32 bytes at least.
        assert MALLOC_IN_USE() - in_use < 4096
    for kw, before in zip(variants, counts, strict=True):
        assert references(kw) == before
    capfd.readouterr()


def tower_arrays(e=3, h=2, o=2, n_users=4, n_items=5):
    shapes = [(n_users, e), (e, h), (h,), (h, o), (o,), (n_items, e), (e, h), (h,), (h, o), (o,)]
    return [np.ones(s, np.float32) for s in shapes + shapes]


def test_tower_model_releases_its_views():
    arrays = tower_arrays()
    counts = [sys.getrefcount(a) for a in arrays]
    in_use = None
    for i in range(CALLS):
        if i == 20 and MALLOC_IN_USE:
            in_use = MALLOC_IN_USE()
        model = TwoTowerModel(*arrays)
        model.__init__(*arrays)  # replaces every view
        model.user_b1 = arrays[2]
        model.user_w1 = None
        state = model.__reduce__()[1][2]
        __pyx_unpickle_TwoTowerModel(TwoTowerModel, 0x37768EF, state)
        copy.copy(model).__setstate__(state)
        for bad in (
            [*arrays[:19], np.ones((2, 2), np.float32)],
            [*arrays[:5], np.ones(3), *arrays[6:]],
        ):
            with pytest.raises(ValueError):  # noqa: PT011 (counting references: any refusal)
                TwoTowerModel(*bad)
        with pytest.raises(ValueError):  # noqa: PT011 (counting references: any refusal)
            model.__setstate__((*state[:22], np.ones(2, np.float64)))
        del model, state, bad
    if in_use is not None:
        assert MALLOC_IN_USE() - in_use < 4096
    assert [sys.getrefcount(a) for a in arrays] == counts
