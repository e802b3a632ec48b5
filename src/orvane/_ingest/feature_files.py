"""Feature files of the command line: CSV/TSV tables of user or item features.

Two layouts, told apart by their header:

- long: one row per (id, feature), with a column named ``feature`` and,
  optionally, ``weight`` (the feature's weight, else 1);
- wide: one row per id and one column per attribute; a number is the weight
  of the feature named after its column, any other value the feature
  ``column=value`` with weight 1 (an empty cell is no feature).

The rows are aligned to the data set's ids (compared as text, as the file
gives them); ids the data set lacks are ignored, and each matrix starts with
one identity column per user (item) and has its rows normalised, as
:func:`orvane.data.from_dataframe` builds them.
"""

from __future__ import annotations

import csv
import math
from typing import TYPE_CHECKING

import numpy as np

if TYPE_CHECKING:
    from orvane._core.hints import Array, PathLike, Sparse
    from orvane._ingest.dataset import IdMap

__all__ = ["read_features"]


def _number(text: str) -> float | None:
    try:
        value = float(text)
    except ValueError:
        return None
    return value if math.isfinite(value) else None


def read_features(
    path: PathLike,
    id_col: str,
    ids: IdMap,
    side: str,
    sep: str | None = None,
    name_col: str | None = None,
) -> tuple[Sparse, list[str], Array | None]:
    """The feature matrix (identity columns first, rows normalised), its column names,
    and the labels of column ``name_col`` (a wide file's column that is no feature)."""
    from orvane.data import _feature_matrix, _feature_names

    text_ids = {str(key): n for n, key in enumerate(ids)}
    if sep is None:
        sep = "\t" if str(path).lower().endswith((".tsv", ".tab", ".dat")) else ","
    with open(path, newline="", encoding="utf-8") as fh:
        reader = csv.reader(fh, delimiter=sep)
        header = next(reader, None)
        if not header:
            raise ValueError(f"{path}: the file is empty; it needs a header row")
        if id_col not in header:
            raise ValueError(
                f"{path} has no column {id_col!r} (its columns: {', '.join(header)}); "
                f"name the {side} id column as in the interactions"
            )
        at = header.index(id_col)
        long = "feature" in header
        if name_col is not None and name_col not in header:
            raise ValueError(
                f"{path} has no column {name_col!r} (its columns: {', '.join(header)})"
            )
        name_at = -1 if name_col is None else header.index(name_col)
        labels = np.full(len(ids), "", dtype=object)
        rows: list[int] = []
        names: list[str] = []
        weights: list[float] = []
        for line, record in enumerate(reader, start=2):
            if not record:
                continue
            if len(record) != len(header):
                raise ValueError(
                    f"{path}, line {line}: {len(record)} fields where the header has {len(header)}"
                )
            row = text_ids.get(record[at])
            if row is None:
                continue  # a user or item without interactions
            if name_at >= 0:
                labels[row] = record[name_at]
            if long:
                weight = 1.0
                if "weight" in header:
                    number = _number(record[header.index("weight")])
                    if number is None:
                        raise ValueError(f"{path}, line {line}: the weight must be a finite number")
                    weight = number
                rows.append(row)
                names.append(record[header.index("feature")])
                weights.append(weight)
                continue
            for column, cell in enumerate(record):
                if column in (at, name_at) or cell == "":
                    continue
                number = _number(cell)
                rows.append(row)
                if number is None:
                    names.append(f"{header[column]}={cell}")
                    weights.append(1.0)
                else:
                    names.append(header[column])
                    weights.append(number)
    feature_names, codes = np.unique(np.array(names, dtype=str), return_inverse=True)
    n = len(ids)
    matrix = _feature_matrix(
        np.asarray(rows, np.int64),
        codes.astype(np.int64) + n,
        np.asarray(weights, np.float32),
        (n, n + len(feature_names)),
        True,
        True,
        1.0,
    )
    names_out = _feature_names(side, ids.ids.tolist(), feature_names.tolist(), True)
    return matrix, names_out, None if name_col is None else labels.astype(str)
