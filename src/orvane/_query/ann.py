"""Top-n over large catalogues from an index of a model's items.

A score is ``u . i + b_u + b_i``.  The user's bias ``b_u`` is the same for all
of a user's items, so it does not change the user's ranking: the top-n of a
user are the items of largest inner product ``[u, 1] . [i, b_i]``, a maximum
inner-product search.  :class:`ItemIndex` holds the vectors ``[i, b_i]`` of
the items in a faiss index with the inner-product metric (the transform that
turns the search into a Euclidean one measured poorly with the skewed vector
lengths of trained models), either a graph (HNSW, approximate) or a flat
list (every item compared).  :func:`top_items` answers the queries of
``Velbrik.recommend(index=...)``: it fetches more candidates than asked for
so that excluded items can be dropped, scores the candidates with the
model's own kernel (the scores of ``predict``, bit for bit) and orders them
as ``recommend`` does.

faiss is an optional dependency (``pip install 'orvane[ann]'``), imported
only here, and only when an index is built or searched.
"""

from __future__ import annotations

import hashlib
import weakref
from typing import TYPE_CHECKING

import numpy as np

from orvane._core.checks import check_int, check_memory, check_num_threads
from orvane._query.scoring import GRID_BLOCK, empty_lists, exclusion_rows, predict

if TYPE_CHECKING:
    from collections.abc import Iterator
    from typing import Any

    from orvane._core.hints import Array, FloatArray, Sparse
    from orvane._core.state import FittedState
    from orvane.models.velbrik.CLproximity._native_state import FastVelbrik

__all__ = ["KINDS", "ItemIndex", "build", "side_vectors", "top_items"]

KINDS = ("hnsw", "flat")

# Bounds of the graph's parameters.  faiss keeps 2 m links per item (m more
# per upper layer), whatever the catalogue's size, and a search keeps ef
# candidates: larger values than these buy no recall and can ask for more
# memory than a machine has (m = 100,000 on 2,000 items takes 1.6 GB).
MAX_M = 1024
MAX_EF = 1 << 16

# Rows of a feature matrix turned into vectors at a time.
VECTOR_BLOCK = 1 << 16

# A float32 sum of k products is within k * 2**-24 of the exact sum, relative
# to the sum of the products' magnitudes; the model's kernel and faiss each
# make such an error, and the check of "flat" results allows for four times it.
ROUNDING = 4 * 2.0**-24


def _faiss() -> Any:
    try:
        import faiss
    except ImportError:
        raise ImportError(
            "an item index needs faiss: pip install 'orvane[ann]' (or faiss-cpu); "
            "without it, recommend without index= scores every item exactly"
        ) from None
    return faiss


class _Threads:
    """faiss's OpenMP thread count set to ``num_threads`` for a block, then put back."""

    def __init__(self, faiss: Any, num_threads: int) -> None:
        self.faiss, self.num_threads, self.before = faiss, num_threads, 0

    def __enter__(self) -> None:
        self.before = self.faiss.omp_get_max_threads()
        self.faiss.omp_set_num_threads(self.num_threads)

    def __exit__(self, *exc: object) -> None:
        self.faiss.omp_set_num_threads(self.before)


def side_vectors(
    features: Sparse, embeddings: FloatArray, biases: FloatArray, scale: float
) -> FloatArray:
    """float32 ``[latent part, bias]`` of every row of ``features``, as the model builds them.

    As the native kernel does: entry by entry in the row's order, the weight
    is the value times ``scale`` rounded once to float32, and each product
    and each sum is rounded to float32, so that the vectors have the bits of
    the representations the model scores with.
    """
    n_rows, d = features.shape[0], embeddings.shape[1]
    out = np.zeros((n_rows, d + 1), np.float32)
    indptr, indices = features.indptr, features.indices
    weights = (features.data.astype(np.float64) * scale).astype(np.float32)
    for start in range(0, n_rows, VECTOR_BLOCK):
        stop = min(start + VECTOR_BLOCK, n_rows)
        counts = np.diff(indptr[start : stop + 1])
        for entry in range(int(counts.max(initial=0))):
            rows = start + np.flatnonzero(counts > entry)
            at = indptr[rows] + entry
            w, f = weights[at], indices[at]
            out[rows, :d] += w[:, None] * embeddings[f]
            out[rows, d] += w * biases[f]
    return out


