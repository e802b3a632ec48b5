"""Cold start on MovieLens 100K: items never seen in training, scored from their features.

Per seed, 20 % of the items are held out of training entirely; the other
(warm) items' positives (ratings >= 4) are split 80/20 into training and
test.  Item features: an identity column per warm item, the genres and
release-year bins; a held-out item is scored from its genres and year bins
alone.  Reported, per model (the mean and standard deviation of seeds 0, 1
and 2):

- cold AUC: per user with positives among the held-out items, the ROC-AUC
  of the scores of the held-out items (positives against the rest), averaged
  over users;
- warm P@10: precision@10 of the test positives of the warm items, training
  items excluded.

Models: least squares (``loss="als"``) on identity features alone, and with
the side features at a few weights of the side-feature columns against the
identity columns (scaling a group of columns by s divides its
regularization by s^2: the per-group regularization of the issue); the
weight is chosen on a validation holdout (seed 100: other held-out items,
other test positives), as the best cold AUC whose warm P@10 is no lower
than identity-only's; and least squares on the side features alone.

    python bench/cold_start.py [--data DIR] [--quick]

Writes bench/results/cold_start.json.
"""

from __future__ import annotations

import argparse
import json
import sys
import time
from pathlib import Path

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, str(Path(__file__).resolve().parent))

import problems as P

from orvane import Velbrik
from orvane.data import random_train_test_split
from orvane.datasets import load_movielens
from orvane.evaluation import evaluate

ALS = {
    "n_components": 128,
    "loss": "als",
    "regularization": 30.0,
    "confidence": 3.0,
}  # implicit-tuned ML-100K settings
ALS_EPOCHS = 10
SIDE_WEIGHTS = (0.1, 0.2, 0.3, 0.5, 1.0)
YEAR_BINS = (1960, 1970, 1980, 1990, 1993, 1994, 1995, 1996, 1997)


def side_features(data_dir):
    """(positives, genre + year-bin matrix) of ML-100K, items in the data set's order."""
    movielens = load_movielens(data_dir / "ml-100k", identity_features=False)
    genres = (movielens.item_features > 0).astype(np.float32)
    years = {}
    with open(data_dir / "ml-100k" / "ml-100k.item", encoding="utf-8", errors="replace") as fh:
        next(fh)
        for line in fh:
            fields = line.rstrip("\n").split("\t")
            if len(fields) > 2 and fields[2].isdigit():  # an unknown year: the first bin
                years[fields[0]] = int(fields[2])
    ids = [str(i) for i in movielens.item_ids]
    bins = np.array([np.searchsorted(YEAR_BINS, years.get(i, 0), side="right") for i in ids])
    year = sp.csr_matrix(
        (np.ones(len(ids), np.float32), (np.arange(len(ids)), bins)),
        shape=(len(ids), len(YEAR_BINS) + 1),
    )
    positives = movielens.interactions.astype(np.float32)
    positives.data[:] = 1.0
    return positives.tocsr(), sp.hstack([genres, year]).tocsr().astype(np.float32)


