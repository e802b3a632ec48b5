"""Training at scale: 1, 10 and 50 million interactions with every loss's defaults.

The data are synthetic, with Zipf item popularity (exponent 1.3) and planted
taste clusters (50 clusters of users and of items; 70 % of a user's draws
come from its own cluster's items), about 20 interactions per user:

    size    users      items
    1 M     50,000     20,000
    10 M    500,000    100,000
    50 M    2,500,000  200,000

Duplicate draws of a (user, item) pair are one interaction; the draws are
topped up until the number of distinct interactions reaches the size.  A
sample of 2,000 users with at least 5 interactions keeps 20 % of theirs
out of training; precision@10 on them is compared with the popularity
baseline (the most popular training items the user has not seen), which
structure-free Zipf data could not beat.

For every size and loss, in a child process of its own (so that its peak
resident memory is its own): a fit of ``--epochs`` epochs at 2 threads
(seconds per epoch, positives per second, the longest item and user
representation after the last epoch, any CollapseWarning, held-out
precision@10, peak memory against the inputs and the training state:
data + model + accumulators), and, with ``1`` in ``--threads``, one epoch
at 1 thread.  Fits at 1 million run ``--small-repeats`` times and keep the
run of median processor time: their epochs last a second, and one run can
be a quarter off the next on a shared machine, which the ratio of 50 to 1
million would carry whole.  Then, per size: ``recommend_all`` top-10 at
2 threads (every user up to 100,000 users; beyond, the first 100,000 users,
and the time for all is extrapolated and marked so), ``from_dataframe`` on the size's
rows (time, peak memory) and ``orvane.distributed.fit`` (one epoch, WARP)
on a two-worker LocalCluster, with ``--dask-sizes``.

Data are generated once per size and kept in ``--cache`` (outside the
repository).  The figures go to ``bench/results/scale.json``.

    nice -n 10 python bench/scale.py --sizes 1,10 [--losses warp,bpr,warp-kos]
"""

from __future__ import annotations

import argparse
import json
import math
import multiprocessing
import os
import resource
import sys
import time
import warnings
from pathlib import Path

import numpy as np
import scipy.sparse as sp

SHAPES = {1: (50_000, 20_000), 10: (500_000, 100_000), 50: (2_500_000, 200_000)}
CLUSTERS, OWN, EXPONENT = 50, 0.7, 1.3
SAMPLE_USERS, HELD_OUT = 2_000, 0.2
RESULTS = Path(__file__).resolve().parent / "results" / "scale.json"


# ---------------------------------------------------------------------------
# Data


def draw(rng, n, n_users, n_items):
    """``n`` (user, item) draws as int64 keys user x n_items + item."""
    per = n_items // CLUSTERS
    cdf = np.cumsum(1.0 / np.arange(1, per + 1) ** EXPONENT)
    cdf /= cdf[-1]
    users = rng.integers(0, n_users, n, dtype=np.int64)
    ranks = np.searchsorted(cdf, rng.random(n, dtype=np.float32)).astype(np.int64)
    ranks = np.minimum(ranks, per - 1)
    own = rng.random(n, dtype=np.float32) < OWN
    clusters = np.where(own, users % CLUSTERS, rng.integers(0, CLUSTERS, n))
    return users * n_items + ranks * CLUSTERS + clusters


def clustered_zipf(size, seed=0):
    """A CSR matrix of ``size`` million distinct interactions (see the module doc)."""
    n_users, n_items = SHAPES[size]
    target = size * 1_000_000
    rng = np.random.default_rng(seed)
    keys = np.unique(draw(rng, target, n_users, n_items))
    while len(keys) < target:
        missing = target - len(keys)
        keys = np.unique(np.concatenate([keys, draw(rng, missing * 2, n_users, n_items)]))
    if len(keys) > target:
        keys = np.sort(rng.choice(keys, target, replace=False))
    users, items = np.divmod(keys, n_items)
    del keys
    indptr = np.zeros(n_users + 1, np.int64)
    np.cumsum(np.bincount(users, minlength=n_users), out=indptr[1:])
    return sp.csr_matrix(
        (np.ones(target, np.float32), items.astype(np.int32), indptr), shape=(n_users, n_items)
    )


