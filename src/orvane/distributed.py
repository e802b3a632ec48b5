"""Recommendation, evaluation and training on a Dask cluster.

Three calls take the work of one machine to many, through a
:class:`distributed.Client` (``pip install 'orvane[dask]'``):

- :func:`recommend`, the top-n lists of many users;
- :func:`evaluate`, the metrics of :func:`orvane.evaluation.evaluate`;
- :func:`fit`, training split by users over the workers.

The first two split the users into blocks of rows.  The item side of the
model goes to every worker once (scattered with ``broadcast=True``); each
task carries its block's feature, exclusion and test rows and the
parameters of the user features they use, and runs the single-process
function on them, so the results are those of :meth:`orvane.Velbrik.recommend` and
:func:`orvane.evaluation.evaluate`, bit for bit, whatever the number of
workers or the size of the blocks.  ``client=None`` uses the current client
(:func:`distributed.default_client`): ``Client()`` starts a cluster on this
machine, ``Client("tcp://scheduler:8786")`` connects to a running one.

A task that fails makes the call raise.  Dask runs the blocks of a worker
that died again on the others; a block it gives up on
(``distributed.KilledWorker``), or the loss of the only copy of the model's
item side (Dask keeps fewer copies of data no task waits for), fails the
call with the error.  No call returns a part of its results.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import contextlib
import glob
import math
import os
import re
import secrets
import shutil
import time
from typing import TYPE_CHECKING

import numpy as np
import scipy.sparse as sp

from orvane._cluster import als_shards as _als_shards
from orvane._cluster.shards import Shard, merge, plan
from orvane._cluster.wire import aligned as _aligned
from orvane._core.checks import (
    as_csr,
    as_ids,
    check_int,
    check_num_threads,
    csr_rows,
    random_state_for,
    sparse_shape,
)
from orvane._core.guard import trains
from orvane._core.params import check_hyperparameters
from orvane._core.state import SIDES, FittedState, initial_arrays, state_arrays
from orvane._query.ann import ItemIndex
from orvane._query.fold_in import FoldedUsers
from orvane._train.training import checked_inputs
from orvane.velbrik import Velbrik

if TYPE_CHECKING:
    from collections.abc import Sequence
    from typing import Any

    from orvane._cluster.shards import Change
    from orvane._core.hints import Array, ArrayLike, FloatArray, IntArray, PathLike, Sparse

__all__ = ["evaluate", "fit", "recommend"]

# The most users of one block of recommend and evaluate.
MAX_BLOCK = 65536
# Blocks per worker thread when the caller does not set a block size: enough
# for the scheduler to balance uneven workers and to rerun a lost block cheaply.
BLOCKS_PER_THREAD = 4
# Seconds between two checks that the workers of a fit are still there.
POLL_SECONDS = 1.0


def _client(client: Any) -> Any:
    """``client``, or the current Dask client when None."""
    try:
        from distributed import default_client
    except ImportError:
        raise ImportError(
            "orvane.distributed needs Dask's distributed scheduler: pip install 'orvane[dask]'"
        ) from None
    if client is not None:
        return client
    try:
        return default_client()
    except ValueError:
        raise ValueError(
            "no Dask client: pass client=..., or create one first "
            "(distributed.Client('tcp://scheduler:8786') connects to a running cluster, "
            "distributed.Client() starts one on this machine)"
        ) from None


def _fitted(model: Any) -> Velbrik:
    if not isinstance(model, Velbrik):
        raise TypeError(f"model must be an orvane Velbrik, got {type(model).__name__}")
    model._fitted_state()  # raises when not fitted
    return model


def _blocks(n: int, block_size: int | None, client: Any) -> list[tuple[int, int]]:
    """Consecutive ranges covering ``range(n)``."""
    if block_size is None:
        threads = max(1, sum(client.nthreads().values()))
        block_size = max(1, min(MAX_BLOCK, math.ceil(n / (BLOCKS_PER_THREAD * threads))))
    else:
        block_size = check_int("block_size", block_size, 1)
    return [(a, min(a + block_size, n)) for a in range(0, n, block_size)]


def _gather(client: Any, futures: list[Any]) -> list[Any]:
    """The results of ``futures`` in order; all of them or an exception."""
    try:
        return list(client.gather(futures))
    except (concurrent.futures.CancelledError, asyncio.CancelledError) as error:
        _cancel(client, futures)
        raise RuntimeError(
            "a worker left the cluster with data the call needed (the model's item side, "
            "which Dask may keep on one worker only, or blocks that cannot be run again); "
            "nothing is returned: call again"
        ) from error
    except BaseException:
        _cancel(client, futures)
        raise


def _cancel(client: Any, futures: list[Any]) -> None:
    """Stop the tasks of ``futures`` that have not finished (the others are released)."""
    client.cancel([future for future in futures if not future.done()])


# -- what the workers score with ----------------------------------------------


class _Catalogue:
    """The item side of a fitted model: what every block of users is scored against.

    It goes to every worker once.  A block brings the parameters of the
    user features its users use (:func:`_user_part`), and :meth:`model`
    makes of both a model over those features alone, renumbered in
    increasing order, which scores the block's users exactly as the whole
    model does: a user's representation adds the same terms in the same
    order.  The accumulators, which scoring does not read, are not sent.
    """

    def __init__(self, model: Velbrik) -> None:
        state = model._fitted_state()
        self.hyperparameters = model.get_params()
        self.params = dict(state.params)
        self.scales = (float(state.native.item_scale), float(state.native.user_scale))
        self.item_features = state.item_features
        self.items = {name: state.arrays[name] for name in _PARAMETERS["item"]}
        self.zeros: dict[str, FloatArray] = {}

    def __getstate__(self) -> dict[str, Any]:
        return {**vars(self), "zeros": {}}

    def model(self, part: tuple[Sparse, FloatArray, FloatArray]) -> Velbrik:
        """A model of the catalogue and of the user features of one block."""
        rows, embeddings, biases = part
        if not self.zeros:  # once per worker: aligned inputs, the accumulators
            self.items = _aligned(self.items)
            self.item_features = _aligned(self.item_features)
            self.zeros = {
                name: np.zeros_like(self.items[like])
                for name, like in _ACCUMULATORS["item"].items()
            }
        arrays = {**self.items, **self.zeros}
        arrays["user_feature_embeddings"], arrays["user_feature_biases"] = embeddings, biases
        for name, like in _ACCUMULATORS["user"].items():
            arrays[name] = np.zeros_like(arrays[like])
        model = Velbrik(**self.hyperparameters)
        model._commit(
            FittedState.create(arrays, self.params, rows, self.item_features, scales=self.scales)
        )
        return model


_PARAMETERS = {side: [spec.name for spec in state_arrays(side, "params")] for side in SIDES}
# Per side, each accumulator and the parameter array it has the shape of.
_ACCUMULATORS = {
    side: {spec.name: spec.parameter for spec in state_arrays(side, accumulator=True)}
    for side in SIDES
}


def _user_part(state: FittedState, rows: Sparse) -> tuple[Sparse, FloatArray, FloatArray]:
    """The feature rows of a block, over the columns they use, and those columns' parameters."""
    columns = np.unique(rows.indices)
    if not len(columns):
        columns = np.zeros(1, np.int64)  # users without features: one unused column
    local = sp.csr_matrix(
        (rows.data, np.searchsorted(columns, rows.indices).astype(np.int32), rows.indptr),
        shape=(rows.shape[0], len(columns)),
    )
    return (
        local,
        state.arrays["user_feature_embeddings"][columns],
        state.arrays["user_feature_biases"][columns],
    )


