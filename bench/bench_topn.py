"""Top-n recommendation: Velbrik.recommend against the grid path it replaced,
against faiss's exact inner-product index, and the cost of exclusion.

    python bench/bench_topn.py [--quick] [--data DIR] [--threads 1,2]

Tables (ratios measured in the same run: the calls compared are made in
turn, several times, and the best time of each is kept):

1. ``recommend`` for every user of the scale problem (50,000 users x 20,000
   items, n=10, the training positives excluded, then nothing excluded): the
   time of the grid path
   (how recommend worked before the top-n kernel: the package's score grid in
   blocks of users, the excluded items set to -inf, NumPy's argpartition and a
   stable sort of each user's n best) / the time of ``recommend``, with the
   same threads.  Target >= 3.
2. Per-user time of ``recommend`` / faiss ``IndexFlatIP.search`` on the same
   representations ([u, 1] . [i, b_i], which orders a user's items as the
   model's score does), same n (10), no exclusion on either side, same
   threads (faiss's OpenMP and BLAS threads limited with threadpoolctl), at
   20,000 and 100,000 items.  faiss's index is built before the clock starts;
   recommend packs the catalogue in every call, and its time is that of the
   whole Python call.  Target <= 1.5.  Also the share of users whose list is
   the same in both (float32 sums in another order can swap near ties).
3. One-user ``recommend`` with ``exclude`` = the whole training matrix / the
   same call without exclusion (ML-100K and the scale problem), and, for
   reference, the time of converting the whole training matrix once (what
   every such call paid before exclusion rows were read one by one).
"""

from __future__ import annotations

import sys
from pathlib import Path

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, str(Path(__file__).resolve().parent))

import problems as P

from orvane import Velbrik
from orvane._core.checks import as_csr, known_entries
from orvane._query.scoring import score_grid

N = 10
GRID_BLOCK = 1 << 22  # scores per block of the grid path, as the package had it
FAISS_USERS = {20_000: 10_000, 100_000: 2_000}
SINGLE_USERS = 200


def limit(threads):
    from threadpoolctl import threadpool_limits

    return threadpool_limits(limits=threads)


def fitted(train, seed=0):
    """A Velbrik model with random parameters (epochs=0) and random biases."""
    model = Velbrik(n_components=P.N_COMPONENTS, random_state=seed).fit(train, epochs=0)
    rng = np.random.default_rng(seed)
    for side in ("item", "user"):
        biases = model._state.arrays[f"{side}_feature_biases"]
        biases[:] = rng.standard_normal(len(biases)).astype(np.float32) * 0.1
    return model


