"""Training by users on several workers: what a worker holds, its epochs, and how they add up.

A distributed fit (:func:`orvane.distributed.fit`) splits the users into
shards of consecutive users, one per worker (:func:`plan`).  A worker holds
a :class:`Shard`: its users' positives, the whole item side of the model
and the user-feature rows its users use, for the whole run.  Every round it
trains one epoch on its shard from the parameters all workers share
(:meth:`Shard.epoch`) and hands back the :class:`Change` it made to the rows
that other workers hold too: item rows, and user rows that users of another
shard use.  The changes of all shards are added up (:func:`merge`) and
every worker applies the sum (:meth:`Shard.apply`), so that every copy of a
row stays the same, bit for bit.  User rows that only one shard uses (a
user's identity feature) never leave their worker until the end
(:meth:`Shard.collect`).

What an epoch changes, and how the changes add up
-------------------------------------------------
The lazy L2 penalty keeps a scale per side.  Within an epoch every update
multiplies the parameters it steps by ``1 + alpha x their step size`` and
the side's scale by ``1 + alpha x the update's mean step size``; the fold at
the end of the epoch divides every row of the side, stepped or not, by the
scale.  So an epoch is, per side, the stored rows' changes before the fold
plus one number, the growth of the scale, and a worker reports it that way:
its rows' changes ``scale x after - before`` (which are zero for the rows it
did not step) and the growth ``scale``.  The growth is read from a sentinel
row that no feature uses, set to 1 before the epoch: the fold leaves it at
``1 / scale``.

Under adagrad the changes of the shards are added, not averaged: each
shard's steps are steps of the one model, as in an epoch on one process,
where the shards' examples would all be visited (averaging divides every
row's step by the number of shards and costs quality).  The growths
multiply, as the scale of one epoch is the product of the factors of all
its updates.  The new rows are ``(before + sum of changes) / product of
growths``, which is the fold of one epoch over all the examples; the rows
that no shard stepped are just folded, as that epoch's fold would leave
them, and every worker folds its copy itself, so the traffic of a round is
the rows that were stepped.  Adagrad's squared-gradient sums grow by the
squares of the epoch's steps, so their changes are added too: the step
sizes of the next round are those after all the round's steps (its step
accumulators are never used, so they are not sent).

Adadelta has no learning rate: a step is the root mean square of the row's
recent steps times the gradient over the root mean square of its recent
gradients, two running averages that decay by ``rho`` at every step of the
row, so a row moves about as far per step late in training as early.
Shards that step the same row from the same start each take a sequence of
such steps sized for one sequence; added up they move the row several
times as far per round as its averages describe, and nothing shrinks the
steps afterwards (under adagrad the added squared gradients do).  So a row
that several shards stepped takes the mean of their changes, parameters
and both running averages alike (adding the averages' changes would also
subtract a row's old value once per shard, below zero when it decayed).
A row one shard stepped takes that shard's change either way.

A row is taken as stepped when one of its accumulators changed or one of
its parameters moved by more than the fold's rounding (``FOLD_TOLERANCE``,
relative): the sentinel gives the growth to float32 precision only, so the
fold of an unstepped row can differ from ``before / growth`` in its last
bits.  A step that moved no parameter beyond that and changed no
accumulator is dropped, an error of the size of a rounding.
"""

from __future__ import annotations

import hashlib
import itertools
import time
from dataclasses import dataclass
from typing import TYPE_CHECKING

import numpy as np
import scipy.sparse as sp

from orvane._core.state import KINDS, SIDES, FittedState
from orvane._train.penalty import whole_epoch_alphas
from orvane._train.training import Inputs, check_finite, examples, run_epoch

if TYPE_CHECKING:
    from typing import Any

    from numpy.typing import NDArray

    from orvane._core.hints import Array, FloatArray

__all__ = ["Change", "Rows", "Shard", "merge", "plan"]

# Largest relative difference between the fold of an unstepped parameter
# and its value divided by the growth read from the sentinel: a rounding of
# each (half a float32 ulp) and the sentinel's (2^-24), with room for the
# folds that a scale beyond 10^6 starts within an epoch (each adds a
# rounding to both).
FOLD_TOLERANCE = 2.0**-20


