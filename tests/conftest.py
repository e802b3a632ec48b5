"""Shared fixtures: small hybrid problems with features, weights and models."""

import sys
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import pytest
import scipy.sparse as sp

sys.path.insert(0, str(Path(__file__).parent))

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


@pytest.fixture
def problem():
    return make_problem()
