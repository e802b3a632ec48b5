"""From raw records to the matrices a model trains on.

:class:`DatasetBuilder` gives every raw user id, item id and feature name a
column or row index and builds the interaction, weight and feature matrices
from records; :func:`random_train_test_split` holds out a random share of the
interactions for evaluation.
"""

from __future__ import annotations

from collections.abc import Mapping

import numpy as np
import scipy.sparse as sp

from orvane._checks import as_csr, random_state_for

__all__ = ["DatasetBuilder", "random_train_test_split"]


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

    def __init__(self, user_identity_features=True, item_identity_features=True):
        self.user_identity_features = bool(user_identity_features)
        self.item_identity_features = bool(item_identity_features)
        self.user_index = {}
        self.item_index = {}
        self._user_feature_names = {}
        self._item_feature_names = {}

    # -- registration -------------------------------------------------------

    @staticmethod
    def _add(index, keys, what):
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

    def add_users(self, user_ids):
        """Register user ids (new ones get the next free index)."""
        self._add(self.user_index, user_ids, "user ids")

    def add_items(self, item_ids):
        """Register item ids (new ones get the next free index)."""
        self._add(self.item_index, item_ids, "item ids")

    def add_user_features(self, names):
        """Register user feature names."""
        self._add(self._user_feature_names, names, "user feature names")

    def add_item_features(self, names):
        """Register item feature names."""
        self._add(self._item_feature_names, names, "item feature names")

    # -- layout -------------------------------------------------------------

    @property
    def n_users(self):
        return len(self.user_index)

    @property
    def n_items(self):
        return len(self.item_index)

    @property
    def user_feature_index(self):
        """Column of each named user feature in the user-feature matrix."""
        offset = self.n_users if self.user_identity_features else 0
        return {name: offset + i for name, i in self._user_feature_names.items()}

    @property
    def item_feature_index(self):
        """Column of each named item feature in the item-feature matrix."""
        offset = self.n_items if self.item_identity_features else 0
        return {name: offset + i for name, i in self._item_feature_names.items()}

    def _lookup(self, index, key, what):
        try:
            return index[key]
        except KeyError:
            raise KeyError(
                f"unknown {what} {key!r}; register it first with add_{what.split()[0]}s"
            ) from None
        except TypeError:
            raise TypeError(f"{what} must be hashable, got {type(key).__name__}") from None

    # -- matrices -----------------------------------------------------------

    def interactions(self, records):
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
            rows.append(self._lookup(self.user_index, user, "user id"))
            cols.append(self._lookup(self.item_index, item, "item id"))
            weights.append(weight)
        shape = (self.n_users, self.n_items)
        rows = np.asarray(rows, np.int64)
        cols = np.asarray(cols, np.int64)
        weights = np.asarray(weights, np.float32)
        # Keep the last record of a repeated pair.
        keys = rows * max(self.n_items, 1) + cols
        _, last = np.unique(keys[::-1], return_index=True)
        keep = len(keys) - 1 - last
        weight_matrix = sp.csr_matrix(
            (weights[keep], (rows[keep], cols[keep])), shape=shape, dtype=np.float32
        )
        weight_matrix.sort_indices()
        interactions = weight_matrix.copy()
        interactions.data = np.ones_like(interactions.data)
        return interactions, weight_matrix

    def user_features(self, records=(), normalize=True, identity_weight=1.0):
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

    def item_features(self, records=(), normalize=True, identity_weight=1.0):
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

    def _features(self, records, normalize, identity_weight, index, names, identity, side):
        identity_weight = float(identity_weight)
        if not (np.isfinite(identity_weight) and identity_weight > 0):
            raise ValueError(f"identity_weight must be a positive number, got {identity_weight}")
        n_rows = len(index)
        offset = n_rows if identity else 0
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
        shape = (n_rows, offset + len(names))
        named = sp.csr_matrix(
            (
                np.asarray(values, np.float32),
                (np.asarray(rows, np.int64), np.asarray(cols, np.int64)),
            ),
            shape=shape,
            dtype=np.float32,
        )
        named.sum_duplicates()
        if normalize:
            named = normalize_rows(named)
        if identity:
            diagonal = np.arange(n_rows)
            named = named + sp.csr_matrix(
                (np.full(n_rows, identity_weight, np.float32), (diagonal, diagonal)), shape=shape
            )
        matrix = sp.csr_matrix(named, dtype=np.float32)
        matrix.sort_indices()
        return normalize_rows(matrix) if normalize else matrix


def normalize_rows(matrix):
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


def random_train_test_split(interactions, test_fraction=0.2, random_state=None):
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

    def part(at):
        out = sp.csr_matrix(
            (matrix.data[at], (matrix.row[at], matrix.col[at])),
            shape=matrix.shape,
            dtype=np.float32,
        )
        out.sort_indices()
        return out

    return part(train_at), part(test_at)
