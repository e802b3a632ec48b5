"""Columns of the data frames users hold, as NumPy arrays and integer codes.

A frame is anything whose columns are found by name with ``frame[name]``:
a pandas, Polars or PyArrow table, or a dict of arrays.  A column is
factorized by its own library, by hashing (pandas ``factorize``, Polars
``unique`` and ``replace_strict``, PyArrow ``dictionary_encode``), and
converted with that library's conversion to NumPy; anything else goes
through ``numpy.asarray`` and ``numpy.unique``.  A library is imported only
when the column comes from it.
"""

from __future__ import annotations

from typing import Any

import numpy as np

__all__ = ["column", "column_names", "concat", "factorize"]


def _library(obj: object) -> str:
    return type(obj).__module__.split(".")[0]


def column_names(frame: Any) -> list[str]:
    """The column names of ``frame`` (pandas, Polars, PyArrow or a dict of arrays)."""
    names = getattr(frame, "column_names", None)  # PyArrow
    if names is None:
        names = getattr(frame, "columns", None)  # pandas, Polars
    if names is None and hasattr(frame, "keys"):
        names = frame.keys()
    if names is None:
        raise TypeError(
            f"expected a pandas, Polars or PyArrow table or a dict of columns, got "
            f"{type(frame).__name__}"
        )
    return [str(name) for name in names]


def column(frame: Any, name: str, what: str) -> Any:
    """Column ``name`` of ``frame``; ValueError names the columns there are."""
    names = column_names(frame)
    if name not in names:
        raise ValueError(f"{what} has no column {name!r}; its columns are {', '.join(names)}")
    return frame[name]


def factorize(values: Any, what: str) -> tuple[np.ndarray, np.ndarray]:
    """``(codes, uniques)``: the position (int64) of each value among the distinct values,
    in the order each first appears.

    Missing values (None, NaN, null) are refused with a ValueError that
    names ``what``.
    """
    library = _library(values)
    missing = f"{what} has missing values; drop or fill them first"
    if library == "pandas":
        import pandas as pd

        codes, uniques = pd.factorize(values)
        if len(codes) and codes.min() < 0:
            raise ValueError(missing)
        return codes.astype(np.int64, copy=False), np.asarray(uniques)
    if library == "polars" and hasattr(values, "replace_strict"):
        import polars as pl

        if values.null_count() or (values.dtype.is_float() and values.is_nan().any()):
            raise ValueError(missing)
        uniques = values.unique(maintain_order=True)
        codes = values.replace_strict(
            uniques, pl.int_range(len(uniques), eager=True), return_dtype=pl.Int64
        )
        return codes.to_numpy(), uniques.to_numpy()
    if library == "pyarrow" and hasattr(values, "dictionary_encode"):
        import pyarrow.compute as pc
        import pyarrow.types as pt

        if values.null_count or (pt.is_floating(values.type) and pc.any(pc.is_nan(values)).as_py()):
            raise ValueError(missing)
        if hasattr(values, "combine_chunks"):
            values = values.combine_chunks()
        encoded = values.dictionary_encode()
        return (
            np.asarray(encoded.indices).astype(np.int64),
            encoded.dictionary.to_numpy(zero_copy_only=False),
        )
    array = np.asarray(values)
    if array.ndim != 1:
        raise ValueError(f"{what} must be one column, got shape {array.shape}")
    nulls = (
        np.isnan(array)
        if array.dtype.kind in "fc"
        else np.equal(array, None)
        if array.dtype.kind == "O"
        else None
    )
    if nulls is not None and nulls.any():
        raise ValueError(missing)
    try:
        uniques, first, codes = np.unique(array, return_index=True, return_inverse=True)
    except TypeError:
        raise TypeError(f"{what} mixes values that cannot be compared (e.g. str and int)") from None
    # np.unique sorts; renumber by first appearance.
    order = np.argsort(first, kind="stable")
    renumber = np.empty_like(order)
    renumber[order] = np.arange(len(order))
    return renumber[codes.ravel()].astype(np.int64, copy=False), uniques[order]


def concat(columns: list[Any]) -> Any:
    """The columns one after another, in their own library when they share one."""
    libraries = {_library(c) for c in columns}
    if libraries == {"pandas"}:
        import pandas as pd

        return pd.concat(columns, ignore_index=True)
    if libraries == {"polars"}:
        import polars as pl

        dtypes = {c.dtype for c in columns}
        if len(dtypes) == 1:
            return pl.concat(columns)
    return np.concatenate([np.asarray(c) for c in columns])