# -- recommend ----------------------------------------------------------------


def _recommend_block(
    catalogue: _Catalogue,
    users: IntArray,
    part: tuple[Sparse, FloatArray, FloatArray],
    exclude: Sparse | None,
    item_features: Sparse | None,
    n: int,
    num_threads: int,
    path: str | None,
    index: ItemIndex | None = None,
    raw_ids: tuple[Array, Array] | None = None,
) -> Any:
    """The lists of one block: the arrays, or the number of rows written to ``path``
    (in raw ids with ``raw_ids``: those of the block's users, those of every item)."""
    part, exclude, item_features = _aligned((part, exclude, item_features))
    model = catalogue.model(part)
    if index is not None:
        # The client checked the index against the model whose item side
        # this catalogue is a copy of.
        index.vouch(model._fitted_state())
    items, scores = model.recommend(
        np.arange(len(users)), n, exclude, part[0], item_features, num_threads, index=index
    )
    if path is None:
        return items, scores
    import pandas as pd

    picked = items >= 0
    ranks = np.broadcast_to(np.arange(1, items.shape[1] + 1, dtype=np.int32), items.shape)
    user_column, item_column = users.astype(np.int64), items[picked]
    if raw_ids is not None:
        user_column, item_column = raw_ids[0], raw_ids[1][item_column]
    frame = pd.DataFrame(
        {
            "user": np.repeat(user_column, picked.sum(axis=1)),
            "item": item_column,
            "score": scores[picked],
            "rank": ranks[picked],
        }
    )
    # Whole or not at all: a file under its final name is complete.  An
    # earlier attempt at this block, on a worker that died while writing,
    # may have left its partial file: it goes.
    for stale in glob.glob(f"{glob.escape(path)}.*.partial"):
        with contextlib.suppress(FileNotFoundError):
            os.remove(stale)
    partial = f"{path}.{secrets.token_hex(8)}.partial"
    try:
        frame.to_parquet(partial, index=False)
        os.replace(partial, path)
    finally:
        if os.path.exists(partial):
            os.remove(partial)
    return len(frame)


