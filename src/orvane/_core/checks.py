"""Input checks shared by the model, the evaluation functions and the builder.

Everything that reaches a native function goes through here first, so that
every mistake a user can make is caught with a message in the user's terms
that says what to change.  The native functions check their inputs again
(ids in range, sorted rows, matching shapes) and raise rather than read out
of bounds, but in the terms of their own arguments: they are the last
guard, not the first.
"""

from __future__ import annotations

import numbers
import os
from typing import TYPE_CHECKING

import numpy as np
import scipy.sparse as sp

from orvane.models.velbrik.CLproximity import _native_scoring

if TYPE_CHECKING:
    from typing import Any

    from numpy.typing import NDArray

    from orvane._core.hints import Array, ArrayLike, Sparse

__all__ = [
    "as_csr",
    "as_features",
    "as_ids",
    "check_float",
    "check_int",
    "check_memory",
    "check_num_threads",
    "check_random_state",
    "check_structure",
    "csr_from_arrays",
    "csr_rows",
    "identity",
    "known_entries",
    "positives",
    "random_state_for",
    "sparse_shape",
]

# The native code indexes with signed 32-bit integers.
INT32_MAX = np.iinfo(np.int32).max


class MalformedMatrix(ValueError):
    """A sparse matrix whose arrays do not describe a matrix."""


def _malformed(name: str, what: str) -> MalformedMatrix:
    return MalformedMatrix(
        f"{name} is not a well-formed sparse matrix: {what}; build it again "
        "with a SciPy constructor, e.g. scipy.sparse.csr_matrix((data, "
        "(rows, cols)), shape=shape)"
    )


def _index_array(array: Any, name: str, what: str) -> Array:
    if not isinstance(array, np.ndarray) or array.ndim != 1 or array.dtype.kind not in "iu":
        raise _malformed(name, f"its {what} are not a one-dimensional integer array")
    return array


def _check_compressed(
    indptr: Any,
    indices: Any,
    n_stored: int,
    n_major: int,
    n_minor: int,
    name: str,
    major: str,
    minor: str,
) -> None:
    """Pointers and indices of a compressed (CSR, CSC, BSR) layout."""
    indptr = _index_array(indptr, name, f"{major} pointers")
    indices = _index_array(indices, name, f"{minor} indices")
    if len(indptr) != n_major + 1:
        raise _malformed(
            name,
            f"it has {len(indptr)} {major} pointers for {n_major} {major}s (needs {n_major + 1})",
        )
    if len(indices) != n_stored:
        raise _malformed(
            name, f"it has {len(indices)} {minor} indices for {n_stored} stored values"
        )
    pointers = indptr.astype(np.int64)
    if pointers[0] != 0 or pointers[-1] != len(indices):
        raise _malformed(
            name,
            f"its {major} pointers run from {pointers[0]} to {pointers[-1]} "
            f"(must run from 0 to the {len(indices)} stored entries)",
        )
    steps = np.diff(pointers)
    if len(steps) and steps.min() < 0:
        raise _malformed(
            name, f"its {major} pointers decrease at {major} {int(np.argmax(steps < 0))}"
        )
    _check_range(indices, n_minor, name, f"{minor} index")


def _check_range(indices: Array, upper: int, name: str, what: str) -> None:
    if len(indices) == 0:
        return
    low, high = int(indices.min()), int(indices.max())
    if low < 0 or high >= upper:
        bad = low if low < 0 else high
        raise _malformed(name, f"it stores {what} {bad}, outside 0..{upper - 1}")


def _shape(matrix: Sparse, name: str) -> tuple[int, int]:
    """The (rows, columns) of a sparse matrix, checked to be two non-negative integers."""
    try:
        shape = tuple(matrix.shape)
        matrix.format  # noqa: B018 (read as well: a matrix that cannot say its format is refused)
    except (AttributeError, TypeError, ValueError) as err:  # it cannot say its shape
        raise _malformed(name, f"its shape cannot be read ({err})") from None
    if len(shape) != 2:
        raise ValueError(f"{name} must be two-dimensional, got shape {shape}")
    if not all(isinstance(n, numbers.Integral) and int(n) >= 0 for n in shape):
        raise _malformed(name, f"its shape {shape} is not two non-negative integers")
    return int(shape[0]), int(shape[1])


