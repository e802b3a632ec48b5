"""From raw records and data frames to the matrices a model trains on, and back.

:func:`from_dataframe` builds a data set from a pandas, Polars or PyArrow
table of interactions (and optional tables of features) in vectorised code;
:class:`DatasetBuilder` gives every raw user id, item id and feature name a
column or row index and builds the matrices from records.  Both return a
:class:`RecData`, which keeps the raw ids of its rows and columns
(:class:`IdMap`) so that recommendations come back in raw ids
(:meth:`RecData.recommend`).  :func:`random_train_test_split` holds out a
random share of the interactions for evaluation.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import TYPE_CHECKING

import numpy as np
import scipy.sparse as sp

from orvane._core.checks import as_csr, random_state_for
from orvane._core.float32 import MAX, WeightRangeError, describe_rows, float32_problem, to_float32
from orvane._ingest.dataset import IdMap, RecData, Recommendations
from orvane._ingest.frames import _library, check_ids, column, concat, factorize, same_kind
from orvane._ingest.splits import Encoded, leave_last_out, time_split, timestamp_matrix
from orvane._ingest.splits import item_info as _item_info
from orvane._ingest.weighting import bm25_weight, log_weight, tfidf_weight

if TYPE_CHECKING:
    from collections.abc import Hashable, Iterable, Sequence
    from typing import Any

    from orvane._core.hints import Array, ArrayLike, FloatArray, IntArray, RandomStateLike, Sparse

__all__ = [
    "DatasetBuilder",
    "Encoded",
    "IdMap",
    "RecData",
    "Recommendations",
    "bm25_weight",
    "from_dataframe",
    "leave_last_out",
    "log_weight",
    "normalize_rows",
    "random_train_test_split",
    "tfidf_weight",
    "time_split",
]


class DatasetBuilder:
    """Index raw ids and feature names, then build sparse matrices.

    Users and items are indexed in the order they are first added; so are
    feature names.  With identity features (the default) the feature matrix
    of a side starts with one column per user (item), its identity feature,
    followed by one column per named feature, so that the model learns both a
    vector of its own for every user and item and vectors shared through
    their metadata.

    Add every user, item and feature name before building matrices: the
    column layout is fixed by what is known when a matrix is built.

    Parameters
    ----------
    user_identity_features : bool, default True
        Give every user a feature of its own (the first ``n_users`` columns).
    item_identity_features : bool, default True
        The same for items.

    Examples
    --------
    >>> from orvane.data import DatasetBuilder
    >>> builder = DatasetBuilder()
    >>> builder.add_users(["ann", "bob"])
    >>> builder.add_items(["film-1", "film-2", "film-3"])
    >>> builder.add_item_features(["comedy", "drama"])
    >>> interactions, weights = builder.interactions(
    ...     [("ann", "film-1", 5.0), ("bob", "film-3", 2.0)])
    >>> interactions.toarray()
    array([[1., 0., 0.],
           [0., 0., 1.]], dtype=float32)
    >>> features = builder.item_features([("film-1", ["comedy"]),
    ...                                   ("film-3", {"comedy": 1.0, "drama": 3.0})])
    >>> features.shape
    (3, 5)
    >>> builder.item_feature_index["drama"]
    4
    """

    def __init__(
        self, user_identity_features: bool = True, item_identity_features: bool = True
    ) -> None:
        self.user_identity_features = bool(user_identity_features)
        self.item_identity_features = bool(item_identity_features)
        self.user_index: dict[Hashable, int] = {}
        self.item_index: dict[Hashable, int] = {}
        self._user_feature_names: dict[Hashable, int] = {}
        self._item_feature_names: dict[Hashable, int] = {}

    # -- registration -------------------------------------------------------

    @staticmethod
    def _add(index: dict[Hashable, int], keys: Iterable[Hashable], what: str) -> None:
        if isinstance(keys, (str, bytes)):
            raise TypeError(
                f"{what} must be an iterable of ids, not a single string; wrap it in a list"
            )
        for key in keys:
            try:
                index.setdefault(key, len(index))
            except TypeError:
                raise TypeError(
                    f"{what} must be hashable (str or int), got {type(key).__name__}"
                ) from None

    def add_users(self, user_ids: Iterable[Hashable]) -> None:
        """Register user ids (new ones get the next free index)."""
        self._add(self.user_index, user_ids, "user ids")

    def add_items(self, item_ids: Iterable[Hashable]) -> None:
        """Register item ids (new ones get the next free index)."""
        self._add(self.item_index, item_ids, "item ids")

    def add_user_features(self, names: Iterable[Hashable]) -> None:
        """Register user feature names."""
        self._add(self._user_feature_names, names, "user feature names")

    def add_item_features(self, names: Iterable[Hashable]) -> None:
        """Register item feature names."""
        self._add(self._item_feature_names, names, "item feature names")

    # -- layout -------------------------------------------------------------

    @property
    def users(self) -> IdMap:
        """The registered user ids, as an :class:`IdMap` (row order)."""
        return IdMap(list(self.user_index))

    @property
    def items(self) -> IdMap:
        """The registered item ids, as an :class:`IdMap` (column order)."""
        return IdMap(list(self.item_index))

    @property
    def n_users(self) -> int:
        return len(self.user_index)

    @property
    def n_items(self) -> int:
        return len(self.item_index)

    @property
    def user_feature_index(self) -> dict[Hashable, int]:
        """Column of each named user feature in the user-feature matrix."""
        offset = self.n_users if self.user_identity_features else 0
        return {name: offset + i for name, i in self._user_feature_names.items()}

    @property
    def item_feature_index(self) -> dict[Hashable, int]:
        """Column of each named item feature in the item-feature matrix."""
        offset = self.n_items if self.item_identity_features else 0
        return {name: offset + i for name, i in self._item_feature_names.items()}

    @property
    def user_feature_names(self) -> list[str]:
        """The name of every column of the user-feature matrix (identity columns as ``user:<id>``)."""
        return _feature_names(
            "user", self.user_index, self._user_feature_names, self.user_identity_features
        )

    @property
    def item_feature_names(self) -> list[str]:
        """The name of every column of the item-feature matrix (identity columns as ``item:<id>``)."""
        return _feature_names(
            "item", self.item_index, self._item_feature_names, self.item_identity_features
        )

    def dataset(
        self,
        interactions: Sparse,
        weights: Sparse | None = None,
        user_features: Sparse | None = None,
        item_features: Sparse | None = None,
        item_names: ArrayLike | None = None,
    ) -> RecData:
        """A :class:`RecData` of matrices built by this builder, with its ids and feature names.

        Examples
        --------
        >>> from orvane.data import DatasetBuilder
        >>> b = DatasetBuilder()
        >>> b.add_users(["ann", "bob"]); b.add_items(["x", "y"])
        >>> data = b.dataset(*b.interactions([("ann", "y"), ("bob", "x")]))
        >>> data.users.position("bob"), data.items[1]
        (1, 'y')
        """
        return RecData(
            interactions=interactions,
            users=self.users,
            items=self.items,
            user_features=user_features,
            item_features=item_features,
            user_feature_names=self.user_feature_names if user_features is not None else [],
            item_feature_names=self.item_feature_names if item_features is not None else [],
            item_names=None if item_names is None else np.asarray(item_names),
            weights=weights,
        )

    def _lookup(self, index: Mapping[Hashable, int], key: Hashable, what: str) -> int:
        try:
            return index[key]
        except KeyError:
            raise KeyError(
                f"unknown {what} {key!r}; register it first with add_{what.split()[0]}s"
            ) from None
        except TypeError:
            raise TypeError(f"{what} must be hashable, got {type(key).__name__}") from None

    # -- matrices -----------------------------------------------------------

    def interactions(self, records: Iterable[Sequence[Any]]) -> tuple[Sparse, Sparse]:
        """Interaction and weight matrices from ``(user, item)`` or ``(user, item, weight)``.

        Every record is a positive interaction, so weights must be finite
        and non-negative (a negative weight, such as a dislike, is refused
        rather than turned into a positive); a record must be a tuple (or
        list), not a string.

        Returns
        -------
        interactions : scipy.sparse.csr_matrix of float32, shape (n_users, n_items)
            1 for each recorded pair.
        weights : scipy.sparse.csr_matrix of float32, same shape and structure
            The record's weight (1 when not given); a pair recorded twice gets
            the later weight.

        Examples
        --------
        >>> from orvane.data import DatasetBuilder
        >>> b = DatasetBuilder()
        >>> b.add_users([1, 2]); b.add_items(["x", "y"])
        >>> x, w = b.interactions([(1, "y", 2.5), (2, "x")])
        >>> w.toarray().tolist()
        [[0.0, 2.5], [1.0, 0.0]]
        """
        rows, cols, weights = [], [], []
        for n, record in enumerate(records):
            # A string is a sequence too: "ab" would read as user "a", item "b".
            if isinstance(record, (str, bytes)) or not hasattr(record, "__len__"):
                raise TypeError(
                    f"record {n} is {record!r}, not a (user, item) or (user, item, weight) tuple"
                )
            if len(record) == 2:
                (user, item), weight = record, 1.0
            elif len(record) == 3:
                user, item, weight = record
            else:
                raise ValueError(
                    f"record {n} has {len(record)} fields; expected (user, item) or "
                    "(user, item, weight)"
                )
            weight = float(weight)
            if not np.isfinite(weight):
                raise ValueError(f"record {n} has weight {weight}; weights must be finite")
            if weight < 0:
                raise ValueError(
                    f"record {n} has weight {weight}; weights must be >= 0 (every "
                    "record is a positive interaction and its weight says how much "
                    "it counts): leave out the pairs that are not positives"
                )
            problem = float32_problem(weight)
            if problem is not None:
                raise ValueError(f"record {n} has weight {weight}, which {problem}")
            rows.append(self._lookup(self.user_index, user, "user id"))
            cols.append(self._lookup(self.item_index, item, "item id"))
            weights.append(weight)
        return _interaction_matrices(
            np.asarray(rows, np.int64),
            np.asarray(cols, np.int64),
            np.asarray(weights, np.float32),
            (self.n_users, self.n_items),
            duplicates="last",
        )

    def user_features(
        self,
        records: Iterable[tuple[Hashable, Any]] = (),
        normalize: bool = True,
        identity_weight: float = 1.0,
    ) -> Sparse:
        """The user-feature matrix, shape (n_users, n_user_features).

        Parameters
        ----------
        records : iterable of (user id, features)
            ``features`` is an iterable of feature names (weight 1 each) or a
            mapping from feature name to weight.  Users without a record get
            their identity feature only (or an empty row without identity).
        normalize : bool, default True
            Scale the named features of each row to sum to 1, add the
            identity feature with weight ``identity_weight``, and scale the
            whole row to sum to 1.  Normalised rows keep the size of the
            representations independent of the number of features.  Sums
            are of absolute values (see :func:`normalize_rows`), so negative
            weights keep their sign.
        identity_weight : float, default 1.0
            Weight of the identity feature relative to all named features of
            the row together: 4.0 gives the identity 0.8 of a normalised row
            and the named features 0.2 between them.

        Examples
        --------
        >>> from orvane.data import DatasetBuilder
        >>> b = DatasetBuilder()
        >>> b.add_users(["ann"]); b.add_user_features(["a", "b"])
        >>> row = b.user_features([("ann", ["a", "b"])], identity_weight=2.0).toarray()[0]
        >>> [round(float(v), 3) for v in row]
        [0.667, 0.167, 0.167]
        """
        return self._features(
            records,
            normalize,
            identity_weight,
            self.user_index,
            self._user_feature_names,
            self.user_identity_features,
            "user",
        )

    def item_features(
        self,
        records: Iterable[tuple[Hashable, Any]] = (),
        normalize: bool = True,
        identity_weight: float = 1.0,
    ) -> Sparse:
        """The item-feature matrix, shape (n_items, n_item_features); see :meth:`user_features`."""
        return self._features(
            records,
            normalize,
            identity_weight,
            self.item_index,
            self._item_feature_names,
            self.item_identity_features,
            "item",
        )

    def _features(
        self,
        records: Iterable[tuple[Hashable, Any]],
        normalize: bool,
        identity_weight: float,
        index: dict[Hashable, int],
        names: dict[Hashable, int],
        identity: bool,
        side: str,
    ) -> Sparse:
        identity_weight = _check_identity_weight(identity_weight)
        offset = len(index) if identity else 0
        rows, cols, values = [], [], []
        for row_id, features in records:
            row = self._lookup(index, row_id, f"{side} id")
            pairs = (
                features.items()
                if isinstance(features, Mapping)
                else (
                    (name, 1.0) for name in ([features] if isinstance(features, str) else features)
                )
            )
            for name, weight in pairs:
                weight = float(weight)
                if not np.isfinite(weight):
                    raise ValueError(
                        f"feature {name!r} of {side} {row_id!r} has weight {weight}; "
                        "weights must be finite"
                    )
                rows.append(row)
                cols.append(offset + self._lookup(names, name, f"{side} feature name"))
                values.append(weight)
        return _feature_matrix(
            np.asarray(rows, np.int64),
            np.asarray(cols, np.int64),
            np.asarray(values, np.float32),
            (len(index), offset + len(names)),
            identity,
            normalize,
            identity_weight,
        )


# -- what the builder and from_dataframe share ------------------------------


def _interaction_matrices(
    rows: IntArray, cols: IntArray, weights: Array, shape: tuple[int, int], duplicates: str
) -> tuple[Sparse, Sparse]:
    """Interaction and weight matrices (float32 CSR) of checked records.

    ``duplicates``: a pair recorded more than once gets the ``"last"``
    weight, or the ``"sum"`` of its weights; a sum beyond float32 raises
    :class:`~orvane._core.float32.WeightRangeError` with the input rows of the pair.
    """
    if duplicates == "last":
        keys = rows * max(shape[1], 1) + cols
        _, last = np.unique(keys[::-1], return_index=True)
        keep = len(keys) - 1 - last
        rows, cols, weights = rows[keep], cols[keep], weights[keep]
        weight_matrix = sp.csr_matrix((weights, (rows, cols)), shape=shape, dtype=np.float32)
    else:  # summed in float64, rounded once
        summed = sp.csr_matrix(
            (weights.astype(np.float64), (rows, cols)), shape=shape, dtype=np.float64
        )
        summed.sum_duplicates()
        _, lost = to_float32(summed.data)
        if len(lost):
            row = int(np.searchsorted(summed.indptr, lost[0], side="right") - 1)
            at = np.flatnonzero((rows == row) & (cols == summed.indices[lost[0]]))
            reason = (
                f"the weights of one user-item pair add up to {summed.data[lost[0]]:.4g}, "
                f"which {float32_problem(summed.data[lost[0]])}"
            )
            raise WeightRangeError(f"{describe_rows(at)}: {reason}", at, reason)
        weight_matrix = summed.astype(np.float32)
    weight_matrix.sum_duplicates()
    weight_matrix.sort_indices()
    interactions = weight_matrix.copy()
    interactions.data = np.ones_like(interactions.data)
    return interactions, weight_matrix


def _check_identity_weight(identity_weight: float) -> float:
    identity_weight = float(identity_weight)
    if not (np.isfinite(identity_weight) and identity_weight > 0):
        raise ValueError(f"identity_weight must be a positive number, got {identity_weight}")
    return identity_weight


def _feature_matrix(
    rows: IntArray,
    cols: IntArray,
    values: Array,
    shape: tuple[int, int],
    identity: bool,
    normalize: bool,
    identity_weight: float,
) -> Sparse:
    """A feature matrix (float32 CSR) from the entries of its named features.

    ``cols`` count the identity columns, which come first when ``identity``;
    repeated entries add up.  See :meth:`DatasetBuilder.user_features` for
    ``normalize`` and ``identity_weight``.
    """
    named = sp.csr_matrix((values, (rows, cols)), shape=shape, dtype=np.float32)
    with np.errstate(over="ignore"):
        named.sum_duplicates()
    overflow = np.flatnonzero(~np.isfinite(named.data))
    if len(overflow):  # repeated entries of one feature of one row
        row = int(np.searchsorted(named.indptr, overflow[0], side="right") - 1)
        at = np.flatnonzero((rows == row) & (cols == named.indices[overflow[0]]))
        reason = (
            f"the weights of one feature of one row add up to more than float32 holds ({MAX:.4g})"
        )
        raise WeightRangeError(f"{describe_rows(at, 'value')}: {reason}", at, reason)
    if normalize:
        named = normalize_rows(named)
    if identity:
        diagonal = np.arange(shape[0])
        named = named + sp.csr_matrix(
            (np.full(shape[0], identity_weight, np.float32), (diagonal, diagonal)), shape=shape
        )
    matrix = sp.csr_matrix(named, dtype=np.float32)
    matrix.sort_indices()
    return normalize_rows(matrix) if normalize else matrix


def _feature_names(
    prefix: str, ids: Iterable[Any], names: Iterable[Any], identity: bool
) -> list[str]:
    """Column names of a feature matrix: ``prefix:<id>`` per identity column, then ``names``."""
    return ([f"{prefix}:{i}" for i in ids] if identity else []) + [str(name) for name in names]


def normalize_rows(matrix: Sparse | ArrayLike) -> Sparse:
    """Scale each row of a sparse matrix so that its absolute values sum to 1.

    A row of non-negative weights then sums to 1.  Negative weights keep
    their sign (dividing by the plain sum would flip an all-negative row to
    positive and blow up a row whose weights nearly cancel).  Rows without a
    non-zero value are left as they are.

    Examples
    --------
    >>> import scipy.sparse as sp
    >>> from orvane.data import normalize_rows
    >>> normalize_rows(sp.csr_matrix([[1.0, 3.0], [0.0, 0.0], [-1.0, 1.0]])).toarray().tolist()
    [[0.25, 0.75], [0.0, 0.0], [-0.5, 0.5]]
    """
    if not sp.issparse(matrix):
        matrix = sp.csr_matrix(np.asarray(matrix, dtype=np.float32))
    matrix = as_csr(matrix, "matrix")
    counts = np.diff(matrix.indptr)
    sums = np.asarray(abs(matrix).sum(axis=1), dtype=np.float64).ravel()
    sums[sums == 0] = 1.0
    matrix.data = (matrix.data / np.repeat(sums, counts)).astype(np.float32)
    return matrix


def random_train_test_split(
    interactions: Sparse, test_fraction: float = 0.2, random_state: RandomStateLike = None
) -> tuple[Sparse, Sparse]:
    """Split the stored entries of an interaction matrix at random.

    Each entry lands in exactly one of the two matrices; both keep the full
    shape, so user and item ids mean the same in both.

    Parameters
    ----------
    interactions : scipy.sparse matrix
    test_fraction : float, default 0.2
        Share of the entries held out for the test matrix (rounded down).
    random_state : int, numpy.random.RandomState, numpy.random.Generator or None

    Returns
    -------
    train, test : scipy.sparse.csr_matrix of float32

    Examples
    --------
    >>> import scipy.sparse as sp
    >>> from orvane.data import random_train_test_split
    >>> x = sp.random(20, 10, density=0.5, format="csr", random_state=0)
    >>> train, test = random_train_test_split(x, 0.2, random_state=42)
    >>> train.nnz + test.nnz == x.nnz, test.nnz
    (True, 20)
    """
    if not (isinstance(test_fraction, (int, float)) and 0.0 <= test_fraction <= 1.0):
        raise ValueError(f"test_fraction must be a number in [0, 1], got {test_fraction!r}")
    matrix = as_csr(interactions, "interactions").tocoo()
    rng = random_state_for(random_state)
    order = rng.permutation(matrix.nnz)
    cut = int(np.floor(matrix.nnz * test_fraction))
    test_at, train_at = np.sort(order[:cut]), np.sort(order[cut:])

    def part(at: Array) -> Sparse:
        out = sp.csr_matrix(
            (matrix.data[at], (matrix.row[at], matrix.col[at])),
            shape=matrix.shape,
            dtype=np.float32,
        )
        out.sort_indices()
        return out

    return part(train_at), part(test_at)


# -- data frames --------------------------------------------------------------


def from_dataframe(
    interactions: Any,
    user_col: str,
    item_col: str,
    weight_col: str | None = None,
    *,
    user_features: Any = None,
    item_features: Any = None,
    feature_col: str = "feature",
    feature_weight_col: str | None = None,
    identity_features: bool = True,
    identity_weight: float = 1.0,
    normalize: bool = True,
    duplicates: str = "sum",
    time_col: str | None = None,
    item_info: Any = None,
    item_info_columns: Sequence[str] | None = None,
    item_name_col: str | None = None,
) -> RecData:
    """A data set from a table of interactions, and optionally tables of features.

    Works on pandas, Polars and PyArrow tables (and dicts of arrays) with
    each library's own conversion to NumPy; the matrices are built in
    vectorised code.  Users and items are numbered in the order they first
    appear: in ``interactions``, then in the feature tables (ids that appear
    only there are users or items without interactions).

    Parameters
    ----------
    interactions : table
        One row per interaction; every row is a positive.
    user_col, item_col : str
        The columns of the raw user and item ids: single values of one
        kind (ints or strings; ``1``, ``1.0`` and ``True`` in one column are
        refused, as they would be one id).  Missing values in any form
        (None, NaN, NaT, ``pandas.NA``, nulls) are refused with the rows.
    weight_col : str, optional
        A column of finite, non-negative weights (a rating, a play count);
        they become ``weights`` (and can be passed to ``fit`` as
        ``sample_weight``).  Without it every interaction weighs 1.  A weight
        (or a sum of duplicates) beyond the float32 range, or a non-zero one
        that float32 rounds to 0, is refused with the rows.
    user_features, item_features : table, optional
        Features in long format, one row per (id, feature): the id in the
        column named ``user_col`` (``item_col``), the feature's name in
        ``feature_col`` and, if ``feature_weight_col`` is given, its weight
        (else 1).  Ids of another kind than those of ``interactions`` are
        refused, but integral floats (``2.0``) are taken as integer ids.  Without a table the data set has no feature matrix for
        that side (a model then uses identity features).
    feature_col : str, default "feature"
    feature_weight_col : str, optional
    identity_features : bool, default True
        Start each feature matrix with one identity column per user (item).
    identity_weight : float, default 1.0
        Weight of the identity feature against the named features of a row
        (see :meth:`DatasetBuilder.user_features`).
    normalize : bool, default True
        Normalise each feature row to sum to 1 (see :func:`normalize_rows`).
    duplicates : {"sum", "last"}, default "sum"
        A (user, item) pair that appears more than once weighs the sum of its
        weights (play counts add up), or the weight of its last row.

    Returns
    -------
    RecData
        ``users`` and ``items`` map raw ids to rows and columns and back.

    Examples
    --------
    >>> import pandas as pd                                   # doctest: +SKIP
    >>> from orvane.data import from_dataframe
    >>> plays = {"user": ["ann", "bob", "ann"], "artist": [7, 7, 9], "plays": [3, 1, 5]}
    >>> data = from_dataframe(plays, "user", "artist", "plays")
    >>> data
    RecData(2 users x 2 items, 3 positives)
    >>> data.users.ids.tolist(), data.items.ids.tolist(), data.weights.toarray().tolist()
    (['ann', 'bob'], [7, 9], [[3.0, 5.0], [1.0, 0.0]])
    """
    if duplicates not in ("sum", "last"):
        raise ValueError(f"duplicates must be 'sum' or 'last', got {duplicates!r}")
    if identity_features or normalize:
        identity_weight = _check_identity_weight(identity_weight)
    feature_tables = {"user": user_features, "item": item_features}
    ids = {}
    codes = {}
    for side, id_col in (("user", user_col), ("item", item_col)):
        sources = [(interactions, "interactions")]
        if feature_tables[side] is not None:
            sources.append((feature_tables[side], f"{side}_features"))
        columns = same_kind(
            [check_ids(column(table, id_col, what), id_col, what) for table, what in sources],
            [what for _, what in sources],
        )
        side_codes, uniques = _factorize_together(columns, f"the {side} ids ({id_col!r})")
        codes[side], ids[side] = side_codes, uniques
    n_rows = len(codes["user"][0])
    _same_length("interactions", {user_col: n_rows, item_col: len(codes["item"][0])})
    weights = _weights(interactions, weight_col, n_rows, "interactions")
    try:
        interaction_matrix, weight_matrix = _interaction_matrices(
            codes["user"][0],
            codes["item"][0],
            weights,
            (len(ids["user"]), len(ids["item"])),
            duplicates,
        )
    except WeightRangeError as err:
        message = f"interactions {describe_rows(err.rows)} ({weight_col}): {err.reason}"
        raise WeightRangeError(message, err.rows, err.reason) from None
    features: dict[str, Sparse] = {}
    names: dict[str, list[str]] = {}
    for side, table in feature_tables.items():
        if table is None:
            features[side], names[side] = None, []
            continue
        what = f"{side}_features"
        name_codes, feature_names = factorize(
            check_ids(
                _feature_column(table, feature_col, side, user_col if side == "user" else item_col),
                feature_col,
                what,
            )[0],
            f"the {side} feature names",
        )
        id_col = user_col if side == "user" else item_col
        _same_length(what, {id_col: len(codes[side][1]), feature_col: len(name_codes)})
        values = _weights(
            table, feature_weight_col, len(name_codes), f"{side}_features", signed=True
        )
        offset = len(ids[side]) if identity_features else 0
        try:
            features[side] = _feature_matrix(
                codes[side][1],
                name_codes + offset,
                values,
                (len(ids[side]), offset + len(feature_names)),
                identity_features,
                normalize,
                identity_weight,
            )
        except WeightRangeError as err:
            message = f"{what} {describe_rows(err.rows)} ({feature_weight_col}): {err.reason}"
            raise WeightRangeError(message, err.rows, err.reason) from None
        names[side] = _feature_names(
            side, ids[side].tolist(), feature_names.tolist(), identity_features
        )
    item_ids = IdMap(ids["item"])
    kept, item_names = (
        ({}, None)
        if item_info is None
        else _item_info(item_ids, item_info, item_col, item_info_columns, item_name_col)
    )
    library = _library(interactions)
    return RecData(
        interactions=interaction_matrix,
        users=IdMap(ids["user"]),
        items=item_ids,
        user_features=features["user"],
        item_features=features["item"],
        user_feature_names=names["user"],
        item_feature_names=names["item"],
        weights=weight_matrix if weight_col is not None else None,
        item_names=item_names,
        item_info=kept,
        timestamps=None
        if time_col is None
        else timestamp_matrix(
            codes["user"][0], codes["item"][0], interactions, time_col, interaction_matrix.shape
        ),
        frame=library if library in ("pandas", "polars", "pyarrow") else None,
    )


def _feature_column(table: Any, feature_col: str, side: str, id_col: str) -> Any:
    """The feature-name column of a long feature table; a wide table is told how to become one."""
    from orvane._ingest.frames import column_names

    names = column_names(table)
    if feature_col in names:
        return column(table, feature_col, f"{side}_features")
    others = [name for name in names if name != id_col]
    raise ValueError(
        f"{side}_features has no column {feature_col!r} (its columns: {', '.join(names)}); it must "
        f"be long, one row per ({id_col}, feature). A wide table, one column per attribute, "
        f"becomes long with pandas' table.melt(id_vars={id_col!r}, value_name='feature') or "
        f"Polars' table.unpivot(index={id_col!r}, value_name='feature') (values become the "
        f"feature names{'; e.g. of ' + ', '.join(others[:3]) if others else ''}); or name the "
        "column of feature names with feature_col="
    )


def _factorize_together(columns: list[Any], what: str) -> tuple[list[IntArray], Array]:
    """Codes of each column among the distinct values of all of them (first appearance)."""
    if len(columns) == 1:
        codes, uniques = factorize(columns[0], what)
        return [codes], uniques
    codes, uniques = factorize(concat(columns), what)
    return np.split(codes, np.cumsum([len(c) for c in columns])[:-1]), uniques


def _same_length(what: str, lengths: dict[str, int]) -> None:
    if len(set(lengths.values())) > 1:
        shown = ", ".join(f"{name!r} {length}" for name, length in lengths.items())
        raise ValueError(f"the columns of {what} differ in length ({shown}); give whole columns")


def _weights(
    table: Any, name: str | None, count: int, what: str, signed: bool = False
) -> FloatArray:
    """Column ``name`` of ``table`` as float32 weights (1 without a name), checked."""
    if name is None:
        return np.ones(count, np.float32)
    try:
        values = np.asarray(column(table, name, what), dtype=np.float64)
    except (TypeError, ValueError) as err:
        if "has no column" in str(err):
            raise
        raise ValueError(f"{what} column {name!r} must hold numbers ({err})") from None
    if values.shape != (count,):
        raise ValueError(
            f"the weight column {name!r} of {what} holds {values.size} values for {count} rows; "
            "give one number per row"
        )
    bad = ~np.isfinite(values) if signed else ~(np.isfinite(values) & (values >= 0))
    if bad.any():
        row = int(np.argmax(bad))
        rule = "finite" if signed else "finite and >= 0 (every row is a positive)"
        raise ValueError(f"{what} row {row} has {name} {values[row]}; weights must be {rule}")
    rounded, lost = to_float32(values)
    if len(lost):
        reason = f"{values[lost[0]]:.4g} {float32_problem(values[lost[0]])}"
        raise WeightRangeError(f"{what} {describe_rows(lost)} ({name}): {reason}", lost, reason)
    return rounded