def recommend(
    model: Velbrik,
    users: ArrayLike | None = None,
    n: int = 10,
    exclude: Sparse | None = None,
    client: Any = None,
    *,
    user_features: Sparse | None = None,
    item_features: Sparse | None = None,
    output: PathLike | None = None,
    overwrite: bool = False,
    block_size: int | None = None,
    num_threads: int = 1,
    index: ItemIndex | None = None,
    by_id: bool = False,
) -> Any:
    """Top-``n`` items of many users, on the workers of a Dask cluster.

    The lists of :meth:`orvane.Velbrik.recommend` (same order, exclusion and
    scores, bit for bit), computed a block of users per task.

    Parameters
    ----------
    model : Velbrik
        A fitted model.  Its item side goes once to every worker, the
        parameters of the user features a block uses with the block.
    users : array of int, optional
        Rows of the user features (as in :meth:`~orvane.Velbrik.recommend`);
        default: every row.
    n : int, default 10
        Items per user.
    exclude : scipy.sparse matrix, shape (n_users, n_items), optional
        Items not to recommend, as in :meth:`~orvane.Velbrik.recommend`; the
        rows of a block's users go with its task.
    client : distributed.Client, optional
        Default: the current client.
    user_features, item_features : scipy.sparse matrix, optional
        As in :meth:`~orvane.Velbrik.recommend`.  The item features go once
        to every worker, the user-feature rows of a block with its task.
    output : str or path, optional
        A folder to write the lists to instead of returning them, for runs
        whose results would not fit in the client's memory: one Parquet file
        per block, ``part-00000.parquet``, ... in user order, with the
        columns ``user``, ``item``, ``score`` and ``rank`` (1 = best) of
        :meth:`~orvane.Velbrik.recommend_all` with ``as_frame=True``, one
        row per recommendation.  The workers write the files, so the folder
        must be one they and the client all reach under that name (a shared
        file system).  The files are written to a new folder beside it,
        which takes the folder's place once every part is there: a call that
        fails leaves the folder as it was, and no file of another run is
        ever mixed in.  A folder that is not empty is refused unless
        ``overwrite``.
    overwrite : bool, default False
        Replace the part files of an earlier run in ``output``.  Only a
        folder that holds nothing but ``part-*.parquet`` files is replaced.
    block_size : int, optional
        Users per task; default: about four blocks per worker thread, at
        most 65536 users each.  The result does not depend on it.
    num_threads : int, default 1
        Threads per task.
    index : ItemIndex, optional
        Pick each user's items among the candidates of an index of the
        model's items (:meth:`~orvane.Velbrik.item_index`), as
        :meth:`~orvane.Velbrik.recommend` does with ``index=``; it is checked
        against the model here and goes once to every worker.
    by_id : bool, default False
        Speak raw ids, as ``model.by_id`` does: ``users`` holds raw user
        ids (default: every user of the fit), each user's training items
        are excluded unless ``exclude`` is given, and the lists come as a
        pandas DataFrame (columns user, item, score, rank) whose user and
        item columns hold raw ids, as do the Parquet files of ``output``.
        Not with ``user_features``.

    Returns
    -------
    (items, scores)
        As :meth:`~orvane.Velbrik.recommend` returns them; with ``output``,
        the list of the files written, in user order; with ``by_id``, a
        pandas DataFrame.
    """
    _fitted(model)
    if isinstance(users, FoldedUsers):
        raise TypeError(
            "folded users are few and scored on the client: call model.recommend(folded, ...)"
        )
    n = check_int("n", n, 1)
    num_threads = check_num_threads(num_threads)
    client = _client(client)
    state = model._fitted_state()
    ufeat, ifeat = state.scoring_features(user_features, item_features)
    n_users, n_items = ufeat.shape[0], ifeat.shape[0]
    raw = None
    if by_id:
        users, exclude, raw = _raw_ids(model, users, exclude, user_features)
    ids = np.arange(n_users, dtype=np.int32) if users is None else as_ids(users, n_users, "users")
    if exclude is not None:
        shape = sparse_shape(exclude, "exclude")
        if shape != (n_users, n_items):
            raise ValueError(
                f"exclude has shape {shape} but the model scores {n_users} users and "
                f"{n_items} items; pass the interaction matrix of the same users and items"
            )
        if exclude.format != "csr":
            exclude = as_csr(exclude, "exclude")
    folder = None
    if output is not None:
        try:
            import pandas  # noqa: F401
            import pyarrow  # noqa: F401
        except ImportError:
            raise ImportError(
                "output= writes Parquet files with pandas and PyArrow: pip install 'orvane[dask]'"
            ) from None
        folder = _check_output(output, overwrite)
    if index is not None:
        if not isinstance(index, ItemIndex):
            raise TypeError(
                f"index must be an ItemIndex from model.item_index(...), got {type(index).__name__}"
            )
        index.check(state, ifeat)
    blocks = _blocks(len(ids), block_size, client)
    [shared] = client.scatter([_Catalogue(model)], broadcast=True, hash=False)
    [index_shared] = client.scatter([index], broadcast=True, hash=False)
    [items_shared] = client.scatter(
        [None if item_features is None else ifeat], broadcast=True, hash=False
    )
    [raw_items] = client.scatter([None if raw is None else raw[1]], broadcast=True, hash=False)
    staging = None if folder is None else _new_folder(folder, "new")
    futures, paths = [], []
    for k, (a, b) in enumerate(blocks):
        block = ids[a:b]
        path = None if staging is None else os.path.join(staging, _part(k))
        paths.append(path)
        futures.append(
            client.submit(
                _recommend_block,
                shared,
                block,
                _user_part(state, ufeat[block]),
                None if exclude is None else csr_rows(exclude, block, "exclude"),
                items_shared,
                n,
                num_threads,
                path,
                index_shared,
                None if raw is None else (raw[0][block], raw_items),
                pure=False,
            )
        )
    if folder is not None and staging is not None:
        try:
            _gather(client, futures)
            _install(staging, folder, len(blocks))
        finally:
            shutil.rmtree(staging, ignore_errors=True)  # what a failed call wrote
        return [os.path.join(folder, _part(k)) for k in range(len(blocks))]
    results = _gather(client, futures)
    if raw is not None:
        return _raw_frame(raw, ids, results, min(n, n_items))
    width = min(n, n_items)
    if not results:
        return np.empty((0, width), np.int64), np.empty((0, width), np.float32)
    return (
        np.concatenate([items for items, _ in results]),
        np.concatenate([scores for _, scores in results]),
    )