def block(arrays: dict[str, FloatArray], side: str, kind: str) -> FloatArray:
    """The arrays of ``kind`` of ``side`` as one float32 matrix, the bias as last column."""
    vectors, biases = (name.format(side) for name in KINDS[kind])
    return np.column_stack([arrays[vectors], arrays[biases]])


def put(arrays: dict[str, FloatArray], side: str, kind: str, rows: slice, values: Array) -> None:
    """Write a matrix laid out as :func:`block`'s into rows ``rows`` of the arrays."""
    vectors, biases = (name.format(side) for name in KINDS[kind])
    arrays[vectors][rows] = values[:, :-1]
    arrays[biases][rows] = values[:, -1]


@dataclass(eq=False)
class Rows:
    """Changes of some feature rows of one side, each kind laid out as :func:`block`'s."""

    rows: NDArray[np.int64]  # the feature ids, increasing
    params: FloatArray  # the parameters' change before the fold
    grad: FloatArray  # the squared-gradient accumulators' change
    step: FloatArray | None  # adadelta: the squared-step accumulators' change
    shards: NDArray[np.int32] | None  # adadelta: how many shards' changes are summed

    def select(self, mask: NDArray[np.bool_], rows: NDArray[np.int64] | None = None) -> Rows:
        """The rows where ``mask`` holds, renamed ``rows`` when given."""
        return Rows(
            self.rows[mask] if rows is None else rows,
            self.params[mask],
            self.grad[mask],
            None if self.step is None else self.step[mask],
            None if self.shards is None else self.shards[mask],
        )

    def __add__(self, other: Rows) -> Rows:
        rows = np.union1d(self.rows, other.rows)
        mine, theirs = np.searchsorted(rows, self.rows), np.searchsorted(rows, other.rows)

        def add(a: Array | None, b: Array | None) -> Any:
            if a is None or b is None:
                return None
            out = np.zeros((len(rows), *a.shape[1:]), a.dtype)
            out[mine] += a
            out[theirs] += b
            return out

        return Rows(
            rows,
            add(self.params, other.params),
            add(self.grad, other.grad),
            add(self.step, other.step),
            add(self.shards, other.shards),
        )


@dataclass(eq=False)
class Change:
    """What one round of epochs did to the rows that several workers hold."""

    growth: dict[str, float]  # per side: the factor the epochs grew its scale by
    sides: dict[str, Rows]  # per side: the stepped rows (user rows by global feature id)

    @property
    def nbytes(self) -> int:
        """The bytes of its arrays: what sending it costs, but for a few hundred of framing."""
        return sum(
            array.nbytes
            for rows in self.sides.values()
            for array in (rows.rows, rows.params, rows.grad, rows.step, rows.shards)
            if array is not None
        )


def merge(a: Change, b: Change) -> Change:
    """The change of two shards' epochs together: rows' changes added, growths multiplied."""
    return Change(
        {side: a.growth[side] * b.growth[side] for side in SIDES},
        {side: a.sides[side] + b.sides[side] for side in SIDES},
    )


