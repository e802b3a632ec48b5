"""A data set and the raw ids behind its rows and columns.

:class:`IdMap` holds the raw ids of the rows (or columns) of a matrix in
order and finds the position of any of them; :class:`RecData` is an
interaction data set (interactions, weights, feature matrices) with an
:class:`IdMap` for its users and one for its items, so that recommendations
can be asked for and given in raw ids (:meth:`RecData.recommend`, which
returns :class:`Recommendations`).  Every loader, :func:`orvane.data.from_dataframe`
and :class:`orvane.data.DatasetBuilder` produce this one type.
"""

from __future__ import annotations

from collections.abc import Hashable, Iterable, Iterator
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, NamedTuple

import numpy as np
import scipy.sparse as sp
from numpy.typing import NDArray

if TYPE_CHECKING:
    import pandas as pd

    from orvane._ingest.splits import Encoded
    from orvane.velbrik import Velbrik

__all__ = ["IdMap", "RecData", "Recommendations"]


class IdMap:
    """The raw ids of the rows (or columns) of a matrix, and the position of each.

    Indexing gives the raw id at a position (``users[0]``; a slice or an
    array of positions gives an array); :meth:`position` and
    :meth:`positions` go the other way.  Ids must be unique and hashable
    (ints, strings); a NumPy scalar finds the same position as the Python
    value it equals.

    Parameters
    ----------
    ids : array-like, 1-D
        The raw id of each position, in order.

    Examples
    --------
    >>> from orvane.data import IdMap
    >>> users = IdMap(["ann", "bob", "cy"])
    >>> users[1], users.position("cy"), users.positions(["cy", "ann"]).tolist()
    ('bob', 2, [2, 0])
    >>> "dee" in users
    False
    """

    def __init__(self, ids: Iterable[Hashable] | NDArray[Any]) -> None:
        if isinstance(ids, np.ndarray):
            array = ids.copy()  # the map owns its ids
        else:
            listed = list(ids)
            array = np.array(listed)
            # NumPy turns a mix of ints and strings into strings: keep them apart.
            if array.ndim != 1 or array.tolist() != listed:
                array = np.empty(len(listed), object)
                array[:] = listed
        if array.ndim != 1:
            raise ValueError(f"ids must be one-dimensional, got shape {array.shape}")
        array.flags.writeable = False
        try:
            position = {key: i for i, key in enumerate(array.tolist())}
        except TypeError:
            raise TypeError("ids must be hashable (ints or strings)") from None
        if len(position) != len(array):
            for i, key in enumerate(array.tolist()):
                if position[key] != i:
                    raise ValueError(f"ids must be unique; {key!r} appears more than once")
        self.ids: NDArray[Any] = array
        self._position: dict[Hashable, int] = position

    def __len__(self) -> int:
        return len(self.ids)

    def __getitem__(self, index: Any) -> Any:
        """The raw id at ``index`` (an array of them for a slice or an array of positions)."""
        value = self.ids[index]
        return value.item() if isinstance(value, np.generic) else value

    def __iter__(self) -> Iterator[Any]:
        return iter(self.ids.tolist())

    def __contains__(self, key: object) -> bool:
        try:
            return key in self._position
        except TypeError:  # unhashable
            return False

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, IdMap):
            return NotImplemented
        return bool(self.ids.tolist() == other.ids.tolist())

    __hash__ = None  # type: ignore[assignment]  # compared by content, like the arrays it holds

    def __repr__(self) -> str:
        shown = ", ".join(repr(key) for key in self.ids[:3].tolist())
        more = ", ..." if len(self) > 3 else ""
        return f"IdMap({len(self)} ids: {shown}{more})"

    def position(self, key: Hashable) -> int:
        """The position of raw id ``key``; KeyError when it is not one of the ids."""
        try:
            return self._position[key]
        except (KeyError, TypeError):
            raise KeyError(self._unknown(key)) from None

    def positions(self, keys: Iterable[Hashable] | NDArray[Any]) -> NDArray[Any]:
        """The positions (int64) of the raw ids ``keys``; KeyError names the first unknown one."""
        listed = np.asarray(keys, dtype=object).ravel().tolist() if not _is_scalar(keys) else [keys]
        out = np.empty(len(listed), np.int64)
        position = self._position
        try:
            for n, key in enumerate(listed):
                out[n] = position[key]
        except (KeyError, TypeError):
            raise KeyError(self._unknown(listed[n])) from None
        return out

    def _unknown(self, key: object) -> str:
        sample = self.ids[:1].tolist()
        hint = ""
        if sample and type(sample[0]) is not type(key):
            hint = (
                f" (the ids are of type {type(sample[0]).__name__}, this is a {type(key).__name__})"
            )
        return f"unknown id {key!r}{hint}"