def _part(k: int) -> str:
    return f"part-{k:05d}.parquet"


_PART = re.compile(r"part-\d{5,}\.parquet")


def _check_output(output: PathLike, overwrite: bool) -> str:
    """The real path of the ``output`` folder, once it may be written (or replaced)."""
    if not isinstance(overwrite, bool):
        raise TypeError(f"overwrite must be True or False, got {overwrite!r}")
    folder = os.path.realpath(os.fspath(output))
    if os.path.lexists(folder) and not os.path.isdir(folder):
        raise NotADirectoryError(f"output {folder} exists and is not a folder")
    entries = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
    if entries and not overwrite:
        raise FileExistsError(
            f"output {folder} is not empty ({len(entries)} entries): pass overwrite=True "
            "to replace the part files of an earlier run, or choose another folder"
        )
    others = [name for name in entries if not _PART.fullmatch(name)]
    if others:
        raise FileExistsError(
            f"output {folder} holds files that are not part files of recommend "
            f"({', '.join(others[:3])}{', ...' if len(others) > 3 else ''}); "
            "overwrite replaces only a folder of part-*.parquet files: choose another folder"
        )
    os.makedirs(os.path.dirname(folder), exist_ok=True)
    return folder


def _new_folder(folder: str, what: str) -> str:
    """A new hidden folder on the file system of ``folder``, so that renames are atomic.

    It goes beside ``folder``, or into it when ``folder`` is a mount point
    (the parent is then on another file system, perhaps not a shared one).
    """
    parent, name = os.path.split(folder)
    if os.path.ismount(folder):
        parent = folder
    path = os.path.join(parent, f".{name}.{secrets.token_hex(6)}.orvane-{what}")
    if what == "new":
        os.mkdir(path)
    return path