def grid_recommend(model, users, n, exclude, threads):
    """recommend as it was before the top-n kernel (see the module docstring)."""
    state = model._state
    ufeat, ifeat = state.user_features, state.item_features
    n_items = ifeat.shape[0]
    if exclude is not None:
        exclude = known_entries(as_csr(exclude, "exclude"))
    items = np.full((len(users), n), -1, np.int64)
    scores = np.full((len(users), n), np.nan, np.float32)
    block = max(1, GRID_BLOCK // n_items)
    for start in range(0, len(users), block):
        chunk = users[start : start + block]
        grid = score_grid(state.native, ufeat[chunk], ifeat, threads)
        if exclude is not None:
            sub = exclude[chunk]
            grid[np.repeat(np.arange(len(chunk)), np.diff(sub.indptr)), sub.indices] = -np.inf
        top = np.argpartition(-grid, n - 1, axis=1)[:, :n]
        top_scores = np.take_along_axis(grid, top, axis=1)
        order = np.lexsort((top, -top_scores), axis=1)
        top = np.take_along_axis(top, order, axis=1)
        top_scores = np.take_along_axis(top_scores, order, axis=1)
        valid = top_scores > -np.inf
        items[start : start + len(chunk)] = np.where(valid, top, -1)
        scores[start : start + len(chunk)] = np.where(valid, top_scores, np.nan)
    return items, scores


def all_users(run: P.Run, table: P.Table, repeat: int):
    pb = P.load(["scale"], run.data, run.quick)[0]
    model = fitted(pb.train)
    users = np.arange(pb.n_users)
    for exclude, threads in [(e, t) for e in (pb.train, None) for t in run.threads]:
        (new, got), (old, expected) = P.side_by_side(
            repeat,
            lambda: model.recommend(users, n=N, exclude=exclude, num_threads=threads),
            lambda: grid_recommend(model, users, N, exclude, threads),
        )
        same = (got[0] == expected[0]).all() and (got[1] == expected[1]).all()
        table.add(
            pb.label,
            "training positives" if exclude is not None else "none",
            threads,
            old,
            new,
            old / new,
            P.verdict(old / new, 3.0, True),
            "yes" if same else "NO",
        )


def faiss_rows(run: P.Run, table: P.Table, repeat: int):
    import faiss

    for n_items, n_users in FAISS_USERS.items():
        if run.quick:
            n_users //= 4
        rng = np.random.default_rng(n_items)
        x = sp.random(n_users, n_items, density=4 / n_items, format="csr", random_state=rng)
        x.data[:] = 1.0
        model = fitted(x)
        _, user_vectors = model.user_representations()
        item_biases, item_vectors = model.item_representations()
        queries = np.hstack([user_vectors, np.ones((n_users, 1), np.float32)])
        index = faiss.IndexFlatIP(queries.shape[1])
        index.add(np.hstack([item_vectors, item_biases[:, None]]))
        users = np.arange(n_users)
        for threads in run.threads:
            faiss.omp_set_num_threads(threads)
            with limit(threads):
                (ours, (lists, _)), (theirs, (_, found)) = P.side_by_side(
                    2 * repeat,
                    lambda: model.recommend(users, n=N, num_threads=threads),
                    lambda: index.search(queries, N),
                )
            same = (lists == found).all(axis=1).mean()
            table.add(
                f"{n_users:,} users x {n_items:,} items",
                threads,
                ours / n_users * 1e6,
                theirs / n_users * 1e6,
                ours / theirs,
                P.verdict(ours / theirs, 1.5, False),
                f"{same:.4f}",
            )


def one_user_rows(run: P.Run, table: P.Table, repeat: int):
    names = ["ml-100k", "scale"]
    for pb in P.load(names, run.data, run.quick):
        model = fitted(pb.train)
        users = np.random.default_rng(0).choice(pb.n_users, SINGLE_USERS, replace=False)

        def calls(exclude):
            for u in users:
                model.recommend(int(u), n=N, exclude=exclude)

        (plain, _), (excluded, _), (whole, _) = P.side_by_side(
            repeat,
            lambda: calls(None),
            lambda: calls(pb.train),
            lambda: known_entries(as_csr(pb.train, "exclude")),
        )
        plain, excluded = plain / len(users), excluded / len(users)
        table.add(pb.label, plain * 1e3, excluded * 1e3, excluded / plain, whole * 1e3)


def main():
    run = P.start("bench_topn", __doc__.splitlines()[0])
    repeat = 2 if run.quick else 3
    tables = [
        (
            P.Table(
                "recommend for every user: grid path time / recommend time (same threads)",
                [
                    "problem",
                    "excluded",
                    "threads",
                    "grid path s",
                    "recommend s",
                    "speed-up",
                    "target",
                    "same lists",
                ],
            ),
            all_users,
        ),
        (
            P.Table(
                "recommend per user / faiss IndexFlatIP per user (n=10, no exclusion, same threads)",
                [
                    "problem",
                    "threads",
                    "recommend us/user",
                    "faiss us/user",
                    "ratio",
                    "target",
                    "same lists",
                ],
            ),
            faiss_rows,
        ),
        (
            P.Table(
                "one-user recommend, exclude = whole training matrix (1 thread)",
                [
                    "problem",
                    "no exclusion ms",
                    "exclude=train ms",
                    "ratio",
                    "whole-matrix conversion ms",
                ],
            ),
            one_user_rows,
        ),
    ]
    for table, fill in tables:
        fill(run, table, repeat)
        table.print()


if __name__ == "__main__":
    main()