def split(x, seed=0):
    """Train and test matrices: 20 % of the interactions of a user sample held out."""
    rng = np.random.default_rng(seed + 1)
    counts = np.diff(x.indptr)
    sample = np.sort(rng.choice(np.flatnonzero(counts >= 5), SAMPLE_USERS, replace=False))
    held = np.zeros(x.nnz, bool)
    for u in sample:
        a, b = x.indptr[u], x.indptr[u + 1]
        held[a + rng.choice(b - a, max(1, int(HELD_OUT * (b - a))), replace=False)] = True
    rows = np.repeat(np.arange(x.shape[0]), counts)

    def part(mask):
        return sp.csr_matrix(
            (x.data[mask], (rows[mask], x.indices[mask])), shape=x.shape, dtype=np.float32
        )

    return part(~held), part(held)


def data_for(size, cache):
    path = Path(cache) / f"scale-{size}M.npz"
    if not path.exists():
        started = time.perf_counter()
        train, test = split(clustered_zipf(size))
        path.parent.mkdir(parents=True, exist_ok=True)
        partial = path.with_suffix(".partial.npz")
        np.savez(
            partial,
            **{f"train_{k}": getattr(train, k) for k in ("data", "indices", "indptr")},
            **{f"test_{k}": getattr(test, k) for k in ("data", "indices", "indptr")},
            shape=np.array(train.shape),
        )
        os.replace(partial, path)
        print(f"  generated {size}M in {time.perf_counter() - started:.0f} s", flush=True)
    with np.load(path) as f:
        shape = tuple(f["shape"])
        train = sp.csr_matrix((f["train_data"], f["train_indices"], f["train_indptr"]), shape)
        test = sp.csr_matrix((f["test_data"], f["test_indices"], f["test_indptr"]), shape)
    return train, test


