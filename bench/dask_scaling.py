"""orvane.distributed on this machine: 1 and 2 Dask workers against one process.

    python bench/dask_scaling.py [--quick] [--data DIR] [--users 60000] [--items 10000]

Needs ``pip install 'orvane[dask]'``.  Each configuration starts its own
``LocalCluster`` on 127.0.0.1 (worker processes of one thread each) and
closes it; the single-process call of the same work, in the same run, is
the peer every time is compared with.

1. ``recommend``: the top 10 of every user of a random model (``--users``
   x ``--items``, 64 components, the training positives excluded); best of
   3 calls.  The distributed lists are checked equal to the single-process
   ones.
2. ``fit``: MovieLens 100K, WARP with features, 64 components, 30 epochs
   (rounds), 80/20 split: time, test AUC and precision@10, and the traffic
   of a round (the rows in the merged change, the bytes the workers send
   and the bytes of the change each worker receives).
3. ``fit`` at scale: the synthetic 50,000 users x 20,000 items problem of
   ``bench/problems.py`` (1.8 M training positives, identity features),
   WARP, 64 components, 3 epochs (1 with ``--quick``): time and traffic.
"""

from __future__ import annotations

import argparse
import logging
import os
import sys
import time
from pathlib import Path

import numpy as np
import scipy.sparse as sp

from orvane import Velbrik
from orvane import distributed as od
from orvane.data import random_train_test_split
from orvane.datasets import load_movielens
from orvane.evaluation import evaluate

FIT = dict(
    n_components=64,
    loss="warp",
    learning_rate=0.08,
    item_alpha=1e-3,
    user_alpha=1e-3,
    random_state=42,
)


sys.path.insert(0, str(Path(__file__).resolve().parent))

from _paths import shared_data  # noqa: E402


def cluster(workers: int):
    from distributed import Client, LocalCluster

    c = LocalCluster(
        n_workers=workers,
        threads_per_worker=1,
        processes=True,
        host="127.0.0.1",
        dashboard_address="127.0.0.1:0",  # its HTTP server: loopback, any free port
        silence_logs=logging.ERROR,
    )
    client = Client(c, set_as_default=False)
    client.run(lambda: __import__("orvane.distributed"))  # the workers import orvane now
    return c, client


def best_of(repeats: int, call):
    times, out = [], None
    for _ in range(repeats):
        started = time.perf_counter()
        out = call()
        times.append(time.perf_counter() - started)
    return min(times), out


def bench_recommend(args) -> None:
    rng = np.random.default_rng(0)
    shape = (args.users, args.items)
    train = sp.random(*shape, density=20 / args.items, format="csr", random_state=1)
    model = Velbrik(n_components=64, random_state=0).fit(train, epochs=0)
    model._state.arrays["user_feature_embeddings"][...] = rng.standard_normal(
        (args.users, 64), np.float32
    )
    model._state.arrays["item_feature_embeddings"][...] = rng.standard_normal(
        (args.items, 64), np.float32
    )
    single, expected = best_of(3, lambda: model.recommend(None, 10, train))
    print(f"\n1. recommend, top 10 of {args.users} users x {args.items} items, 64 components")
    print("| run | seconds | one process / run |")
    print("|---|---:|---:|")
    print(f"| one process, 1 thread | {single:.2f} | 1.00 |")
    for workers in (1, 2):
        c, client = cluster(workers)
        try:
            od.recommend(model, None, 10, train, client)  # workers warm: imports
            seconds, got = best_of(3, lambda: od.recommend(model, None, 10, train, client))
        finally:
            client.close()
            c.close()
        assert np.array_equal(got[0], expected[0]), "distributed lists differ"
        print(f"| {workers} worker(s) x 1 thread | {seconds:.2f} | {single / seconds:.2f} |")


def bench_fit(args) -> None:
    data = load_movielens(args.data)
    train, test = random_train_test_split(data.interactions, 0.2, random_state=42)
    features = {"user_features": data.user_features, "item_features": data.item_features}
    epochs = 5 if args.quick else 30

    def scores(model):
        result = evaluate(model, test, train, k=10)
        return float(np.mean(result["auc"])), float(np.mean(result["precision"]))

    title = (
        f"2. fit, MovieLens 100K, WARP with features, {FIT['n_components']} components, "
        f"{epochs} epochs"
    )
    compare_fits(title, FIT, train, features, epochs, scores)