def _install(staging: str, folder: str, parts: int) -> None:
    """Put the complete ``staging`` folder in the place of ``folder``."""
    missing = [
        _part(k) for k in range(parts) if not os.path.isfile(os.path.join(staging, _part(k)))
    ]
    if missing:
        raise RuntimeError(
            f"recommend wrote no {missing[0]} ({len(missing)} of {parts} parts missing) although "
            "its task finished: do the workers and the client see the same folder under "
            f"{folder}? The output is left as it was"
        )
    for debris in glob.glob(os.path.join(glob.escape(staging), "*.partial")):
        os.remove(debris)  # of an attempt on a worker that died; its block ran again
    if os.path.dirname(staging) == folder:
        # A mount point cannot be renamed: its old parts go, then the new
        # ones move in, each in one rename.
        for name in os.listdir(folder):
            if _PART.fullmatch(name):
                os.remove(os.path.join(folder, name))
        for k in range(parts):
            os.replace(os.path.join(staging, _part(k)), os.path.join(folder, _part(k)))
        shutil.rmtree(staging, ignore_errors=True)
        return
    if not os.path.isdir(folder) or not os.listdir(folder):
        os.replace(staging, folder)  # a missing or empty folder: one atomic rename
        return
    old = _new_folder(folder, "old")
    os.rename(folder, old)
    try:
        os.rename(staging, folder)
    except BaseException:
        os.rename(old, folder)
        raise
    shutil.rmtree(old, ignore_errors=True)


def _raw_ids(
    model: Velbrik, users: Any, exclude: Sparse | None, user_features: Sparse | None
) -> tuple[IntArray | None, Sparse, tuple[Array, Array]]:
    """``recommend(by_id=True)``: the users' positions, what to exclude, the raw ids."""
    if user_features is not None:
        raise ValueError("by_id=True recommends for the users of the fit: pass no user_features")
    ids = model.by_id._ids()
    positions = None if users is None else model.by_id.user_positions(users)
    known = ids.known if exclude is None else exclude
    return positions, known, (ids.user_map().ids, ids.item_map().ids)


def _raw_frame(raw: tuple[Array, Array], users: Array, results: list[Any], width: int) -> Any:
    import pandas as pd

    from orvane._query.ids import _long

    if results:
        items = np.concatenate([items for items, _ in results])
        scores = np.concatenate([scores for _, scores in results])
    else:
        items, scores = np.empty((0, width), np.int64), np.empty((0, width), np.float32)
    return pd.DataFrame(_long(raw[0][users], items, scores, raw[1])._asdict())


# -- evaluate -----------------------------------------------------------------


def _evaluate_block(
    catalogue: _Catalogue,
    test: Sparse,
    train: Sparse | None,
    part: tuple[Sparse, FloatArray, FloatArray],
    item_features: Sparse | None,
    k: int,
    num_threads: int,
) -> dict[str, FloatArray]:
    from orvane.evaluation import evaluate as evaluate_here

    test, train, part, item_features = _aligned((test, train, part, item_features))
    model = catalogue.model(part)
    return evaluate_here(model, test, train, k, part[0], item_features, num_threads)