def plan(
    inputs: Inputs,
    arrays: dict[str, FloatArray],
    params: dict[str, Any],
    n_shards: int,
    seeds: NDArray[np.int64],
    num_threads: int,
) -> tuple[list[dict[str, Any]], list[NDArray[np.bool_]]]:
    """What each worker gets to start with, and which of its user rows it hands back at the end.

    Users are split into ``n_shards`` ranges of consecutive users holding
    about as many positives each (fewer shards when there are fewer users).
    A user-feature row goes to every shard whose users use it; it comes
    back at the end from the first of them.  Rows no user uses go to the
    first shard, which folds them round by round like every other row.
    """
    pos, weights, ufeat, ifeat, _ = inputs
    n_users = pos.shape[0]
    n_shards = max(1, min(n_shards, n_users))
    # Shard k ends after the user at which the running count of positives
    # reaches k + 1 shares of them, with at least one user in every shard.
    ends = np.searchsorted(
        np.cumsum(np.diff(pos.indptr)), pos.nnz * np.arange(1, n_shards) / n_shards
    )
    bounds = [0]
    for k, end in enumerate(ends, start=1):
        bounds.append(int(min(max(end + 1, bounds[-1] + 1), n_users - (n_shards - k))))
    bounds.append(n_users)
    ranges = list(itertools.pairwise(bounds))
    used = [np.unique(ufeat.indices[ufeat.indptr[a] : ufeat.indptr[b]]) for a, b in ranges]
    n_user_features = ufeat.shape[1]
    holders = np.zeros(n_user_features, np.int64)
    for columns in used:
        holders[columns] += 1
    first = np.full(n_user_features, n_shards, np.int64)
    for k in reversed(range(n_shards)):
        first[used[k]] = k
    used[0] = np.union1d(used[0], np.flatnonzero(holders == 0))
    first[holders == 0] = 0
    holders[holders == 0] = 1
    payloads, hands_back = [], []
    for k, (a, b) in enumerate(ranges):
        columns = used[k]
        rows = ufeat[a:b]
        local = sp.csr_matrix(
            (rows.data, np.searchsorted(columns, rows.indices).astype(np.int32), rows.indptr),
            shape=(b - a, len(columns)),
        )
        shard_arrays = {
            name: array if name.startswith("item") else array[columns]
            for name, array in arrays.items()
        }
        payloads.append(
            {
                "positives": pos[a:b],
                "weights": weights[pos.indptr[a] : pos.indptr[b]],
                "user_features": local,
                "item_features": ifeat,
                "arrays": shard_arrays,
                "columns": columns,
                "owned": holders[columns] == 1,
                # The default penalty is that of an epoch over all the shards.
                "params": dict(params, **whole_epoch_alphas(params, pos)),
                "seed": int(seeds[k]),
                "num_threads": num_threads,
            }
        )
        hands_back.append(first[columns] == k)
    return payloads, hands_back


