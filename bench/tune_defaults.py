"""Default learning rate and L2 penalty: a grid scored on validation splits.

The defaults of ``learning_rate`` and ``item_alpha``/``user_alpha`` must keep
a model away from the cliff where training runs away (see docs/guide/losses.md)
under the usual tuning moves (a doubled learning rate, more
components), while keeping good quality.  This script scores a grid of
learning rates and penalties on MovieLens 100K (ratings >= 4, identity
features and the hybrid features) and Last.fm 2K (every row a positive).

The test split is never looked at: the positives are split 80/20 into
train and test (seed 42), and the training part again 80/20 into a fitting
and a validation part (seed 43).  Models are fitted on the fitting part and
scored on the validation part by ``fit``'s own validation, every ``--every``
epochs, on one thread; the table shows the scores after the last epoch, the
best precision@10 seen on the way (with its epoch and the fit time to it,
scoring excluded), how soon 95 % of that best was reached (how fast the
settings converge), and flags runs whose largest item vector norm ended
above 100 (collapsed) and runs that issued a CollapseWarning (warned).

Besides the learning rate and the penalty, the grid can vary the
components, the schedule (adagrad, adadelta), ``max_sampled`` and the
initial scale of the embeddings (``--init-scales``: multipliers of what the
package draws).  ``--curves`` prints every scoring of each run as well: the
default epochs of ``fit`` are the fewest at which the defaults come within
5 % of their best precision@10 on both data sets.

    python bench/tune_defaults.py [--data-root DIR] [--loss warp] \\
        [--learning-rates 0.025,0.05,0.1,0.2] [--alphas 0,1e-5,1e-4,1e-3] \\
        [--components 64,128] [--schedules adagrad] [--max-sampled 10] \\
        [--init-scales 1] [--epochs 30] [--every 5] [--curves]
"""

from __future__ import annotations

import argparse
import itertools
import sys
import time
import warnings
from pathlib import Path

import numpy as np
import scipy.sparse as sp
from _paths import shared_data

from orvane import CollapseWarning, Velbrik
from orvane.data import random_train_test_split
from orvane.datasets import load_movielens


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


def splits(interactions):
    """(train, test, fitting, validation): the test split (20 %, seed 42) and the
    fitting and validation parts of the training split (20 % of it, seed 43)."""
    train, test = random_train_test_split(interactions, 0.2, random_state=42)
    return (train, test, *random_train_test_split(train, 0.2, random_state=43))


def validation_split(interactions):
    """The fitting and validation parts of the training split; the test split is dropped."""
    return splits(interactions)[2:]


def run(fitting, valid, features, params, init, epochs, every):
    """Fit with ``params`` on ``fitting``, scored on ``valid`` every ``every``
    epochs by fit's own validation.  ``init`` multiplies the package's initial
    embeddings.  Returns the history, the largest item norm at the end and
    whether a CollapseWarning was issued."""
    model = Velbrik(random_state=0, **params)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model.fit(fitting, **features, epochs=0)
        if init != 1:
            for side in ("item", "user"):
                model._state.arrays[f"{side}_feature_embeddings"] *= np.float32(init)
        model.fit_partial(
            fitting,
            **features,
            epochs=epochs,
            validation=(valid, fitting),
            metric=["precision@10", "auc"],
            eval_every=every,
        )
    warned = any(issubclass(w.category, CollapseWarning) for w in caught)
    norm = float(np.linalg.norm(model.item_feature_embeddings, axis=1).max())
    return model.history_, norm, warned


def summary(history):
    """(last precision@10, last AUC, best precision@10, its epoch, fit seconds
    to it, first epoch at 95 % of the best, fit seconds to that)."""
    seconds = np.cumsum([record["seconds"] for record in history])
    scored = [(i, r) for i, r in enumerate(history) if "auc" in r]
    last = scored[-1][1]
    at, best = max(scored, key=lambda item: item[1]["precision@10"])
    near = next(i for i, r in scored if r["precision@10"] >= 0.95 * best["precision@10"])
    return (
        last["precision@10"],
        last["auc"],
        best["precision@10"],
        best["epoch"],
        seconds[at],
        history[near]["epoch"],
        seconds[near],
    )


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--data-root", type=Path, default=shared_data())
    parser.add_argument("--data", default="ml-100k,ml-100k-hybrid,lastfm-2k")
    parser.add_argument("--loss", default="warp")
    parser.add_argument("--learning-rates", default="0.025,0.05,0.1,0.2")
    parser.add_argument("--alphas", default="0,1e-5,1e-4,1e-3")
    parser.add_argument("--components", default="64,128")
    parser.add_argument("--schedules", default="adagrad")
    parser.add_argument("--max-sampled", default="10")
    parser.add_argument(
        "--init-scales", default="1", help="multipliers of the package's initial embeddings"
    )
    parser.add_argument(
        "--curves",
        action="store_true",
        help="also print each run's validation precision@10 at every scoring, "
        "as a fraction of its best",
    )
    parser.add_argument("--epochs", type=int, default=30)
    parser.add_argument("--every", type=int, default=5)
    args = parser.parse_args(argv)

    def numbers(text, kind=float):
        return [kind(value) for value in text.split(",")]

    print(
        f"loss {args.loss}, {args.epochs} epochs, validation split of the training split "
        "(test split unused), one thread\n"
    )
    print(
        "| data | components | schedule | learning rate | alpha | max_sampled | init x "
        "| precision@10 | AUC | best precision@10 (epoch, fit s) | 95 % of best (epoch, fit s) "
        "| largest item norm |"
    )
    print("|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    grid = list(
        itertools.product(
            numbers(args.components, int),
            args.schedules.split(","),
            numbers(args.learning_rates),
            numbers(args.alphas),
            numbers(args.max_sampled, int),
            numbers(args.init_scales),
        )
    )
    for name, interactions, features in data_sets(args.data_root, args.data.split(",")):
        fitting, valid = validation_split(interactions)
        for components, schedule, lr, alpha, max_sampled, init in grid:
            started = time.perf_counter()
            params = dict(
                loss=args.loss,
                n_components=components,
                learning_schedule=schedule,
                learning_rate=lr,
                item_alpha=alpha,
                user_alpha=alpha,
                max_sampled=max_sampled,
            )
            history, norm, warned = run(
                fitting, valid, features, params, init, args.epochs, args.every
            )
            precision, auc, best, at, to_best, near, to_near = summary(history)
            flags = (" (collapsed)" if norm > 100 else "") + (" (warned)" if warned else "")
            print(
                f"| {name} | {components} | {schedule} | {lr:g} | {alpha:g} | {max_sampled} "
                f"| {init:g} | {precision:.4f} | {auc:.4f} | {best:.4f} ({at}, {to_best:.2f}) "
                f"| {near} ({to_near:.2f}) | {norm:.3g}{flags} |",
                flush=True,
            )
            if args.curves:
                scored = [r for r in history if "precision@10" in r]
                print(
                    "  "
                    + " ".join(
                        f"{r['epoch']}: {r['precision@10']:.4f} ({r['precision@10'] / best:.2f})"
                        for r in scored
                    ),
                    flush=True,
                )
            print(f"  {time.perf_counter() - started:.1f} s", file=sys.stderr)


if __name__ == "__main__":
    main()
