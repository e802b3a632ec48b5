"""New data against an existing data set, and the splits by time people use.

:func:`encode` turns a table of interactions into a matrix aligned to the
rows and columns of a :class:`~orvane.data.RecData` (held-out data, new
interactions of known users); :func:`leave_last_out` and :func:`time_split`
split an interaction matrix by the time of each entry.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, NamedTuple

import numpy as np
import scipy.sparse as sp

from orvane._core.checks import as_csr
from orvane._ingest.frames import column

if TYPE_CHECKING:
    from orvane._core.hints import Array, Sparse
    from orvane._ingest.dataset import IdMap, RecData

__all__ = ["Encoded", "encode", "leave_last_out", "time_split"]


class Encoded(NamedTuple):
    """A table of interactions aligned to a data set.

    Attributes
    ----------
    interactions : scipy.sparse.csr_matrix of float32, shape of the data set
        1.0 at each (user, item) of the table (the summed weights with
        ``weight_col``).
    dropped : int
        Rows of the table left out for an unknown user or item (0 with
        ``unknown="raise"``).
    """

    interactions: sp.csr_matrix
    dropped: int


def _positions(ids: IdMap, values: Any) -> Array:
    """The position of each value among ``ids``, -1 for an unknown one."""
    position = ids._position
    listed = np.asarray(values).tolist() if not isinstance(values, list) else values
    out = np.empty(len(listed), np.int64)
    for n, key in enumerate(listed):
        try:
            out[n] = position.get(key, -1)
        except TypeError:  # unhashable
            out[n] = -1
    return out


def encode(
    data: RecData,
    table: Any,
    user_col: str,
    item_col: str,
    weight_col: str | None = None,
    unknown: str = "drop",
) -> Encoded:
    """See :meth:`orvane.data.RecData.encode`."""
    if unknown not in ("drop", "raise"):
        raise ValueError(f"unknown must be 'drop' or 'raise', got {unknown!r}")
    users = _positions(data.users, _values(column(table, user_col, "the table")))
    items = _positions(data.items, _values(column(table, item_col, "the table")))
    if weight_col is None:
        weights = np.ones(len(users), np.float64)
    else:
        weights = np.asarray(_values(column(table, weight_col, "the table")), dtype=np.float64)
        bad = ~(np.isfinite(weights) & (weights >= 0))
        if bad.any():
            row = int(np.argmax(bad))
            raise ValueError(
                f"row {row} of the table has {weight_col} {weights[row]}; weights must be "
                "finite and >= 0"
            )
    known = (users >= 0) & (items >= 0)
    if unknown == "raise" and not known.all():
        row = int(np.argmax(~known))
        side, col = ("user", user_col) if users[row] < 0 else ("item", item_col)
        raw = np.asarray(_values(column(table, col, "the table")))[row].item()
        raise KeyError(
            f"row {row} of the table has {side} {raw!r}, which is not in the data set "
            "(pass unknown='drop' to leave such rows out)"
        )
    matrix = sp.csr_matrix(
        (weights[known], (users[known], items[known])), shape=data.shape, dtype=np.float64
    )
    matrix.sum_duplicates()
    matrix = matrix.astype(np.float32)
    if weight_col is None:
        matrix.data[:] = 1.0
    return Encoded(matrix, int((~known).sum()))


def _values(col: Any) -> Any:
    to_numpy = getattr(col, "to_numpy", None)
    if to_numpy is not None:
        try:
            return to_numpy(zero_copy_only=False)  # PyArrow
        except TypeError:
            return to_numpy()
    return np.asarray(col)


def _entries(interactions: Sparse, timestamps: Sparse) -> tuple[sp.csr_matrix, Array]:
    """The checked interactions and the time of each stored entry, in entry order."""
    inter = as_csr(interactions, "interactions")
    if not sp.issparse(timestamps):
        raise TypeError(
            f"timestamps must be a SciPy sparse matrix, got {type(timestamps).__name__}"
        )
    times = sp.csr_matrix(timestamps, dtype=np.float64, copy=True)  # float64: seconds since 1970
    times.sort_indices()
    if times.shape != inter.shape or not (
        np.array_equal(times.indptr, inter.indptr) and np.array_equal(times.indices, inter.indices)
    ):
        raise ValueError(
            "timestamps must have the entries of interactions (from_dataframe(..., time_col=...) "
            "gives them as data.timestamps)"
        )
    if not np.isfinite(times.data).all():
        raise ValueError("timestamps hold NaN or infinite values")
    return inter, times.data


def _parts(inter: sp.csr_matrix, test: Array) -> tuple[sp.csr_matrix, sp.csr_matrix]:
    rows = np.repeat(np.arange(inter.shape[0]), np.diff(inter.indptr))

    def part(keep: Array) -> sp.csr_matrix:
        out = sp.csr_matrix(
            (inter.data[keep], (rows[keep], inter.indices[keep])),
            shape=inter.shape,
            dtype=np.float32,
        )
        out.sort_indices()
        return out

    return part(~test), part(test)


def leave_last_out(
    interactions: Sparse, timestamps: Sparse, n: int = 1
) -> tuple[sp.csr_matrix, sp.csr_matrix]:
    """Hold out each user's ``n`` latest interactions.

    Parameters
    ----------
    interactions : scipy.sparse matrix, shape (n_users, n_items)
    timestamps : scipy.sparse matrix
        The time of each stored entry of ``interactions`` (same structure;
        ``data.timestamps`` of :func:`from_dataframe` with ``time_col``).
    n : int, default 1
        Entries held out per user; a user with ``n`` entries or fewer keeps
        them all in training (so that every test user has a history).
        Equal times are broken by the higher item position.

    Returns
    -------
    train, test : scipy.sparse.csr_matrix of float32
        Both of the full shape; every entry lands in exactly one.

    Examples
    --------
    >>> import scipy.sparse as sp
    >>> from orvane.data import leave_last_out
    >>> x = sp.csr_matrix([[1, 1, 1], [1, 0, 1]], dtype="float32")
    >>> t = sp.csr_matrix([[5, 9, 7], [2, 0, 1]], dtype="float64")
    >>> train, test = leave_last_out(x, t)
    >>> test.toarray().tolist()
    [[0.0, 1.0, 0.0], [1.0, 0.0, 0.0]]
    """
    from orvane._core.checks import check_int

    n = check_int("n", n, 1)
    inter, times = _entries(interactions, timestamps)
    counts = np.diff(inter.indptr)
    rows = np.repeat(np.arange(inter.shape[0]), counts)
    # Per row, entries by time then item; the last n of rows with more than n.
    order = np.lexsort((inter.indices, times, rows))
    place = np.empty(len(order), np.int64)
    place[order] = np.arange(len(order)) - np.repeat(inter.indptr[:-1], counts)
    test = (place >= counts[rows] - n) & (counts[rows] > n)
    return _parts(inter, test)


def time_split(
    interactions: Sparse,
    timestamps: Sparse,
    test_fraction: float | None = 0.2,
    at: float | None = None,
) -> tuple[sp.csr_matrix, sp.csr_matrix]:
    """Hold out every interaction from a point in time on (a global time split).

    Parameters
    ----------
    interactions, timestamps : scipy.sparse matrix
        As in :func:`leave_last_out`.
    test_fraction : float, default 0.2
        Hold out the latest share of the entries: the split time is the
        time of the first held-out entry in time order (all entries at
        that time are held out).
    at : float, optional
        The split time itself (entries at ``at`` or later are held out);
        overrides ``test_fraction``.

    Returns
    -------
    train, test : scipy.sparse.csr_matrix of float32

    Examples
    --------
    >>> import scipy.sparse as sp
    >>> from orvane.data import time_split
    >>> x = sp.csr_matrix([[1, 1, 1], [1, 0, 1]], dtype="float32")
    >>> t = sp.csr_matrix([[5, 9, 7], [2, 0, 1]], dtype="float64")
    >>> train, test = time_split(x, t, at=7)
    >>> test.toarray().tolist()
    [[0.0, 1.0, 1.0], [0.0, 0.0, 0.0]]
    """
    inter, times = _entries(interactions, timestamps)
    if at is None:
        if not (isinstance(test_fraction, (int, float)) and 0.0 <= test_fraction <= 1.0):
            raise ValueError(f"test_fraction must be a number in [0, 1], got {test_fraction!r}")
        cut = int(np.floor(len(times) * (1.0 - test_fraction)))
        at = np.inf if cut >= len(times) else float(np.sort(times)[cut])
    elif not isinstance(at, (int, float, np.number)) or not np.isfinite(at):
        raise ValueError(f"at must be a finite time, got {at!r}")
    return _parts(inter, times >= at)


# -- what from_dataframe keeps beside the matrices ------------------------------


def _kept_values(values: Any) -> Array:
    """A metadata column as numbers (NaN where missing) or str ("" where missing)."""
    array = np.asarray(_values(values))
    if array.dtype.kind in "biuf":
        return array
    if array.dtype.kind == "M":
        return np.datetime_as_string(array)
    listed = array.tolist()
    return np.array(
        ["" if value is None or value != value else str(value) for value in listed] or [""],
        dtype=str,
    )[: len(listed)]


def item_info(
    items: IdMap,
    table: Any,
    item_col: str,
    columns: Any,
    name_col: str | None,
) -> tuple[dict[str, Array], Array | None]:
    """The metadata columns of ``table`` aligned to ``items``, and the names column.

    Items missing from the table get NaN (numbers) or "" (strings); rows of
    items the data set does not have are ignored; an item listed twice is
    refused.
    """
    from orvane._ingest.frames import column_names

    names = column_names(table)
    if columns is None:
        columns = [name for name in names if name != item_col]
    elif isinstance(columns, str):
        columns = [columns]
    columns = list(columns)
    if name_col is not None and name_col not in columns:
        columns.append(name_col)
    at = _positions(items, _values(column(table, item_col, "item_info")))
    found = at >= 0
    if len(np.unique(at[found])) != int(found.sum()):
        raise ValueError(f"item_info lists an item more than once in column {item_col!r}")
    kept = {}
    for name in columns:
        values = _kept_values(column(table, name, "item_info"))
        if values.dtype.kind not in "biuf":
            out = np.full(len(items), "", dtype=values.dtype)
        elif len(np.unique(at[found])) == len(items):  # every item has a value
            out = np.empty(len(items), values.dtype)
        else:
            out = np.full(len(items), np.nan)
        out[at[found]] = values[found]
        kept[str(name)] = out
    item_names = kept.pop(name_col) if name_col is not None else None
    if item_names is not None:
        item_names = item_names.astype(str)
    return kept, item_names


def timestamp_matrix(
    rows: Array, cols: Array, table: Any, time_col: str, shape: tuple[int, int]
) -> sp.csr_matrix:
    """The latest time of each (user, item) pair, float64, in canonical CSR."""
    values = np.asarray(_values(column(table, time_col, "interactions")))
    if values.dtype.kind == "M":
        values = values.astype("datetime64[ns]").astype(np.int64) / 1e9
    try:
        times = values.astype(np.float64)
    except (TypeError, ValueError):
        raise ValueError(
            f"interactions column {time_col!r} must hold numbers or datetimes"
        ) from None
    if not np.isfinite(times).all():
        row = int(np.argmax(~np.isfinite(times)))
        raise ValueError(
            f"interactions row {row} has {time_col} {values[row]!r}; times must be set"
        )
    keys = rows.astype(np.int64) * max(shape[1], 1) + cols
    order = np.lexsort((times, keys))
    last = np.ones(len(order), bool)
    last[:-1] = keys[order][1:] != keys[order][:-1]
    keep = order[last]
    out = sp.csr_matrix((times[keep], (rows[keep], cols[keep])), shape=shape, dtype=np.float64)
    out.sort_indices()
    return out
