"""What a fitted model knows of its data: raw ids, item labels, each user's known items.

:class:`ModelIds` is kept with the learned state (``FittedState.ids``) and in
the model file under ``ids/``; :class:`ById` (``model.by_id``) is the one
place where the model speaks raw ids: every verb on it takes and returns
them, while the model's own verbs keep to positions.  A model fitted from a
plain matrix has its positions as raw ids.
"""

from __future__ import annotations

from collections.abc import Hashable, Iterable
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, NamedTuple

import numpy as np
import scipy.sparse as sp

from orvane._core.checks import check_int, csr_from_arrays
from orvane._ingest.dataset import IdMap, RecData, Recommendations
from orvane._io.npz import InvalidArchive

if TYPE_CHECKING:
    from collections.abc import Sequence

    from orvane._core.hints import Array, Sparse
    from orvane._io.npz import NpzReader
    from orvane._query.ann import ItemIndex
    from orvane._query.explain import Explanation
    from orvane._query.fold_in import FoldedUsers
    from orvane.velbrik import Velbrik

__all__ = ["ById", "ModelIds", "Neighbours", "ids_contents", "read_ids", "unpack"]

# Longest id or label kept in a model file, in characters.
MAX_LABEL = 1 << 16


@dataclass
class ModelIds:
    """The raw ids of a fit and the pattern of its training interactions.

    ``users`` and ``items`` are None for a fit on a plain matrix (the
    positions are then the ids).
    """

    known: sp.csr_matrix  # (n_users, n_items), 1.0 at every stored training entry
    users: IdMap | None = None
    items: IdMap | None = None
    item_names: Array | None = None
    item_info: dict[str, Array] = field(default_factory=dict)
    frame: str | None = None
    # Least-squares fits: the weight w of each training entry of ``known``, in
    # its entry order (0 where an entry was not a positive), for explanations
    # by history item; None when the fit kept none.
    weights: Array | None = None
    # The data set's names of the feature columns the fit used (one per column), or None.
    user_feature_names: Array | None = None
    item_feature_names: Array | None = None
    # Positions as ids, made on first use for a fit on a plain matrix.
    _position_maps: dict[int, IdMap] = field(default_factory=dict, repr=False, compare=False)

    @property
    def shape(self) -> tuple[int, int]:
        n_users, n_items = self.known.shape
        return int(n_users), int(n_items)

    def user_map(self) -> IdMap:
        """The raw user ids, or the positions for a fit on a plain matrix."""
        return self.users if self.users is not None else self._positions(0)

    def item_map(self) -> IdMap:
        """The raw item ids, or the positions for a fit on a plain matrix."""
        return self.items if self.items is not None else self._positions(1)

    def _positions(self, axis: int) -> IdMap:
        cached = self._position_maps.get(axis)
        if cached is None:
            cached = self._position_maps[axis] = _positions_map(self.shape[axis])
        return cached

    def feature_names(self, side: str, count: int) -> Array | None:
        """The data set's names of ``count`` feature columns of ``side``, when kept for as many."""
        names: Array | None = getattr(self, f"{side}_feature_names")
        return names if names is not None and len(names) == count else None

    def history(self) -> sp.csr_matrix | None:
        """The training weights as a CSR of ``known``'s pattern, or None without them."""
        if self.weights is None:
            return None
        k = self.known
        return sp.csr_matrix((self.weights, k.indices, k.indptr), shape=k.shape)


def entry_weights(known: sp.csr_matrix, rows: Array, columns: Array, weights: Array) -> Array:
    """``weights`` of the entries (``rows``, ``columns``) placed in the entry order of
    ``known`` (canonical; each given entry one of its own), 0 at the other entries."""
    n_items = known.shape[1]
    starts = np.repeat(np.arange(known.shape[0], dtype=np.int64), np.diff(known.indptr))
    keys = starts * n_items + known.indices
    at = np.searchsorted(keys, np.asarray(rows, np.int64) * n_items + np.asarray(columns))
    out = np.zeros(len(keys), np.float32)
    out[at] = weights
    return out


def _positions_map(n: int) -> IdMap:
    return IdMap(np.arange(n, dtype=np.int64))


def known_pattern(interactions: Sparse) -> sp.csr_matrix:
    """The stored entries of a checked CSR matrix, as 1.0 (float32, canonical)."""
    known = sp.csr_matrix(
        (np.ones(len(interactions.indices), np.float32), interactions.indices, interactions.indptr),
        shape=interactions.shape,
    )
    known.eliminate_zeros()
    return known


