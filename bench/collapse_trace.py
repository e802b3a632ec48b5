"""Why WARP collapses on Last.fm 2K: one epoch replayed in NumPy, traced as it goes.

The native trainer runs an epoch in one call, so the lazy regularization
scale and the vectors cannot be watched from Python while it runs.  This
script replays one WARP epoch with identity features in float64 NumPy, with
the same update rules (adagrad per component, each stepped parameter
multiplied by 1 + alpha x its step size, both scales multiplied by 1 + alpha x
the example's mean step size, representations = scale x stored parameters,
the fold at the end dividing the stored parameters by the scale) but a
candidate generator of its own, so its figures match the native run in
size, not bit for bit.  Every 5000 positives it prints the item scale, the
mean norms of the item and user representations as scored (scale x stored)
and the mean adagrad step size of the item components.

    python bench/collapse_trace.py [--learning-rate 0.1] [--alpha 1e-3]
"""

from __future__ import annotations

import argparse
import math
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _paths import shared_data
from tune_defaults import lastfm

from orvane.data import random_train_test_split

MAX_LOSS = 10.0


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--data-root", type=Path, default=shared_data())
    parser.add_argument("--learning-rate", type=float, default=0.1)
    parser.add_argument("--alpha", type=float, default=1e-3)
    parser.add_argument("--components", type=int, default=64)
    args = parser.parse_args(argv)
    lr, alpha, d = args.learning_rate, args.alpha, args.components

    train, _ = random_train_test_split(lastfm(args.data_root), 0.2, random_state=42)
    rng = np.random.RandomState(0)
    n_users, n_items = train.shape
    users = (rng.random_sample((n_users, d)) - 0.5) / d
    items = (rng.random_sample((n_items, d)) - 0.5) / d
    user_bias, item_bias = np.zeros(n_users), np.zeros(n_items)
    user_acc, item_acc = np.ones((n_users, d)), np.ones((n_items, d))
    user_bias_acc, item_bias_acc = np.ones(n_users), np.ones(n_items)
    scale = {"user": 1.0, "item": 1.0}
    owner = np.repeat(np.arange(n_users), np.diff(train.indptr))

    def step(params, acc, row, gradient):
        rate = lr / np.sqrt(acc[row])
        params[row] -= rate * gradient
        acc[row] += gradient * gradient
        params[row] *= 1.0 + alpha * rate
        return float(np.sum(rate))

    print(f"learning_rate {lr:g}, alpha {alpha:g}, {d} components, {len(owner)} positives")
    order = rng.permutation(len(owner))
    for visit, example in enumerate(order):
        user, positive = owner[example], train.indices[example]
        u, ub = scale["user"] * users[user], scale["user"] * user_bias[user]
        p, pb = scale["item"] * items[positive], scale["item"] * item_bias[positive]
        positive_score = u @ p + ub + pb
        known = train.indices[train.indptr[user] : train.indptr[user + 1]]
        for sampled in range(1, 11):
            negative = rng.randint(n_items)
            n, nb = scale["item"] * items[negative], scale["item"] * item_bias[negative]
            if u @ n + ub + nb > positive_score - 1.0 and negative not in known:
                loss = min(math.log(max(math.floor((n_items - 1) / sampled), 1.0)), MAX_LOSS)
                total = step(item_bias, item_bias_acc, positive, -loss)
                total += step(item_bias, item_bias_acc, negative, loss)
                total += step(user_bias, user_bias_acc, user, loss)
                total += step(items, item_acc, positive, -loss * u)
                total += step(items, item_acc, negative, loss * u)
                total += step(users, user_acc, user, loss * (n - p))
                mean_rate = total / ((d + 1) * 3)
                for side in scale:
                    scale[side] *= 1.0 + alpha * mean_rate
                break
        if visit % 5000 == 0 or visit == len(order) - 1:
            print(
                f"positive {visit:>6}: item scale {scale['item']:.3f}, representation norms "
                f"items {scale['item'] * np.linalg.norm(items, axis=1).mean():.3g} "
                f"users {scale['user'] * np.linalg.norm(users, axis=1).mean():.3g}, "
                f"item step size {np.mean(lr / np.sqrt(item_acc)):.2g}"
            )
    items /= scale["item"]
    users /= scale["user"]
    norms = np.linalg.norm(items, axis=1)
    print(
        f"after the fold: item norms mean {norms.mean():.3g}, largest {norms.max():.3g}; "
        f"user norms mean {np.linalg.norm(users, axis=1).mean():.3g}"
    )


if __name__ == "__main__":
    main()
