"""Time to quality: how fast each model reaches a good top-10 list.

For MovieLens 100K (ratings >= 4 are positives) and Last.fm 2K (every
user-artist row a positive), identity features, every model is trained on
the training split (80 % of the positives, seed 42) and, after each epoch
(iteration), scored on the test split by one evaluator: orvane.evaluation,
training items excluded (implicit's factors are loaded into an orvane model,
as bench/quality.py does).  That gives the curve of test precision@10 and
AUC against cumulative fit time.  Fit time only: the scoring runs in a
callback whose time is subtracted.

Models: orvane WARP, BPR, k-OS and least squares (ALS) with the package's
defaults and with settings tuned for each data set, and implicit's ALS and
BPR (peers).
Tuning (``--tune``) scores a grid of every model, peers included, on a
validation split carved from the training split (80/20, seed 43) and picks
the settings with the best validation precision@10, and the number of
epochs where it was reached: the test split is never looked at.  What it
picked is in SETTINGS below.

Printed, per data set and thread count (1 and 2):

- each model's best test precision@10 (its epoch and fit time) and its AUC
  there, the AUC after the last epoch, and the fit time the model needs to
  reach the best test precision@10 of implicit ALS, with its ratio to ALS's
  own time to that figure (all measured side by side in this run: the
  target is <= 4 at 2 threads);
- the curves, as the precision@10 and AUC each model has reached within a
  few fit-time budgets.

Every curve is run for ``--seeds`` initialisations (random_state 0, 1, ...)
and ``--repeat`` times each, the models taking turns; the time of each step
between two scorings is the smallest of all runs (best of N), the metrics
the mean over the seeds (one thread repeats exactly; two threads share the
model without locks and vary a little).  The target is the best of implicit
ALS's seed-mean curve; gaps of a few 1e-4 in precision@10 are within the
spread over seeds, which the tables show (each seed's best precision@10, and
each seed's time to its own implicit ALS's best).

    pip install -r bench/requirements.txt      # implicit, threadpoolctl
    python bench/time_to_quality.py [--quick] [--data DIR] [--threads 1,2]
        [--repeat 2] [--problems ml-100k,lastfm-2k] [--csv FILE]
    python bench/time_to_quality.py --tune [--problems ...]
"""

from __future__ import annotations

import argparse
import csv
import itertools
import sys
import time
import warnings
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, str(Path(__file__).resolve().parent))

import problems as P
import record
import tune_defaults as T

from orvane import Velbrik
from orvane._core.params import default_epochs
from orvane.evaluation import evaluate

PROBLEMS = ("ml-100k", "lastfm-2k")
BUDGETS = (0.1, 0.25, 0.5, 1.0, 2.0, 4.0)  # seconds of fit time for the curve tables


# ---------------------------------------------------------------------------
# Models and their settings


@dataclass(frozen=True)
class Entry:
    """One model to train: ``kind`` is "orvane", "als" or "bpr" (implicit's)."""

    label: str
    kind: str
    params: dict
    steps: int  # epochs (iterations)
    every: int = 1  # score every `every` steps (and after the last)

    def points(self):
        return sorted({*range(self.every, self.steps + 1, self.every), self.steps})

    def describe(self):
        shown = ", ".join(
            f"{k} {v:g}" if isinstance(v, float) else f"{k} {v}" for k, v in self.params.items()
        )
        return f"{shown}{', ' if shown else ''}{self.steps} {'iterations' if self.kind != 'orvane' else 'epochs'}"


