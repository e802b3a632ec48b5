"""Top-n from an item index: recall@10 against the exact top-10 and time per
user, for exact recommend, faiss's flat index and its HNSW graph, on
100,000 and 1,000,000 synthetic items.

    python bench/bench_ann.py [--quick] [--threads 1,2]

The model has 64 components and identity features; its parameters are set,
not trained: item directions drawn around 256 cluster centres ("genres")
with log-normal lengths (sigma 0.75, so the longest items are many times the
median: the skew of trained models, where popular items grow long), item
biases N(0, 0.5), user vectors around the same centres.  Each problem has
one row per method, measured side by side with the same threads (faiss's
OpenMP threads set to the same number; each call made in turn, the best of
the repeats kept):

- ``exact``: ``recommend(users, n=10)``, every item scored (the reference
  lists of the recall);
- ``flat``: ``recommend(users, n=10, index=item_index("flat"))``, and faiss's
  own ``IndexFlatIP.search`` of the same vectors beside it;
- ``hnsw ef=E``: ``recommend(..., index=item_index("hnsw", m=M,
  ef_construction=C))`` with ``ef_search`` E, and faiss's own search of the
  same graph beside it;
- ``... exclude``: the same with 200 excluded items per user (the user's
  exact top 20 and 180 at random), against exact recommend with the same
  exclusion.

``us/user`` is the time of one call for all the query users divided by
their number; ``one-user ms`` the mean time of ``recommend`` for one user
(``user_ids`` an int), what an online service pays per request.  Build
times are of ``item_index`` (which computes the item vectors first).
"""

from __future__ import annotations

import sys
import time
from pathlib import Path

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, str(Path(__file__).resolve().parent))

import problems as P

from orvane import Velbrik

N = 10
D = 64
CLUSTERS = 256
LENGTH_SIGMA = 0.75
# Items: query users, users timed one at a time.
SIZES = {100_000: (1_000, 50), 1_000_000: (300, 20)}
HNSW = {"m": 32, "ef_construction": 80}
EF_SEARCH = (64, 256)
EXCLUDED = 200


def unit(rows):
    return rows / np.linalg.norm(rows, axis=1, keepdims=True)


def synthetic(n_items, n_users, seed=0):
    """A model of n_users x n_items with the parameters of the module docstring."""
    rng = np.random.default_rng(seed)
    x = sp.csr_matrix(([1.0], ([0], [0])), shape=(n_users, n_items), dtype=np.float32)
    model = Velbrik(n_components=D, random_state=seed).fit(x, epochs=0)
    arrays = model._state.arrays  # the native model holds these very arrays
    centres = rng.standard_normal((CLUSTERS, D))
    items = arrays["item_feature_embeddings"]
    for start in range(0, n_items, 1 << 17):
        rows = slice(start, min(start + (1 << 17), n_items))
        count = rows.stop - rows.start
        noise = rng.standard_normal((count, D))
        directions = unit(centres[rng.integers(CLUSTERS, size=count)] + 0.8 * noise)
        items[rows] = directions * rng.lognormal(0.0, LENGTH_SIGMA, (count, 1))
    arrays["item_feature_biases"][:] = rng.normal(0.0, 0.5, n_items)
    users = unit(centres[rng.integers(CLUSTERS, size=n_users)] + rng.standard_normal((n_users, D)))
    arrays["user_feature_embeddings"][:] = users * 2.0 * rng.lognormal(0.0, 0.3, (n_users, 1))
    return model


def exclusion(model, users, rng):
    """Each user's exact top 20 and 180 other items at random."""
    n_items = model.item_features_.shape[0]
    top, _ = model.recommend(users, n=20)
    rows = []
    for best in top:
        others = rng.choice(n_items, EXCLUDED + 20, replace=False)
        others = others[~np.isin(others, best)][: EXCLUDED - 20]
        rows.append(np.r_[best, others])
    cols = np.concatenate(rows)
    return sp.csr_matrix(
        (np.ones(len(cols), np.float32), (np.repeat(users, EXCLUDED), cols)),
        shape=(len(users), n_items),
    )


def recall(got, expected):
    return np.mean([len(set(g) & set(e)) / N for g, e in zip(got, expected, strict=True)])


def one_user_ms(model, users, **kwargs):
    start = time.perf_counter()
    for u in users:
        model.recommend(int(u), n=N, **kwargs)
    return (time.perf_counter() - start) / len(users) * 1e3