def unpack(
    interactions: Any, user_features: Any, item_features: Any
) -> tuple[Any, Any, Any, RecData | None]:
    """The matrices of ``fit``'s arguments: a :class:`RecData` gives its own."""
    if not isinstance(interactions, RecData):
        return interactions, user_features, item_features, None
    data = interactions
    return (
        data.interactions,
        data.user_features if user_features is None else user_features,
        data.item_features if item_features is None else item_features,
        data,
    )


def ids_of_fit(
    data: RecData | None, known: sp.csr_matrix, features: tuple[Any, Any] = (None, None)
) -> ModelIds:
    """The :class:`ModelIds` of a fit on ``data`` (None: a plain matrix) with the user and
    item ``features`` matrices and the ``known`` entries of its interactions (as
    :func:`known_pattern` gives them): the data set's feature names are kept for its own
    feature matrices when they name each column."""
    if data is None:
        return ModelIds(known)
    names: list[Array | None] = []
    for side, used in zip(("user", "item"), features, strict=True):
        listed: Any = getattr(data, f"{side}_feature_names", None)
        own = used is not None and used is getattr(data, f"{side}_features", None)
        fits = own and listed is not None and 0 < len(listed) == np.shape(used)[1]
        names.append(np.asarray(listed, dtype=str) if fits else None)
    return ModelIds(
        known,
        data.users,
        data.items,
        None if data.item_names is None else np.asarray(data.item_names),
        dict(getattr(data, "item_info", None) or {}),
        getattr(data, "frame", None),
        user_feature_names=names[0],
        item_feature_names=names[1],
    )


# -- the model file -----------------------------------------------------------


def _savable(values: Any, what: str) -> Array:
    """``values`` as an array a model file can hold and give back unchanged."""
    array = np.asarray(values)
    if array.dtype.kind == "O":
        listed = array.tolist()
        kinds = {type(value) for value in listed}
        if kinds <= {str}:
            array = np.array(listed, dtype=str) if listed else np.array([], "U1")
        elif kinds <= {int}:
            try:
                array = np.array(listed, dtype=np.int64)
            except OverflowError:
                raise TypeError(f"{what} holds integers too large to be saved") from None
        else:
            raise TypeError(
                f"{what} mixes {', '.join(sorted(kind.__name__ for kind in kinds))}; a model file "
                "keeps ids that are all integers or all strings"
            )
        if array.tolist() != listed:
            raise TypeError(f"{what} holds strings ending in NUL, which cannot be saved")
    if array.dtype.kind not in "biufU":
        raise TypeError(f"{what} must be numbers or strings to be saved, got dtype {array.dtype}")
    if array.dtype.kind == "U" and array.dtype.itemsize // 4 > MAX_LABEL:
        raise TypeError(f"{what} holds strings longer than {MAX_LABEL} characters")
    return array


def ids_contents(ids: ModelIds | None) -> dict[str, Array]:
    """The ``ids/`` members of a model file (refused with a TypeError before any is written)."""
    if ids is None:
        return {}
    contents = {
        "ids/known/indptr": ids.known.indptr.astype(np.int64),
        "ids/known/indices": ids.known.indices.astype(np.int32),
    }
    if ids.users is not None:
        contents["ids/users"] = _savable(ids.users.ids, "the user ids")
    if ids.items is not None:
        contents["ids/items"] = _savable(ids.items.ids, "the item ids")
    if ids.item_names is not None:
        contents["ids/item_names"] = _savable(ids.item_names, "the item names")
    for name, values in ids.item_info.items():
        if not isinstance(name, str) or not name or "\x00" in name or "/" in name:
            raise TypeError(
                f"item_info column {name!r} cannot be saved (a non-empty str without /)"
            )
        contents[f"ids/info/{name}"] = _savable(values, f"item_info[{name!r}]")
    if ids.frame is not None:
        contents["ids/frame"] = np.asarray(ids.frame)
    if ids.weights is not None:
        contents["ids/known/weights"] = ids.weights.astype(np.float32)
    for side in ("user", "item"):
        names = getattr(ids, f"{side}_feature_names")
        if names is not None:
            contents[f"ids/{side}_feature_names"] = _savable(names, f"the {side} feature names")
    return contents