# Chosen by --tune on the validation split (see docs/guide/losses.md and
# the issue notes for the grid's output); the epochs of the two least-squares
# models then by --tune-epochs --seeds 5 (every epoch scored, mean of 5 seeds).
SETTINGS = {
    "ml-100k": {
        "orvane WARP tuned": (
            {
                "loss": "warp",
                "n_components": 128,
                "learning_rate": 0.025,
                "item_alpha": 1e-3,
                "user_alpha": 1e-3,
                "max_sampled": 30,
            },
            50,
        ),
        "orvane BPR tuned": (
            {"loss": "bpr", "learning_rate": 0.1, "item_alpha": 1e-4, "user_alpha": 1e-4},
            48,
        ),
        "orvane k-OS tuned": (
            {"loss": "warp-kos", "learning_rate": 0.05, "item_alpha": 1e-3, "user_alpha": 1e-3},
            338,
        ),
        "orvane ALS tuned": (
            {"loss": "als", "n_components": 128, "regularization": 30.0, "confidence": 3.0},
            7,
        ),
        "implicit ALS": ({"factors": 128, "regularization": 30.0, "alpha": 4.0}, 8),
        "implicit BPR": ({"factors": 64, "learning_rate": 0.01, "regularization": 0.001}, 52),
    },
    "lastfm-2k": {
        "orvane WARP tuned": (
            {
                "loss": "warp",
                "n_components": 128,
                "learning_rate": 0.025,
                "item_alpha": 0.0,
                "user_alpha": 0.0,
                "max_sampled": 30,
            },
            55,
        ),
        "orvane BPR tuned": (
            {"loss": "bpr", "learning_rate": 0.1, "item_alpha": 1e-4, "user_alpha": 1e-4},
            28,
        ),
        "orvane k-OS tuned": (
            {"loss": "warp-kos", "learning_rate": 0.1, "item_alpha": 1e-3, "user_alpha": 1e-3},
            400,
        ),
        "orvane ALS tuned": (
            {"loss": "als", "n_components": 32, "regularization": 30.0, "confidence": 15.0},
            30,
        ),
        "implicit ALS": ({"factors": 32, "regularization": 30.0, "alpha": 16.0}, 29),
        "implicit BPR": ({"factors": 64, "learning_rate": 0.01, "regularization": 0.001}, 78),
    },
}