class Shard:
    """A worker's part of a distributed fit, kept from round to round.

    The native model holds the whole item side and the user rows of
    ``columns`` (global user-feature ids), each side with one sentinel row
    more, which no feature uses.
    """

    def __init__(self, payload: dict[str, Any]) -> None:
        self.params: dict[str, Any] = payload["params"]
        self.columns: NDArray[np.int64] = payload["columns"]
        self.owned: NDArray[np.bool_] = payload["owned"]
        self.num_threads: int = payload["num_threads"]
        inputs = Inputs(
            payload["positives"],
            payload["weights"],
            payload["user_features"],
            payload["item_features"],
        )
        self.empty = inputs.positives.nnz == 0
        self.data = examples(inputs, self.params["loss"])
        self.arrays = {
            name: np.concatenate([array, np.ones((1, *array.shape[1:]), np.float32)])
            for name, array in payload["arrays"].items()
        }
        self.rows = {side: len(self.arrays[f"{side}_feature_biases"]) - 1 for side in SIDES}
        self.state = FittedState.create(
            self.arrays, self.params, self.data.user_features, self.data.item_features
        )
        self.rng = np.random.RandomState(np.random.MT19937(payload["seed"]))
        self.kinds = (
            ("grad", "step") if self.params["learning_schedule"] == "adadelta" else ("grad",)
        )
        self.start: dict[str, FloatArray] = {}
        self.own: Rows | None = None
        self.sent = 0
        self.cpu = 0.0  # processor seconds of the last epoch, all threads
        self.round = 0  # the last round trained
        self.traffic: list[dict[str, Any]] = []  # each round's figures, from apply

    def epoch(self) -> Change:
        """One epoch on the shard from the shared parameters; the change of the shared rows."""
        cpu = time.process_time()
        self.start = {name: array.copy() for name, array in self.arrays.items()}
        if not self.empty:
            # On the team, so that the interpreter lock is free for the
            # worker's own threads during the epoch.
            run_epoch(
                self.state.native, self.rng, self.data, self.params, self.num_threads, team=True
            )
            check_finite(self.arrays)
        growth = {side: 1.0 / float(self.arrays[f"{side}_feature_biases"][-1]) for side in SIDES}
        items = self.stepped("item", growth["item"])
        users = self.stepped("user", growth["user"])
        owned = self.owned[users.rows]
        self.own = users.select(owned)
        shared = users.select(~owned, self.columns[users.rows[~owned]])
        change = Change(growth, {"item": items, "user": shared})
        self.sent = change.nbytes
        self.cpu = time.process_time() - cpu
        return change

    def stepped(self, side: str, growth: float) -> Rows:
        """The rows of ``side`` (local ids) that the epoch stepped, and their changes."""
        n = self.rows[side]
        before = block(self.start, side, "params")[:n]
        after = block(self.arrays, side, "params")[:n]
        expected = before / growth
        touched = (np.abs(after - expected) > FOLD_TOLERANCE * np.abs(expected)).any(axis=1)
        accumulators = {}
        for kind in self.kinds:
            old, new = block(self.start, side, kind)[:n], block(self.arrays, side, kind)[:n]
            touched |= (old != new).any(axis=1)
            accumulators[kind] = (old, new)
        rows = np.flatnonzero(touched)

        def change(old: Array, new: Array, scale: float = 1.0) -> FloatArray:
            return (new[rows].astype(np.float64) * scale - old[rows]).astype(np.float32)

        return Rows(
            rows,
            change(before, after, growth),
            change(*accumulators["grad"]),
            change(*accumulators["step"]) if "step" in accumulators else None,
            np.ones(len(rows), np.int32) if "step" in accumulators else None,
        )

    def apply(self, total: Change) -> dict[str, Any]:
        """Set the shard's rows to the round's result; returns the round's traffic figures."""
        for side in SIDES:
            n = self.rows[side]
            params = block(self.start, side, "params")[:n].astype(np.float64)
            accumulators = {
                kind: block(self.start, side, kind)[:n].astype(np.float64) for kind in self.kinds
            }
            rows = total.sides[side]
            if side == "user":
                at = np.searchsorted(self.columns, rows.rows)
                held = at < len(self.columns)
                held[held] = self.columns[at[held]] == rows.rows[held]
                changes = [rows.select(held, at[held])]
                if self.own is not None:
                    changes.append(self.own)
            else:
                changes = [rows]
            for change in changes:
                # Adagrad adds the shards' changes; adadelta takes their
                # mean over the shards that stepped the row.
                share = 1.0 if change.shards is None else 1.0 / change.shards[:, None]
                params[change.rows] += change.params * share
                accumulators["grad"][change.rows] += change.grad * share
                if change.step is not None:
                    accumulators["step"][change.rows] += change.step * share
            params /= total.growth[side]
            put(self.arrays, side, "params", slice(0, n), params.astype(np.float32))
            for kind, values in accumulators.items():
                put(self.arrays, side, kind, slice(0, n), values.astype(np.float32))
            self.arrays[f"{side}_feature_embeddings"][n] = 1.0
            self.arrays[f"{side}_feature_biases"][n] = 1.0
        self.state.native.item_scale = self.state.native.user_scale = 1.0
        self.start, self.own = {}, None
        return {
            "sent": self.sent,
            "cpu": self.cpu,
            "received": total.nbytes,
            "item_rows": len(total.sides["item"].rows),
            "user_rows": len(total.sides["user"].rows),
        }

    def collect(self, hands_back: NDArray[np.bool_], items: bool) -> dict[str, Any]:
        """The user rows this shard hands back (and the item side when ``items``), with a
        digest of the item side, which is the same on every worker."""
        digest = hashlib.sha256()
        item_arrays = {}
        for name, array in self.arrays.items():
            if name.startswith("item"):
                item_arrays[name] = array[:-1]
                digest.update(item_arrays[name].tobytes())
        return {
            "digest": digest.hexdigest(),
            "items": item_arrays if items else None,
            "columns": self.columns[hands_back],
            "users": {
                name: array[:-1][hands_back]
                for name, array in self.arrays.items()
                if name.startswith("user")
            },
        }
