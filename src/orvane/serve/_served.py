"""One generation of the served model: the model file read once, and what requests need of it.

A :class:`Served` is made from the configured model file and never changed
afterwards: a request takes the current one when it starts and uses only it,
so that a reload (which makes a new one and swaps the reference) never
changes a model under a request in flight.  Everything that does not depend
on the request is computed here, once per generation: the native feature
matrices of the top-n path, the users' known items, the unit item vectors of
similar items, labels and feature names.

Raw ids go through :class:`Ids`, the one place that maps them to positions
and back (from the model's own ids when it has them, else from the ids saved
in its metadata by ``orvane train --save``, else positions).
"""

from __future__ import annotations

import os
import time
from typing import TYPE_CHECKING, Any

import numpy as np
import scipy.sparse as sp

from orvane._core.checks import csr_from_arrays
from orvane._core.native import call
from orvane._ingest.dataset import IdMap
from orvane._query.fold_in import FoldedUsers, native_for
from orvane._query.scoring import top_n
from orvane._query.similar import unit_rows
from orvane.models.velbrik.CLproximity import _topn
from orvane.models.velbrik.CLproximity._native_state import CSRMatrix
from orvane.velbrik import Velbrik

if TYPE_CHECKING:
    from collections.abc import Hashable, Sequence

    from orvane._core.hints import Array, Sparse

__all__ = ["Ids", "Served", "UnknownId", "load_served"]


class UnknownId(KeyError):
    """A raw id the model does not know (answered with 404)."""


class Ids:
    """Raw ids of one side (users or items) to positions and back.

    HTTP hands over ids as strings (paths, query strings) or JSON values;
    an id is looked up as given and, failing that, as the other of int and
    str, so that user ``"196"`` finds user ``196`` and the reverse.
    """

    def __init__(self, ids: IdMap, side: str) -> None:
        self.map, self.side = ids, side
        self.texts: list[str] | None = None
        # The ids as JSON values, looked up by position on every answer.
        self.values = [v if isinstance(v, (int, str)) else str(v) for v in ids.ids.tolist()]
        kind = ids.ids.dtype.kind
        self.integer = kind in "iu"
        self.text = kind in "US" or (kind == "O" and len(ids) > 0 and isinstance(ids.ids[0], str))

    def __len__(self) -> int:
        return len(self.map)

    def position(self, key: Hashable) -> int:
        """The position of raw id ``key``; :class:`UnknownId` when there is none."""
        try:
            return self.map.position(key)
        except KeyError:
            pass
        other: Any = None
        if isinstance(key, str) and self.integer:
            try:
                other = int(key)
            except ValueError:
                other = None
        elif isinstance(key, int) and not isinstance(key, bool) and self.text:
            other = str(key)
        if other is not None and other in self.map:
            return self.map.position(other)
        raise UnknownId(f"unknown {self.side} id {key!r}")

    def positions(self, keys: Sequence[Hashable]) -> Array:
        """The positions (int64) of ``keys``, in order."""
        return np.fromiter((self.position(k) for k in keys), np.int64, len(keys))

    def id(self, position: int) -> Any:
        """The raw id at ``position``, as a JSON value."""
        return self.values[position]

    def search(self, query: str, limit: int) -> list[Any]:
        """Up to ``limit`` raw ids whose text starts with (then contains) ``query``."""
        if self.texts is None:  # made on first use, once per generation
            self.texts = [str(value).lower() for value in self.map]
        query = query.lower()
        starts: list[Any] = []
        contains: list[Any] = []
        for value, text in zip(self.map, self.texts, strict=True):
            if text.startswith(query):
                starts.append(value)
                if len(starts) >= limit:
                    break
            elif query in text and len(contains) < limit:
                contains.append(value)
        return [v if isinstance(v, (int, str)) else str(v) for v in (starts + contains)[:limit]]


def _learned(model: Velbrik, name: str) -> Any:
    """The model's learned attribute ``name``, or None where this model or version has none
    (a model file without ids raises ValueError for them)."""
    try:
        return getattr(model, name)
    except (AttributeError, ValueError):
        return None


