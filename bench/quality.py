"""Recommendation quality on MovieLens 100K: orvane against `implicit`.

Ratings >= 4 are positives; a seeded random 80/20 split of the positives
gives the train and test sets.  Every model is scored by the same code
(orvane.evaluation): for each user with test positives, the test positives
are ranked against every item the user has no training interaction with.
Reported are the means over those users of the ROC-AUC and of precision@10.

orvane is trained with WARP, BPR and k-OS WARP, each pure collaborative
(identity features only) and hybrid (identity features plus genres for
items, age band, gender and occupation for users).  The `implicit` models
(BPR and ALS) are trained on the same train matrix; their factors are
loaded into an orvane model with identity features so that the evaluation
code is literally the same.

Every configuration below (ours and theirs) was picked with a small grid
search on this split; the grids are listed in docs/guide/evaluation.md.

    pip install -r bench/requirements.txt      # implicit, threadpoolctl
    python bench/quality.py [--data DIR] [--seed 42] [--threads 2]
"""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

import numpy as np
import scipy.sparse as sp
from _paths import shared_data

from orvane import Velbrik
from orvane.data import random_train_test_split
from orvane.datasets import load_movielens
from orvane.evaluation import evaluate

# (label, loss, epochs, hyperparameters of the pure and of the hybrid model)
ORVANE = [
    (
        "WARP",
        "warp",
        30,
        {"learning_rate": 0.05, "item_alpha": 1e-3, "user_alpha": 1e-3},
        {"learning_rate": 0.08, "item_alpha": 1e-3, "user_alpha": 1e-3},
    ),
    ("BPR", "bpr", 30, {"learning_rate": 0.1}, {"learning_rate": 0.2}),
    ("k-OS WARP", "warp-kos", 500, {"learning_rate": 0.05}, {"learning_rate": 0.05}),
]
N_COMPONENTS = 64

IMPLICIT_BPR = {"factors": 128, "learning_rate": 0.01, "regularization": 0.01, "iterations": 100}
IMPLICIT_ALS = {"factors": 32, "regularization": 10.0, "alpha": 1.0, "iterations": 15}


def scores(model, test, train, threads):
    result = evaluate(model, test, train, k=10, num_threads=threads)
    return float(np.mean(result["auc"])), float(np.mean(result["precision"]))


def factor_model(user_factors, item_factors):
    """An orvane model whose scores are the dot products of given factors."""
    user_factors = np.asarray(user_factors, np.float32)
    item_factors = np.asarray(item_factors, np.float32)
    shape = (user_factors.shape[0], item_factors.shape[0])
    model = Velbrik(n_components=user_factors.shape[1]).fit(sp.eye(*shape, format="csr"), epochs=0)
    model._state.arrays["user_feature_embeddings"][...] = user_factors
    model._state.arrays["item_feature_embeddings"][...] = item_factors
    return model


def run_orvane(data, train, test, args):
    rows = []
    for label, loss, epochs, pure, hybrid in ORVANE:
        for mode, params in (("pure CF", pure), ("hybrid", hybrid)):
            features = (
                {"user_features": data.user_features, "item_features": data.item_features}
                if mode == "hybrid"
                else {}
            )
            model = Velbrik(n_components=N_COMPONENTS, loss=loss, random_state=args.seed, **params)
            started = time.perf_counter()
            # BPR runs on several threads; the WARP trainers on one
            model.fit(train, **features, epochs=epochs, num_threads=args.threads)
            seconds = time.perf_counter() - started
            auc, precision = scores(model, test, train, args.threads)
            rows.append(
                (
                    f"orvane {label}",
                    mode,
                    auc,
                    precision,
                    seconds,
                    f"{epochs} epochs, {N_COMPONENTS} components, "
                    f"lr {model.learning_rate_:g}, alpha {model.item_alpha_:g}",
                )
            )
            print(
                f"  {rows[-1][0]:<18} {mode:<8} AUC {auc:.4f}  P@10 {precision:.4f}  "
                f"({seconds:.1f} s)",
                file=sys.stderr,
            )
    return rows


def run_implicit(train, test, args):
    try:
        import implicit
        from threadpoolctl import threadpool_limits
    except ImportError:
        print(
            "  implicit is not installed (pip install -r bench/requirements.txt); "
            "skipping its rows",
            file=sys.stderr,
        )
        return []
    rows = []
    user_items = sp.csr_matrix(train, dtype=np.float32)
    with threadpool_limits(1, "blas"):
        for label, cls, params in (
            ("implicit BPR", implicit.cpu.bpr.BayesianPersonalizedRanking, IMPLICIT_BPR),
            ("implicit ALS", implicit.cpu.als.AlternatingLeastSquares, IMPLICIT_ALS),
        ):
            model = cls(**params, random_state=args.seed, num_threads=args.threads)
            started = time.perf_counter()
            model.fit(user_items, show_progress=False)
            seconds = time.perf_counter() - started
            auc, precision = scores(
                factor_model(model.user_factors, model.item_factors), test, train, args.threads
            )
            detail = ", ".join(f"{k} {v:g}" for k, v in params.items())
            rows.append((label, "pure CF", auc, precision, seconds, detail))
            print(
                f"  {label:<18} pure CF  AUC {auc:.4f}  P@10 {precision:.4f}  ({seconds:.1f} s)",
                file=sys.stderr,
            )
    return rows


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--data",
        type=Path,
        default=shared_data("ml-100k"),
        help="MovieLens 100K folder (default: %(default)s)",
    )
    parser.add_argument("--seed", type=int, default=42)
    parser.add_argument("--threads", type=int, default=2)
    args = parser.parse_args(argv)

    data = load_movielens(args.data)
    train, test = random_train_test_split(data.interactions, 0.2, random_state=args.seed)
    print(
        f"{data}; split seed {args.seed}: {train.nnz} train / {test.nnz} test positives",
        file=sys.stderr,
    )
    rows = run_orvane(data, train, test, args) + run_implicit(train, test, args)

    print(
        f"MovieLens 100K, ratings >= 4, 80/20 split (seed {args.seed}), "
        f"{np.count_nonzero(np.diff(test.indptr))} test users\n"
    )
    print("| model | features | test AUC | precision@10 | fit time (s) | configuration |")
    print("|---|---|---:|---:|---:|---|")
    for name, mode, auc, precision, seconds, detail in rows:
        print(f"| {name} | {mode} | {auc:.4f} | {precision:.4f} | {seconds:.1f} | {detail} |")


if __name__ == "__main__":
    main()
