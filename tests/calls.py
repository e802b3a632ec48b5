"""Valid calls of every native function on one small hybrid problem, and a
bitwise snapshot of everything a call can reach, for the limit, fuzz and
leak tests."""

import numpy as np
import scipy.sparse as sp

from orvane.models.velbrik.CLproximity._native_auc import calculate_auc_from_rank
from orvane.models.velbrik.CLproximity._native_bpr import fit_bpr
from orvane.models.velbrik.CLproximity._native_kos import fit_warp_kos
from orvane.models.velbrik.CLproximity._native_scoring import predict_ranks, predict_velbrik
from orvane.models.velbrik.CLproximity._native_state import CSRMatrix, FastVelbrik
from orvane.models.velbrik.CLproximity._native_warp import fit_warp
from orvane.models.velbrik.CLproximity._topn import top_n
from tests.problems import hybrid_features, new_model
from tests.reference import MODEL_ARRAYS, MODEL_SCALARS

N_USERS, N_ITEMS, N_COMPONENTS = 7, 9, 4

FUNCTIONS = {
    "predict_velbrik": predict_velbrik,
    "predict_ranks": predict_ranks,
    "fit_warp": fit_warp,
    "fit_bpr": fit_bpr,
    "fit_warp_kos": fit_warp_kos,
    "calculate_auc_from_rank": calculate_auc_from_rank,
    "top_n": top_n,
}

# The arguments each function writes (its outputs and, for the trainers, the
# model); everything else must come out of any call bit for bit unchanged.
OUTPUTS = {
    "predict_velbrik": ("predictions",),
    "predict_ranks": ("ranks",),
    "fit_warp": ("model",),
    "fit_bpr": ("model",),
    "fit_warp_kos": ("model",),
    "calculate_auc_from_rank": ("rank_data", "auc"),
    "top_n": ("items", "scores"),
}


def csr(rows, n_cols):
    """users x items CSR with ascending ids per row."""
    rows = [sorted(set(r)) for r in rows]
    indptr = np.cumsum([0] + [len(r) for r in rows]).astype(np.int32)
    indices = np.array([i for r in rows for i in r], dtype=np.int32)
    return sp.csr_matrix(
        (np.ones(len(indices), np.float32), indices, indptr), shape=(len(rows), n_cols)
    )


def problem(seed=0):
    """Feature matrices, a model, and disjoint train and test interactions."""
    rng = np.random.default_rng(seed)
    user_sp = hybrid_features(rng, N_USERS, 3)
    item_sp = hybrid_features(rng, N_ITEMS, 4)
    model = new_model(item_sp.shape[1], user_sp.shape[1], N_COMPONENTS, rng)
    train, test = [], []
    for _ in range(N_USERS):
        items = rng.permutation(N_ITEMS)
        k = int(rng.integers(0, 4))
        train.append(items[:k].tolist())
        test.append(items[k : k + int(rng.integers(0, 3))].tolist())
    return dict(
        item_sp=item_sp,
        user_sp=user_sp,
        model=model,
        train_sp=csr(train, N_ITEMS),
        test_sp=csr(test, N_ITEMS),
    )


def examples(train_sp, rng):
    users, items = train_sp.nonzero()
    n = len(users)
    return dict(
        user_ids=users.astype(np.int32),
        item_ids=items.astype(np.int32),
        Y=np.where(rng.random(n) < 0.8, 1.0, 0.0).astype(np.float32),
        sample_weight=rng.uniform(0.5, 2.0, n).astype(np.float32),
        shuffle_indices=rng.permutation(n).astype(np.int32),
    )


def valid_call(name, seed=0):
    """Keyword arguments of a valid call of `name`."""
    p = problem(seed)
    rng = np.random.default_rng(seed + 100)
    item_features, user_features = CSRMatrix(p["item_sp"]), CSRMatrix(p["user_sp"])
    if name == "predict_velbrik":
        n = 11
        return dict(
            item_features=item_features,
            user_features=user_features,
            user_ids=rng.integers(0, N_USERS, n).astype(np.int32),
            item_ids=rng.integers(0, N_ITEMS, n).astype(np.int32),
            predictions=np.zeros(n, np.float32),
            model=p["model"],
            num_threads=2,
        )
    if name == "predict_ranks":
        return dict(
            item_features=item_features,
            user_features=user_features,
            test_interactions=CSRMatrix(p["test_sp"]),
            train_interactions=CSRMatrix(p["train_sp"]),
            ranks=np.zeros(p["test_sp"].nnz, np.float32),
            model=p["model"],
            num_threads=2,
        )
    if name in ("fit_warp", "fit_bpr"):
        return dict(
            item_features=item_features,
            user_features=user_features,
            interactions=CSRMatrix(p["train_sp"]),
            **examples(p["train_sp"], rng),
            model=p["model"],
            learning_rate=0.05,
            item_alpha=0.01,
            user_alpha=0.01,
            num_threads=2,
            random_state=np.random.RandomState(seed),
        )
    if name == "fit_warp_kos":
        users = np.unique(p["train_sp"].nonzero()[0]).astype(np.int32)
        return dict(
            item_features=item_features,
            user_features=user_features,
            data=CSRMatrix(p["train_sp"]),
            user_ids=users,
            shuffle_indices=rng.permutation(len(users)).astype(np.int32),
            model=p["model"],
            learning_rate=0.05,
            item_alpha=0.01,
            user_alpha=0.01,
            k=2,
            n=3,
            num_threads=1,
            random_state=np.random.RandomState(seed),
        )
    if name == "calculate_auc_from_rank":
        ranks = CSRMatrix(p["test_sp"])
        rank_data = rng.integers(0, N_ITEMS, p["test_sp"].nnz).astype(np.float32)
        return dict(
            ranks=ranks,
            num_train_positives=np.diff(p["train_sp"].indptr).astype(np.int32),
            rank_data=rank_data,
            auc=np.zeros(N_USERS, np.float32),
            num_threads=2,
        )
    if name == "top_n":
        # Every user listed (in another order), so every row a call reads
        # is a row of each matrix; exclusion row i belongs to list position i.
        n = 4
        return dict(
            item_features=item_features,
            user_features=user_features,
            user_ids=rng.permutation(N_USERS).astype(np.int32),
            exclude=CSRMatrix(p["train_sp"]),
            n=n,
            items=np.zeros(N_USERS * n, np.int32),
            scores=np.zeros(N_USERS * n, np.float32),
            model=p["model"],
            num_threads=2,
        )
    raise KeyError(name)


def snapshot(value):
    """Every byte a call can reach through `value`, and the scalars of models."""
    if isinstance(value, np.ndarray):
        if value.size > 1 << 22:  # address space only (test_limits): both ends
            return (
                "array",
                value.dtype.str,
                value.shape,
                value[:1024].tobytes(),
                value[-1024:].tobytes(),
            )
        return ("array", value.dtype.str, value.shape, value.tobytes())
    if isinstance(value, CSRMatrix):
        return (
            "csr",
            value.rows,
            value.cols,
            value.nnz,
            *(
                None if a is None else np.asarray(a).tobytes()
                for a in (value.indices, value.indptr, value.values)
            ),
        )
    if isinstance(value, FastVelbrik):
        arrays = tuple(
            None if getattr(value, a) is None else getattr(value, a).tobytes() for a in MODEL_ARRAYS
        )
        return ("model", arrays, tuple(repr(getattr(value, s)) for s in MODEL_SCALARS))
    return ("object", id(value))


def snapshots(kwargs):
    return {k: snapshot(v) for k, v in kwargs.items()}
