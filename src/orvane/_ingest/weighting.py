"""Confidence weighting of interaction counts: BM25, TF-IDF and log scaling.

The rows of the matrix are users (the "documents"), the columns items (the
"terms"): an item that many users interact with weighs less.  The results
are meant as ``interactions`` (or ``sample_weight``) of a least-squares fit,
``Velbrik(loss="als")``, whose confidence grows with the value.  Exposed as
:func:`orvane.data.bm25_weight`, :func:`orvane.data.tfidf_weight` and
:func:`orvane.data.log_weight`.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

import numpy as np

from orvane._core.checks import as_csr, check_float

if TYPE_CHECKING:
    from orvane._core.hints import Array, Sparse

__all__ = ["bm25_weight", "log_weight", "tfidf_weight"]


def _counts(matrix: Sparse) -> Sparse:
    csr = as_csr(matrix, "matrix")
    if csr.nnz and csr.data.min() < 0:
        raise ValueError("matrix holds negative values; weighting takes counts (>= 0)")
    return csr


def _idf(csr: Sparse) -> Array:
    """log(n_rows) - log(1 + the number of rows that store column j), per column j."""
    df = np.bincount(csr.indices, minlength=csr.shape[1]).astype(np.float64)
    idf: Array = np.log(float(csr.shape[0])) - np.log1p(df)
    return idf


def bm25_weight(matrix: Sparse, K1: float = 100.0, B: float = 0.8) -> Sparse:
    """BM25 weights of a users x items matrix of counts.

    Each stored value x of row u and column i becomes
    ``x * (K1 + 1) / (K1 * ((1 - B) + B * L_u / mean(L)) + x) * idf_i``,
    with ``L_u`` the sum of row u and ``idf_i = log(n_rows) - log(1 + n_i)``,
    ``n_i`` the number of rows that store column i.  The sparsity pattern is
    kept (explicit zeros stay zero).

    Parameters
    ----------
    matrix : scipy.sparse matrix, shape (n_users, n_items)
        Non-negative counts (or any non-negative interaction strengths).
    K1 : float, default 100
        Saturation of the counts (>= 0): the larger, the more linear.
    B : float, default 0.8
        Share of length normalisation, between 0 and 1.

    Returns
    -------
    scipy.sparse.csr_matrix of float32
        The weights, canonical CSR of the same shape.

    Examples
    --------
    >>> import scipy.sparse as sp
    >>> from orvane.data import bm25_weight
    >>> counts = sp.csr_matrix([[3.0, 0.0, 1.0], [1.0, 2.0, 0.0], [0.0, 5.0, 0.0]])
    >>> bm25_weight(counts).shape
    (3, 3)
    """
    K1 = check_float("K1", K1, 0.0)
    B = check_float("B", B, 0.0, 1.0)
    csr = _counts(matrix)
    lengths = np.asarray(csr.sum(axis=1), dtype=np.float64).ravel()
    mean = lengths.mean() if lengths.size and lengths.mean() > 0 else 1.0
    norm = (1.0 - B) + B * lengths / mean
    x = csr.data.astype(np.float64)
    rows = np.repeat(np.arange(csr.shape[0]), np.diff(csr.indptr))
    denominator = K1 * norm[rows] + x
    # 0 / 0 where a stored zero meets K1 = 0: no weight.
    safe = np.where(denominator > 0, denominator, 1.0)
    csr.data = (x * (K1 + 1.0) / safe * _idf(csr)[csr.indices]).astype(np.float32)
    return csr


def tfidf_weight(matrix: Sparse) -> Sparse:
    """TF-IDF weights of a users x items matrix of counts.

    Each stored value x of column i becomes ``sqrt(x) * idf_i``, with
    ``idf_i = log(n_rows) - log(1 + n_i)`` as in :func:`bm25_weight`.

    Parameters
    ----------
    matrix : scipy.sparse matrix, shape (n_users, n_items)
        Non-negative counts.

    Returns
    -------
    scipy.sparse.csr_matrix of float32
        The weights, canonical CSR of the same shape.

    Examples
    --------
    >>> import scipy.sparse as sp
    >>> from orvane.data import tfidf_weight
    >>> counts = sp.csr_matrix([[4.0, 0.0, 1.0], [1.0, 9.0, 0.0], [0.0, 0.0, 0.0], [0.0, 1.0, 0.0]])
    >>> tfidf_weight(counts).toarray().astype(float).round(2).tolist()
    [[0.58, 0.0, 0.69], [0.29, 0.86, 0.0], [0.0, 0.0, 0.0], [0.0, 0.29, 0.0]]
    """
    csr = _counts(matrix)
    csr.data = (np.sqrt(csr.data.astype(np.float64)) * _idf(csr)[csr.indices]).astype(np.float32)
    return csr


def log_weight(matrix: Sparse, scale: float = 1.0) -> Sparse:
    """Log-scaled counts: each stored value x becomes ``log(1 + x / scale)``.

    Dampens heavy users' and items' counts (a play count of 1000 is not
    1000 times the evidence of 1) while keeping 0 at 0.

    Parameters
    ----------
    matrix : scipy.sparse matrix, shape (n_users, n_items)
        Non-negative counts.
    scale : float, default 1.0
        The count (> 0) at which the weight is log(2).

    Returns
    -------
    scipy.sparse.csr_matrix of float32
        The weights, canonical CSR of the same shape.

    Examples
    --------
    >>> import scipy.sparse as sp
    >>> from orvane.data import log_weight
    >>> log_weight(sp.csr_matrix([[0.0, 1.0, 3.0]])).toarray().astype(float).round(4).tolist()
    [[0.0, 0.6931, 1.3863]]
    """
    scale = check_float("scale", scale, 0.0, low_open=True)
    csr = _counts(matrix)
    csr.data = np.log1p(csr.data.astype(np.float64) / scale).astype(np.float32)
    return csr