def holdout(positives, seed):
    """(cold items, warm items, warm train, warm test) of one seed."""
    rng = np.random.default_rng(seed)
    n_items = positives.shape[1]
    cold = np.sort(rng.choice(n_items, n_items // 5, replace=False))
    warm = np.setdiff1d(np.arange(n_items), cold)
    train, test = random_train_test_split(positives[:, warm], 0.2, random_state=seed)
    return cold, warm, train, test


def item_matrices(side, cold, warm, identity, weight):
    """Item features of the warm items (training) and of the cold ones (scoring)."""
    n_warm = len(warm)
    ident = sp.identity(n_warm, dtype=np.float32, format="csr") if identity else None
    warm_side = weight * side[warm] if weight else None
    cold_side = weight * side[cold] if weight else None
    blocks = [b for b in (ident, warm_side) if b is not None]
    warm_f = sp.hstack(blocks).tocsr().astype(np.float32)
    cold_f = None
    if weight:  # the cold items' identity columns (if any) stay empty
        blocks = [sp.csr_matrix((len(cold), n_warm), dtype=np.float32)] if identity else []
        cold_f = sp.hstack([*blocks, cold_side]).tocsr().astype(np.float32)
    return warm_f, cold_f


def cold_auc(model, positives, cold, cold_features):
    """Mean over users of the AUC of the held-out items' scores."""
    truth = positives[:, cold].toarray() > 0
    users = model.user_feature_embeddings.astype(np.float64)
    items = (cold_features @ model.item_feature_embeddings).astype(np.float64)
    ibias = cold_features @ model.item_feature_biases
    scores = users @ items.T + ibias
    aucs = []
    for u in range(truth.shape[0]):
        pos, neg = scores[u, truth[u]], scores[u, ~truth[u]]
        if len(pos) and len(neg):
            greater = (pos[:, None] > neg[None, :]).sum() + 0.5 * (
                pos[:, None] == neg[None, :]
            ).sum()
            aucs.append(greater / (len(pos) * len(neg)))
    return float(np.mean(aucs))


def run(params, epochs, positives, side, seed, identity, weight):
    cold, warm, train, test = holdout(positives, seed)
    warm_f, cold_f = item_matrices(side, cold, warm, identity, weight)
    model = Velbrik(random_state=seed, **params).fit(train, item_features=warm_f, epochs=epochs)
    precision = float(np.mean(evaluate(model, test, train, k=10)["precision"]))
    auc = cold_auc(model, positives, cold, cold_f) if cold_f is not None else 0.5
    return {"warm_precision@10": precision, "cold_auc": auc}


def record(rows, base, tried, weight, started):
    """The run in the form of the documentation's benchmarks page (tables of
    strings), with the figures themselves under "figures"."""
    import platform

    return {
        "benchmark": "cold_start",
        "description": " ".join(__doc__.strip().split("\n\n")[0].split()),
        "command": " ".join(["python", "bench/cold_start.py", *sys.argv[1:]]),
        "started": started,
        "machine": {"machine": platform.machine(), "python": platform.python_version()},
        "tables": [
            {
                "title": "MovieLens 100K, 20 % of the items held out of training (seeds 0, 1, 2)",
                "columns": ["model", "cold AUC (mean +- sd)", "warm P@10 (mean +- sd)"],
                "rows": [
                    [
                        r["model"],
                        f"{r['cold_auc']:.3f} +- {r['cold_auc_sd']:.3f}",
                        f"{r['warm_precision@10']:.4f} +- {r['warm_precision@10_sd']:.4f}",
                    ]
                    for r in rows
                ],
                "notes": [
                    f"Side-feature weight {weight:g}, chosen on the validation holdout (seed "
                    "100) as the best cold AUC whose warm P@10 is not below identity-only's "
                    f"({base['warm_precision@10']:.4f}); tried: "
                    + ", ".join(
                        f"{t['weight']:g} (AUC {t['cold_auc']:.3f}, P@10 "
                        f"{t['warm_precision@10']:.4f})"
                        for t in tried
                    )
                    + "."
                ],
            }
        ],
        "figures": {
            "validation": {"identity_only": base, "side_weights": tried, "chosen": weight},
            "rows": rows,
        },
    }


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--data", help="directory with ml-100k/")
    ap.add_argument("--quick", action="store_true", help="one seed, fewer weights")
    ap.add_argument(
        "--out", default=str(Path(__file__).resolve().parent / "results" / "cold_start.json")
    )
    args = ap.parse_args(argv)
    data = P.find_data(args.data)
    positives, side = side_features(data)
    seeds = (0,) if args.quick else (0, 1, 2)
    weights = SIDE_WEIGHTS[:2] if args.quick else SIDE_WEIGHTS
    started = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())

    # The side-feature weight, chosen on the validation holdout.
    base = run(ALS, ALS_EPOCHS, positives, side, 100, True, 0.0)
    chosen, tried = None, []
    for weight in weights:
        got = run(ALS, ALS_EPOCHS, positives, side, 100, True, weight)
        tried.append({"weight": weight, **got})
        print(f"validation: side weight {weight:g}: {got}", flush=True)
        if got["warm_precision@10"] >= base["warm_precision@10"] - 1e-9 and (
            chosen is None or got["cold_auc"] > chosen[1]["cold_auc"]
        ):
            chosen = (weight, got)
    if chosen is None:
        chosen = max(((t["weight"], t) for t in tried), key=lambda c: c[1]["cold_auc"])
    weight = chosen[0]
    print(f"validation: identity only {base}; chosen side weight {weight:g}", flush=True)

    models = {
        "als identity only": (ALS, ALS_EPOCHS, True, 0.0),
        f"als identity + genres + year (side weight {weight:g})": (ALS, ALS_EPOCHS, True, weight),
        "als genres + year only": (ALS, ALS_EPOCHS, False, 1.0),
    }
    rows = []
    print("| model | cold AUC (mean +- sd) | warm P@10 (mean +- sd) |")
    print("|---|---:|---:|")
    for label, (params, epochs, identity, w) in models.items():
        runs = [run(params, epochs, positives, side, s, identity, w) for s in seeds]
        auc = [r["cold_auc"] for r in runs]
        prec = [r["warm_precision@10"] for r in runs]
        row = {
            "model": label,
            "params": params,
            "epochs": epochs,
            "side_weight": w,
            "identity": identity,
            "cold_auc": float(np.mean(auc)),
            "cold_auc_sd": float(np.std(auc)),
            "warm_precision@10": float(np.mean(prec)),
            "warm_precision@10_sd": float(np.std(prec)),
            "seeds": list(seeds),
        }
        rows.append(row)
        print(
            f"| {label} | {row['cold_auc']:.3f} +- {row['cold_auc_sd']:.3f} | "
            f"{row['warm_precision@10']:.4f} +- {row['warm_precision@10_sd']:.4f} |",
            flush=True,
        )
    out = Path(args.out)
    out.parent.mkdir(parents=True, exist_ok=True)
    tmp = out.with_suffix(".tmp")
    tmp.write_text(json.dumps(record(rows, base, tried, weight, started), indent=2))
    tmp.replace(out)
    print(f"wrote {out}")


if __name__ == "__main__":
    main()