def _model_ids(model: Velbrik, n_users: int, n_items: int) -> tuple[IdMap, IdMap, Any, Any]:
    """User ids, item ids, item names and known items of the model (see the module doc)."""
    if _learned(model, "has_ids_"):
        names = _learned(model, "item_names_")
        return (
            _learned(model, "users_"),
            _learned(model, "items_"),
            names,
            _learned(model, "known_items_"),
        )
    meta = model.metadata
    users = IdMap(meta["user_ids"]) if "user_ids" in meta else IdMap(range(n_users))
    items = IdMap(meta["item_ids"]) if "item_ids" in meta else IdMap(range(n_items))
    names = meta.get("item_names")
    known = None
    if "train_indptr" in meta and "train_indices" in meta:
        indices = meta["train_indices"]
        known = csr_from_arrays(
            np.ones(len(indices), np.float32),
            indices,
            meta["train_indptr"],
            (n_users, n_items),
            "the training split saved with the model",
        )
    for what, ids, count in (("user ids", users, n_users), ("item ids", items, n_items)):
        if len(ids) != count:
            raise ValueError(f"the model file holds {len(ids)} {what} for {count} rows")
    if known is None:
        known = _learned(model, "known_items_")
    return users, items, names, known


class Served:
    """The model of one generation and what is computed from it once (see the module doc)."""

    def __init__(
        self, model: Velbrik, generation: int, path: str, stat: Any, threads: int = 1
    ) -> None:
        self.model, self.generation, self.path, self.stat = model, generation, path, stat
        self.threads = threads
        self.loaded_at = time.time()
        state = model._fitted_state()
        self.state = state
        ufeat, ifeat = state.user_features, state.item_features
        self.n_users, self.n_items = ufeat.shape[0], ifeat.shape[0]
        users, items, names, known = _model_ids(model, self.n_users, self.n_items)
        self.users, self.items = Ids(users, "user"), Ids(items, "item")
        self.item_names = None if names is None else [str(n) for n in np.asarray(names)]
        if self.item_names is not None and len(self.item_names) != self.n_items:
            raise ValueError("the model file's item names do not match its items")
        self.known: Sparse | None = None if known is None else sp.csr_matrix(known)
        # The native inputs of the top-n path, made once: the catalogue is
        # packed into the panels the native top-n scores from, so that no
        # request pays for packing it.
        self.native = state.native
        self.ufeat_native = CSRMatrix(ufeat)
        self.ifeat_native = CSRMatrix(ifeat)
        self.panels = packed_items(self.native, self.ifeat_native, self.n_items, threads)
        _, vectors = state.representations(ifeat, "item")
        self.unit_items = unit_rows(vectors)
        self.user_feature_names = _feature_names(model, "user", state.n_user_features)
        self.item_feature_names = _feature_names(model, "item", state.n_item_features)
        self.feature_index = {name: j for j, name in enumerate(self.item_feature_names or [])}
        self.item_texts: list[str] | None = None

    def find_items(self, query: str, limit: int) -> list[int]:
        """Up to ``limit`` items whose id or name contains ``query`` (case ignored)."""
        if self.item_texts is None:  # made on first use, once per generation
            names = self.item_names or [""] * self.n_items
            self.item_texts = [
                f"{self.items.id(j)} {names[j]}".lower() for j in range(self.n_items)
            ]
        query = query.lower()
        found: list[int] = []
        for j, text in enumerate(self.item_texts):
            if query in text:
                found.append(j)
                if len(found) >= limit:
                    break
        return found

    def item_label(self, position: int) -> str | None:
        """The readable name of an item, when the model has names."""
        return None if self.item_names is None else self.item_names[position]

    def known_row(self, user: int) -> Array:
        """The items user ``user`` had in training (sorted int32), empty without them."""
        if self.known is None:
            return np.zeros(0, np.int32)
        k = self.known
        row: Array = k.indices[k.indptr[user] : k.indptr[user + 1]].astype(np.int32)
        return row

    def top_n(self, users: Array, excluded: Sequence[Array], n: int) -> tuple[Array, Array]:
        """The ``n`` best items of each user row, by the model's native top-n over the
        packed catalogue, in one call.

        ``excluded[i]``: the items (sorted unique int32) never picked for
        ``users[i]``.  Scores are those of ``predict``, bit for bit.
        """
        return self._select(self.native, self.ufeat_native, users, excluded, n)

    def top_n_folded(self, users: FoldedUsers, excluded: Array, n: int) -> tuple[Array, Array]:
        """The ``n`` best items of one folded-in user (``excluded`` as in :meth:`top_n`)
        over the packed catalogue: those of ``recommend``, bit for bit, without packing
        the catalogue for the one user."""
        native, ufeat = native_for(self.state, users)  # the items of this generation
        return self._select(native, CSRMatrix(ufeat), np.zeros(1, np.int32), [excluded], n)

    def _select(
        self, native: Any, ufeat: Any, users: Array, excluded: Sequence[Array], n: int
    ) -> tuple[Array, Array]:
        count = len(users)
        width = min(n, self.n_items)
        items = np.full(count * width, -1, np.int32)
        scores = np.full(count * width, np.nan, np.float32)
        exclude = None
        if any(len(e) for e in excluded):
            indptr = np.zeros(count + 1, np.int32)
            np.cumsum([len(e) for e in excluded], out=indptr[1:])
            indices = np.concatenate(excluded).astype(np.int32, copy=False)
            matrix = sp.csr_matrix(
                (np.ones(len(indices), np.float32), indices, indptr), shape=(count, self.n_items)
            )
            exclude = CSRMatrix(matrix)
        if width:
            call(
                _topn,
                "top_n_packed",
                panels=self.panels,
                item_features=self.ifeat_native,
                user_features=ufeat,
                user_ids=np.ascontiguousarray(users, np.int32),
                exclude=exclude,
                n=width,
                items=items,
                scores=scores,
                model=native,
                num_threads=self.threads,
            )
        return items.reshape(count, width), scores.reshape(count, width)

    def similar(self, item: int, n: int) -> tuple[Array, Array]:
        """The ``n`` items most like ``item`` by cosine: those of ``similar_items``."""
        width = min(n, max(self.n_items - 1, 0))
        grid = (self.unit_items[item] @ self.unit_items.T).astype(np.float32)[None, :]
        grid[0, item] = -np.inf
        top, cosines = top_n(grid, width)
        return top[0], cosines[0]


