"""Small problems for the native functions: feature matrices with repeated,
zero and negative weights, models over fresh arrays, the inputs of one
trainer epoch, and the trainer calls the tests make with them."""

from dataclasses import dataclass, field

import numpy as np
import scipy.sparse as sp

from orvane.models.velbrik.CLproximity import _native_kos, _native_warp
from orvane.models.velbrik.CLproximity._native_bpr import fit_bpr
from orvane.models.velbrik.CLproximity._native_state import CSRMatrix, FastVelbrik


def new_model(
    n_item_features,
    n_user_features,
    n_components,
    rng=None,
    *,
    adadelta=False,
    learning_rate=0.05,
    rho=0.95,
    epsilon=1e-6,
    max_sampled=10,
    scale=0.5,
    grad_init=1.0,
    step_init=0.0,
):
    """A FastVelbrik over freshly made arrays (random embeddings and biases)."""
    rng = np.random.default_rng(0) if rng is None else rng

    def side(rows):
        emb = (rng.standard_normal((rows, n_components)) * scale).astype(np.float32)
        bias = (rng.standard_normal(rows) * scale).astype(np.float32)
        return [
            emb,
            np.full((rows, n_components), grad_init, np.float32),
            np.full((rows, n_components), step_init, np.float32),
            bias,
            np.full(rows, grad_init, np.float32),
            np.full(rows, step_init, np.float32),
        ]

    return FastVelbrik(
        *side(n_item_features),
        *side(n_user_features),
        n_components,
        adadelta,
        learning_rate,
        rho,
        epsilon,
        max_sampled,
    )


def hybrid_features(rng, rows, n_features, per_row=3, identity=True):
    """Feature rows with several (sometimes repeated) features, weights that
    include zero and negative values, and optionally an identity block."""
    indptr = [0]
    indices, data = [], []
    for r in range(rows):
        k = rng.integers(0, per_row + 1)
        feats = list(rng.integers(0, n_features, size=k))
        if identity:
            feats.append(n_features + r)
        if k and rng.random() < 0.3:
            feats.append(feats[0])  # a repeated feature
        feats = sorted(feats) if rng.random() < 0.5 else feats
        weights = rng.choice([1.0, 0.5, 0.0, -0.75, 2.0], size=len(feats))
        indices.extend(feats)
        data.extend(weights)
        indptr.append(len(indices))
    cols = n_features + (rows if identity else 0)
    return sp.csr_matrix(
        (np.array(data, np.float32), np.array(indices, np.int32), np.array(indptr, np.int32)),
        shape=(rows, max(cols, 1)),
    )


@dataclass
class Problem:
    item_sp: sp.csr_matrix
    user_sp: sp.csr_matrix
    item_features: CSRMatrix
    user_features: CSRMatrix
    model: FastVelbrik
    n_components: int


def make_problem(seed=0, n_users=7, n_items=9, n_components=4, identity=True, **model_kw):
    rng = np.random.default_rng(seed)
    user_sp = hybrid_features(rng, n_users, 3, identity=identity)
    item_sp = hybrid_features(rng, n_items, 4, identity=identity)
    model = new_model(item_sp.shape[1], user_sp.shape[1], n_components, rng, **model_kw)
    return Problem(item_sp, user_sp, CSRMatrix(item_sp), CSRMatrix(user_sp), model, n_components)


@dataclass
class BPRProblem:
    item_sp: sp.csr_matrix
    user_sp: sp.csr_matrix
    inter_sp: sp.csr_matrix
    item_features: CSRMatrix
    user_features: CSRMatrix
    interactions: CSRMatrix
    user_ids: np.ndarray
    item_ids: np.ndarray
    Y: np.ndarray
    sample_weight: np.ndarray
    shuffle_indices: np.ndarray
    model: object

    def fit(
        self,
        num_threads=1,
        random_state=None,
        item_alpha=0.0,
        user_alpha=0.0,
        learning_rate=0.1,
        verbose=False,
        entry=fit_bpr,
        **changes,
    ):
        args = dict(
            item_features=self.item_features,
            user_features=self.user_features,
            interactions=self.interactions,
            user_ids=self.user_ids,
            item_ids=self.item_ids,
            Y=self.Y,
            sample_weight=self.sample_weight,
            shuffle_indices=self.shuffle_indices,
            model=self.model,
            learning_rate=learning_rate,
            item_alpha=item_alpha,
            user_alpha=user_alpha,
            num_threads=num_threads,
            random_state=np.random.RandomState(0) if random_state is None else random_state,
            verbose=verbose,
        )
        args.update(changes)
        return entry(**args)


def interaction_matrix(user_ids, item_ids, n_users, n_items):
    m = sp.csr_matrix(
        (np.ones(len(user_ids), np.float32), (user_ids, item_ids)), shape=(n_users, n_items)
    )
    m.sum_duplicates()
    m.sort_indices()
    return m