def read_ids(archive: NpzReader, n_users: int, n_items: int) -> ModelIds | None:
    """The ``ids/`` members of a model file of ``n_users`` x ``n_items``, each checked."""
    if "ids/known/indptr" not in archive:
        return None  # a file of an earlier version: positions only
    indptr = archive.array("ids/known/indptr", "iu", shape=(n_users + 1,))
    nnz = int(indptr[-1])
    if not 0 <= nnz <= n_users * n_items:
        raise InvalidArchive(f"its known items claim {nnz} entries")
    indices = archive.array("ids/known/indices", "iu", shape=(nnz,))
    try:
        known = csr_from_arrays(
            np.ones(nnz, np.float32), indices, indptr, (n_users, n_items), "the known items"
        )
    except ValueError as err:
        raise InvalidArchive(str(err).split(";")[0]) from None
    ids = ModelIds(known)
    for key, count, what in (("ids/users", n_users, "user"), ("ids/items", n_items, "item")):
        if key in archive:
            array = archive.array(key, "biufU", shape=(count,))
            if array.dtype.kind == "f" and not np.isfinite(array).all():
                raise InvalidArchive(f"its {what} ids hold NaN or infinite values")
            try:
                id_map = IdMap(array)
            except (TypeError, ValueError) as err:
                raise InvalidArchive(f"its {what} ids are invalid ({err})") from None
            setattr(ids, f"{what}s", id_map)
    if "ids/item_names" in archive:
        ids.item_names = archive.array("ids/item_names", "U", shape=(n_items,))
    for key in archive.keys("ids/info/"):
        ids.item_info[key[len("ids/info/") :]] = archive.array(key, "biufU", shape=(n_items,))
    if "ids/frame" in archive:
        frame = archive.array("ids/frame", "U", shape=()).item()
        if frame not in ("pandas", "polars", "pyarrow"):
            raise InvalidArchive(f"its frame library is {frame!r}")
        ids.frame = frame
    if "ids/known/weights" in archive:
        weights = archive.array("ids/known/weights", "f", shape=(nnz,))
        if not (np.isfinite(weights).all() and (weights >= 0).all()):
            raise InvalidArchive("its training weights hold negative or non-finite values")
        ids.weights = weights.astype(np.float32)
    for side in ("user", "item"):
        key = f"ids/{side}_feature_names"
        if key in archive:
            names = archive.array(key, "U")
            if names.ndim != 1:
                raise InvalidArchive(f"its {side} feature names are not a list")
            setattr(ids, f"{side}_feature_names", names)
    return ids


# -- the raw-id verbs ---------------------------------------------------------


class Neighbours(NamedTuple):
    """Most similar items (or users) in raw ids, one row per neighbour (long format).

    Attributes
    ----------
    query : ndarray
        The raw id each row is a neighbour of.
    neighbour : ndarray
        The raw id of the neighbour.
    cosine : ndarray of float32
        Their cosine similarity.
    rank : ndarray of int64
        1 for the most similar.
    """

    query: Array
    neighbour: Array
    cosine: Array
    rank: Array

    def to_frame(self) -> Any:
        """The rows as a pandas DataFrame (columns query, neighbour, cosine, rank)."""
        return _pandas("Neighbours.to_frame").DataFrame(self._asdict())


def _pandas(what: str) -> Any:
    try:
        import pandas as pd
    except ImportError:
        raise ImportError(f"{what} needs pandas: pip install 'orvane[pandas]'") from None
    return pd


def _listed(raw: Any) -> list[Any]:
    """One raw id (a str is one) or an iterable of them, as a list of Python values."""
    if isinstance(raw, np.ndarray):
        return list(raw.ravel().tolist())
    if isinstance(raw, np.generic):
        return [raw.item()]
    if isinstance(raw, (str, bytes)) or not isinstance(raw, Iterable):
        return [raw]
    return [value.item() if isinstance(value, np.generic) else value for value in raw]


def _is_one(value: object) -> bool:
    return isinstance(value, (str, bytes, np.generic)) or not isinstance(value, Iterable)