def _digest(*parts: Any) -> bytes:
    """A fingerprint of arrays and numbers (their dtype, shape and bytes)."""
    h = hashlib.blake2b(digest_size=16)
    for part in parts:
        if isinstance(part, np.ndarray):
            h.update(f"{part.dtype.str}{part.shape}".encode())
            h.update(memoryview(np.ascontiguousarray(part)).cast("B"))
        else:
            h.update(repr(part).encode())
    return h.digest()


def _item_side(state: FittedState) -> bytes:
    """The fingerprint of what the model scores items with: item parameters and scale."""
    return _digest(
        state.arrays["item_feature_embeddings"],
        state.arrays["item_feature_biases"],
        float(state.native.item_scale),
    )


def _features(ifeat: Sparse) -> bytes:
    return _digest(ifeat.shape, ifeat.indptr, ifeat.indices, ifeat.data)


class ItemIndex:
    """An index of a fitted model's items for fast top-n lists over large catalogues.

    Made by :meth:`orvane.Velbrik.item_index`; given to
    :meth:`~orvane.Velbrik.recommend` and :meth:`~orvane.Velbrik.recommend_all`
    as ``index=``.  It holds the vectors ``[i, b_i]`` of the items (latent
    vector and bias, float32, exactly as the model scores them) in a faiss
    inner-product index, and remembers the parameters and item features it
    was built from: a model fitted or trained since, another model, or other
    item features are refused with a ValueError (changing the model's
    arrays in place is not noticed).

    Attributes
    ----------
    kind : {'hnsw', 'flat'}
    n_items : int
        The items indexed: rows of the item features it was built for.
    n_components : int
    ef_search : int
        'hnsw': breadth of the graph search (at least the number of
        candidates fetched); larger finds more of the exact top-n, slower.
        May be set.
    faiss_index : faiss.Index
        The index itself, for faiss's own tools (read only in spirit:
        adding to it or changing it breaks the correspondence with the
        model's items).

    An ItemIndex pickles (faiss's serialised index; unpickle only what you
    trust, as with any pickle).
    """

    def __init__(
        self,
        kind: str,
        faiss_index: Any,
        n_components: int,
        ef_search: int,
        longest: float,
        item_side: bytes,
        features: bytes,
    ) -> None:
        self.kind = kind
        self.faiss_index = faiss_index
        self.n_items = int(faiss_index.ntotal)
        self.n_components = n_components
        self.ef_search = ef_search
        self._longest = longest  # the largest norm of an item vector [i, b_i]
        self._item_side = item_side
        self._features = features
        # (state, its generation, whether its own item features match) last
        # found to agree with this index, so that a model is compared once.
        self._seen: tuple[weakref.ref[FittedState], int, bool | None] | None = None

    @property
    def ef_search(self) -> int:
        return self._ef_search

    @ef_search.setter
    def ef_search(self, value: int) -> None:
        self._ef_search = check_int("ef_search", value, 1, MAX_EF)

    def __repr__(self) -> str:
        more = f", ef_search={self.ef_search}" if self.kind == "hnsw" else ""
        return f"ItemIndex(kind={self.kind!r}, n_items={self.n_items}{more})"

    def __getstate__(self) -> dict[str, Any]:
        state = {k: v for k, v in vars(self).items() if k not in ("faiss_index", "_seen")}
        state["faiss_index"] = _faiss().serialize_index(self.faiss_index).tobytes()
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        """Take what :meth:`__getstate__` made, every part checked before it is set.

        Anything else (a forged or damaged pickle, a faiss index of another
        kind, size or structure) raises ValueError "not a valid pickled
        ItemIndex: <what>" and sets nothing.  Load pickles only from sources
        you trust.
        """
        faiss_index = _unpickled_index(state)
        vars(self).update(
            {k: v for k, v in state.items() if k != "faiss_index"},
            faiss_index=faiss_index,
            _seen=None,
        )

    def vouch(self, state: FittedState) -> None:
        """Take ``state`` as checked: its item side and item features are those
        of a state :meth:`check` accepted (a copy of it made elsewhere, say on
        another machine), so that it is not fingerprinted again."""
        self._seen = (weakref.ref(state), state.generation, True)

    def check(self, state: FittedState, ifeat: Sparse) -> None:
        """Refuse with a ValueError unless this index was built from ``state`` and ``ifeat``."""
        d = int(state.native.n_components)
        if ifeat.shape[0] != self.n_items or d != self.n_components:
            raise ValueError(
                f"this item index holds {self.n_items} items of {self.n_components} components "
                f"but the model scores {ifeat.shape[0]} items of {d}; build it again with "
                "model.item_index(...) for these item features"
            )
        seen = self._seen
        if seen is None or seen[0]() is not state or seen[1] != state.generation:
            if _item_side(state) != self._item_side:
                raise ValueError(
                    "this item index was built from other parameters (the model was fitted "
                    "or trained since, or it is another model); build it again with "
                    "model.item_index(...)"
                )
            seen = self._seen = (weakref.ref(state), state.generation, None)
        own = ifeat is state.item_features
        same = seen[2] if own and seen[2] is not None else _features(ifeat) == self._features
        if own:
            self._seen = (seen[0], seen[1], same)
        if not same:
            raise ValueError(
                "this item index was built for other item features; pass the item_features "
                "it was built with, or build it again with model.item_index(item_features=...)"
            )