def rows_for(n_items, run, table, repeat):
    import faiss

    n_users, n_single = SIZES[n_items]
    if run.quick:
        n_users, n_single = n_users // 4, n_single // 4
    label = f"{n_items:,} items"
    model = synthetic(n_items, n_users)
    users = np.arange(n_users)
    single = users[:n_single]
    queries = np.hstack([model.user_representations()[1], np.ones((n_users, 1), np.float32)])
    excluded = exclusion(model, users, np.random.default_rng(1))
    build_threads = max(run.threads)
    start = time.perf_counter()
    flat = model.item_index("flat", num_threads=build_threads)
    flat_build = time.perf_counter() - start
    start = time.perf_counter()
    hnsw = model.item_index("hnsw", **HNSW, num_threads=build_threads)
    hnsw_build = time.perf_counter() - start
    print(
        f"{label}: flat index built in {flat_build:.1f} s, HNSW (m={HNSW['m']}, "
        f"ef_construction={HNSW['ef_construction']}) in {hnsw_build:.1f} s "
        f"on {build_threads} thread(s)",
        flush=True,
    )
    for threads in run.threads:
        with limit(threads):
            faiss.omp_set_num_threads(threads)
            measure(
                model, users, single, queries, excluded, flat, hnsw, threads, label, table, repeat
            )


def limit(threads):
    from threadpoolctl import threadpool_limits

    return threadpool_limits(limits=threads)


def measure(model, users, single, queries, excluded, flat, hnsw, threads, label, table, repeat):
    """The rows of one problem and thread count."""
    n_users = len(users)

    def exact(exclude=None):
        return model.recommend(users, n=N, exclude=exclude, num_threads=threads)

    def ours(index, exclude=None):
        return model.recommend(users, n=N, exclude=exclude, index=index, num_threads=threads)

    (t_exact, (reference, _)), (t_flat, (flat_lists, _)), (t_raw, (_, raw_lists)) = P.side_by_side(
        repeat,
        exact,
        lambda: ours(flat),
        lambda: flat.faiss_index.search(queries, N),
    )
    single_exact = one_user_ms(model, single, num_threads=threads)
    table.add(label, "exact", threads, 1.0, t_exact / n_users * 1e6, "", single_exact, 1.0)
    table.add(
        label,
        "flat",
        threads,
        recall(flat_lists, reference),
        t_flat / n_users * 1e6,
        t_raw / n_users * 1e6,
        one_user_ms(model, single, index=flat, num_threads=threads),
        t_exact / t_flat,
    )
    table.add(label, "(faiss flat, raw)", threads, recall(raw_lists, reference), "", "", "", "")
    for ef in EF_SEARCH:
        hnsw.ef_search = ef
        hnsw.faiss_index.hnsw.efSearch = ef
        (t_ours, (lists, _)), (t_raw, (_, raw_lists)) = P.side_by_side(
            repeat, lambda: ours(hnsw), lambda: hnsw.faiss_index.search(queries, N)
        )
        table.add(
            label,
            f"hnsw ef={ef}",
            threads,
            recall(lists, reference),
            t_ours / n_users * 1e6,
            t_raw / n_users * 1e6,
            one_user_ms(model, single, index=hnsw, num_threads=threads),
            t_exact / t_ours,
        )
    hnsw.ef_search = EF_SEARCH[0]
    (t_exact_x, (reference_x, _)), (t_ours_x, (lists_x, _)) = P.side_by_side(
        repeat, lambda: exact(excluded), lambda: ours(hnsw, excluded)
    )
    leaked = excluded[np.repeat(users, N), lists_x.ravel()].sum()
    assert leaked == 0, "an excluded item came back"
    table.add(
        label,
        f"hnsw ef={EF_SEARCH[0]} exclude {EXCLUDED}",
        threads,
        recall(lists_x, reference_x),
        t_ours_x / n_users * 1e6,
        "",
        "",
        t_exact_x / t_ours_x,
    )


def main():
    run = P.start("bench_ann", __doc__.splitlines()[0])
    repeat = 2
    table = P.Table(
        "top-10 from an item index: recall@10 against exact recommend, time per user (same threads)",
        [
            "catalogue",
            "method",
            "threads",
            "recall@10",
            "recommend us/user",
            "faiss search us/user",
            "one-user ms",
            "speed-up vs exact",
        ],
    )
    for n_items in SIZES if not run.quick else list(SIZES)[:1]:
        rows_for(n_items, run, table, repeat)
    table.print()


if __name__ == "__main__":
    main()