def _require_sparse(matrix: object, name: str) -> None:
    if not sp.issparse(matrix):
        kind = type(matrix).__name__
        hint = (
            " (wrap a dense array with scipy.sparse.csr_matrix(...))"
            if isinstance(matrix, np.ndarray)
            else (
                " (turn a table of interactions into a data set with "
                "orvane.data.from_dataframe(table, user_col, item_col); fit takes the data set)"
            )
            if type(matrix).__module__.split(".")[0] in ("pandas", "polars", "pyarrow")
            or isinstance(matrix, dict)
            else ""
        )
        raise TypeError(f"{name} must be a SciPy sparse matrix, got {kind}{hint}")


def sparse_shape(matrix: Sparse, name: str) -> tuple[int, int]:
    """The shape of a SciPy sparse matrix from outside, read without trusting it."""
    _require_sparse(matrix, name)
    return _shape(matrix, name)


def check_structure(matrix: Sparse, name: str) -> Sparse:
    """Check that the arrays of a SciPy sparse matrix describe a matrix.

    SciPy's own routines (summing duplicates, conversions) trust the
    structure and corrupt memory on a broken one, so this runs before any of
    them touches a matrix from outside.  Returns the matrix in a format whose
    structure has been checked (COO for formats without compressed arrays).
    """
    rows, cols = shape = _shape(matrix, name)
    fmt = matrix.format
    if fmt == "lil" and (
        len(matrix.rows) != len(matrix.data)
        or any(len(r) != len(d) for r, d in zip(matrix.rows, matrix.data, strict=False))
    ):
        raise _malformed(name, "its rows of column indices and of values differ in length")
    if fmt not in ("csr", "csc", "bsr", "coo"):
        # LIL, DOK and DIA keep no arrays that SciPy indexes with; their COO
        # form is built in Python and checked below.
        try:
            matrix = matrix.tocoo()
        except (ValueError, TypeError, IndexError, KeyError, AttributeError) as err:
            raise _malformed(name, f"it cannot be read as a {fmt} matrix ({err})") from None
        fmt = "coo"
    data = getattr(matrix, "data", None)
    if not isinstance(data, np.ndarray):
        raise _malformed(name, "its values are not an array")
    if fmt == "coo":
        if data.ndim != 1:
            raise _malformed(name, "its values are not a one-dimensional array")
        coords = getattr(matrix, "coords", None) or (matrix.row, matrix.col)
        if len(coords) != 2:
            raise _malformed(name, f"it has {len(coords)} coordinate arrays for 2 dimensions")
        for axis, (index, upper) in enumerate(zip(coords, (rows, cols), strict=True)):
            what = ("row", "column")[axis]
            index = _index_array(index, name, f"{what} indices")
            if len(index) != len(data):
                raise _malformed(
                    name, f"it has {len(index)} {what} indices for {len(data)} stored values"
                )
            _check_range(index, upper, name, f"{what} index")
        return matrix
    if fmt == "bsr":
        block_rows, block_cols = matrix.blocksize
        if (
            block_rows < 1
            or block_cols < 1
            or rows % block_rows
            or cols % block_cols
            or data.ndim != 3
            or data.shape[1:] != (block_rows, block_cols)
        ):
            raise _malformed(
                name,
                f"its blocks of {matrix.blocksize} do not tile its shape {shape} or its values",
            )
        _check_compressed(
            matrix.indptr,
            matrix.indices,
            data.shape[0],
            rows // block_rows,
            cols // block_cols,
            name,
            "block row",
            "block column",
        )
        return matrix
    if data.ndim != 1:
        raise _malformed(name, "its values are not a one-dimensional array")
    major, minor = (
        ((rows, cols), ("row", "column")) if fmt == "csr" else ((cols, rows), ("column", "row"))
    )
    _check_compressed(matrix.indptr, matrix.indices, len(data), *major, name, *minor)
    return matrix


def csr_from_arrays(
    data: ArrayLike, indices: ArrayLike, indptr: ArrayLike, shape: Any, name: str
) -> Sparse:
    """A canonical float32 CSR matrix from raw arrays (a file's, say), checked first."""
    parts = {}
    for part, array in (("data", data), ("indices", indices), ("indptr", indptr)):
        array = np.asarray(array)
        if array.ndim != 1:
            raise _malformed(name, f"its {part} are not a one-dimensional array")
        parts[part] = array
    shape = tuple(int(n) for n in np.asarray(shape).ravel()) if np.size(shape) == 2 else None
    if shape is None or min(shape) < 0:
        raise _malformed(name, "its shape is not two non-negative integers")
    _check_compressed(
        parts["indptr"],
        parts["indices"],
        len(parts["data"]),
        shape[0],
        shape[1],
        name,
        "row",
        "column",
    )
    matrix = sp.csr_matrix(shape, dtype=np.float32)
    matrix.data, matrix.indices, matrix.indptr = parts["data"], parts["indices"], parts["indptr"]
    return as_csr(matrix, name)


