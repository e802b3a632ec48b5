"""Confidence weighting (orvane.data.bm25_weight, tfidf_weight, log_weight) against NumPy loops."""

import math

import numpy as np
import pytest
import scipy.sparse as sp

from orvane.data import bm25_weight, log_weight, tfidf_weight


@pytest.fixture
def counts():
    m = sp.random(30, 20, density=0.2, format="csr", random_state=5)
    m.data = np.ceil(m.data * 9).astype(np.float32)
    m[3, 4] = 0.0  # an explicit zero is stored and stays zero
    return m


def reference_idf(dense_pattern):
    n = dense_pattern.shape[0]
    return [
        math.log(n) - math.log(1 + dense_pattern[:, j].sum()) for j in range(dense_pattern.shape[1])
    ]


def stored(m):
    pattern = np.zeros(m.shape, bool)
    coo = m.tocoo()
    pattern[coo.row, coo.col] = True
    return pattern


@pytest.mark.parametrize(("k1", "b"), [(100.0, 0.8), (1.2, 0.75), (0.0, 0.0), (5.0, 1.0)])
def test_bm25_matches_the_formula(counts, k1, b):
    dense, pattern = counts.toarray().astype(np.float64), stored(counts)
    idf = reference_idf(pattern)
    lengths = dense.sum(axis=1)
    mean = lengths.mean()
    want = np.zeros_like(dense)
    for u, i in zip(*np.nonzero(pattern), strict=True):
        x = dense[u, i]
        denom = k1 * ((1 - b) + b * lengths[u] / mean) + x
        want[u, i] = 0.0 if denom == 0 else x * (k1 + 1) / denom * idf[i]
    got = bm25_weight(counts, K1=k1, B=b)
    assert got.dtype == np.float32 and got.nnz == counts.nnz
    np.testing.assert_allclose(got.toarray(), want, rtol=1e-6, atol=1e-6)


def test_tfidf_and_log_match_the_formulas(counts):
    dense, pattern = counts.toarray().astype(np.float64), stored(counts)
    idf = np.array(reference_idf(pattern))
    np.testing.assert_allclose(
        tfidf_weight(counts).toarray(), np.sqrt(dense) * idf * pattern, rtol=1e-6, atol=1e-7
    )
    np.testing.assert_allclose(log_weight(counts, 2.0).toarray(), np.log1p(dense / 2.0), rtol=1e-6)


@pytest.mark.parametrize(
    ("call", "match"),
    [
        (lambda m: bm25_weight(-m), "negative"),
        (lambda m: bm25_weight(m, B=1.5), "B must be"),
        (lambda m: bm25_weight(m, K1=-1), "K1 must be"),
        (lambda m: log_weight(m, scale=0), "scale must be"),
        (lambda m: tfidf_weight(np.ones((2, 2))), "sparse"),
    ],
)
def test_bad_input_is_refused(counts, call, match):
    with pytest.raises((ValueError, TypeError), match=match):
        call(counts)