# ---------------------------------------------------------------------------
# Measurements (each in a child process)


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def peak_bytes():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def training_bytes(train, loss, n_components):
    """Data + model + accumulators of a fit on ``train`` with identity features."""
    n_users, n_items = train.shape
    nnz = train.nnz
    examples = nnz + (-(-nnz // n_items)) * n_items if loss == "bpr" else nnz
    data = examples * 16 + nnz * 4 + (n_users + 1) * 4  # example arrays, positives
    data += (n_users + n_items) * (4 + 4 + 4)  # the identity feature matrices
    model = (n_users + n_items) * (n_components + 1) * 4
    return data, model, 2 * model  # gradient and step accumulators


def fit_child(size, cache, loss, threads, epochs):
    from orvane import CollapseWarning, Velbrik
    from orvane.evaluation import precision_at_k

    train, test = data_for(size, cache)
    inputs = rss_bytes()
    model = Velbrik(loss=loss, random_state=0)
    cpu = [time.process_time()]

    def clock(model, epoch, metrics):
        cpu.append(time.process_time())

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", CollapseWarning)
        model.fit(train, epochs=epochs, num_threads=threads, callbacks=[clock])
    peak = peak_bytes()
    seconds = [r["seconds"] for r in model.history_]
    out = dict(
        loss=loss,
        threads=threads,
        epochs=epochs,
        seconds_per_epoch=seconds,
        positives_per_second=train.nnz / float(np.median(seconds)),
        # Processor seconds of all threads: less sensitive than the wall
        # clock to other work on a shared machine.
        cpu_seconds_per_epoch=list(np.diff(cpu)),
        cpu_seconds_per_million_positives=float(np.median(np.diff(cpu))) * 1e6 / train.nnz,
        # The first epoch alone (with the fit's set-up), to compare sizes
        # trained for different numbers of epochs epoch for epoch: a WARP
        # epoch's work changes as the model learns (more candidates drawn,
        # fewer updates), so a median over later epochs at one size against a
        # first epoch at another compares different work.
        cpu_seconds_per_million_positives_first_epoch=float(cpu[1] - cpu[0]) * 1e6 / train.nnz,
        collapse_warnings=[str(w.message) for w in caught if w.category is CollapseWarning],
        inputs_bytes=inputs,
        peak_bytes=peak,
        # The machine's load (1-minute average) when the fit ended.
        load_average=os.getloadavg()[0],
    )
    if threads == 1:
        return out
    state = model._state
    out["largest_norm"] = {}
    for side in ("item", "user"):
        _, vectors = state.representations(getattr(state, f"{side}_features"), side)
        out["largest_norm"][side] = float(np.sqrt(np.max(np.einsum("ij,ij->i", vectors, vectors))))
        del vectors
    users = np.flatnonzero(np.diff(test.indptr))
    out["precision_at_10"] = float(
        np.mean(precision_at_k(model, test, train, k=10, num_threads=threads))
    )
    out["popularity_precision_at_10"] = popularity_precision(train, test, users)
    data, params, accumulators = training_bytes(train, loss, model.n_components)
    out.update(data_bytes=data, model_bytes=params, accumulator_bytes=accumulators)
    out["peak_over_inputs_and_state"] = peak / (inputs + data + params + accumulators)
    return out


def popularity_precision(train, test, users, k=10):
    popularity = np.asarray(train.sum(axis=0)).ravel()
    ranked = np.argsort(-popularity, kind="stable")
    values = []
    for u in users:
        seen = set(train.indices[train.indptr[u] : train.indptr[u + 1]].tolist())
        top = [i for i in ranked[: k + len(seen)] if i not in seen][:k]
        held = set(test.indices[test.indptr[u] : test.indptr[u + 1]].tolist())
        values.append(len(held.intersection(top)) / k)
    return float(np.mean(values))


def recommend_child(size, cache, threads, limit):
    from orvane import Velbrik

    train, _ = data_for(size, cache)
    # Scoring costs the same for any parameters: the initial ones.
    model = Velbrik(loss="warp", random_state=0).fit(train, epochs=0)
    n_users = train.shape[0]
    users = np.arange(min(n_users, limit))
    started = time.perf_counter()
    model.recommend_all(n=10, exclude=train, user_ids=users, num_threads=threads)
    seconds = time.perf_counter() - started
    return dict(
        threads=threads,
        users=len(users),
        seconds=seconds,
        seconds_all_users=seconds * n_users / len(users),
        extrapolated=len(users) < n_users,
    )


def frame_child(size, cache):
    import pandas as pd

    from orvane.data import from_dataframe

    train, _ = data_for(size, cache)
    users = np.repeat(np.arange(train.shape[0], dtype=np.int64), np.diff(train.indptr))
    frame = pd.DataFrame({"user": users, "item": train.indices.astype(np.int64)})
    del users, train
    inputs = rss_bytes()
    started = time.perf_counter()
    data = from_dataframe(frame, "user", "item")
    seconds = time.perf_counter() - started
    return dict(
        rows=len(frame),
        seconds=seconds,
        inputs_bytes=inputs,
        peak_bytes=peak_bytes(),
        interactions=int(data.interactions.nnz),
    )


def dask_child(size, cache, epochs):
    import logging

    from distributed import Client, LocalCluster

    from orvane import Velbrik
    from orvane.distributed import fit
    from orvane.evaluation import precision_at_k

    train, test = data_for(size, cache)
    cluster = LocalCluster(
        n_workers=2,
        threads_per_worker=1,
        processes=True,
        host="127.0.0.1",
        dashboard_address="127.0.0.1:0",
        silence_logs=logging.ERROR,
    )
    try:
        with Client(cluster) as client:
            model = Velbrik(loss="warp", random_state=0)
            started = time.perf_counter()
            fit(model, train, client=client, epochs=epochs)
            seconds = time.perf_counter() - started
    finally:
        cluster.close()
    return dict(
        workers=2,
        epochs=epochs,
        seconds=seconds,
        precision_at_10=float(np.mean(precision_at_k(model, test, train, k=10, num_threads=2))),
    )


def in_child(function, *args):
    """``function(*args)`` in a fresh process: its own peak memory and OpenMP runtime."""
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        return pool.apply(function, args)


# ---------------------------------------------------------------------------


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--sizes", default="1,10,50", help="millions of interactions: 1, 10, 50")
    ap.add_argument("--losses", default="warp,bpr,warp-kos")
    ap.add_argument("--threads", default="1,2", help="1 adds a one-thread epoch; 2 always runs")
    ap.add_argument("--epochs", type=int, default=3)
    ap.add_argument(
        "--kos-epochs", type=int, default=30, help="k-OS steps once per user: more, shorter epochs"
    )
    ap.add_argument(
        "--small-repeats",
        type=int,
        default=3,
        help="fits at 1 million run this many times, the run of median processor time kept "
        "(their one-second epochs vary by a quarter from run to run)",
    )
    ap.add_argument("--parts", default="fit,recommend,frame,dask")
    ap.add_argument("--dask-sizes", default="10")
    ap.add_argument("--cache", default="/tmp/orvane-scale")
    ap.add_argument("--out", type=Path, default=RESULTS)
    args = ap.parse_args(argv)
    sizes = [int(s) for s in args.sizes.split(",")]
    parts = args.parts.split(",")
    threads = [int(t) for t in args.threads.split(",")]
    results = json.loads(args.out.read_text()) if args.out.exists() else {}
    results.setdefault("sizes", {})
    print(f"# bench/scale.py  sizes {sizes}  losses {args.losses}  threads {threads}", flush=True)

    def save():
        args.out.parent.mkdir(parents=True, exist_ok=True)
        partial = args.out.with_suffix(".partial")
        partial.write_text(json.dumps(results, indent=1) + "\n")
        os.replace(partial, args.out)

    for size in sizes:
        entry = results["sizes"].setdefault(f"{size}M", {})
        in_child(data_for, size, args.cache)  # generate (once) outside any measurement
        if "fit" in parts:
            for loss in args.losses.split(","):
                fits = entry.setdefault("fit", {}).setdefault(loss, {})
                for t in sorted(set(threads) | {2}, reverse=True):
                    epochs = (
                        (args.kos_epochs if loss == "warp-kos" else args.epochs) if t == 2 else 1
                    )
                    runs = [
                        in_child(fit_child, size, args.cache, loss, t, epochs)
                        for _ in range(args.small_repeats if size == 1 else 1)
                    ]
                    key = (
                        "cpu_seconds_per_million_positives"
                        if t == 2
                        else "cpu_seconds_per_million_positives_first_epoch"
                    )
                    runs.sort(key=lambda run: run[key])
                    r = runs[len(runs) // 2]
                    if len(runs) > 1:
                        r["repeats"] = {key: [run[key] for run in runs]}
                    fits[f"{t}_threads"] = r
                    line = (
                        f"{size}M {loss:8s} {t} thr: {np.median(r['seconds_per_epoch']):7.1f} s/epoch"
                        f"  {r['positives_per_second'] / 1e6:5.2f} M pos/s"
                        f"  cpu {r.get('cpu_seconds_per_million_positives', math.nan):5.2f} s/M pos"
                        f"  peak {r['peak_bytes'] / 2**30:5.2f} GiB"
                    )
                    if t == 2:
                        line += (
                            f" ({r['peak_over_inputs_and_state']:.2f}x inputs+state)"
                            f"  norms item {r['largest_norm']['item']:.3g}"
                            f" user {r['largest_norm']['user']:.3g}"
                            f"  P@10 {r['precision_at_10']:.3f}"
                            f" (popularity {r['popularity_precision_at_10']:.3f})"
                            f"  warnings {len(r['collapse_warnings'])}"
                        )
                    print(line, flush=True)
                    save()
        if "recommend" in parts:
            limit = min(SHAPES[size][0], 100_000)
            r = in_child(recommend_child, size, args.cache, 2, limit)
            entry["recommend_all"] = r
            print(
                f"{size}M recommend_all top-10, {r['users']} users: {r['seconds']:.1f} s"
                + (f" (all users: {r['seconds_all_users']:.0f} s)" if r["extrapolated"] else ""),
                flush=True,
            )
            save()
        if "frame" in parts:
            r = in_child(frame_child, size, args.cache)
            entry["from_dataframe"] = r
            print(
                f"{size}M from_dataframe {r['rows']} rows: {r['seconds']:.1f} s, "
                f"peak {r['peak_bytes'] / 2**30:.2f} GiB (frame {r['inputs_bytes'] / 2**30:.2f})",
                flush=True,
            )
            save()
        if "dask" in parts and str(size) in args.dask_sizes.split(","):
            r = dask_child(size, args.cache, 1)  # the cluster's own processes
            entry["distributed_fit"] = r
            print(
                f"{size}M distributed.fit 2 workers, {r['epochs']} epoch WARP: "
                f"{r['seconds']:.1f} s, P@10 {r['precision_at_10']:.3f}",
                flush=True,
            )
            save()
    for loss in args.losses.split(","):
        per = {}
        for size in (1, 50):
            fit = results["sizes"].get(f"{size}M", {}).get("fit", {}).get(loss, {})
            for key, r in fit.items():
                per.setdefault(key, {})[size] = (
                    1.0 / r["positives_per_second"],
                    r.get("cpu_seconds_per_million_positives", math.nan),
                    r.get("cpu_seconds_per_million_positives_first_epoch", math.nan),
                )
        for key, costs in per.items():
            if len(costs) == 2:
                wall, cpu, first = (costs[50][j] / costs[1][j] for j in (0, 1, 2))
                results.setdefault("cost_ratio_50M_over_1M", {}).setdefault(loss, {})[key] = {
                    "wall": wall,
                    "cpu": cpu,
                    "cpu_first_epoch": first,
                }
                print(
                    f"{loss} {key}: cost per positive at 50M / at 1M = {wall:.2f} (wall clock), "
                    f"{cpu:.2f} (processor time, median epoch), {first:.2f} (first epoch at both)"
                )
    save()
    print(f"wrote {args.out}")


if __name__ == "__main__":
    sys.exit(main())