def as_csr(matrix: Sparse, name: str) -> Sparse:
    """Return ``matrix`` as a canonical float32 CSR matrix (a copy).

    Canonical means duplicate entries summed and column indices sorted within
    each row, which the native membership test (a binary search) relies on.
    The structure is checked before anything else touches the matrix; NaN
    and infinite values are refused.
    """
    _require_sparse(matrix, name)
    matrix = check_structure(matrix, name)
    rows, cols = matrix.shape
    if rows > INT32_MAX or cols > INT32_MAX or matrix.nnz > INT32_MAX:
        raise ValueError(
            f"{name} of shape {matrix.shape} with {matrix.nnz} entries exceeds "
            "the 32-bit range of the native core"
        )
    if matrix.dtype.kind not in "biuf":
        raise TypeError(f"{name} must hold real numbers, got dtype {matrix.dtype}")
    csr = sp.csr_matrix(matrix, dtype=np.float32, copy=True)
    # Flags set on the caller's matrix are not trusted: sort and sum anew.
    csr.has_sorted_indices = False
    csr.has_canonical_format = False
    csr.sum_duplicates()
    csr.sort_indices()
    if csr.nnz and not np.all(np.isfinite(csr.data)):
        bad = int(np.count_nonzero(~np.isfinite(csr.data)))
        raise ValueError(f"{name} holds {bad} NaN or infinite value(s); drop or replace them")
    csr.indices = csr.indices.astype(np.int32, copy=False)
    csr.indptr = csr.indptr.astype(np.int32, copy=False)
    return csr


def csr_rows(matrix: Sparse, rows: ArrayLike, name: str) -> Sparse:
    """Rows ``rows`` of a sparse matrix as a canonical float32 CSR matrix
    (see :func:`as_csr`), one row per entry of ``rows``, in that order.

    ``rows`` are row ids already checked against the matrix's shape.  A CSR
    matrix is read at those rows only: their row pointers and entries are
    checked, and no other part of it is read, so a few rows of a large
    matrix cost what those rows hold.  A matrix of another format is checked
    and converted whole.  Nothing is kept between calls: a matrix changed
    in place is read as it is at each call.
    """
    n_rows, n_cols = sparse_shape(matrix, name)
    if matrix.format != "csr":
        return as_csr(matrix, name)[rows]
    indptr = _index_array(matrix.indptr, name, "row pointers")
    indices = _index_array(matrix.indices, name, "column indices")
    data = matrix.data
    if not isinstance(data, np.ndarray) or data.ndim != 1:
        raise _malformed(name, "its values are not a one-dimensional array")
    if len(indptr) != n_rows + 1:
        raise _malformed(
            name, f"it has {len(indptr)} row pointers for {n_rows} rows (needs {n_rows + 1})"
        )
    if len(indices) != len(data):
        raise _malformed(
            name, f"it has {len(indices)} column indices for {len(data)} stored values"
        )
    rows = np.asarray(rows, np.int64)
    starts = indptr[rows].astype(np.int64)
    stops = indptr[rows + 1].astype(np.int64)
    bad = (starts < 0) | (stops < starts) | (stops > len(indices))
    if bad.any():
        at = int(np.argmax(bad))
        raise _malformed(
            name,
            f"its row {rows[at]} spans entries {starts[at]} to {stops[at]}, not inside the "
            f"{len(indices)} stored entries",
        )
    lengths = stops - starts
    sub_indptr = np.zeros(len(rows) + 1, np.int64)
    np.cumsum(lengths, out=sub_indptr[1:])
    entries = np.repeat(starts - sub_indptr[:-1], lengths) + np.arange(sub_indptr[-1])
    values, columns = data[entries], indices[entries]
    shape = (len(rows), n_cols)
    # Rows already canonical (columns increasing within each row: sorted, no
    # duplicates) of finite real values in range take no further work; any
    # other rows go the general way, which also says what is wrong.
    if values.dtype.kind in "biuf" and max(shape) <= INT32_MAX:
        row_of_entry = np.repeat(np.arange(len(rows)), lengths)
        values = values.astype(np.float32)
        if len(columns) == 0 or (
            columns.min() >= 0
            and columns.max() < n_cols
            and np.all((np.diff(columns) > 0) | (np.diff(row_of_entry) != 0))
            and np.all(np.isfinite(values))
        ):
            out = sp.csr_matrix(
                (values, columns.astype(np.int32), sub_indptr.astype(np.int32)), shape=shape
            )
            out.has_canonical_format = True
            return out
    return csr_from_arrays(values, columns, sub_indptr, shape, name)


