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

from orvane._core.float32 import describe_rows

__all__ = ["check_ids", "column", "column_names", "concat", "factorize", "same_kind"]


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
        if pt.is_dictionary(values.type):  # its unused entries are not values
            values = values.dictionary_decode()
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


# -- raw ids ---------------------------------------------------------------------

# Values of different kinds can compare equal (1 == 1.0 == True) and would
# become one id, so a column of ids holds one kind.
_KINDS: tuple[tuple[type | tuple[type, ...], str], ...] = (
    ((bool, np.bool_), "bool"),
    ((int, np.integer), "int"),
    ((float, np.floating), "float"),
    ((str,), "str"),
    ((bytes,), "bytes"),
)
_DTYPE_KINDS = {"b": "bool", "i": "int", "u": "int", "f": "float", "U": "str", "S": "bytes"}


def _type_kind(kind: type) -> str | None:
    """The kind of the values of a type (None: not hashable, cannot be an id)."""
    for types, name in _KINDS:
        if issubclass(kind, types):
            return name
    return kind.__name__ if getattr(kind, "__hash__", None) is not None else None


def _is_missing(value: object) -> bool:
    """None, NaN, NaT, pandas.NA and their kin (a missing value is unequal to itself)."""
    if value is None:
        return True
    try:
        return bool(value != value)
    except TypeError:  # pandas.NA: even its truth is missing
        return True
    except ValueError:  # an array: not an id, but not missing either
        return False


def _rows(mask: Any) -> np.ndarray:
    return np.flatnonzero(np.asarray(mask, dtype=bool))


def _refuse_missing(rows: np.ndarray, where: str) -> None:
    raise ValueError(f"missing values in {where} ({describe_rows(rows)}); drop or fill them first")


# Types none of whose values is missing: a column of them needs no search.
_NEVER_MISSING = frozenset({str, int, bool, bytes})


def _object_kind(values: list[Any], where: str) -> str:
    """The one kind of ``values`` (Python objects), or a ValueError naming the rows."""
    types = set(map(type, values))
    if not types <= _NEVER_MISSING:
        missing = _rows([_is_missing(v) for v in values])
        if len(missing):
            _refuse_missing(missing, where)
    kinds = {kind: _type_kind(kind) for kind in types}
    for kind, name in kinds.items():
        if name is None:
            row = next(i for i, v in enumerate(values) if type(v) is kind)
            raise ValueError(
                f"{where} holds a {kind.__name__} at row {row}; ids must be single values "
                "such as ints or strings"
            )
    names = sorted(set(kinds.values()), key=str)
    if len(names) > 1:
        first: dict[str | None, int] = {}  # in the order of first appearance
        for i, v in enumerate(values):
            first.setdefault(kinds[type(v)], i)
        seen = ", ".join(f"{name} at row {row}" for name, row in first.items())
        raise ValueError(
            f"{where} mixes ids of different kinds ({seen}): values that compare equal, "
            "such as 1, 1.0 and True, would become one id; convert the column to one type"
        )
    return str(names[0]) if names else "empty"


def _polars_kind(dtype: Any) -> str:
    import polars as pl

    if dtype.is_integer():
        return "int"
    if dtype.is_float():
        return "float"
    if dtype == pl.Boolean:
        return "bool"
    if dtype in (pl.String, pl.Categorical) or isinstance(dtype, (pl.Categorical, pl.Enum)):
        return "str"
    return "bytes" if dtype == pl.Binary else str(dtype)


def _arrow_kind(kind: Any) -> str:
    import pyarrow.types as pt

    tests = (
        (pt.is_integer, "int"),
        (pt.is_floating, "float"),
        (pt.is_boolean, "bool"),
        (pt.is_string, "str"),
        (pt.is_large_string, "str"),
        (pt.is_binary, "bytes"),
        (pt.is_large_binary, "bytes"),
    )
    return next((name for test, name in tests if test(kind)), str(kind))