def bench_fit_scale(args) -> None:
    import problems

    problem = problems.synthetic()
    epochs = 1 if args.quick else 3
    params = {"n_components": 64, "loss": "warp", "random_state": 0}
    title = (
        f"3. fit, {problem.n_users} users x {problem.n_items} items, "
        f"{problem.train.nnz} training positives, WARP, 64 components, {epochs} epochs"
    )
    compare_fits(title, params, problem.train, {}, epochs, None)


def compare_fits(title, params, train, features, epochs, scores) -> None:
    print(f"\n{title}")
    quality = " test AUC | precision@10 |" if scores else ""
    print(
        "| run | seconds | one process / run | of which rounds (s) "
        f"| busiest worker's CPU s per round |{quality}"
    )
    print("|---|---:|---:|---:|---:|" + ("---:|---:|" if scores else ""))

    def row(label, seconds, model, single, traffic=None):
        extra = " {:.4f} | {:.4f} |".format(*scores(model)) if scores else ""
        rounds = sum(record["seconds"] for record in model.history_)
        cpu = f"{np.mean([r['cpu_seconds'] for r in traffic]):.2f}" if traffic else ""
        print(f"| {label} | {seconds:.2f} | {single / seconds:.2f} | {rounds:.2f} | {cpu} |{extra}")

    started, cpu = time.perf_counter(), time.process_time()
    one = Velbrik(**params).fit(train, **features, epochs=epochs)
    single = time.perf_counter() - started
    per_epoch = [{"cpu_seconds": (time.process_time() - cpu) / max(epochs, 1)}]
    row("one process, 1 thread", single, one, single, per_epoch)
    traffic_rows = []
    for workers in (1, 2):
        c, client = cluster(workers)
        traffic: list[dict[str, int]] = []
        try:
            started = time.perf_counter()
            model = od.fit(
                Velbrik(**params), train, **features, client=client, epochs=epochs, rounds=traffic
            )
            seconds = time.perf_counter() - started
        finally:
            client.close()
            c.close()
        row(f"{workers} worker(s) x 1 thread", seconds, model, single, traffic)
        traffic_rows.append((workers, traffic))
    d = params["n_components"]
    print(
        f"\nTraffic of a round (mean over the rounds); a row of the change is "
        f"{8 * (d + 1) + 8} bytes (parameters and squared-gradient sums in float32, "
        "its id in int64):"
    )
    print(
        "| workers | item rows | user rows | sent by the workers (bytes) | "
        "received by each worker (bytes) | received / row |"
    )
    print("|---:|---:|---:|---:|---:|---:|")
    for workers, traffic in traffic_rows:
        items = np.mean([r["item_rows"] for r in traffic])
        users = np.mean([r["user_rows"] for r in traffic])
        sent = np.mean([r["sent"] for r in traffic])
        received = np.mean([r["received"] for r in traffic])
        print(
            f"| {workers} | {items:.0f} | {users:.0f} | {sent:,.0f} | {received:,.0f} | "
            f"{received / (items + users):.1f} |"
        )


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, 5 epochs")
    parser.add_argument("--data", type=Path, default=shared_data("ml-100k"))
    parser.add_argument("--users", type=int, default=None)
    parser.add_argument("--items", type=int, default=None)
    args = parser.parse_args(argv)
    args.users = args.users or (5000 if args.quick else 60000)
    args.items = args.items or (2000 if args.quick else 10000)
    print(f"orvane.distributed scaling, {time.strftime('%Y-%m-%d %H:%M')}")
    print("load average (1, 5, 15 min) at start: {:.2f} {:.2f} {:.2f}".format(*os.getloadavg()))
    bench_recommend(args)
    bench_fit(args)
    bench_fit_scale(args)
    print("\nload average (1, 5, 15 min) at end: {:.2f} {:.2f} {:.2f}".format(*os.getloadavg()))


if __name__ == "__main__":
    main()