def evaluate(
    model: Velbrik,
    test_interactions: Sparse,
    train_interactions: Sparse | None = None,
    client: Any = None,
    *,
    k: int = 10,
    user_features: Sparse | None = None,
    item_features: Sparse | None = None,
    block_size: int | None = None,
    num_threads: int = 1,
) -> dict[str, FloatArray]:
    """The metrics of :func:`orvane.evaluation.evaluate`, on the workers of a Dask cluster.

    The users are split into blocks of consecutive rows; each task carries
    its block's test, training and user-feature rows and evaluates them with
    :func:`orvane.evaluation.evaluate`.  The result is that function's, bit
    for bit: one value per user with a test positive, in increasing user
    order, under the keys ``"auc"``, ``"precision"``, ``"recall"`` and
    ``"reciprocal_rank"``.

    Parameters are those of :func:`orvane.evaluation.evaluate`, with
    ``client``, ``block_size`` and ``num_threads`` (per task) as in
    :func:`recommend`.
    """
    _fitted(model)
    k = check_int("k", k, 1, say="a positive integer")
    num_threads = check_num_threads(num_threads)
    client = _client(client)
    state = model._fitted_state()
    ufeat, ifeat = state.scoring_features(user_features, item_features)
    shape = (ufeat.shape[0], ifeat.shape[0])
    test = as_csr(test_interactions, "test_interactions")
    train = None if train_interactions is None else as_csr(train_interactions, "train_interactions")
    for name, matrix in (("test_interactions", test), ("train_interactions", train)):
        if matrix is not None and matrix.shape != shape:
            raise ValueError(
                f"{name} has shape {matrix.shape} but the model scores {shape[0]} users "
                f"and {shape[1]} items; pass interactions of the same users and items"
            )
    # Positives before each row: blocks without one are not sent, and a
    # matrix without any is refused as evaluation.evaluate refuses it.
    before = np.concatenate([[0], np.cumsum(test.data > 0)])[test.indptr]
    if before[-1] == 0:
        raise ValueError("test_interactions has no positive entry (value > 0) to rank")
    [shared] = client.scatter([_Catalogue(model)], broadcast=True, hash=False)
    [items_shared] = client.scatter(
        [None if item_features is None else ifeat], broadcast=True, hash=False
    )
    futures = [
        client.submit(
            _evaluate_block,
            shared,
            test[a:b],
            None if train is None else train[a:b],
            _user_part(state, ufeat[a:b]),
            items_shared,
            k,
            num_threads,
            pure=False,
        )
        for a, b in _blocks(shape[0], block_size, client)
        if before[b] > before[a]
    ]
    results = _gather(client, futures)
    keys = ("precision", "recall", "reciprocal_rank", "auc")
    return {
        key: np.concatenate([r[key] for r in results]) if results else np.empty(0, np.float32)
        for key in keys
    }


# -- fit ------------------------------------------------------------------------


def _start(payload: dict[str, Any]) -> Shard:
    return Shard(_aligned(payload))


def _round(shard: Shard, total: Change | None, number: int) -> Change:
    """Apply the previous round's sum, then train this round's epoch."""
    if shard.round != number - 1:
        raise RuntimeError(
            f"the shard is at round {shard.round}, not {number - 1}: "
            "its worker lost the training state"
        )
    if total is not None:
        shard.traffic.append(shard.apply(total))
    shard.round = number
    return shard.epoch()


def _finish(shard: Shard, total: Change | None, hands_back: Any, items: bool) -> dict[str, Any]:
    if total is not None:
        shard.traffic.append(shard.apply(total))
    out = shard.collect(hands_back, items)
    out["traffic"] = shard.traffic
    return out


def _merge_tree(client: Any, changes: list[Any]) -> Any:
    """The sum of the changes, added pairwise on the workers (a tree of depth log2)."""
    while len(changes) > 1:
        pairs = [
            client.submit(merge, changes[i], changes[i + 1], pure=False)
            for i in range(0, len(changes) - 1, 2)
        ]
        changes = pairs + ([changes[-1]] if len(changes) % 2 else [])
    return changes[0]


def _relay(value: Any) -> Any:
    return value


