"""Default learning rate and L2 penalty: a grid scored on validation splits.

The defaults of ``learning_rate`` and ``item_alpha``/``user_alpha`` must keep
a model away from the cliff where training runs away (see the README)
under the usual tuning moves (a doubled learning rate, more
components), while keeping good quality.  This script scores a grid of
learning rates and penalties on MovieLens 100K (ratings >= 4, identity
features and the hybrid features) and Last.fm 2K (every row a positive).

The test split is never looked at: the positives are split 80/20 into
train and test (seed 42), and the training part again 80/20 into a fitting
and a validation part (seed 43).  Models are fitted on the fitting part and
scored on the validation part, every ``--every`` epochs; the table shows the
scores after the last epoch and the best precision@10 seen on the way (with
its epoch), and flags runs whose largest item vector norm ended above 100
(a collapsed run).

    python bench/tune_defaults.py [--data-root DIR] [--loss warp] \\
        [--learning-rates 0.025,0.05,0.1,0.2] [--alphas 0,1e-5,1e-4,1e-3] \\
        [--components 64,128] [--epochs 30] [--every 5]
"""

from __future__ import annotations

import argparse
import sys
import time
import warnings
from pathlib import Path

import numpy as np
import scipy.sparse as sp

from orvane import Velbrik
from orvane.data import random_train_test_split
from orvane.datasets import load_movielens
from orvane.evaluation import evaluate


def default_data_root():
    """``shared/data`` beside this checkout or one of its parents."""
    for parent in Path(__file__).resolve().parents:
        candidate = parent / "shared" / "data"
        if candidate.is_dir():
            return candidate
    return Path("../shared/data")


def lastfm(root):
    """Last.fm 2K as a users x artists matrix with every (user, artist) row a positive."""
    rows = np.loadtxt(root / "lastfm-2k" / "user_artists.dat", skiprows=1, dtype=np.int64)
    users = np.unique(rows[:, 0], return_inverse=True)[1]
    items = np.unique(rows[:, 1], return_inverse=True)[1]
    return sp.csr_matrix((np.ones(len(rows), np.float32), (users, items)))


def data_sets(root, names):
    """(name, interactions, feature keyword arguments) of each data set asked for."""
    out = []
    if {"ml-100k", "ml-100k-hybrid"} & set(names):
        movielens = load_movielens(root / "ml-100k")
        if "ml-100k" in names:
            out.append(("ml-100k", movielens.interactions, {}))
        if "ml-100k-hybrid" in names:
            features = {
                "user_features": movielens.user_features,
                "item_features": movielens.item_features,
            }
            out.append(("ml-100k-hybrid", movielens.interactions, features))
    if "lastfm-2k" in names:
        out.append(("lastfm-2k", lastfm(root), {}))
    return out


def validation_split(interactions):
    """The fitting and validation parts of the training split; the test split is dropped."""
    train, _test = random_train_test_split(interactions, 0.2, random_state=42)
    return random_train_test_split(train, 0.2, random_state=43)


def run(fitting, valid, features, loss, lr, alpha, components, epochs, every):
    """Scores on ``valid`` every ``every`` epochs: the last, the best precision@10."""
    model = Velbrik(
        n_components=components,
        loss=loss,
        learning_rate=lr,
        item_alpha=alpha,
        user_alpha=alpha,
        random_state=0,
    )
    best, last, done = (-1.0, 0), None, 0
    while done < epochs:
        step = min(every, epochs - done)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # the run is scored here, not warned about
            if done == 0:
                model.fit(fitting, **features, epochs=step)
            else:
                model.fit_partial(fitting, **features, epochs=step)
        done += step
        scores = evaluate(model, valid, fitting, k=10)
        last = float(scores["precision"].mean()), float(scores["auc"].mean())
        if last[0] > best[0]:
            best = (last[0], done)
    norm = float(np.linalg.norm(model.item_feature_embeddings, axis=1).max())
    return last, best, norm


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--data-root", type=Path, default=default_data_root())
    parser.add_argument("--data", default="ml-100k,ml-100k-hybrid,lastfm-2k")
    parser.add_argument("--loss", default="warp")
    parser.add_argument("--learning-rates", default="0.025,0.05,0.1,0.2")
    parser.add_argument("--alphas", default="0,1e-5,1e-4,1e-3")
    parser.add_argument("--components", default="64,128")
    parser.add_argument("--epochs", type=int, default=30)
    parser.add_argument("--every", type=int, default=5)
    args = parser.parse_args(argv)

    def numbers(text, kind=float):
        return [kind(value) for value in text.split(",")]

    print(
        f"loss {args.loss}, {args.epochs} epochs, validation split of the training split "
        "(test split unused)\n"
    )
    print(
        "| data | components | learning rate | alpha | precision@10 | AUC "
        "| best precision@10 (epoch) | largest item norm |"
    )
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    for name, interactions, features in data_sets(args.data_root, args.data.split(",")):
        fitting, valid = validation_split(interactions)
        for components in numbers(args.components, int):
            for lr in numbers(args.learning_rates):
                for alpha in numbers(args.alphas):
                    started = time.perf_counter()
                    (precision, auc), (best, at), norm = run(
                        fitting,
                        valid,
                        features,
                        args.loss,
                        lr,
                        alpha,
                        components,
                        args.epochs,
                        args.every,
                    )
                    flag = " (collapsed)" if norm > 100 else ""
                    print(
                        f"| {name} | {components} | {lr:g} | {alpha:g} | {precision:.4f} "
                        f"| {auc:.4f} | {best:.4f} ({at}) | {norm:.3g}{flag} |",
                        flush=True,
                    )
                    print(f"  {time.perf_counter() - started:.1f} s", file=sys.stderr)


if __name__ == "__main__":
    main()