def check_ids(values: Any, name: str, table: str) -> tuple[Any, str]:
    """``values`` checked as a column of raw ids, and their kind (``"int"``, ``"str"``, ...).

    Missing values of any form, values that cannot be ids (lists, structs)
    and a mix of kinds raise one ValueError naming column ``name`` of
    ``table`` and the rows at fault.  A list becomes a NumPy array of its
    one kind; everything else comes back as it was.
    """
    where = f"column {name!r} of {table}"
    nested = f"{where} holds values of type {{}}; ids must be single values such as ints or strings"
    library = _library(values)
    if library == "pandas" and hasattr(values, "isna"):
        missing = _rows(values.isna())
        if len(missing):
            _refuse_missing(missing, where)
        dtype = values.dtype
        if isinstance(dtype, np.dtype) and dtype.kind in _DTYPE_KINDS:
            return values, _DTYPE_KINDS[dtype.kind]
        if dtype.kind in "iufb" or str(dtype) in ("str", "string"):  # nullable, string types
            return values, _DTYPE_KINDS.get(dtype.kind, "str")
        if str(dtype) == "category":
            return values, _object_kind(values.cat.categories.to_list(), where)
        from pandas.api.types import infer_dtype

        one_kind = {"string": "str", "integer": "int", "floating": "float", "boolean": "bool"}
        inferred = one_kind.get(infer_dtype(values, skipna=False))  # fast, in C
        return values, inferred or _object_kind(values.to_list(), where)
    if library == "polars" and hasattr(values, "is_null"):
        if values.dtype.is_nested():
            raise ValueError(nested.format(values.dtype))
        mask = values.is_null()
        if values.dtype.is_float():
            mask = mask | values.is_nan()
        missing = _rows(mask.to_numpy())
        if len(missing):
            _refuse_missing(missing, where)
        if values.dtype.is_object():
            return values, _object_kind(values.to_list(), where)
        return values, _polars_kind(values.dtype)
    if library == "pyarrow" and hasattr(values, "is_null"):
        import pyarrow.types as pt

        value_type = values.type.value_type if pt.is_dictionary(values.type) else values.type
        if pt.is_nested(value_type):
            raise ValueError(nested.format(value_type))
        missing = _rows(values.is_null(nan_is_null=True).to_numpy(zero_copy_only=False))
        if len(missing):
            _refuse_missing(missing, where)
        return values, _arrow_kind(value_type)
    if not isinstance(values, np.ndarray):  # a list: its values apart (NumPy makes 1, 1.0 one)
        listed = list(values)
        kind = _object_kind(listed, where)
        if kind in _DTYPE_KINDS.values():
            return np.asarray(listed), kind
        array = np.empty(len(listed), object)  # tuples, say: one value each
        for row, value in enumerate(listed):
            array[row] = value
        return array, kind
    if values.ndim != 1:
        raise ValueError(f"{where} must be one column, got shape {values.shape}")
    if values.dtype.kind == "O":
        return values, _object_kind(values.tolist(), where)
    missing = (
        _rows(np.isnan(values))
        if values.dtype.kind in "fc"
        else _rows(np.isnat(values))
        if values.dtype.kind in "mM"
        else _rows(())
    )
    if len(missing):
        _refuse_missing(missing, where)
    return values, _DTYPE_KINDS.get(values.dtype.kind, str(values.dtype))


def same_kind(columns: list[tuple[Any, str]], names: list[str]) -> list[Any]:
    """Columns of ids from several tables, as one kind: the first table's.

    Integral floats elsewhere become the first table's integers (a feature
    table read with floats must not turn integer ids into floats); any other
    mismatch raises ValueError.
    """
    (_, first), out = columns[0], [columns[0][0]]
    for (values, kind), name in zip(columns[1:], names[1:], strict=True):
        if kind != first and kind != "empty" and first != "empty":
            if first == "int" and kind == "float":
                array = np.asarray(values, np.float64)
                if np.all(array == np.round(array)) and np.all(np.abs(array) < 2.0**63):
                    out.append(array.astype(np.int64))
                    continue
            raise ValueError(
                f"the ids of {name} are of kind {kind} where those of {names[0]} are "
                f"{first}; use the same type in both tables"
            )
        out.append(values)
    return out
