"""How close fold-in comes to training: new users on MovieLens 100K.

Held-out users keep a handful of their positives (``--keep``, default 5) in
the training data and the model is trained with them; their other
positives are held out.  ``Velbrik.fold_in`` then learns the same users
from the same handful against the trained model's frozen items, and their
top-10 lists (the handful excluded) are compared with those of the trained
users: the share of common items (overlap@10) and Spearman's rank
correlation of the two users' scores over the catalogue (the handful left
out), averaged over the held-out users.  For scale, the same comparison is
made between the trained users of two models that differ only in
``random_state`` (run-to-run noise) and against a popularity list (what a
user without any vector would get), and the precision@10 of every list on
the held-out positives is shown.

Then the speed on Last.fm 2K (17,632 artists): one new user with 10
artists, and 1,000 new users on 2 threads, against implicit's ALS
``recalculate_user`` measured in the same run (the peer), with the ratio.
The figures go to ``bench/results/fold_in.json``, under the loss's name.

    python bench/fold_in.py [--data DIR] [--lastfm DIR] [--users 200] [--keep 5] [--epochs 30]
"""

from __future__ import annotations

import argparse
import json
import time
from pathlib import Path

import numpy as np
import scipy.sparse as sp
from _paths import shared_data
from scipy.stats import spearmanr

import orvane._query.fold_in
from orvane import Velbrik
from orvane.datasets import load_lastfm, load_movielens

RESULTS = Path(__file__).resolve().parent / "results" / "fold_in.json"


def split_new_users(interactions, n_users, keep, seed):
    """Training interactions where ``n_users`` users (with 4 x ``keep`` positives or more)
    keep only ``keep`` of theirs, the users, and their held-out positives."""
    rng = np.random.default_rng(seed)
    x = sp.csr_matrix(interactions)
    counts = np.diff(x.indptr)
    users = np.sort(rng.choice(np.flatnonzero(counts >= 4 * keep), n_users, replace=False))
    train = x.tolil()
    held = sp.lil_matrix(x.shape, dtype=np.float32)
    for user in users:
        items = x.indices[x.indptr[user] : x.indptr[user + 1]]
        dropped = rng.choice(items, len(items) - keep, replace=False)
        train[user, dropped] = 0
        held[user, dropped] = 1
    train = sp.csr_matrix(train)
    train.eliminate_zeros()
    return train, users, sp.csr_matrix(held)[users]


def overlap(a, b):
    return np.mean([len(set(x) & set(y)) / len(x) for x, y in zip(a, b, strict=True)])


def rank_correlation(scores_a, scores_b, excluded):
    values = []
    for row, (a, b) in enumerate(zip(scores_a, scores_b, strict=True)):
        keep = np.ones(len(a), bool)
        keep[excluded.indices[excluded.indptr[row] : excluded.indptr[row + 1]]] = False
        values.append(spearmanr(a[keep], b[keep]).statistic)
    return float(np.mean(values))


def precision(lists, held):
    return np.mean(
        [
            np.isin(items, held.indices[held.indptr[r] : held.indptr[r + 1]]).mean()
            for r, items in enumerate(lists)
        ]
    )


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--data", type=Path, default=shared_data("ml-100k"))
    parser.add_argument("--users", type=int, default=200)
    parser.add_argument("--keep", type=int, default=5)
    parser.add_argument("--epochs", type=int, default=30, help="training epochs")
    parser.add_argument("--fold-epochs", default="5,10,30,100")
    parser.add_argument("--loss", default="warp")
    parser.add_argument("--lastfm", type=Path, default=shared_data("lastfm-2k"))
    parser.add_argument("--lastfm-epochs", type=int, default=10, help="training epochs on Last.fm")
    parser.add_argument(
        "--candidates", type=int, default=None, help="items drawn per fold-in step (a private knob)"
    )
    parser.add_argument("--skip-quality", action="store_true")
    args = parser.parse_args(argv)
    if args.candidates is not None:
        orvane._query.fold_in.CANDIDATES = args.candidates
    figures = {"loss": args.loss, "candidates": orvane._query.fold_in.CANDIDATES}
    if not args.skip_quality:
        figures["quality"] = quality(args)
    figures["speed"] = speed(args)
    # One file, the figures of each loss under its name.
    RESULTS.parent.mkdir(exist_ok=True)
    kept = json.loads(RESULTS.read_text()) if RESULTS.exists() else {}
    kept[args.loss] = figures
    RESULTS.write_text(json.dumps(kept, indent=2) + "\n")
    print(f"\nfigures written to {RESULTS}")