class ById:
    """A fitted model's verbs in raw ids: ``model.by_id``.

    Every verb here takes users and items by their raw ids (those of the
    :class:`~orvane.data.RecData` the model was fitted on, or the positions
    for a model fitted on a plain matrix) and answers in raw ids, while the
    model's own verbs keep to positions; integer raw ids are thus never
    mistaken for positions.  The object holds nothing but the model: it
    sees the model as it is at each call.

    Examples
    --------
    >>> from orvane import Velbrik
    >>> from orvane.data import from_dataframe
    >>> plays = {"user": ["ann", "bob", "ann", "cy"], "artist": [7, 7, 9, 4]}
    >>> data = from_dataframe(plays, "user", "artist")
    >>> model = Velbrik(n_components=4, random_state=0).fit(data, epochs=2)
    >>> recs = model.by_id.recommend("ann", n=5)
    >>> recs.user.tolist(), sorted(recs.item.tolist())
    (['ann'], [4])
    """

    def __init__(self, model: Velbrik) -> None:
        self._model = model

    def __repr__(self) -> str:
        return f"<raw-id verbs of {self._model!r}>"

    def _ids(self) -> ModelIds:
        ids: ModelIds | None = self._model._fitted_state().ids
        if ids is None:
            raise ValueError(
                "this model does not know its training interactions (a file of an earlier "
                "version of orvane); fit it again, or use the model's verbs on positions"
            )
        return ids

    def user_positions(self, users: Hashable | Iterable[Hashable]) -> Array:
        """The positions (int64) of raw user ids; KeyError names the first unknown one."""
        return self._ids().user_map().positions(_listed(users))

    def item_positions(self, items: Hashable | Iterable[Hashable]) -> Array:
        """The positions (int64) of raw item ids; KeyError names the first unknown one."""
        return self._ids().item_map().positions(_listed(items))

    def recommend(
        self,
        users: Hashable | Iterable[Hashable] | FoldedUsers,
        n: int = 10,
        *,
        exclude_known: bool = True,
        index: ItemIndex | None = None,
        num_threads: int = 1,
    ) -> Recommendations:
        """Top-``n`` items of users given by raw id, in raw item ids.

        Parameters
        ----------
        users : raw id, iterable of raw ids, or FoldedUsers
            The users (a str is one id).  :class:`~orvane.FoldedUsers` from
            :meth:`fold_in` stand for new users; their rows (0, 1, ...) are
            then the ``user`` column.
        n : int, default 10
            Items per user.
        exclude_known : bool, default True
            Leave out each user's training items (for folded users, the
            items they were folded in from).
        index : ItemIndex, optional
            As in :meth:`orvane.Velbrik.recommend`.
        num_threads : int, default 1

        Returns
        -------
        Recommendations
            Columns user, item, score, rank (1 = best), one row per
            recommendation, best first within each user; fewer than ``n``
            rows for a user with fewer items left.
        """
        from orvane._query.fold_in import FoldedUsers

        ids = self._ids()
        if isinstance(users, FoldedUsers):
            rows: Any = users
            user_column = np.arange(len(users), dtype=np.int64)
            exclude = users.known if exclude_known else None
        else:
            positions = ids.user_map().positions(_listed(users))
            rows, user_column = positions, ids.user_map().ids[positions]
            exclude = ids.known if exclude_known else None
        items, scores = self._model.recommend(
            rows, n=n, exclude=exclude, num_threads=num_threads, index=index
        )
        return _long(user_column, items, scores, ids.item_map().ids)

    def recommend_all(
        self,
        n: int = 10,
        *,
        users: Iterable[Hashable] | None = None,
        exclude_known: bool = True,
        index: ItemIndex | None = None,
        num_threads: int = 1,
    ) -> Any:
        """Top-``n`` items of every user (or of ``users``) as a table of raw ids.

        Parameters
        ----------
        n : int, default 10
        users : iterable of raw ids, optional
            Default: every user of the fit, in order.
        exclude_known : bool, default True
            Leave out each user's training items.
        index : ItemIndex, optional
        num_threads : int, default 1

        Returns
        -------
        DataFrame
            Columns user, item, score, rank, then ``name`` (when the model
            knows item names) and the kept item metadata columns; a Polars
            DataFrame when the model's data came as Polars, else pandas.
        """
        ids = self._ids()
        n_users = ids.shape[0]
        if users is None:
            positions = np.arange(n_users, dtype=np.int64)
        else:
            positions = ids.user_map().positions(_listed(users))
        # Needs the table library before the work.
        polars = ids.frame == "polars"
        if polars:
            try:
                import polars as pl
            except ImportError:
                polars = False
        pd = None if polars else _pandas("recommend_all")
        items, scores = self._model.recommend(
            positions,
            n=n,
            exclude=ids.known if exclude_known else None,
            num_threads=num_threads,
            index=index,
        )
        recs = _long(ids.user_map().ids[positions], items, scores, ids.item_map().ids)
        columns = dict(recs._asdict())
        found = ids.item_map().positions(recs.item) if len(recs.item) else np.zeros(0, np.int64)
        if ids.item_names is not None:
            columns["name"] = ids.item_names[found]
        for name, values in ids.item_info.items():
            columns.setdefault(name, values[found])
        if polars:
            return pl.DataFrame(columns)
        assert pd is not None
        return pd.DataFrame(columns)

    def similar_items(self, items: Hashable | Iterable[Hashable], n: int = 10) -> Neighbours:
        """The ``n`` items most like each item, by raw id (see :meth:`orvane.Velbrik.similar_items`)."""
        item_map = self._ids().item_map()
        positions = item_map.positions(_listed(items))
        found, cosines = self._model.similar_items(positions, n=n)
        return _neighbours(item_map, positions, found, cosines)

    def similar_users(self, users: Hashable | Iterable[Hashable], n: int = 10) -> Neighbours:
        """The ``n`` users most like each user, by raw id (see :meth:`orvane.Velbrik.similar_users`)."""
        user_map = self._ids().user_map()
        positions = user_map.positions(_listed(users))
        found, cosines = self._model.similar_users(positions, n=n)
        return _neighbours(user_map, positions, found, cosines)

    def explain(
        self,
        user: Hashable,
        item: Hashable,
        *,
        user_feature_names: Sequence[Any] | None = None,
        item_feature_names: Sequence[Any] | None = None,
    ) -> Explanation:
        """Why the model scores ``item`` for ``user``, both by raw id (see
        :meth:`orvane.Velbrik.explain`).

        Parameters
        ----------
        user, item : raw id
            One user and one item of the fit.
        user_feature_names, item_feature_names : sequence of str, optional
            As in :meth:`orvane.Velbrik.explain`.

        Returns
        -------
        Explanation
            For ``loss="als"``, ``history`` splits the score by the user's
            training items (named by their raw ids) with the weights the
            fit used.
        """
        ids = self._ids()
        row = int(ids.user_map().positions([user])[0])
        column = int(ids.item_map().positions([item])[0])
        return self._model.explain(
            row,
            column,
            user_feature_names=user_feature_names,
            item_feature_names=item_feature_names,
        )

    def fold_in(
        self, item_lists: Iterable[Iterable[Hashable]], *, epochs: int = 30, num_threads: int = 1
    ) -> FoldedUsers:
        """New users from the raw ids of their items (see :meth:`orvane.Velbrik.fold_in`).

        Parameters
        ----------
        item_lists : iterable of iterables of raw item ids
            One list per new user (``[["a", "b"]]`` for one user).
        epochs : int, default 30
        num_threads : int, default 1

        Returns
        -------
        FoldedUsers
            For :meth:`recommend` here (which excludes their items by
            default) or the model's own verbs.
        """
        epochs = check_int("epochs", epochs, 0)
        item_map = self._ids().item_map()
        if _is_one(item_lists):
            raise TypeError("item_lists must be one iterable of raw item ids per new user")
        rows: list[Array] = [np.zeros(0, np.int64)]
        cols: list[Array] = [np.zeros(0, np.int64)]
        for row, listed in enumerate(item_lists):
            if _is_one(listed):
                raise TypeError(
                    f"item_lists[{row}] is {listed!r}, not a list of raw item ids: give one "
                    "list per new user (fold_in([['a', 'b']]) for one user)"
                )
            positions = item_map.positions(_listed(listed))
            rows.append(np.full(len(positions), row))
            cols.append(positions)
        n_new = len(rows) - 1
        at = (np.concatenate(rows), np.concatenate(cols))
        matrix = sp.csr_matrix((np.ones(len(at[0]), np.float32), at), shape=(n_new, len(item_map)))
        matrix.sum_duplicates()
        matrix.data[:] = 1.0
        return self._model.fold_in(matrix, epochs=epochs, num_threads=num_threads)


def _long(user_column: Array, items: Array, scores: Array, item_ids: Array) -> Recommendations:
    found = items >= 0
    ranks = np.broadcast_to(np.arange(1, items.shape[1] + 1, dtype=np.int64), items.shape)
    return Recommendations(
        user=np.repeat(np.asarray(user_column), found.sum(axis=1)),
        item=item_ids[items[found]],
        score=scores[found],
        rank=ranks[found],
    )


def _neighbours(id_map: IdMap, positions: Array, found: Array, cosines: Array) -> Neighbours:
    ranks = np.broadcast_to(np.arange(1, found.shape[1] + 1, dtype=np.int64), found.shape)
    return Neighbours(
        query=np.repeat(id_map.ids[positions], found.shape[1]),
        neighbour=id_map.ids[found.ravel()],
        cosine=cosines.ravel(),
        rank=ranks.ravel(),
    )
