"""Helpers shared by the tests: skips for native functions a build lacks, small
data, model state, child processes and threads."""

import importlib.util
import os
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import numpy as np
import pytest
import scipy.sparse as sp

from orvane import Velbrik
from orvane._core.checks import as_csr
from orvane.models.velbrik.CLproximity import (
    _native_auc,
    _native_bpr,
    _native_kos,
    _native_scoring,
    _native_warp,
    _topn,
)
from tests import reference as ref
from tests.problems import hybrid_features

NATIVE = {
    "fit_warp": _native_warp,
    "fit_bpr": _native_bpr,
    "fit_warp_kos": _native_kos,
    "predict_velbrik": _native_scoring,
    "predict_ranks": _native_scoring,
    "calculate_auc_from_rank": _native_auc,
    "top_n": _topn,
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


def initialised(n_users=6, n_items=5, n_components=3, seed=0, **kw):
    """A model with parameters but no training (epochs=0), over hybrid features."""
    rng = np.random.default_rng(seed)
    # canonical rows (sorted, duplicates summed): the order in which the
    # model accumulates a row, so that the reference sums in the same order
    users = as_csr(hybrid_features(rng, n_users, 3), "users")
    items = as_csr(hybrid_features(rng, n_items, 4), "items")
    x = sp.random(n_users, n_items, density=0.5, format="csr", random_state=seed) + sp.eye(
        n_users, n_items, format="csr"
    )
    model = Velbrik(n_components=n_components, random_state=seed, **kw)
    model.fit(x, user_features=users, item_features=items, epochs=0)
    # random biases, so that scores depend on them too
    set_state(
        model,
        item_feature_biases=rng.standard_normal(items.shape[1]),
        user_feature_biases=rng.standard_normal(users.shape[1]),
    )
    return model, x, users, items


def reference_grid(model, users, items):
    """The model's scores of every user row against every item row, in NumPy."""
    m = ref.model_arrays(model._state.native)
    ur = ref.representations(users, m["user_feature_embeddings"], m["user_feature_biases"], 1.0)
    ir = ref.representations(items, m["item_feature_embeddings"], m["item_feature_biases"], 1.0)
    return ref.score_grid(ur, ir)


def fit_digest(loss, random_state, num_threads=1):
    """A digest of every parameter array of a small model fitted for three
    epochs with `loss` and `random_state`."""
    import hashlib

    from orvane import Velbrik
    from tests.reference import MODEL_ARRAYS

    model = Velbrik(n_components=6, loss=loss, random_state=random_state)
    model.fit(planted(), epochs=3, num_threads=num_threads)
    digest = hashlib.sha256()
    for name in MODEL_ARRAYS:
        digest.update(model._state.arrays[name].tobytes())
    return digest.hexdigest()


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
    """The shared data folder, found as the benchmarks find it (``bench/_paths.py``:
    the first ``shared/data`` beside the checkout or one of its parents)."""
    spec = importlib.util.spec_from_file_location("_bench_paths", BENCH_PATHS)
    paths = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(paths)
    return paths.shared_data()


BENCH_PATHS = Path(__file__).resolve().parents[1] / "bench" / "_paths.py"


def in_fresh_thread(fn):
    """Runs fn() in a new thread (a generator at its fixed seed) and returns its result."""
    out = {}

    def run():
        try:
            out["value"] = fn()
        except BaseException as exc:  # re-raised in the caller
            out["error"] = exc

    t = threading.Thread(target=run)
    t.start()
    t.join()
    if "error" in out:
        raise out["error"]
    return out.get("value")


class LenientRandomState:
    """randint of any size, so that a negative num_threads reaches the body."""

    def randint(self, low, high, size):
        return np.arange(max(size, 0), dtype=np.int64) % high


# The checkout, from which the tests import as the package ``tests``.
CHECKOUT = Path(__file__).resolve().parent.parent


def run_python(*parts, args=(), timeout=300, env=None, cwd=None):
    """Run the code of the parts (each dedented) in a child Python process.

    A crash fails the test, not the run.  The child imports the test helpers
    as this process does (``from tests.support import ...``).  ``env``
    replaces the environment (default: this process's); ``cwd`` is the
    child's working folder.
    """
    env = dict(os.environ if env is None else env)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(CHECKOUT), env.get("PYTHONPATH")]))
    code = "".join(textwrap.dedent(part) for part in parts)
    return subprocess.run(
        [sys.executable, "-c", code, *args],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=env,
        cwd=cwd,
    )
