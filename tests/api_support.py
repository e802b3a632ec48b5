"""Helpers of the tests of the Python layer (model class, evaluation, CLI)."""

import numpy as np
import pytest
import scipy.sparse as sp

from orvane.models.velbrik.CLproximity import (
    _native_auc,
    _native_bpr,
    _native_kos,
    _native_scoring,
    _native_warp,
)

NATIVE = {
    "fit_warp": _native_warp,
    "fit_bpr": _native_bpr,
    "fit_warp_kos": _native_kos,
    "predict_velbrik": _native_scoring,
    "predict_ranks": _native_scoring,
    "calculate_auc_from_rank": _native_auc,
}

TRAINER_OF = {"warp": "fit_warp", "bpr": "fit_bpr", "warp-kos": "fit_warp_kos"}


def needs(*names):
    """Skip a test when this build lacks one of the named native functions."""
    missing = [name for name in names if not hasattr(NATIVE[name], name)]
    return pytest.mark.skipif(
        bool(missing), reason=f"native {', '.join(missing)} not built in this checkout"
    )


def with_trainer(loss):
    """A parametrize value for ``loss`` that skips when its trainer is absent."""
    return pytest.param(loss, marks=needs(TRAINER_OF[loss]))


def set_state(model, **arrays):
    """Overwrite parameter arrays of a fitted model in place (the native model
    holds views of these arrays)."""
    for name, value in arrays.items():
        target = model._state.arrays[name]
        target[...] = np.broadcast_to(
            np.asarray(value, np.float32).reshape((-1,) if np.ndim(value) else ()), target.shape
        )


def planted(n_users=40, n_items=30, seed=0, per_user=6):
    """Interactions with two user groups that like two disjoint item halves."""
    rng = np.random.default_rng(seed)
    rows, cols = [], []
    half = n_items // 2
    for u in range(n_users):
        low = 0 if u % 2 == 0 else half
        for i in rng.choice(half, size=per_user, replace=False):
            rows.append(u)
            cols.append(low + i)
    return sp.csr_matrix((np.ones(len(rows), np.float32), (rows, cols)), shape=(n_users, n_items))


def shared_data():
    """The shared data folder: the first ``shared/data`` beside the checkout or
    one of its parents (worktrees sit deeper than the main checkout)."""
    from pathlib import Path

    for parent in Path(__file__).resolve().parents:
        candidate = parent / "shared" / "data"
        if candidate.is_dir():
            return candidate
    return Path(__file__).resolve().parents[2] / "shared" / "data"