def bpr_problem(
    seed=0,
    n_examples=40,
    n_users=7,
    n_items=9,
    n_components=4,
    identity=True,
    all_positive=False,
    **model_kw,
):
    """Examples with labels 1, 0, -1 and NaN, weights that include 0 and a
    negative one, interactions holding the positives plus a few extra pairs."""
    pr = make_problem(seed, n_users, n_items, n_components, identity, **model_kw)
    rng = np.random.default_rng(seed + 1000)
    user_ids = rng.integers(0, n_users, n_examples).astype(np.int32)
    item_ids = rng.integers(0, n_items, n_examples).astype(np.int32)
    if all_positive:
        Y = np.ones(n_examples, np.float32)
    else:
        Y = rng.choice([1.0, 1.0, 1.0, 2.0, 0.0, -1.0, np.nan], n_examples).astype(np.float32)
    sample_weight = rng.choice([1.0, 1.0, 0.5, 3.0, 0.0, -0.5], n_examples).astype(np.float32)
    shuffle_indices = rng.permutation(n_examples).astype(np.int32)
    extra_u = rng.integers(0, n_users, n_examples // 2)
    extra_i = rng.integers(0, n_items, n_examples // 2)
    pos = Y > 0
    inter_sp = interaction_matrix(
        np.r_[user_ids[pos], extra_u], np.r_[item_ids[pos], extra_i], n_users, n_items
    )
    return BPRProblem(
        pr.item_sp,
        pr.user_sp,
        inter_sp,
        pr.item_features,
        pr.user_features,
        CSRMatrix(inter_sp),
        user_ids,
        item_ids,
        Y,
        sample_weight,
        shuffle_indices,
        pr.model,
    )


@dataclass
class Epoch:
    """The inputs of one fit_warp call, as SciPy matrices and NumPy arrays."""

    item_sp: sp.csr_matrix
    user_sp: sp.csr_matrix
    inter_sp: sp.csr_matrix
    user_ids: np.ndarray
    item_ids: np.ndarray
    Y: np.ndarray
    weight: np.ndarray
    shuffle: np.ndarray
    csr: tuple = field(init=False)

    def __post_init__(self):
        self.user_ids = np.asarray(self.user_ids, np.int32)
        self.item_ids = np.asarray(self.item_ids, np.int32)
        self.Y = np.asarray(self.Y, np.float32)
        self.weight = np.asarray(self.weight, np.float32)
        self.shuffle = np.asarray(self.shuffle, np.int32)
        self.csr = (CSRMatrix(self.item_sp), CSRMatrix(self.user_sp), CSRMatrix(self.inter_sp))


def warp_fit(
    epoch,
    model,
    item_alpha=0.0,
    user_alpha=0.0,
    *,
    learning_rate=0.05,
    num_threads=1,
    random_state=None,
    verbose=False,
):
    rs = np.random.RandomState(0) if random_state is None else random_state
    return _native_warp.fit_warp(
        *epoch.csr,
        epoch.user_ids,
        epoch.item_ids,
        epoch.Y,
        epoch.weight,
        epoch.shuffle,
        model,
        learning_rate,
        item_alpha,
        user_alpha,
        num_threads,
        rs,
        verbose,
    )


def hybrid_epoch(seed, problem, n_users, n_items, extra_shuffle=2):
    rng = np.random.default_rng(seed)
    dense = rng.random((n_users, n_items)) < 0.35
    inter = sp.csr_matrix(dense.astype(np.float32))
    users, items = np.nonzero(dense)
    labels = rng.choice([1.0, 1.0, 1.0, 0.0, -1.0, np.nan], size=len(users))
    weights = rng.choice([1.0, 0.5, 2.0, 0.0, -0.5], size=len(users))
    order = rng.permutation(len(users))
    shuffle = np.concatenate([order, order[:extra_shuffle]])  # entries past no_examples are ignored
    return Epoch(problem.item_sp, problem.user_sp, inter, users, items, labels, weights, shuffle)


def kos_fit(
    item_sp,
    user_sp,
    data_sp,
    model,
    user_ids,
    shuffle=None,
    *,
    k=1,
    n=1,
    item_alpha=0.0,
    user_alpha=0.0,
    learning_rate=0.05,
    num_threads=1,
    random_state=None,
    verbose=False,
):
    user_ids = np.asarray(user_ids, dtype=np.int32)
    shuffle = (
        np.arange(len(user_ids), dtype=np.int32)
        if shuffle is None
        else np.asarray(shuffle, np.int32)
    )
    random_state = np.random.RandomState(0) if random_state is None else random_state
    return _native_kos.fit_warp_kos(
        CSRMatrix(item_sp),
        CSRMatrix(user_sp),
        CSRMatrix(data_sp),
        user_ids,
        shuffle,
        model,
        learning_rate,
        item_alpha,
        user_alpha,
        k,
        n,
        num_threads,
        random_state,
        verbose,
    )
