"""Training throughput: fit_bpr against the implicit library's CPU BPR,
fit_warp's candidate draws against predict_velbrik's pairwise scoring, and
the WARP trainer of a thread team against one thread.

    python bench/bench_training.py [--quick] [--data DIR] [--threads 1,2]

Tables (ratios measured in the same run):

1. fit_bpr: training positives per second of one epoch, against implicit's
   BayesianPersonalizedRanking (64 factors) on the same train matrix with the
   same number of threads; implicit samples nnz (user, liked item) pairs per
   epoch, so both rates are positives per second.  Best of three epochs each
   (the first epoch of a fresh model is included in neither figure: ours is
   timed on epochs 2-3 after a first one, implicit's per-epoch times come
   from its callback).  Also the 2-thread speed-up of fit_bpr.
2. fit_warp: negative draws per second of one epoch (updates included) on
   one thread, the best of three epochs, against pairwise scores per second
   of predict_velbrik on the training pairs (best of five calls).
3. WARP over a thread team (_team_warp.fit_warp): the 2-thread speed-up
   (epoch time on one thread / on two; every epoch starts from a copy of the
   same model, trained one epoch first, best of three), beside the time of
   the sequential fit_warp; and the quality two threads reach: test
   precision@10 and AUC (orvane.evaluation, training items excluded) of
   Velbrik(loss="warp") fitted with one and with two threads, each with three
   random_states (mean +- standard deviation: the run-to-run noise).  Last,
   the fit_bpr/implicit ratio and the team speed-up side by side.

How the WARP draws are counted: the model is first trained for a few WARP
epochs, then its learning_rate is set to 0.0 for the timed epochs.  Every
update still runs in full (the same kernels, square roots and divisions,
the gradient accumulators still grow), but with a zero step size no
embedding, bias or scale changes, so every score the epoch computes is a
score of this fixed model.  The candidate generator is deterministic (a
fixed seed per thread; the timed epochs run in a new thread), so they are
replayed in NumPy afterwards: the stream of draws is generated, and for
each positive the draws are walked until one scores above the positive's
score minus 1 and is not a known positive, or the max_sampled budget is
spent.  The replay uses float64 scores and recomputes the exact float32
sequential score wherever a comparison is within 1e-3 of the threshold.
An epoch's number of draws divided by its time gives draws/s.  As a check,
the replayed draw counts give every update's loss, whose squares must add
up to the growth of the user bias gradient accumulators.
"""

from __future__ import annotations

import sys
import threading
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

import problems as P

from orvane import Velbrik
from orvane._core.state import STATE_ARRAYS
from orvane.evaluation import evaluate
from orvane.models.velbrik.CLproximity._native_bpr import fit_bpr
from orvane.models.velbrik.CLproximity._native_scoring import predict_velbrik
from orvane.models.velbrik.CLproximity._native_state import FastVelbrik
from orvane.models.velbrik.CLproximity._native_warp import _seed_generator, fit_warp
from orvane.models.velbrik.CLproximity._team_warp import fit_warp as team_fit_warp

WARP_USERS_SCALE = 2_000  # users of the scale problem in the WARP table
WARP_PRETRAIN_EPOCHS = 5
WARP_TIMED_EPOCHS = 3
MAX_SAMPLED = 10
TEAM_TIMED_EPOCHS = 3
# Epochs of the quality fits of the team table (full run, --quick).
TEAM_QUALITY_EPOCHS = {"lastfm-2k": (10, 10), "scale": (2, 5), "ml-100k": (10, 10)}


# ---------------------------------------------------------------------------
# BPR


def bpr_epoch_time(pb: P.Problem, threads: int, epochs: int) -> float:
    ex = pb.examples()
    m = P.model_for(pb)
    args = (
        pb.identity("item"),
        pb.identity("user"),
        pb.matrix("train"),
        *ex,
        m,
        0.05,
        0.0,
        0.0,
        threads,
    )
    times = []
    for k in range(epochs + 1):
        with P.quiet_stderr():
            t0 = time.perf_counter()
            fit_bpr(*args, np.random.RandomState(k))
            elapsed = time.perf_counter() - t0
        if k:
            times.append(elapsed)
    return min(times)