def entries(problem, quick=False):
    """The models of one data set, defaults first, ALS last but one."""
    out = []
    for loss, name in (("warp", "WARP"), ("bpr", "BPR"), ("warp-kos", "k-OS"), ("als", "ALS")):
        steps = default_epochs(loss)  # what fit trains when not told
        out.append(
            Entry(f"orvane {name} defaults", "orvane", {"loss": loss}, steps, every_for(steps))
        )
    for label, (params, steps) in SETTINGS[problem].items():
        kind = "orvane" if label.startswith("orvane") else label.split()[1].lower()
        out.append(Entry(label, kind, params, steps, every_for(steps)))
    if quick:
        out = [Entry(s.label, s.kind, s.params, max(2, s.steps // 10), s.every) for s in out]
    return out


def every_for(steps):
    """Score about 25 times over a curve at most."""
    return max(1, steps // 25)


# ---------------------------------------------------------------------------
# Data


def load(name, data):
    """(train, test, fitting, validation) of one data set, float32 CSR."""
    if name == "ml-100k":
        from orvane.datasets import load_movielens

        interactions = load_movielens(data / "ml-100k").interactions
    elif name == "lastfm-2k":
        interactions = T.lastfm(data)
    else:
        raise SystemExit(f"unknown problem {name!r}")
    return T.splits(interactions)


# ---------------------------------------------------------------------------
# Curves


class Scorer:
    """Test precision@10 and mean AUC of a model, orvane's or given factors'."""

    def __init__(self, test, train, threads):
        self.test, self.train, self.threads = test, train, threads
        self.holder = None

    def __call__(self, model):
        result = evaluate(model, self.test, self.train, k=10, num_threads=self.threads)
        return float(np.mean(result["precision"])), float(np.mean(result["auc"]))

    def factors(self, user_factors, item_factors):
        """Scores of the model whose scores are the factors' dot products."""
        users, items = np.asarray(user_factors), np.asarray(item_factors)
        if self.holder is None or self.holder.n_components != users.shape[1]:
            shape = (users.shape[0], items.shape[0])
            self.holder = Velbrik(n_components=users.shape[1]).fit(
                sp.eye(*shape, format="csr", dtype=np.float32), epochs=0
            )
        arrays = self.holder._state.arrays
        arrays["user_feature_embeddings"][...] = users
        arrays["item_feature_embeddings"][...] = items
        return self(self.holder)


@dataclass
class Curve:
    """Per scoring point: the step, the fit time up to it, precision@10, AUC."""

    steps: list = field(default_factory=list)
    seconds: list = field(default_factory=list)
    precision: list = field(default_factory=list)
    auc: list = field(default_factory=list)


class Clock:
    """Fit time as seen from a training callback: wall time since start, less
    the time the callbacks spent scoring."""

    def __init__(self, entry, scorer, curve):
        self.points, self.scorer, self.curve = set(entry.points()), scorer, curve
        self.scoring = 0.0
        self.started = time.perf_counter()

    def tick(self, step, score):
        now = time.perf_counter()
        if step not in self.points:
            return
        fit_seconds = now - self.started - self.scoring
        precision, auc = score()
        self.curve.steps.append(step)
        self.curve.seconds.append(fit_seconds)
        self.curve.precision.append(precision)
        self.curve.auc.append(auc)
        self.scoring += time.perf_counter() - now


def run_curve(entry, train, scorer, threads, seed=0):
    curve = Curve()
    if entry.kind == "orvane":
        model = Velbrik(random_state=seed, **entry.params)
        clock = Clock(entry, scorer, curve)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # a collapse shows in the metrics
            model.fit(
                train,
                epochs=entry.steps,
                num_threads=threads,
                callbacks=[lambda m, epoch, _: clock.tick(epoch, lambda: scorer(m))],
            )
        return curve
    import implicit
    from threadpoolctl import threadpool_limits

    cls = {
        "als": implicit.cpu.als.AlternatingLeastSquares,
        "bpr": implicit.cpu.bpr.BayesianPersonalizedRanking,
    }[entry.kind]
    model = cls(**entry.params, iterations=entry.steps, random_state=seed, num_threads=threads)
    with threadpool_limits(1, "blas"):
        clock = Clock(entry, scorer, curve)
        model.fit(
            train,
            show_progress=False,
            callback=lambda iteration, *_: clock.tick(
                iteration + 1, lambda: scorer.factors(model.user_factors, model.item_factors)
            ),
        )
    return curve


def best_of(curves):
    """One curve from repeats of the same run: per step between scorings the
    smallest time of the repeats, cumulated; the metrics' means."""
    first = curves[0]
    for c in curves[1:]:
        assert c.steps == first.steps
    spans = np.array([np.diff([0.0, *c.seconds]) for c in curves]).min(axis=0)
    return Curve(
        list(first.steps),
        list(np.cumsum(spans)),
        list(np.mean([c.precision for c in curves], axis=0)),
        list(np.mean([c.auc for c in curves], axis=0)),
    )


def time_to(curve, precision):
    """(fit time, step) at the first scoring that reaches ``precision``, or None."""
    for step, seconds, p in zip(curve.steps, curve.seconds, curve.precision, strict=True):
        if p >= precision:
            return seconds, step
    return None


def peak(curve):
    """Index of the first scoring with the curve's best precision@10."""
    return int(np.argmax(curve.precision))


# ---------------------------------------------------------------------------
# Tuning on the validation split


GRIDS = {
    "orvane WARP tuned": (
        "orvane",
        {
            "loss": ["warp"],
            "n_components": [64, 128],
            "learning_rate": [0.025, 0.05],
            "item_alpha": [0.0, 1e-4, 1e-3],
            "max_sampled": [10, 30],
        },
        80,
    ),
    "orvane BPR tuned": (
        "orvane",
        {
            "loss": ["bpr"],
            "n_components": [64, 128],
            "learning_rate": [0.05, 0.1, 0.2],
            "item_alpha": [0.0, 1e-4],
        },
        60,
    ),
    "orvane k-OS tuned": (
        "orvane",
        {
            "loss": ["warp-kos"],
            "n_components": [64],
            "learning_rate": [0.05, 0.1],
            "item_alpha": [1e-4, 1e-3],
        },
        400,
    ),
    "orvane ALS tuned": (
        "orvane",
        {
            "loss": ["als"],
            "n_components": [32, 64, 128],
            "regularization": [1.0, 10.0, 30.0],
            "confidence": [0.0, 3.0, 15.0],
        },
        30,
    ),
    "implicit ALS": (
        "als",
        {
            "factors": [32, 64, 128],
            "regularization": [1.0, 10.0, 30.0],
            "alpha": [1.0, 4.0, 16.0],
        },
        30,
    ),
    "implicit BPR": (
        "bpr",
        {
            "factors": [64, 128],
            "learning_rate": [0.01, 0.05],
            "regularization": [0.001, 0.01],
        },
        200,
    ),
}


def grid_entries(label):
    kind, grid, steps = GRIDS[label]
    for values in itertools.product(*grid.values()):
        params = dict(zip(grid, values, strict=True))
        if "item_alpha" in params:
            params["user_alpha"] = params["item_alpha"]
        yield Entry(label, kind, params, steps, max(1, steps // 15))


def tune(problems, data, labels):
    """Print every grid point's best validation precision@10 (and where it
    was reached) and the settings chosen per model."""
    for name in problems:
        _train, _test, fitting, valid = load(name, data)
        scorer = Scorer(valid, fitting, 2)
        print(
            f"\n## {name}: validation split (fitting {fitting.nnz}, validation {valid.nnz} positives)\n"
        )
        print("| model | settings | best validation P@10 (step, fit s) | AUC there |")
        print("|---|---|---:|---:|")
        for label in labels:
            chosen = None
            for entry in grid_entries(label):
                curve = run_curve(entry, fitting, scorer, threads=1)
                i = peak(curve)
                row = (curve.precision[i], curve.steps[i], curve.seconds[i], curve.auc[i], entry)
                print(
                    f"| {label} | {entry.describe()} | {row[0]:.4f} ({row[1]}, {row[2]:.2f}) | {row[3]:.4f} |",
                    flush=True,
                )
                if chosen is None or row[0] > chosen[0]:
                    chosen = row
            p, step, seconds, auc, entry = chosen
            print(
                f"| **{label} chosen** | **{', '.join(f'{k} {v}' for k, v in entry.params.items())}, {step} steps** | **{p:.4f}** ({step}, {seconds:.2f}) | {auc:.4f} |",
                flush=True,
            )


def tune_epochs(problems, data, labels, seeds):
    """For the chosen settings of each model (SETTINGS), the number of epochs
    where the validation precision@10, averaged over the seeds and scored
    after every epoch up to the grid's epochs, is best: a finer choice than
    the grid's (scored every few epochs, one seed).  Validation split only."""
    for name in problems:
        _train, _test, fitting, valid = load(name, data)
        scorer = Scorer(valid, fitting, 2)
        print(f"\n## {name}: epochs on the validation split, mean of {len(seeds)} seeds\n")
        print(
            "| model | settings | best mean validation P@10 (epoch) | sd over seeds there | per epoch |"
        )
        print("|---|---|---:|---:|---|")
        for label in labels:
            if label not in SETTINGS[name]:
                continue
            params, _steps = SETTINGS[name][label]
            kind = "orvane" if label.startswith("orvane") else label.split()[1].lower()
            entry = Entry(label, kind, params, GRIDS[label][2], 1)
            curves = [run_curve(entry, fitting, scorer, threads=1, seed=seed) for seed in seeds]
            mean = np.mean([c.precision for c in curves], axis=0)
            i = int(np.argmax(mean))
            sd = float(np.std([c.precision[i] for c in curves], ddof=1)) if len(curves) > 1 else 0.0
            print(
                f"| {label} | {entry.describe()} | {mean[i]:.4f} ({curves[0].steps[i]}) | {sd:.4f} "
                f"| {' '.join(f'{p:.4f}' for p in mean)} |",
                flush=True,
            )


# ---------------------------------------------------------------------------
# The benchmark


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument(
        "--data", help="directory with ml-100k/ and lastfm-2k/ (default: shared/data found upwards)"
    )
    ap.add_argument(
        "--quick", action="store_true", help="short smoke run: a tenth of the epochs, one repeat"
    )
    ap.add_argument("--problems", default=",".join(PROBLEMS))
    ap.add_argument("--threads", default="1,2")
    ap.add_argument("--repeat", type=int, default=2)
    ap.add_argument("--seeds", type=int, default=3, help="initialisations per curve (random_state)")
    ap.add_argument("--csv", help="write every scoring point of every curve to this file")
    ap.add_argument(
        "--tune", action="store_true", help="score the grids on the validation split instead"
    )
    ap.add_argument(
        "--tune-epochs",
        action="store_true",
        help="choose the epochs of the chosen settings on the validation split, over --seeds",
    )
    ap.add_argument(
        "--models",
        help="comma-separated model labels (default: all; implicit ALS is always run)",
    )
    args = ap.parse_args(argv)

    from threadpoolctl import threadpool_limits

    threadpool_limits(limits=1, user_api="blas")
    data = P.find_data(args.data)
    problems = args.problems.split(",")
    print(
        "# time_to_quality.py"
        + (" (--quick)" if args.quick else "")
        + (" --tune" if args.tune else "")
    )
    print(P.environment_line())
    capacity = P.parallel_capacity()
    print(f"parallel capacity at start: {capacity:.2f} cores (2.00 = two idle cores)")
    if args.tune_epochs:
        labels = args.models.split(",") if args.models else list(GRIDS)
        tune_epochs(
            problems, data, list(dict.fromkeys([*labels, "implicit ALS"])), range(args.seeds)
        )
        print(f"\nparallel capacity at end: {P.parallel_capacity():.2f} cores")
        return
    if args.tune:
        tune(problems, data, args.models.split(",") if args.models else list(GRIDS))
        print(f"\nparallel capacity at end: {P.parallel_capacity():.2f} cores")
        return
    repeat = 1 if args.quick else args.repeat
    seeds = range(1 if args.quick else args.seeds)
    record.begin("time_to_quality", __doc__.splitlines()[0], args.quick, capacity)
    rows = []
    for name in problems:
        train, test, _fitting, _valid = load(name, data)
        for threads in (int(t) for t in args.threads.split(",")):
            scorer = Scorer(test, train, 2)
            models = entries(name, args.quick)
            if args.models:
                wanted = {*args.models.split(","), "implicit ALS"}
                models = [m for m in models if m.label in wanted]
            runs = {s.label: {seed: [] for seed in seeds} for s in models}
            for _ in range(repeat):
                for seed in seeds:
                    for entry in models:  # the models take turns
                        runs[entry.label][seed].append(
                            run_curve(entry, train, scorer, threads, seed)
                        )
            curves = {
                label: best_of([curve for seed in seeds for curve in c[seed]])
                for label, c in runs.items()
            }
            per_seed = {label: [best_of(c[seed]) for seed in seeds] for label, c in runs.items()}
            report(name, threads, models, curves, train, test, per_seed)
            rows += [(name, threads, s, curves[s.label]) for s in models]
    print(f"\nparallel capacity at end: {P.parallel_capacity():.2f} cores")
    if args.csv:
        with open(args.csv, "w", newline="") as fh:
            out = csv.writer(fh)
            out.writerow(
                [
                    "data",
                    "threads",
                    "model",
                    "settings",
                    "step",
                    "fit_seconds",
                    "precision_at_10",
                    "auc",
                ]
            )
            for name, threads, entry, curve in rows:
                for point in zip(
                    curve.steps, curve.seconds, curve.precision, curve.auc, strict=True
                ):
                    out.writerow([name, threads, entry.label, entry.describe(), *point])


def spread(label, per_seed):
    """Mean +- sample standard deviation of each seed's best precision@10."""
    best = [c.precision[peak(c)] for c in per_seed[label]]
    sd = float(np.std(best, ddof=1)) if len(best) > 1 else 0.0
    return f"{np.mean(best):.4f} +- {sd:.4f}"


def seed_ratios(curves, als_curves):
    """Per seed: time to that seed's implicit ALS best precision@10 / ALS's own."""
    out = []
    for curve, als in zip(curves, als_curves, strict=True):
        i = peak(als)
        reached = time_to(curve, als.precision[i])
        out.append("never" if reached is None else f"{reached[0] / als.seconds[i]:.2f}x")
    return out


def report(name, threads, models, curves, train, test, per_seed):
    als = curves["implicit ALS"]
    target_i = peak(als)
    target, als_seconds = als.precision[target_i], als.seconds[target_i]
    near = 0.95 * target
    als_near = time_to(als, near)[0]
    table = P.Table(
        f"{name} ({train.shape[0]} x {train.shape[1]}, {train.nnz} train / {test.nnz} test positives), "
        f"{threads} thread{'s' if threads > 1 else ''}",
        [
            "model",
            "settings",
            "best P@10",
            "at step (fit s)",
            "AUC there",
            "last AUC",
            f"fit s to ALS's best P@10 {target:.4f} (/ ALS's)",
            f"fit s to 95 % of it, {near:.4f} (/ ALS's)",
            f"best P@10 over {len(per_seed['implicit ALS'])} seeds, mean +- sd",
            "per seed: fit s to that seed's ALS best / ALS's",
        ],
    )
    for entry in models:
        curve = curves[entry.label]
        i = peak(curve)
        cells = []
        for level, reference in ((target, als_seconds), (near, als_near)):
            reached = time_to(curve, level)
            cells.append(
                "never"
                if reached is None
                else f"{reached[0]:.3f} (step {reached[1]}): {reached[0] / reference:.2f}x"
            )
        table.add(
            entry.label,
            entry.describe(),
            f"{curve.precision[i]:.4f}",
            f"{curve.steps[i]} ({curve.seconds[i]:.3f})",
            f"{curve.auc[i]:.4f}",
            f"{curve.auc[-1]:.4f}",
            *cells,
            spread(entry.label, per_seed),
            ", ".join(seed_ratios(per_seed[entry.label], per_seed["implicit ALS"])),
        )
    table.print(
        [
            f"implicit ALS (tuned on the validation split) reaches its best test P@10 {target:.4f} "
            f"at iteration {als.steps[target_i]}, {als_seconds:.3f} s of fit time, and 95 % of it "
            f"in {als_near:.3f} s (curves: mean precision over the seeds, fastest time per step)."
        ]
    )
    record.add_series(
        f"{name}, {threads} thread{'s' if threads > 1 else ''}",
        "fit time (s)",
        "test precision@10",
        {e.label: (curves[e.label].seconds, curves[e.label].precision) for e in models},
    )
    budgets = P.Table(
        f"{name}, {threads} thread{'s' if threads > 1 else ''}: best test P@10 / AUC there within a fit-time budget",
        ["model", *(f"{b:g} s" for b in BUDGETS)],
    )
    for entry in models:
        curve = curves[entry.label]
        cells = []
        for budget in BUDGETS:
            within = [i for i, s in enumerate(curve.seconds) if s <= budget]
            if within:
                i = max(within, key=lambda j: curve.precision[j])
                cells.append(f"{curve.precision[i]:.4f} / {curve.auc[i]:.3f}")
            else:
                cells.append("-")
        budgets.add(entry.label, *cells)
    budgets.print()


if __name__ == "__main__":
    main()