def positives(csr: Sparse) -> Sparse:
    """The entries of a canonical CSR matrix with a value above zero, set to 1."""
    return _select(csr, csr.data > 0)


def known_entries(csr: Sparse) -> Sparse:
    """The stored entries of a canonical CSR matrix with a non-zero value, set to 1.

    Used for exclusion: an item that a user has interacted with in any way
    (positively or not) is not recommended back to that user.
    """
    return _select(csr, csr.data != 0)


def _select(csr: Sparse, mask: Array) -> Sparse:
    """The masked entries of a canonical CSR matrix, as a 0/1 CSR matrix."""
    if mask.all():  # every entry: the same structure
        out = sp.csr_matrix(
            (np.ones(len(mask), np.float32), csr.indices, csr.indptr), shape=csr.shape
        )
        out.has_sorted_indices = True
        return out
    row_of_entry = np.repeat(np.arange(csr.shape[0]), np.diff(csr.indptr))
    counts = np.bincount(row_of_entry[mask], minlength=csr.shape[0])
    indptr = np.zeros(csr.shape[0] + 1, np.int32)
    np.cumsum(counts, out=indptr[1:])
    out = sp.csr_matrix(
        (np.ones(int(mask.sum()), np.float32), csr.indices[mask].astype(np.int32), indptr),
        shape=csr.shape,
    )
    out.indices = out.indices.astype(np.int32, copy=False)
    out.indptr = out.indptr.astype(np.int32, copy=False)
    out.has_sorted_indices = True
    return out


def identity(n: int) -> Sparse:
    """An n x n identity feature matrix in canonical float32 CSR form."""
    out = sp.identity(n, dtype=np.float32, format="csr")
    out.indices = out.indices.astype(np.int32, copy=False)
    out.indptr = out.indptr.astype(np.int32, copy=False)
    return out