# What a pickled ItemIndex holds: its attributes and their types.
PICKLED_INDEX = {
    "kind": str,
    "n_items": int,
    "n_components": int,
    "_ef_search": int,
    "_longest": float,
    "_item_side": bytes,
    "_features": bytes,
    "faiss_index": bytes,
}


def _unpickled_index(state: object) -> Any:
    """The faiss index of the state of a pickled ItemIndex, all of that state checked."""

    def refuse(problem: str) -> ValueError:
        return ValueError(f"not a valid pickled ItemIndex: {problem}")

    if not isinstance(state, dict) or set(state) != set(PICKLED_INDEX):
        raise refuse(f"its state must be a dict with the keys {', '.join(PICKLED_INDEX)}")
    wrong = [k for k, kind in PICKLED_INDEX.items() if type(state[k]) is not kind]
    if wrong:
        raise refuse(
            f"{', '.join(wrong)} must be of type(s) "
            f"{', '.join(PICKLED_INDEX[k].__name__ for k in wrong)}"
        )
    n, d = state["n_items"], state["n_components"]
    if (
        state["kind"] not in KINDS
        or not 0 <= n <= np.iinfo(np.int32).max
        or not 1 <= d < np.iinfo(np.int32).max
        or not 1 <= state["_ef_search"] <= MAX_EF
        or not (np.isfinite(state["_longest"]) and state["_longest"] >= 0)
        or len(state["_item_side"]) != 16
        or len(state["_features"]) != 16
    ):
        raise refuse("its kind, sizes, ef_search or fingerprints are out of range")
    faiss = _faiss()
    try:
        index = faiss.deserialize_index(np.frombuffer(state["faiss_index"], np.uint8))
    except Exception as err:  # faiss raises RuntimeError with its C++ message
        raise refuse(f"its faiss index cannot be read ({str(err).splitlines()[0]})") from None
    problem = _index_problem(faiss, index, state["kind"], n, d + 1)
    if problem:
        raise refuse(f"its faiss index {problem}")
    return index


def _index_problem(faiss: Any, index: Any, kind: str, n: int, dim: int) -> str | None:
    """What keeps ``index`` from being an index of ``kind`` over ``n`` vectors of ``dim``
    (one faiss can search without reading out of bounds), or None."""
    want = faiss.IndexHNSWFlat if kind == "hnsw" else faiss.IndexFlatIP
    if type(index) is not want:
        return f"is a {type(index).__name__}, not the {want.__name__} of kind {kind!r}"
    if index.d != dim or index.ntotal != n or index.metric_type != faiss.METRIC_INNER_PRODUCT:
        return (
            f"holds {index.ntotal} vectors of {index.d} (inner product: "
            f"{index.metric_type == faiss.METRIC_INNER_PRODUCT}), not {n} of {dim}"
        )
    flat = index if kind == "flat" else faiss.downcast_index(index.storage)
    if (
        not isinstance(flat, faiss.IndexFlat)
        or flat.d != dim
        or flat.ntotal != n
        or faiss.vector_to_array(flat.codes).size != 4 * n * dim
    ):
        return "does not hold its vectors as float32"
    if kind == "flat":
        return None
    graph = index.hnsw
    cum = faiss.vector_to_array(graph.cum_nneighbor_per_level).astype(np.int64)
    levels = faiss.vector_to_array(graph.levels).astype(np.int64)
    offsets = faiss.vector_to_array(graph.offsets).astype(np.int64)
    neighbors = faiss.vector_to_array(graph.neighbors).astype(np.int64)
    ok = (
        len(cum) >= 2
        and cum[0] == 0
        and bool(np.all(np.diff(cum) >= 0))
        and len(levels) == n
        and bool(np.all((levels >= 1) & (levels < len(cum))))
        and len(offsets) == n + 1
        and offsets[0] == 0
        and np.array_equal(np.diff(offsets), cum[levels])
        and len(neighbors) == offsets[-1]
        and bool(np.all((neighbors >= -1) & (neighbors < n)))
        and (
            (n == 0 and graph.entry_point == -1)
            or (
                0 <= graph.entry_point < n
                and graph.max_level == levels.max() - 1 == levels[graph.entry_point] - 1
            )
        )
    )
    return None if ok else "holds a graph that is not well formed"