def implicit_epoch_time(pb: P.Problem, threads: int, epochs: int) -> float:
    from implicit.cpu.bpr import BayesianPersonalizedRanking

    times = []
    model = BayesianPersonalizedRanking(
        factors=64, iterations=epochs, num_threads=threads, random_state=0
    )
    model.fit(
        pb.train, show_progress=False, callback=lambda epoch, elapsed, *rest: times.append(elapsed)
    )
    return min(times)


# ---------------------------------------------------------------------------
# WARP: candidate stream and replay

MASK64 = (1 << 64) - 1
PCG_MULT = 6364136223846793005
PCG_INC = 0xDA3E39CB94B95BDB
PCG_SEED = 0x853C49E6748FEA9B


def pcg_stream(count: int) -> np.ndarray:
    """The first `count` 31-bit draws of the candidate generator from its
    fixed seed, vectorised with a jump-ahead of the LCG state."""
    block = 4096
    states = np.empty(block, np.uint64)
    s = PCG_SEED
    for k in range(block):
        states[k] = s
        s = (s * PCG_MULT + PCG_INC) & MASK64
    # Affine map of `block` steps: s -> a*s + c.
    a, c = 1, 0
    for _ in range(block):
        a, c = (a * PCG_MULT) & MASK64, (c * PCG_MULT + PCG_INC) & MASK64
    a, c = np.uint64(a), np.uint64(c)
    out = np.empty(((count + block - 1) // block) * block, np.uint32)
    with np.errstate(over="ignore"):
        for b in range(len(out) // block):
            old = states
            xorshifted = (((old >> np.uint64(18)) ^ old) >> np.uint64(27)).astype(np.uint32)
            rot = (old >> np.uint64(59)).astype(np.uint32)
            val = (xorshifted >> rot) | (xorshifted << ((np.uint32(32) - rot) & np.uint32(31)))
            out[b * block : (b + 1) * block] = val >> np.uint32(1)
            states = states * a + c
    return out[:count].astype(np.int64)


def exact_score(u: np.ndarray, i: np.ndarray) -> float:
    """Both bias slots first, then the products in order, in float32."""
    n = len(u) - 1
    acc = np.float32(u[n] + i[n])
    for c in range(n):
        acc = np.float32(acc + np.float32(u[c] * i[c]))
    return float(acc)


def exact_scores_rows(U: np.ndarray, I: np.ndarray) -> np.ndarray:
    """Exact sequential scores of row pairs (U[k], I[k])."""
    n = U.shape[1] - 1
    acc = U[:, n] + I[:, n]
    for c in range(n):
        acc = acc + U[:, c] * I[:, c]
    return acc


def representations(m) -> tuple[np.ndarray, np.ndarray]:
    """Identity features, scales 1.0 after an epoch: a representation is the
    embedding row with its bias (0 + 1 * e is e exactly)."""
    assert m.item_scale == 1.0 and m.user_scale == 1.0
    users = np.hstack([m.user_feature_embeddings, m.user_feature_biases[:, None]]).astype(
        np.float32
    )
    items = np.hstack([m.item_feature_embeddings, m.item_feature_biases[:, None]]).astype(
        np.float32
    )
    return users + np.float32(0.0), items + np.float32(0.0)


def replay_warp_draws(
    pb: P.Problem, ex, m, max_sampled: int, epochs: int
) -> tuple[list[int], list[int]]:
    """(draws of each epoch, draws of each updated example) of `epochs`
    fit_warp epochs in a row on the fixed model m, the generator starting
    from its fixed seed and continuing from epoch to epoch."""
    user_ids, item_ids, _Y, _, shuffle = ex
    U, I = representations(m)
    order_users = user_ids[shuffle].astype(np.int64)
    order_items = item_ids[shuffle].astype(np.int64)
    thresholds = exact_scores_rows(U[order_users], I[order_items]).astype(np.float64) - 1.0
    approx = U[:, :-1].astype(np.float64) @ I[:, :-1].astype(np.float64).T
    approx += U[:, -1].astype(np.float64)[:, None] + I[:, -1].astype(np.float64)[None, :]
    positives = pb.train.toarray() > 0
    rows = pb.n_items
    stream = pcg_stream(epochs * len(shuffle) * max_sampled) % rows
    k = 0
    per_epoch, updated = [], []
    for _ in range(epochs):
        start = k
        for e in range(len(shuffle)):
            u = order_users[e]
            cands = stream[k : k + max_sampled]
            s = approx[u, cands]
            t = thresholds[e]
            passes = s > t
            close = np.abs(s - t) < 1e-3
            for j in np.flatnonzero(close):
                passes[j] = exact_score(U[u], I[cands[j]]) > t
            accept = passes & ~positives[u, cands]
            hit = np.flatnonzero(accept)
            if len(hit):
                k += hit[0] + 1
                updated.append(hit[0] + 1)
            else:
                k += max_sampled
        per_epoch.append(k - start)
    return per_epoch, updated


def in_new_thread(fn):
    out = {}

    def run():
        out["value"] = fn()

    t = threading.Thread(target=run)
    t.start()
    t.join()
    return out["value"]


def warp_measure(pb: P.Problem):
    ex = pb.examples()
    m = P.model_for(pb, max_sampled=MAX_SAMPLED)
    args = (pb.identity("item"), pb.identity("user"), pb.matrix("train"), *ex)
    for k in range(WARP_PRETRAIN_EPOCHS):
        fit_warp(*args, m, 0.05, 0.0, 0.0, 1, np.random.RandomState(k))
    m.learning_rate = 0.0
    before = [
        a.copy()
        for a in (m.item_feature_embeddings, m.user_feature_embeddings, m.item_feature_biases)
    ]

    def timed():
        times = []
        for k in range(WARP_TIMED_EPOCHS):
            t0 = time.perf_counter()
            fit_warp(*args, m, 0.05, 0.0, 0.0, 1, np.random.RandomState(k))
            times.append(time.perf_counter() - t0)
        return times

    grad_before = m.user_bias_grad_acc.astype(np.float64)
    times = in_new_thread(timed)
    after = (m.item_feature_embeddings, m.user_feature_embeddings, m.item_feature_biases)
    assert all(np.array_equal(a, b) for a, b in zip(before, after, strict=True)), (
        "model moved with learning_rate 0"
    )
    draws, updated = replay_warp_draws(pb, ex, m, MAX_SAMPLED, WARP_TIMED_EPOCHS)
    # Cross-check of the replay: every update adds loss**2 to the user's
    # bias gradient accumulator, and the loss follows from the draw count.
    q = np.floor((pb.n_items - 1) / np.asarray(updated, np.float64))
    expected = np.sum(np.minimum(np.log(np.maximum(q, 1.0)), 10.0) ** 2)
    grown = np.sum(m.user_bias_grad_acc.astype(np.float64) - grad_before)
    if not np.isclose(grown, expected, rtol=1e-3):
        raise SystemExit(
            f"WARP draw replay does not match the epochs (loss**2 {grown} vs {expected})"
        )
    best = max(range(WARP_TIMED_EPOCHS), key=lambda e: draws[e] / times[e])
    draws, epoch, updated = draws[best], times[best], len(updated) // WARP_TIMED_EPOCHS

    # predict_velbrik on the training pairs, one thread.
    user_ids, item_ids = ex[0], ex[1]
    out = np.empty(len(user_ids), np.float32)
    pair_time = P.best_time(
        lambda: predict_velbrik(
            pb.identity("item"), pb.identity("user"), user_ids, item_ids, out, m, 1
        ),
        repeat=5,
        min_time=0.3,
    )
    return dict(
        examples=len(user_ids),
        draws=draws,
        updated=updated,
        epoch=epoch,
        draw_rate=draws / epoch,
        pair_rate=len(user_ids) / pair_time,
    )


# ---------------------------------------------------------------------------
# WARP over a thread team


def model_copy(m) -> FastVelbrik:
    return FastVelbrik(
        *(np.array(getattr(m, f), copy=True) for f in STATE_ARRAYS),
        m.n_components,
        m.use_adadelta,
        m.learning_rate,
        m.rho,
        m.epsilon,
        m.max_sampled,
    )


def team_times(pb: P.Problem) -> dict:
    """Best epoch times of the sequential fit_warp and of the team trainer
    on one and two threads, every epoch from a copy of one warmed model."""
    ex = pb.examples()
    args = (pb.identity("item"), pb.identity("user"), pb.matrix("train"), *ex)
    alpha = 1e-3  # the alphas the README figures were measured with
    warm = P.model_for(pb)
    team_fit_warp(*args, warm, alpha, alpha, 1, 0)

    def sequential(m, k):
        _seed_generator(k)
        fit_warp(*args, m, 0.05, alpha, alpha, 1, np.random.RandomState(k))

    runs = {
        "sequential": sequential,
        1: lambda m, k: team_fit_warp(*args, m, alpha, alpha, 1, k),
        2: lambda m, k: team_fit_warp(*args, m, alpha, alpha, 2, k),
    }
    best = {name: float("inf") for name in runs}
    for k in range(TEAM_TIMED_EPOCHS):
        for name, run in runs.items():
            m = model_copy(warm)
            t0 = time.perf_counter()
            run(m, k)
            best[name] = min(best[name], time.perf_counter() - t0)
    return best


TEAM_QUALITY_SEEDS = 3


def team_quality(pb: P.Problem, epochs: int) -> dict:
    """Test precision@10 and AUC of WARP fits with 1 and 2 threads, each over
    TEAM_QUALITY_SEEDS random_states: threads -> (precisions, aucs)."""
    out = {}
    for threads in (1, 2):
        precisions, aucs = [], []
        for seed in range(TEAM_QUALITY_SEEDS):
            model = Velbrik(loss="warp", random_state=seed)
            model.fit(pb.train, epochs=epochs, num_threads=threads)
            metrics = evaluate(model, pb.test, pb.train, k=10, num_threads=2)
            precisions.append(float(metrics["precision"].mean()))
            aucs.append(float(metrics["auc"].mean()))
        out[threads] = (np.array(precisions), np.array(aucs))
    return out


def spread(values: np.ndarray) -> str:
    """mean +- sample standard deviation"""
    return f"{values.mean():.4f} +- {values.std(ddof=1):.4f}"


# ---------------------------------------------------------------------------


def main():
    run = P.start("bench_training", __doc__.splitlines()[0])
    data, threads, names = run.data, run.threads, run.names
    epochs = 1 if run.quick else 3

    bpr = P.Table(
        "fit_bpr epoch: training positives per second vs implicit BPR (64 factors, same threads)",
        [
            "problem",
            "threads",
            "fit_bpr pos/s",
            "implicit pos/s",
            "ratio",
            "target",
            "fit_bpr 2-thread speed-up",
            "implicit 2-thread speed-up",
        ],
    )
    warp = P.Table(
        "fit_warp epoch (1 thread): negative draws per second vs predict_velbrik pairwise scores/s",
        [
            "problem",
            "examples",
            "draws/positive",
            "updated/epoch",
            "epoch s",
            "draws/s",
            "pairs/s",
            "ratio",
            "target",
        ],
    )
    team = P.Table(
        "WARP over a thread team: 2-thread speed-up (epoch of _team_warp.fit_warp on 1 / on 2 "
        "threads) and quality at 1 and 2 threads",
        [
            "problem",
            "fit_warp s",
            "team 1 thread s",
            "team 2 threads s",
            "speed-up",
            "target",
            "P@10 1 thread",
            "P@10 2 threads",
            "AUC 1 thread",
            "AUC 2 threads",
        ],
    )
    side = P.Table(
        "Side by side: fit_bpr / implicit BPR (1 thread) and the team WARP 2-thread speed-up",
        ["problem", "fit_bpr / implicit", "target", "team WARP 2-thread speed-up", "target"],
    )
    for pb in P.load(names, data, run.quick):
        rates, peer_rates = {}, {}
        for t in threads:
            ours = pb.train.nnz / bpr_epoch_time(pb, t, epochs)
            peer = pb.train.nnz / implicit_epoch_time(pb, t, max(epochs, 2))
            rates[t], peer_rates[t] = ours, peer
            speedup = peer_speedup = ""
            if t == 2 and 1 in rates:
                speedup = f"{ours / rates[1]:.2f} ({P.verdict(ours / rates[1], 1.6, True)})"
                peer_speedup = f"{peer / peer_rates[1]:.2f}"
            bpr.add(
                pb.label,
                str(t),
                ours,
                peer,
                ours / peer,
                P.verdict(ours / peer, 0.5, True),
                speedup,
                peer_speedup,
            )
        wp = pb
        if pb.name == "scale" or pb.name.startswith("synthetic"):
            wp = pb.restricted(pb.user_subset(WARP_USERS_SCALE // (10 if run.quick else 1)))
        bpr_ratio = rates[1] / peer_rates[1] if 1 in rates else float("nan")
        speedup = float("nan")
        key = "scale" if pb.name.startswith("synthetic") else pb.name
        if key in TEAM_QUALITY_EPOCHS:
            times = team_times(pb)
            speedup = times[1] / times[2]
            q = team_quality(pb, TEAM_QUALITY_EPOCHS[key][run.quick])
            team.add(
                pb.label,
                times["sequential"],
                times[1],
                times[2],
                speedup,
                P.verdict(speedup, 1.7, True),
                spread(q[1][0]),
                spread(q[2][0]),
                spread(q[1][1]),
                spread(q[2][1]),
            )
        side.add(
            pb.label,
            bpr_ratio,
            P.verdict(bpr_ratio, 0.5, True),
            speedup,
            P.verdict(speedup, 1.7, True) if speedup == speedup else "",
        )
        w = warp_measure(wp)
        warp.add(
            wp.label,
            w["examples"],
            w["draws"] / w["examples"],
            w["updated"],
            w["epoch"],
            w["draw_rate"],
            w["pair_rate"],
            w["draw_rate"] / w["pair_rate"],
            P.verdict(w["draw_rate"] / w["pair_rate"], 1.0, True),
        )
    print(f"parallel capacity at end: {P.parallel_capacity():.2f} cores")
    bpr.print(
        [
            "identity features, n_components 64, adagrad, alphas 0; implicit: learning_rate 0.01, "
            "regularization 0.01, verify_negative_samples=True."
        ]
    )
    warp.print(
        [
            f"model trained {WARP_PRETRAIN_EPOCHS} WARP epochs first, max_sampled {MAX_SAMPLED}, best of "
            f"{WARP_TIMED_EPOCHS} timed epochs at learning_rate 0, draws counted by replay and cross-checked "
            f"against the gradient accumulators (see the module docstring); the scale problem uses "
            f"{WARP_USERS_SCALE} of its "
            f"users ({WARP_USERS_SCALE // 10} with --quick) and the whole catalogue for WARP."
        ]
    )
    epochs = ", ".join(f"{k} {v[run.quick]}" for k, v in TEAM_QUALITY_EPOCHS.items())
    team.print(
        [
            "times: alphas 1e-3, adagrad at 0.05; quality: "
            f"Velbrik(loss='warp') with its defaults, epochs {epochs}, random_state 0 to "
            f"{TEAM_QUALITY_SEEDS - 1} per thread count: mean +- standard deviation over the seeds, the "
            "run-to-run noise."
        ]
    )
    side.print(
        ["the BPR ratio as in the first table (1 thread); the speed-up as in the team table."]
    )


if __name__ == "__main__":
    main()