def _broadcast(client: Any, total: Any, names: Sequence[str]) -> list[Any]:
    """A copy of ``total`` on every worker, passed down a binary tree.

    Worker k gets its copy from worker (k - 1) // 2, so that no link carries
    more than two copies a round, however many workers there are.
    """
    if total is None:
        return [None] * len(names)
    copies: list[Any] = []
    for k, name in enumerate(names):
        source = total if k == 0 else copies[(k - 1) // 2]
        copies.append(
            client.submit(_relay, source, workers=[name], allow_other_workers=False, pure=False)
        )
    return copies


def _wait(client: Any, futures: list[Any], workers: Sequence[str], what: str) -> None:
    """Wait for ``futures``; raise once a worker holding a shard has left or a task failed."""
    from distributed import wait

    while True:
        cause: BaseException | None = None
        try:
            with client.as_current():
                wait(futures, timeout=POLL_SECONDS)
            done = True
        except (TimeoutError, asyncio.TimeoutError):
            done = False
        except Exception as error:  # futures cancelled: their data was lost with a worker
            cause, done = error, False
        lost = sorted(set(workers) - set(client.nthreads()))
        if lost or cause is not None or any(f.status == "cancelled" for f in futures):
            raise RuntimeError(
                f"distributed fit failed during {what}: "
                + (f"worker {', '.join(lost)} left" if lost else "a worker left")
                + " the cluster, and the training state of its users with it; "
                "the model is unchanged: fit again"
            ) from cause
        for future in futures:
            if future.status == "error":
                future.result()  # raises the task's error here
        if done:
            return


@trains("orvane.distributed.fit")
def fit(
    model: Velbrik,
    interactions: Sparse,
    user_features: Sparse | None = None,
    item_features: Sparse | None = None,
    sample_weight: Sparse | None = None,
    client: Any = None,
    *,
    epochs: int = 1,
    num_threads: int = 1,
    workers: Sequence[str] | None = None,
    rounds: list[dict[str, float]] | None = None,
) -> Velbrik:
    """Train ``model`` afresh on the workers of a Dask cluster, split by users.

    The users are split into one shard of consecutive users per worker, of
    about as many positives each.  A worker keeps its shard (its users'
    interactions and the parameters) in memory for the whole call.  Every
    round each worker trains one epoch on its shard from the current model
    and returns the change it made to every row it stepped that other
    workers hold too (item rows; user-feature rows used by users of several
    shards); the changes of all workers are added up on the workers, a
    pair at a time, and the sum goes back to every worker down a binary
    tree of workers.  User rows used by one shard only (a user's identity
    feature) stay on its worker until the end.  How the changes are
    combined is described in :mod:`orvane._cluster.shards`.

    The result depends on the number of workers (each splits the epochs
    differently), not on their timing: the same inputs, ``random_state``
    and workers give the same model with ``num_threads=1``.

    With ``loss="als"`` (identity features only) a round is one sweep:
    every worker solves its range of users given the item vectors, sent
    once to each worker, then its range of items given the user vectors.
    The model is then the one-process fit's, bit for bit, for any number of
    workers and threads.

    Parameters
    ----------
    model : Velbrik
        Its hyperparameters are used; its parameters are replaced by the
        trained ones once every round has finished (a call that fails leaves
        the model as it was).
    interactions, user_features, item_features, sample_weight
        As in :meth:`orvane.Velbrik.fit`.
    client : distributed.Client, optional
        Default: the current client.
    epochs : int, default 1
        Rounds: each is one epoch on every shard, then the merge.
    num_threads : int, default 1
        Training threads per worker.
    workers : sequence of str, optional
        Addresses of the workers to train on; default: all of them.
    rounds : list, optional
        When given, one dict per round is appended: ``"item_rows"`` and
        ``"user_rows"`` (the rows in the round's sum), ``"sent"`` (bytes of
        the workers' changes, all together), ``"received"`` (bytes of the
        sum, as each worker receives it) and ``"cpu_seconds"`` (the
        processor time of the busiest worker's epoch and change, all its
        threads: what the round takes on workers with cores of their own).

    Returns
    -------
    Velbrik
        The model itself; :attr:`~orvane.Velbrik.history_` holds one record
        per round.
    """
    if not isinstance(model, Velbrik):
        raise TypeError(f"model must be an orvane Velbrik, got {type(model).__name__}")
    params = model.get_params()
    check_hyperparameters(params)
    epochs = check_int("epochs", epochs, 0)
    num_threads = check_num_threads(num_threads)
    client = _client(client)
    inputs = checked_inputs(
        interactions, user_features, item_features, sample_weight, params["loss"]
    )
    present = client.nthreads()
    names = sorted(present) if workers is None else list(workers)
    if workers is not None and not names:
        raise ValueError(
            "workers is empty: name at least one worker, or pass None to train on all of them"
        )
    unknown = [name for name in names if name not in present]
    if unknown or len(set(names)) != len(names):
        raise ValueError(
            f"workers must be distinct addresses of this cluster's workers {sorted(present)}, "
            f"got {names}"
        )
    if not names:
        raise ValueError("the Dask cluster has no workers")
    rng = random_state_for(params["random_state"])
    arrays = initial_arrays(
        inputs.item_features.shape[1], inputs.user_features.shape[1], params, rng
    )
    if params["loss"] == "als":
        state = _als_shards.fit(
            inputs, params, arrays, rng, client, names, epochs, num_threads, _wait
        )
        model._commit(state)
        return model
    seeds = rng.randint(0, 2**62, size=len(names), dtype=np.int64)
    payloads, hands_back = plan(inputs, arrays, params, len(names), seeds, num_threads)
    names = names[: len(payloads)]
    shards, futures = [], []
    try:
        for name, payload in zip(names, payloads, strict=True):
            [held] = client.scatter([payload], workers=[name], hash=False)
            shards.append(
                client.submit(_start, held, workers=[name], allow_other_workers=False, pure=False)
            )
        futures = list(shards)
        _wait(client, futures, names, "the start")

        def submit(number: int, total: Any) -> tuple[list[Any], Any]:
            """Round ``number`` from the sum ``total`` of the round before, and its sum."""
            copies = _broadcast(client, total, names)
            changes = [
                client.submit(
                    _round,
                    shard,
                    copy,
                    number,
                    workers=[name],
                    allow_other_workers=False,
                    pure=False,
                )
                for name, shard, copy in zip(names, shards, copies, strict=True)
            ]
            return changes, None if not changes else _merge_tree(client, changes)

        # One round ahead: round n + 1 is with the scheduler while round n
        # runs, so that no round waits for the client.
        history, started = [], time.perf_counter()
        changes, total = submit(1, None) if epochs else ([], None)
        for number in range(1, epochs + 1):
            ahead = submit(number + 1, total) if number < epochs else ([], total)
            futures = [*shards, *changes, *ahead[0]]
            _wait(client, changes, names, f"round {number}")
            now = time.perf_counter()
            history.append({"epoch": number, "seconds": now - started})
            started = now
            changes, total = ahead
        copies = _broadcast(client, total, names)
        finals = [
            client.submit(
                _finish,
                shard,
                copy,
                back,
                k == 0,
                workers=[name],
                allow_other_workers=False,
                pure=False,
            )
            for k, (name, shard, copy, back) in enumerate(
                zip(names, shards, copies, hands_back, strict=True)
            )
        ]
        futures = [*shards, *finals]
        _wait(client, finals, names, "the end")
        results = client.gather(finals)
    except BaseException:
        _cancel(client, futures)
        raise
    if len({r["digest"] for r in results}) != 1:
        raise RuntimeError(
            "distributed fit failed: the workers' copies of the item parameters differ; "
            "the model is unchanged"
        )
    for name, array in results[0]["items"].items():
        arrays[name][...] = array  # into the client's own arrays: writable, for fit_partial
    for result in results:
        for name, rows in result["users"].items():
            arrays[name][result["columns"]] = rows
    if rounds is not None:
        for figures in zip(*(r["traffic"] for r in results), strict=True):
            rounds.append(
                {
                    "item_rows": figures[0]["item_rows"],
                    "user_rows": figures[0]["user_rows"],
                    "sent": sum(f["sent"] for f in figures),
                    "received": figures[0]["received"],
                    "cpu_seconds": max(f["cpu"] for f in figures),
                }
            )
    state = FittedState.create(arrays, params, inputs.user_features, inputs.item_features, rng)
    state.history = history
    model._commit(state)
    return model