def packed_items(native: Any, item_features: Any, n_items: int, threads: int) -> Array:
    """The catalogue packed once for the native ``top_n_packed`` (float32 panels)."""
    width = int(_topn._panel_width())
    count = -(-n_items // width)
    panels = np.empty(count * (int(native.n_components) + 1) * width, np.float32)
    call(
        _topn,
        "pack_items",
        item_features=item_features,
        model=native,
        panels=panels,
        num_threads=threads,
    )
    return panels


def _feature_names(model: Velbrik, side: str, count: int) -> list[str] | None:
    """The names of the data set the model was fitted on, else those of its metadata."""
    ids = model._fitted_state().ids
    kept = None if ids is None else ids.feature_names(side, count)
    return _names(model.metadata.get(f"{side}_feature_names") if kept is None else kept, count)


def _names(names: Any, count: int) -> list[str] | None:
    if names is None:
        return None
    listed = [str(n) for n in np.asarray(names).ravel().tolist()]
    return listed if len(listed) == count else None


def file_stat(path: str) -> tuple[int, int, int]:
    """What tells a changed model file: inode, size and modification time."""
    st = os.stat(path)
    return st.st_ino, st.st_size, st.st_mtime_ns


def load_served(path: str, generation: int, threads: int = 1) -> Served:
    """Read the model file at ``path`` into a :class:`Served` whose top-n calls use
    ``threads`` threads (the lists are the same for any number); ValueError or
    OSError if the file is bad."""
    stat = file_stat(path)
    model = Velbrik.load(path)
    return Served(model, generation, path, stat, threads)
