"""Least squares (``loss="als"``) on the workers of a Dask cluster.

Used by :func:`orvane.distributed.fit`.  Each worker holds a range of
consecutive users and a range of consecutive items: their positives (with
confidences) and their current latent vectors.  A sweep is two half-sweeps;
in each, the other side's vectors are sent once to every worker, each worker
solves its own rows given them (it forms their Gramian itself) and hands its
rows back.  A row's solve is the one-process solve, bit for bit: the same
Gramian (the same sums in the same order), the same positives, the same
warm start.  So the model equals the one-process fit with the same
``random_state``, whatever the number of workers.

Both feature matrices must be identity-like (one feature per row, no
feature shared): with shared features a side's rows are one problem, which
this does not split.
"""

from __future__ import annotations

import itertools
import time
from typing import TYPE_CHECKING

import numpy as np
import scipy.sparse as sp

from orvane._cluster.wire import aligned
from orvane._core.state import FittedState
from orvane._train import als as _als

if TYPE_CHECKING:
    from collections.abc import Callable, Sequence
    from typing import Any

    from orvane._core.hints import FloatArray
    from orvane._train.training import Inputs

__all__ = ["AlsShard", "fit"]


class AlsShard:
    """What one worker keeps: per side its rows' positives and vectors."""

    def __init__(self, payload: dict[str, Any]) -> None:
        self.payload = payload
        self.sides = {
            side: {
                "positives": payload[f"{side}_positives"],
                "vectors": np.array(payload[f"{side}_vectors"], dtype=np.float32),
                "n_other": payload[f"{side}_n_other"],
            }
            for side in ("user", "item")
        }

    def solve(self, side: str, others: FloatArray, params: dict[str, Any], threads: int) -> Any:
        """The side's rows given the other side's vectors (identity features on both)."""
        part = self.sides[side]
        rows = part["vectors"].shape[0]
        own = sp.identity(rows, dtype=np.float32, format="csr")
        other = sp.identity(part["n_other"], dtype=np.float32, format="csr")
        _als.solve_side(
            part["positives"],
            own,
            other,
            np.ascontiguousarray(others, dtype=np.float32),
            part["vectors"],
            params["regularization"],
            params["cg_steps"],
            threads,
        )
        return part["vectors"].copy()


def _start(payload: dict[str, Any]) -> AlsShard:
    return AlsShard(aligned(payload))


def _solve(
    shard: AlsShard, side: str, others: FloatArray, params: dict[str, Any], threads: int
) -> Any:
    return shard.solve(side, aligned(others), params, threads)


def _ranges(counts: Any, parts: int) -> list[tuple[int, int]]:
    """``parts`` ranges of consecutive rows with about as many positives each."""
    total = np.concatenate([[0], np.cumsum(counts)])
    cuts = np.searchsorted(total, np.linspace(0, total[-1], parts + 1)[1:-1], side="left")
    edges = [0, *sorted({int(c) for c in cuts}), len(counts)]
    return [(a, b) for a, b in itertools.pairwise(edges) if b > a]


def _identity_like(features: sp.csr_matrix) -> bool:
    return bool(
        features.shape[0] == features.shape[1]
        and features.nnz == features.shape[0]
        and np.array_equal(features.indices, np.arange(features.shape[0]))
        and np.all(features.data == 1.0)
    )


def fit(
    inputs: Inputs,
    params: dict[str, Any],
    arrays: dict[str, FloatArray],
    rng: Any,
    client: Any,
    names: Sequence[str],
    epochs: int,
    num_threads: int,
    wait: Callable[[Any, list[Any], Sequence[str], str], None],
) -> FittedState:
    """Train ``arrays`` (initial parameters, updated in place) on the workers ``names``."""
    if not (_identity_like(inputs.user_features) and _identity_like(inputs.item_features)):
        raise ValueError(
            "distributed fit with loss='als' takes identity features only (with shared "
            "features a side is one problem); fit such a model in one process"
        )
    for side in ("user", "item"):
        arrays[f"{side}_feature_biases"][:] = 0.0
    pos = _als.confidences(inputs.positives, inputs.weights, params["confidence"])
    n_users, n_items = inputs.positives.shape
    user_ranges = _ranges(np.diff(pos.by_user.indptr), len(names))
    item_ranges = _ranges(np.diff(pos.by_item.indptr), len(names))
    k = max(len(user_ranges), len(item_ranges))
    names = list(names)[:k]
    user_ranges += [(n_users, n_users)] * (k - len(user_ranges))
    item_ranges += [(n_items, n_items)] * (k - len(item_ranges))
    users = arrays["user_feature_embeddings"]
    items = arrays["item_feature_embeddings"]
    shards, futures = [], []
    history: list[dict[str, float]] = []
    try:
        for name, (ua, ub), (ia, ib) in zip(names, user_ranges, item_ranges, strict=True):
            payload = {
                "user_positives": pos.by_user[ua:ub],
                "user_vectors": users[ua:ub],
                "user_n_other": n_items,
                "item_positives": pos.by_item[ia:ib],
                "item_vectors": items[ia:ib],
                "item_n_other": n_users,
            }
            [held] = client.scatter([payload], workers=[name], hash=False)
            shards.append(
                client.submit(_start, held, workers=[name], allow_other_workers=False, pure=False)
            )
        futures = list(shards)
        wait(client, futures, names, "the start")
        started = time.perf_counter()
        for number in range(1, epochs + 1):
            for side, others, own, ranges in (
                ("user", items, users, user_ranges),
                ("item", users, items, item_ranges),
            ):
                [copy] = client.scatter([others.copy()], broadcast=True, hash=False)
                futures = [
                    client.submit(
                        _solve,
                        shard,
                        side,
                        copy,
                        params,
                        num_threads,
                        workers=[name],
                        allow_other_workers=False,
                        pure=False,
                    )
                    for name, shard in zip(names, shards, strict=True)
                ]
                wait(client, [*shards, *futures], names, f"round {number}")
                for (a, b), rows in zip(ranges, client.gather(futures), strict=True):
                    own[a:b] = rows
            now = time.perf_counter()
            history.append({"epoch": number, "seconds": now - started})
            started = now
    except BaseException:
        for future in [*shards, *futures]:
            future.cancel()
        raise
    state = FittedState.create(arrays, params, inputs.user_features, inputs.item_features, rng)
    state.history = history
    return state