def index_bytes(kind: str, n_items: int, dim: int, m: int, num_threads: int) -> int:
    """About the memory faiss takes for an index (and our copy of its vectors).

    The vectors twice (ours and faiss's, float32); for a graph, 2 m links
    of 4 bytes per item on its lowest layer and m per item on each upper
    layer (a share 1 / m of the items reach each next layer: 1 / (m - 1)
    upper layers per item in all), a level and an offset per item, and a
    visited-table per building thread.
    """
    vectors = 2 * 4 * n_items * dim
    if kind != "hnsw":
        return vectors
    links = 4 * n_items * (2 * m + m // (m - 1) + 1)
    return vectors + links + 12 * n_items + num_threads * n_items


def build(
    state: FittedState,
    ifeat: Sparse,
    kind: str,
    m: int,
    ef_construction: int,
    ef_search: int,
    num_threads: int,
) -> ItemIndex:
    """An :class:`ItemIndex` of the rows of ``ifeat`` (canonical CSR) for the model of ``state``."""
    if kind not in KINDS:
        raise ValueError(f"kind must be one of {', '.join(map(repr, KINDS))}, got {kind!r}")
    m = check_int("m", m, 2, MAX_M)
    ef_construction = check_int("ef_construction", ef_construction, 1, MAX_EF)
    ef_search = check_int("ef_search", ef_search, 1, MAX_EF)
    num_threads = check_num_threads(num_threads)
    check_memory(
        index_bytes(kind, ifeat.shape[0], state.native.n_components + 1, m, num_threads),
        f"an item index of {ifeat.shape[0]} items" + (f" with m={m}" if kind == "hnsw" else ""),
        "lower m" if kind == "hnsw" else "index fewer items",
    )
    faiss = _faiss()
    vectors = side_vectors(
        ifeat,
        state.arrays["item_feature_embeddings"],
        state.arrays["item_feature_biases"],
        state.native.item_scale,
    )
    dim = vectors.shape[1]
    if kind == "flat":
        index = faiss.IndexFlatIP(dim)
    else:
        index = faiss.IndexHNSWFlat(dim, m, faiss.METRIC_INNER_PRODUCT)
        index.hnsw.efConstruction = ef_construction
        index.hnsw.efSearch = ef_search
    with _Threads(faiss, num_threads):
        index.add(vectors)
    longest = float(
        np.sqrt(np.max(np.sum(np.square(vectors, dtype=np.float64), axis=1), initial=0))
    )
    out = ItemIndex(kind, index, dim - 1, ef_search, longest, _item_side(state), _features(ifeat))
    out._seen = (
        weakref.ref(state),
        state.generation,
        True if ifeat is state.item_features else None,
    )
    return out


def top_items(
    index: ItemIndex,
    native: FastVelbrik,
    ufeat: Sparse,
    ifeat: Sparse,
    users: Array,
    n: int,
    exclude: Sparse | None,
    num_threads: int,
) -> tuple[Array, FloatArray]:
    """The lists of :func:`orvane._query.scoring.top_items`, from the candidates of ``index``.

    Each user starts with ``n`` + its count of excluded items candidates
    (a flat index ``n`` more, whose search costs the same whatever the
    count; rounded up to one of four steps per power of two, so that users
    are searched in few groups), so that after the excluded ones are
    dropped ``n`` are left; a user with fewer left, or (flat index) whose
    n-th exact score is not clear of what faiss's rounding could hide
    beyond the last candidate, is asked again with twice as many, up to the
    whole catalogue.  The candidates are scored by the model's kernel and
    ordered by that score, equal ones by item id.
    """
    n_items = ifeat.shape[0]
    excluded = exclusion_rows(exclude, users, ufeat.shape[0], n_items)
    items, scores = empty_lists(len(users), min(n, n_items))
    width = items.shape[1]
    if items.size == 0:
        return items, scores
    faiss = _faiss()
    queries = side_vectors(
        ufeat[users],
        native.user_feature_embeddings,
        native.user_feature_biases,
        native.user_scale,
    )
    user_biases = queries[:, -1].astype(np.float64)
    queries[:, -1] = 1.0  # [u, 1]
    if excluded is None:
        counts = np.zeros(len(users), np.int64)
        excluded_keys = np.zeros(0, np.int64)
    else:
        counts = np.diff(excluded.indptr).astype(np.int64)
        # Position in the list times n_items plus item: ascending, as the rows are.
        excluded_keys = np.repeat(np.arange(len(users), dtype=np.int64), counts) * n_items
        excluded_keys += excluded.indices
    margin = width if index.kind == "flat" else 0
    fetch = np.minimum(_rounded_up(width + margin + counts), n_items)
    # Room for rounding, per user: the bound on the difference of faiss's
    # inner product and the model's score (less b_u) of an item.
    slack = (
        ROUNDING
        * (queries.shape[1] + 1)
        * (np.abs(user_biases) + np.linalg.norm(queries, axis=1) * index._longest)
    )
    pending = np.arange(len(users))
    with _Threads(faiss, num_threads):
        while len(pending):
            more = []
            for k, group in _groups(pending, fetch[pending]):
                found, approx = _search(faiss, index, queries[group], k)
                keep = found >= 0
                if len(excluded_keys):
                    keys = group[:, None] * n_items + found
                    at = np.minimum(np.searchsorted(excluded_keys, keys), len(excluded_keys) - 1)
                    keep &= excluded_keys[at] != keys
                exact = np.zeros(found.shape, np.float32)
                pairs = np.nonzero(keep)
                exact[pairs] = _scores(
                    native, ufeat, ifeat, users[group][pairs[0]], found[pairs], num_threads
                )
                keep &= ~np.isnan(exact)
                order = np.lexsort((found, -exact, ~keep), axis=1)[:, :width]
                best = np.take_along_axis(found, order, axis=1)
                best_scores = np.take_along_axis(exact, order, axis=1)
                kept = np.take_along_axis(keep, order, axis=1)
                short = kept.sum(axis=1) < width
                if index.kind == "flat":
                    # An item not fetched has faiss score <= the last one fetched.
                    clear = approx[:, -1] + user_biases[group] + slack[group] < best_scores[:, -1]
                    short |= ~clear
                # Asking again helps only where faiss had more to give.
                again = short & (k < n_items) & (found[:, -1] >= 0)
                done = group[~again]
                items[done] = np.where(kept[~again], best[~again], -1)
                scores[done] = np.where(kept[~again], best_scores[~again], np.nan)
                more.append(group[again])
            pending = np.concatenate(more)
            fetch[pending] = np.minimum(2 * fetch[pending], n_items)
    return items, scores


def _scores(
    native: FastVelbrik,
    ufeat: Sparse,
    ifeat: Sparse,
    users: Array,
    items: Array,
    num_threads: int,
) -> FloatArray:
    """The model's scores of the pairs (users[k], items[k]), computed from the
    rows of the users and items involved only: a representation depends on
    its own row alone, and the native call then checks these rows rather
    than whole feature matrices."""
    user_rows, user_at = np.unique(users, return_inverse=True)
    item_rows, item_at = np.unique(items, return_inverse=True)
    return predict(native, ufeat[user_rows], ifeat[item_rows], user_at, item_at, False, num_threads)


def _rounded_up(counts: Array) -> Array:
    """``counts`` rounded up to a multiple of a quarter of their power of two
    (8 stays 8, 9 becomes 10, 130 becomes 160), at most a quarter more."""
    step = 2 ** np.maximum(np.floor(np.log2(np.maximum(counts, 1))).astype(np.int64) - 2, 0)
    rounded: Array = -(-counts // step) * step
    return rounded


def _groups(users: Array, fetch: Array) -> Iterator[tuple[int, Array]]:
    """(k, users to fetch k candidates for), in blocks of at most GRID_BLOCK candidates."""
    for k in np.unique(fetch):
        group = users[fetch == k]
        step = max(1, GRID_BLOCK // int(k))
        for start in range(0, len(group), step):
            yield int(k), group[start : start + step]


def _search(faiss: Any, index: ItemIndex, queries: FloatArray, k: int) -> tuple[Array, Array]:
    """faiss's ``k`` best items (int64, -1 where none) of each query and their inner products."""
    if index.kind == "hnsw":
        params = faiss.SearchParametersHNSW(efSearch=max(index.ef_search, k))
        approx, found = index.faiss_index.search(queries, k, params=params)
    else:
        approx, found = index.faiss_index.search(queries, k)
    return found, approx.astype(np.float64)
