"""Input checks shared by the model, the evaluation functions and the builder.

Everything that reaches a native function goes through here first: the
native code trusts its inputs (ids in range, sorted rows, matching shapes),
so every mistake a user can make has to be caught in Python, with a message
that says what to change.
"""

from __future__ import annotations

import numbers

import numpy as np
import scipy.sparse as sp

__all__ = [
    "as_csr",
    "as_features",
    "as_ids",
    "check_num_threads",
    "identity",
    "known_entries",
    "positives",
    "random_state_for",
]

# The native code indexes with signed 32-bit integers.
INT32_MAX = np.iinfo(np.int32).max


def as_csr(matrix, name):
    """Return ``matrix`` as a canonical float32 CSR matrix (a copy).

    Canonical means duplicate entries summed and column indices sorted within
    each row, which the native membership test (a binary search) relies on.
    NaN and infinite values are refused.
    """
    if not sp.issparse(matrix):
        kind = type(matrix).__name__
        hint = " (wrap a dense array with scipy.sparse.csr_matrix(...))" if isinstance(
            matrix, np.ndarray) else ""
        raise TypeError(f"{name} must be a SciPy sparse matrix, got {kind}{hint}")
    if matrix.ndim != 2:
        raise ValueError(f"{name} must be two-dimensional, got shape {matrix.shape}")
    rows, cols = matrix.shape
    if rows > INT32_MAX or cols > INT32_MAX or matrix.nnz > INT32_MAX:
        raise ValueError(f"{name} of shape {matrix.shape} with {matrix.nnz} entries exceeds "
                         "the 32-bit range of the native core")
    if matrix.dtype.kind not in "biuf":
        raise TypeError(f"{name} must hold real numbers, got dtype {matrix.dtype}")
    csr = sp.csr_matrix(matrix, dtype=np.float32, copy=True)
    csr.sum_duplicates()
    csr.sort_indices()
    if csr.nnz and not np.all(np.isfinite(csr.data)):
        bad = int(np.count_nonzero(~np.isfinite(csr.data)))
        raise ValueError(f"{name} holds {bad} NaN or infinite value(s); drop or replace them "
                         "before fitting")
    csr.indices = csr.indices.astype(np.int32, copy=False)
    csr.indptr = csr.indptr.astype(np.int32, copy=False)
    return csr


def positives(csr):
    """The entries of a canonical CSR matrix with a value above zero, set to 1."""
    return _select(csr, csr.data > 0)


def known_entries(csr):
    """The stored entries of a canonical CSR matrix with a non-zero value, set to 1.

    Used for exclusion: an item that a user has interacted with in any way
    (positively or not) is not recommended back to that user.
    """
    return _select(csr, csr.data != 0)


def _select(csr, mask):
    """The masked entries of a canonical CSR matrix, as a 0/1 CSR matrix."""
    row_of_entry = np.repeat(np.arange(csr.shape[0]), np.diff(csr.indptr))
    counts = np.bincount(row_of_entry[mask], minlength=csr.shape[0])
    indptr = np.zeros(csr.shape[0] + 1, np.int32)
    np.cumsum(counts, out=indptr[1:])
    out = sp.csr_matrix((np.ones(int(mask.sum()), np.float32),
                         csr.indices[mask].astype(np.int32), indptr), shape=csr.shape)
    out.indices = out.indices.astype(np.int32, copy=False)
    out.indptr = out.indptr.astype(np.int32, copy=False)
    out.has_sorted_indices = True
    return out


def identity(n):
    """An n x n identity feature matrix in canonical float32 CSR form."""
    out = sp.identity(n, dtype=np.float32, format="csr")
    out.indices = out.indices.astype(np.int32, copy=False)
    out.indptr = out.indptr.astype(np.int32, copy=False)
    return out


def as_features(features, n_rows, name, n_features=None):
    """Check a user or item feature matrix and return it as canonical CSR.

    Parameters
    ----------
    features : sparse matrix or None
        None means one identity feature per row.
    n_rows : int
        The number of users (or items) the matrix must describe.
    name : str
        ``"user_features"`` or ``"item_features"``, for messages.
    n_features : int, optional
        The feature count of an already trained model, which the matrix must
        match.
    """
    side = "users" if name.startswith("user") else "items"
    if features is None:
        if n_features is not None and n_features != n_rows:
            raise ValueError(
                f"the model was trained with {n_features} {name[:-9]} features, so {name} "
                f"must be passed (an identity matrix would have {n_rows} columns)")
        return identity(n_rows)
    csr = as_csr(features, name)
    if csr.shape[0] != n_rows:
        raise ValueError(f"{name} has {csr.shape[0]} rows but there are {n_rows} {side}; "
                         f"give one row per {side[:-1]} (row i describes {side[:-1]} i)")
    if n_features is not None and csr.shape[1] != n_features:
        raise ValueError(f"{name} has {csr.shape[1]} columns but the model was trained with "
                         f"{n_features}; use the same feature layout as in fit")
    return csr


def as_ids(ids, upper, name):
    """Check an array of user or item ids and return it as contiguous int32."""
    arr = np.asarray(ids)
    if arr.ndim == 0:
        arr = arr.reshape(1)
    if arr.ndim != 1:
        raise ValueError(f"{name} must be one-dimensional, got shape {arr.shape}")
    if arr.size and arr.dtype.kind not in "iu":
        if arr.dtype.kind == "f" and np.all(np.isfinite(arr)) and np.all(arr == np.floor(arr)):
            arr = arr.astype(np.int64)
        else:
            raise TypeError(f"{name} must hold integer indices, got dtype {arr.dtype}")
    arr = arr.astype(np.int64, copy=False)
    if arr.size:
        low, high = int(arr.min()), int(arr.max())
        if low < 0 or high >= upper:
            bad = low if low < 0 else high
            raise ValueError(f"{name} holds {bad}, outside the valid range 0..{upper - 1}")
    return np.ascontiguousarray(arr, dtype=np.int32)


def check_num_threads(num_threads):
    """``num_threads`` as an int in 1 .. ``orvane._native.thread_limit()``.

    Larger teams are refused before any work: the threading runtime can fail
    to create them and end the process.
    """
    if isinstance(num_threads, bool) or not isinstance(num_threads, numbers.Integral) \
            or num_threads < 1:
        raise ValueError(f"num_threads must be a positive integer, got {num_threads!r}")
    from orvane._native import thread_limit

    limit = thread_limit()
    if num_threads > limit:
        raise ValueError(f"num_threads must be <= {limit} on this machine (four per processor, "
                         f"at least 256), got {num_threads}; use about as many threads as "
                         "there are processors")
    return int(num_threads)


def random_state_for(random_state):
    """A ``numpy.random.RandomState`` from an int, None, RandomState or Generator.

    The native trainers call ``random_state.randint(low, high, size=n)``,
    which only the legacy ``RandomState`` offers; a ``Generator`` seeds a
    fresh ``RandomState`` from its own stream.
    """
    if isinstance(random_state, np.random.RandomState):
        return random_state
    if isinstance(random_state, np.random.Generator):
        return np.random.RandomState(int(random_state.integers(0, 2**32 - 1)))
    if random_state is None or (isinstance(random_state, numbers.Integral)
                                and not isinstance(random_state, bool)):
        if random_state is not None and not 0 <= int(random_state) < 2**32:
            raise ValueError(f"random_state must be between 0 and 2**32 - 1, got {random_state}")
        return np.random.RandomState(random_state)
    raise TypeError("random_state must be None, an int, a numpy.random.RandomState or a "
                    f"numpy.random.Generator, got {type(random_state).__name__}")
