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

    python bench/fold_in.py [--data DIR] [--users 200] [--keep 5] [--epochs 30]
"""

from __future__ import annotations

import argparse
import time
from pathlib import Path

import numpy as np
import scipy.sparse as sp
from scipy.stats import spearmanr

from orvane import Velbrik
from orvane.datasets import load_movielens


def default_data_dir():
    """``shared/data/ml-100k`` beside this checkout or one of its parents."""
    for parent in Path(__file__).resolve().parents:
        candidate = parent / "shared" / "data" / "ml-100k"
        if candidate.is_dir():
            return candidate
    return Path("../shared/data/ml-100k")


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
    parser.add_argument("--data", type=Path, default=default_data_dir())
    parser.add_argument("--users", type=int, default=200)
    parser.add_argument("--keep", type=int, default=5)
    parser.add_argument("--epochs", type=int, default=30, help="training epochs")
    parser.add_argument("--fold-epochs", default="5,10,30,100")
    parser.add_argument("--loss", default="warp")
    args = parser.parse_args(argv)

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
        print(
            f"| folded in, {epochs} epochs ({seconds:.2f} s) | {overlap(trained, folded):.3f} | "
            f"{rank_correlation(trained_scores, folded_scores, handful):.3f} | "
            f"{precision(folded, held):.4f} |"
        )
    print(
        f"| most popular items | {overlap(trained, popular):.3f} | "
        f"{rank_correlation(trained_scores, popular_scores, handful):.3f} | "
        f"{precision(popular, held):.4f} |"
    )


if __name__ == "__main__":
    main()