def _is_scalar(value: object) -> bool:
    return isinstance(value, (str, bytes)) or np.ndim(value) == 0


class Recommendations(NamedTuple):
    """Top-n lists in raw ids, one row per recommended item (long format).

    Attributes
    ----------
    user : ndarray
        The raw id of the user each row is for.
    item : ndarray
        The raw id of the recommended item.
    score : ndarray of float32
        Its score (higher is better; comparable within one user only).
    rank : ndarray of int64
        Its place in the user's list, 1 for the best.
    """

    user: NDArray[Any]
    item: NDArray[Any]
    score: NDArray[Any]
    rank: NDArray[Any]

    def to_frame(self) -> pd.DataFrame:
        """The lists as a pandas DataFrame with the columns user, item, score, rank."""
        try:
            import pandas as pd
        except ImportError:
            raise ImportError(
                "Recommendations.to_frame needs pandas: pip install 'orvane[pandas]'"
            ) from None
        return pd.DataFrame(self._asdict())


@dataclass
class RecData:
    """An interaction data set, with the raw ids of its users and items.

    Attributes
    ----------
    interactions : scipy.sparse.csr_matrix of float32, shape (n_users, n_items)
        1.0 for each positive interaction.
    users : IdMap
        The raw id of each row of ``interactions`` (``users[row]``,
        ``users.position(raw id)``).  An array of ids given here becomes an
        :class:`IdMap`.
    items : IdMap
        The raw id of each column.
    user_features : scipy.sparse.csr_matrix or None, shape (n_users, n_user_features)
    item_features : scipy.sparse.csr_matrix or None, shape (n_items, n_item_features)
        Identity columns first (when asked for), then metadata features;
        rows normalised as the loader says.  None: no features (a model
        fitted with None uses identity features).
    user_feature_names, item_feature_names : list of str
        The name of each feature column (identity columns are named after
        the id, e.g. ``"user:196"``).
    item_names : ndarray of str or None
        A readable label of each item (the film title for MovieLens).
    weights : scipy.sparse.csr_matrix or None
        The raw value of each positive (the rating for MovieLens, the play
        count for Last.fm), with the structure of ``interactions``.
    item_info : dict of str to ndarray
        Item metadata columns to keep with a model fitted on this data set
        (one value per item; see ``from_dataframe(item_info=...)``).
    timestamps : scipy.sparse.csr_matrix of float64 or None
        The time of each positive (the latest one for a repeated pair),
        with the structure of ``interactions``; used by the time splits of
        :mod:`orvane.data`.
    frame : str or None
        The table library the data came from (``"pandas"``, ``"polars"``,
        ``"pyarrow"``), so that tables given back match it.

    Examples
    --------
    >>> from orvane.datasets import synthetic
    >>> data = synthetic(n_users=30, n_items=20, positives_per_user=4)
    >>> data.users[0], data.items.position(7), data.shape
    (0, 7, (30, 20))
    """

    interactions: sp.csr_matrix
    users: IdMap
    items: IdMap
    user_features: sp.csr_matrix | None = None
    item_features: sp.csr_matrix | None = None
    user_feature_names: list[str] = field(default_factory=list)
    item_feature_names: list[str] = field(default_factory=list)
    item_names: NDArray[Any] | None = None
    weights: sp.csr_matrix | None = None
    item_info: dict[str, NDArray[Any]] = field(default_factory=dict)
    timestamps: sp.csr_matrix | None = None
    frame: str | None = None

    def __post_init__(self) -> None:
        if not isinstance(self.users, IdMap):
            self.users = IdMap(self.users)
        if not isinstance(self.items, IdMap):
            self.items = IdMap(self.items)
        n_users, n_items = self.interactions.shape
        for what, ids, count in (("users", self.users, n_users), ("items", self.items, n_items)):
            if len(ids) != count:
                raise ValueError(
                    f"{what} has {len(ids)} ids for the {count} "
                    f"{'rows' if what == 'users' else 'columns'} of interactions"
                )
        for what, matrix, count in (
            ("user_features", self.user_features, n_users),
            ("item_features", self.item_features, n_items),
            ("weights", self.weights, n_users),
        ):
            if matrix is not None and matrix.shape[0] != count:
                raise ValueError(f"{what} has {matrix.shape[0]} rows, not {count}")
        for name, values in self.item_info.items():
            if len(values) != n_items:
                raise ValueError(f"item_info[{name!r}] has {len(values)} values, not {n_items}")

    @property
    def user_ids(self) -> NDArray[Any]:
        """The raw id of each row (``users.ids``)."""
        return self.users.ids

    @property
    def item_ids(self) -> NDArray[Any]:
        """The raw id of each column (``items.ids``)."""
        return self.items.ids

    @property
    def shape(self) -> tuple[int, int]:
        n_users, n_items = self.interactions.shape
        return n_users, n_items

    def __repr__(self) -> str:
        def count(matrix: sp.csr_matrix | None, what: str) -> str:
            return f", {matrix.shape[1]} {what} features" if matrix is not None else ""

        return (
            f"RecData({self.shape[0]} users x {self.shape[1]} items, "
            f"{self.interactions.nnz} positives"
            f"{count(self.user_features, 'user')}{count(self.item_features, 'item')})"
        )

    def encode(
        self,
        table: Any,
        user_col: str,
        item_col: str,
        weight_col: str | None = None,
        *,
        unknown: str = "drop",
    ) -> Encoded:
        """A table of interactions as a matrix aligned to this data set's users and items.

        For held-out data and new interactions of known users: row u is
        ``users[u]``, column i is ``items[i]``, whatever the order or the
        ids of the table.

        Parameters
        ----------
        table : table
            pandas, Polars or PyArrow table, or a dict of columns.
        user_col, item_col : str
            The columns of raw user and item ids.
        weight_col : str, optional
            Finite, non-negative weights (summed for a repeated pair);
            without it every entry is 1.
        unknown : {"drop", "raise"}, default "drop"
            A row whose user or item is not in this data set is left out
            and counted (``dropped`` of the result), or refused with a
            KeyError that names it.

        Returns
        -------
        Encoded
            ``(interactions, dropped)``: a float32 CSR matrix of this data
            set's shape and the count of rows left out.

        Examples
        --------
        >>> from orvane.data import from_dataframe
        >>> data = from_dataframe({"u": ["a", "b"], "i": [10, 20]}, "u", "i")
        >>> held_out = {"u": ["b", "a", "zed"], "i": [10, 20, 10]}
        >>> matrix, dropped = data.encode(held_out, "u", "i")
        >>> matrix.toarray().tolist(), dropped
        ([[0.0, 1.0], [1.0, 0.0]], 1)
        """
        from orvane._ingest.splits import encode

        return encode(self, table, user_col, item_col, weight_col, unknown)

    def recommend(
        self,
        model: Velbrik,
        user_ids: Hashable | Iterable[Hashable],
        n: int = 10,
        exclude: sp.spmatrix | sp.sparray | None = None,
        num_threads: int = 1,
        as_frame: bool = False,
    ) -> Recommendations | pd.DataFrame:
        """Top-``n`` items for users given by raw id, as raw item ids.

        Parameters
        ----------
        model : Velbrik
            A model fitted on this data set (its rows are these users, its
            items these items).
        user_ids : raw id or iterable of raw ids
            KeyError names the first id that is not one of ``users``.
        n : int, default 10
            Items per user.
        exclude : scipy.sparse matrix, shape (n_users, n_items), optional
            Items not to recommend (typically ``interactions`` or the
            training split), as in :meth:`orvane.Velbrik.recommend`.
        num_threads : int, default 1
        as_frame : bool, default False
            Return a pandas DataFrame (columns user, item, score, rank)
            instead of :class:`Recommendations`.

        Returns
        -------
        Recommendations or pandas.DataFrame
            One row per recommended item, best first within each user.  A
            user with fewer than ``n`` items left after exclusion gets fewer
            rows.

        Examples
        --------
        >>> from orvane import Velbrik
        >>> from orvane.datasets import synthetic
        >>> data = synthetic(n_users=30, n_items=20, positives_per_user=4)
        >>> model = Velbrik(n_components=4, random_state=0).fit(data.interactions)
        >>> recs = data.recommend(model, [3, 5], n=2, exclude=data.interactions)
        >>> recs.user.tolist(), recs.rank.tolist()
        ([3, 3, 5, 5], [1, 2, 1, 2])
        """
        scored = (model.user_features_.shape[0], model.item_features_.shape[0])
        if scored != self.shape:
            raise ValueError(
                f"the model scores {scored[0]} users and {scored[1]} items but this data set "
                f"has {self.shape[0]} users and {self.shape[1]} items; pass a model fitted on "
                "this data set (or on a split of it)"
            )
        rows = self.users.positions(user_ids)  # type: ignore[arg-type]
        items, scores = model.recommend(rows, n=n, exclude=exclude, num_threads=num_threads)
        found = items >= 0
        ranks = np.broadcast_to(np.arange(1, items.shape[1] + 1, dtype=np.int64), items.shape)
        recommendations = Recommendations(
            user=np.repeat(self.users.ids[rows], found.sum(axis=1)),
            item=self.items.ids[items[found]],
            score=scores[found],
            rank=ranks[found],
        )
        return recommendations.to_frame() if as_frame else recommendations