def quality(args):
    """The quality table on MovieLens 100K; returns its rows."""
    rows = {}

    data = load_movielens(args.data)
    train, users, held = split_new_users(data.interactions, args.users, args.keep, seed=0)
    handful = train[users]
    items = np.arange(train.shape[1])
    models = [
        Velbrik(loss=args.loss, random_state=seed).fit(train, epochs=args.epochs) for seed in (0, 1)
    ]
    model = models[0]
    trained, _ = model.recommend(users, n=10, exclude=train)
    trained_scores = model.predict(users, items, grid=True)
    other, _ = models[1].recommend(users, n=10, exclude=train)
    other_scores = models[1].predict(users, items, grid=True)
    popularity = np.asarray(train.sum(axis=0)).ravel()
    popular_scores = np.broadcast_to(popularity, (len(users), len(items)))
    grid = np.where(handful.toarray() > 0, -np.inf, popular_scores)
    popular = np.argsort(-grid, axis=1, kind="stable")[:, :10]

    print(
        f"MovieLens 100K, ratings >= 4: {args.users} users keep {args.keep} positives each "
        f"({held.nnz} held out); {args.loss}, {args.epochs} epochs, default hyperparameters\n"
    )
    print(
        "| list compared with the trained user's | overlap@10 | rank correlation | "
        "precision@10 on held-out positives |"
    )
    print("|---|---:|---:|---:|")
    print(f"| trained user itself | 1.000 | 1.000 | {precision(trained, held):.4f} |")
    rows["another random_state"] = {
        "overlap@10": overlap(trained, other),
        "rank_correlation": rank_correlation(trained_scores, other_scores, handful),
    }
    print(
        f"| same user trained with another random_state | {overlap(trained, other):.3f} | "
        f"{rank_correlation(trained_scores, other_scores, handful):.3f} | "
        f"{precision(other, held):.4f} |"
    )
    for epochs in (int(e) for e in args.fold_epochs.split(",")):
        started = time.perf_counter()
        folded_users = model.fold_in(handful, epochs=epochs)
        seconds = time.perf_counter() - started
        folded, _ = model.recommend(folded_users, n=10, exclude=handful)
        folded_scores = model.predict(folded_users, items, grid=True)
        rows[f"folded in, {epochs} epochs"] = row = {
            "seconds": seconds,
            "overlap@10": overlap(trained, folded),
            "rank_correlation": rank_correlation(trained_scores, folded_scores, handful),
            "precision@10": precision(folded, held),
        }
        print(
            f"| folded in, {epochs} epochs ({seconds:.2f} s) | {row['overlap@10']:.3f} | "
            f"{row['rank_correlation']:.3f} | {row['precision@10']:.4f} |"
        )
    print(
        f"| most popular items | {overlap(trained, popular):.3f} | "
        f"{rank_correlation(trained_scores, popular_scores, handful):.3f} | "
        f"{precision(popular, held):.4f} |"
    )
    return rows


def best_of(fn, repeat, clock=time.perf_counter):
    """The shortest time of ``repeat`` calls of ``fn`` by ``clock``, in seconds."""
    times = []
    for _ in range(repeat):
        started = clock()
        fn()
        times.append(clock() - started)
    return min(times)


def speed(args):
    """Fold-in on Last.fm: one user with 10 artists, 1,000 users on 2 threads; the peer's times."""
    data = load_lastfm(args.lastfm)
    x = data.interactions
    rng = np.random.default_rng(0)
    n_items = x.shape[1]

    def new_users(count, per=10):
        rows = np.repeat(np.arange(count), per)
        cols = np.concatenate([rng.choice(n_items, per, replace=False) for _ in range(count)])
        return sp.csr_matrix((np.ones(len(rows), np.float32), (rows, cols)), shape=(count, n_items))

    one, many = new_users(1), new_users(1000)
    model = Velbrik(loss=args.loss, random_state=0).fit(x, epochs=args.lastfm_epochs, num_threads=2)
    model.fold_in(one)  # the item side is computed once per model
    ours = {
        "one_user_ms": 1e3 * best_of(lambda: model.fold_in(one), 50),
        "1000_users_2_threads_s": best_of(lambda: model.fold_in(many, num_threads=2), 3),
        "1000_users_1_thread_s": best_of(lambda: model.fold_in(many, num_threads=1), 3),
        # CPU time of the process: what a loaded machine does not inflate as much.
        "1000_users_1_thread_cpu_s": best_of(
            lambda: model.fold_in(many, num_threads=1), 3, time.process_time
        ),
    }
    figures = {"orvane": ours}
    try:
        import implicit
        from threadpoolctl import threadpool_limits
    except ImportError:
        print("implicit is not installed: no peer (pip install -r bench/requirements.txt)")
    else:
        with threadpool_limits(1):
            peer = implicit.cpu.als.AlternatingLeastSquares(
                factors=64, iterations=5, random_state=0, num_threads=2
            )
            peer.fit(x, show_progress=False)
            figures["implicit_als"] = {
                "one_user_ms": 1e3 * best_of(lambda: peer.recalculate_user(0, one), 50),
                "1000_users_2_threads_s": best_of(
                    lambda: peer.recalculate_user(np.arange(1000), many), 3
                ),
            }
    print(
        f"\nLast.fm 2K ({x.shape[0]} users x {n_items} artists), {args.loss}, "
        f"{args.lastfm_epochs} training epochs; new users with 10 artists, fold-in 30 epochs\n"
    )
    print("| | one user | 1,000 users, 2 threads | 1,000 users, 1 thread | same, CPU time |")
    print("|---|---:|---:|---:|---:|")
    print(
        f"| orvane fold_in | {ours['one_user_ms']:.2f} ms | "
        f"{ours['1000_users_2_threads_s']:.3f} s | {ours['1000_users_1_thread_s']:.3f} s | "
        f"{ours['1000_users_1_thread_cpu_s']:.3f} s |"
    )
    if "implicit_als" in figures:
        peer_figures = figures["implicit_als"]
        print(
            f"| implicit ALS recalculate_user | {peer_figures['one_user_ms']:.2f} ms | "
            f"{peer_figures['1000_users_2_threads_s']:.3f} s | | |"
        )
        ratios = {
            "one_user": peer_figures["one_user_ms"] / ours["one_user_ms"],
            "1000_users": peer_figures["1000_users_2_threads_s"] / ours["1000_users_2_threads_s"],
        }
        figures["speedup_over_peer"] = ratios
        print(
            f"| ratio (peer time / ours) | {ratios['one_user']:.1f} x | "
            f"{ratios['1000_users']:.1f} x | | |"
        )
    return figures


if __name__ == "__main__":
    main()