def as_features(
    features: Sparse | None, n_rows: int | None, name: str, n_features: int | None = None
) -> Sparse:
    """Check a user or item feature matrix and return it as canonical CSR.

    Parameters
    ----------
    features : sparse matrix or None
        None means one identity feature per row.
    n_rows : int or None
        The number of users (or items) the matrix must describe; None: any
        number (new users or items described by known features).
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
                f"must be passed (an identity matrix would have {n_rows} columns)"
            )
        if n_rows is None:
            raise ValueError(f"{name} must be given")
        return identity(n_rows)
    csr = as_csr(features, name)
    if n_rows is not None and csr.shape[0] != n_rows:
        raise ValueError(
            f"{name} has {csr.shape[0]} rows but there are {n_rows} {side}; "
            f"give one row per {side[:-1]} (row i describes {side[:-1]} i)"
        )
    if n_features is not None and csr.shape[1] != n_features:
        raise ValueError(
            f"{name} has {csr.shape[1]} columns but the model was trained with "
            f"{n_features}; use the same feature layout as in fit"
        )
    return csr


def as_ids(ids: ArrayLike, upper: int, name: str) -> NDArray[np.int32]:
    """Check an array of user or item ids and return it as contiguous int32."""
    arr = np.asarray(ids)
    if arr.ndim == 0:
        arr = arr.reshape(1)
    if arr.ndim != 1:
        raise ValueError(f"{name} must be one-dimensional, got shape {arr.shape}")
    if arr.size and arr.dtype.kind not in "iu":
        if arr.dtype.kind == "f" and np.all(np.isfinite(arr)) and np.all(arr == np.floor(arr)):
            arr = arr.astype(np.int64)
        elif arr.dtype.kind in "OUS":
            raise TypeError(
                f"{name} must hold integer positions (rows or columns of the fit), got "
                f"{arr.reshape(-1)[:1].tolist()[0]!r}: for raw ids, use the model's raw-id verbs, "
                "model.by_id.recommend(...), model.by_id.similar_items(...), ..."
            )
        else:
            raise TypeError(f"{name} must hold integer indices, got dtype {arr.dtype}")
    arr = arr.astype(np.int64, copy=False)
    if arr.size:
        low, high = int(arr.min()), int(arr.max())
        if low < 0 or high >= upper:
            bad = low if low < 0 else high
            raise ValueError(f"{name} holds {bad}, outside the valid range 0..{upper - 1}")
    return np.ascontiguousarray(arr, dtype=np.int32)


def check_int(
    name: str, value: Any, low: int, high: int | None = None, *, say: str | None = None
) -> int:
    """``value`` as an int in ``low`` .. ``high``; ValueError naming ``name`` otherwise.

    The one integer check: a bool is not an integer here.  ``say`` words
    the lower bound in the message ("a positive integer"); the default is
    "an integer >= low".
    """
    if isinstance(value, bool) or not isinstance(value, numbers.Integral) or int(value) < low:
        raise ValueError(f"{name} must be {say or f'an integer >= {low}'}, got {value!r}")
    if high is not None and int(value) > high:
        raise ValueError(f"{name} must be an integer <= {high}, got {value!r}")
    return int(value)


def check_float(
    name: str,
    value: Any,
    low: float,
    high: float = np.inf,
    low_open: bool = False,
    high_open: bool = False,
) -> float:
    """``value`` as a finite float in the interval from ``low`` to ``high``.

    The ends belong to the interval unless ``low_open`` or ``high_open``.
    """
    if isinstance(value, bool) or not isinstance(value, numbers.Real) or not np.isfinite(value):
        raise ValueError(f"{name} must be a finite number, got {value!r}")
    number = float(value)
    below = number <= low if low_open else number < low
    above = number >= high if high_open else number > high
    if below or above:
        lo = "(" if low_open else "["
        hi = ")" if high_open or high == np.inf else "]"
        raise ValueError(f"{name} must be in {lo}{low:g}, {high:g}{hi}, got {number!r}")
    return number


def thread_limit() -> int:
    """The largest ``num_threads`` the native core accepts on this machine.

    Four threads per processor available to the process, and never fewer
    than 256, so that no sensible team is refused; beyond it the threading
    runtime can fail to create the team and end the process.
    """
    return _native_scoring._thread_limit()


def check_num_threads(num_threads: Any) -> int:
    """``num_threads`` as an int in 1 .. :func:`thread_limit`.

    Larger teams are refused before any work: the threading runtime can fail
    to create them and end the process.
    """
    check_int("num_threads", num_threads, 1, say="a positive integer")
    limit = thread_limit()
    if int(num_threads) > limit:
        raise ValueError(
            f"num_threads must be <= {limit} on this machine (four per processor, "
            f"at least 256), got {num_threads}; use about as many threads as "
            "there are processors"
        )
    return int(num_threads)


def physical_memory() -> int | None:
    """Bytes of memory of this machine, or None where that cannot be read."""
    try:
        return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    except (AttributeError, ValueError, OSError):
        return None


def check_memory(nbytes: int, what: str, advice: str) -> None:
    """Refuse, with MemoryError, an allocation larger than this machine's memory.

    A number from the caller (a component count, a grid's size) can ask for
    more memory than exists; refusing it up front beats running the machine
    out of memory part way.
    """
    total = physical_memory()
    if total is not None and nbytes > total:
        raise MemoryError(
            f"{what} would take {nbytes / 2**30:.1f} GiB, more than the "
            f"{total / 2**30:.1f} GiB of memory of this machine; {advice}"
        )


class InvalidSeed(ValueError, TypeError):
    """A ``random_state`` that is none of the kinds a seed can be: a ValueError
    as for every other invalid parameter, and a TypeError as for any argument
    of the wrong type."""


def check_random_state(random_state: Any) -> None:
    """Refuse a ``random_state`` that is not None, an int in [0, 2**32), a
    ``numpy.random.RandomState`` or a ``numpy.random.Generator``."""
    if not (
        random_state is None
        or isinstance(random_state, (np.random.RandomState, np.random.Generator))
        or (
            isinstance(random_state, numbers.Integral)
            and not isinstance(random_state, bool)
            and 0 <= int(random_state) < 2**32
        )
    ):
        raise InvalidSeed(
            "random_state must be None, an int in [0, 2**32), a "
            "numpy.random.RandomState or a numpy.random.Generator, "
            f"got {random_state!r}"
        )


def random_state_for(random_state: Any) -> np.random.RandomState:
    """A ``numpy.random.RandomState`` from an int, None, RandomState or Generator.

    The native trainers call ``random_state.randint(low, high, size=n)``,
    which only the legacy ``RandomState`` offers; a ``Generator`` seeds a
    fresh ``RandomState`` from its own stream.
    """
    check_random_state(random_state)
    if isinstance(random_state, np.random.RandomState):
        return random_state
    if isinstance(random_state, np.random.Generator):
        return np.random.RandomState(int(random_state.integers(0, 2**32 - 1)))
    return np.random.RandomState(None if random_state is None else int(random_state))
