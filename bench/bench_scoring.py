"""Scoring and evaluation: predict_ranks, the predict_velbrik grid and the AUC
pipeline against NumPy/OpenBLAS and scikit-learn.

    python bench/bench_scoring.py [--quick] [--data DIR] [--threads 1,2]

Tables (ratios measured in the same run, best of several calls each, short
calls repeated for at least 0.3 s):

1. predict_ranks over all users: time / time of NumPy float32 ``U @ I.T``
   (the user x item score matrix of the same representations, computed in
   blocks of users into a reused buffer) with the same number of threads;
   OpenBLAS is limited with threadpoolctl.  Also the 2-thread speed-up and
   calculate_auc_from_rank's time / predict_ranks' time.
2. predict_velbrik grid (cross_join): time / NumPy ``U @ I.T`` plus the user
   and the item bias vectors, same threads, the same output size.
3. AUC pipeline (predict_ranks + calculate_auc_from_rank, one thread) /
   scikit-learn ``roc_auc_score`` called per user on that user's scores of
   the items outside its train positives (labels: its test positives),
   from a precomputed score matrix (not timed).
4. Peak RSS growth of one predict_ranks call beyond the item representations
   ((n_components + 1) floats per item), in a fresh process: after the
   inputs exist and a warm-up call on a tiny problem has started the thread
   team, the garbage collector is stopped, the heap trimmed (malloc_trim) and
   touched pages locked (mlockall, so that the kernel's proactive reclaim
   cannot take pages away meanwhile); then a thread reads the resident size
   from /proc/self/status every 0.2 ms during five calls, and the growth is
   its largest reading less the size before the calls.  (The kernel's high-water
   mark, getrusage's ru_maxrss, is kept from per-thread counters that lag by
   up to a few hundred KB per thread, too coarse for this target.)  A row
   marked "approximate" could not lock its pages.

Where a peer would take too long on the scale problem, a subset of users is
used and the row label says so.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, str(Path(__file__).resolve().parent))

import problems as P

from orvane.models.velbrik.CLproximity._native_auc import calculate_auc_from_rank
from orvane.models.velbrik.CLproximity._native_scoring import predict_ranks, predict_velbrik
from orvane.models.velbrik.CLproximity._native_state import CSRMatrix

GRID_USERS_SCALE = 5_000
MIN_TIME = 0.3  # short calls are repeated for at least this long (best time kept)
SKLEARN_USERS = 1_000
BLOCK = 2048


def blas_limit(threads):
    from threadpoolctl import threadpool_limits

    return threadpool_limits(limits=threads, user_api="blas")


def reprs(m):
    return (
        m.user_feature_embeddings,
        m.item_feature_embeddings,
        m.user_feature_biases,
        m.item_feature_biases,
    )


# ---------------------------------------------------------------------------
# predict_ranks and calculate_auc_from_rank


def ranks_call(pb: P.Problem, m, threads: int, ranks: np.ndarray):
    ranks[:] = 0.0
    predict_ranks(
        pb.identity("item"),
        pb.identity("user"),
        pb.matrix("test"),
        pb.matrix("train"),
        ranks,
        m,
        threads,
    )


def auc_call(pb: P.Problem, ranks: np.ndarray, threads: int):
    """A call of calculate_auc_from_rank on a copy of `ranks` (it sorts its
    rank data in place; the copy is refreshed before every call)."""
    saved = ranks.copy()
    rank_data = ranks.copy()
    rank_matrix = CSRMatrix(
        sp.csr_matrix((rank_data, pb.test.indices, pb.test.indptr), shape=pb.test.shape)
    )
    num_train = np.diff(pb.train.indptr).astype(np.int32)
    auc = np.zeros(pb.n_users, np.float32)

    def run():
        rank_data[:] = saved
        calculate_auc_from_rank(rank_matrix, num_train, rank_data, auc, threads)

    return run


def numpy_scores(U, I, threads, out=None):
    """U @ I.T in blocks of users into one reused buffer."""
    buf = np.empty((min(BLOCK, len(U)), len(I)), np.float32)
    IT = np.ascontiguousarray(I.T)
    with blas_limit(threads):
        for s in range(0, len(U), BLOCK):
            e = min(s + BLOCK, len(U))
            np.matmul(U[s:e], IT, out=buf[: e - s])
    return buf


# ---------------------------------------------------------------------------
# Peak RSS in a fresh process


def rss_child(path: str, threads: int):
    import ctypes

    libc = ctypes.CDLL("libc.so.6", use_errno=True)
    # Pages stay resident once touched (MCL_CURRENT | MCL_FUTURE |
    # MCL_ONFAULT): the kernel's proactive reclaim would otherwise take
    # resident pages away during the call and hide the call's growth.
    locked = libc.mlockall(1 | 2 | 4) == 0
    z = np.load(path)
    train = sp.csr_matrix(
        (z["train_data"], z["train_indices"], z["train_indptr"]), shape=tuple(z["shape"])
    )
    test = sp.csr_matrix(
        (z["test_data"], z["test_indices"], z["test_indptr"]), shape=tuple(z["shape"])
    )
    pb = P.Problem("child", train.shape[0], train.shape[1], train, test)
    m = P.model_for(pb)
    ranks = np.zeros(test.nnz, np.float32)
    ranks.fill(1.0)  # touch every page of the output
    pb.identity("item"), pb.identity("user"), pb.matrix("test"), pb.matrix("train")
    # Warm-up: a tiny problem with the same team size starts the threads.
    tiny = P.synthetic(20, 30, 200)
    ranks_call(tiny, P.model_for(tiny), threads, np.zeros(tiny.test.nnz, np.float32))
    # No collection from here on (it would free memory in the middle of the
    # measurement); then return the heap's free memory to the system, so that
    # the call cannot reuse pages that are already resident.
    import gc

    gc.collect()
    gc.disable()
    libc.malloc_trim(0)
    # The resident size, read exactly from /proc every 0.2 ms by a thread of
    # its own while the call runs (the interpreter lock is released around
    # the call's parallel work).  The kernel's own high-water mark is kept
    # from per-thread counters that may lag by a few hundred KB per thread.
    import threading

    base = current_rss_bytes()
    if base is None:  # no /proc: the high-water mark as getrusage reports it
        before = P.peak_rss_bytes()
        ranks_call(pb, m, threads, ranks)
        print(json.dumps(dict(growth=P.peak_rss_bytes() - before, exact=False)))
        return
    peak = [base]
    running = [True]

    def sample():
        while running[0]:
            rss = current_rss_bytes()
            if rss > peak[0]:
                peak[0] = rss
            time.sleep(0.0002)

    sampler = threading.Thread(target=sample)
    sampler.start()
    time.sleep(0.01)
    for _ in range(5):  # a short call could fall between two readings
        ranks_call(pb, m, threads, ranks)
    running[0] = False
    sampler.join()
    print(json.dumps(dict(growth=peak[0] - base, exact=locked)))


def current_rss_bytes():
    try:
        with open("/proc/self/status") as fh:
            for line in fh:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


def rss_growth(pb: P.Problem, threads: int, tmp: Path) -> tuple[int, bool]:
    path = tmp / f"{pb.name.replace(' ', '_')}.npz"
    if not path.exists():
        np.savez(
            path,
            shape=np.array(pb.train.shape),
            train_data=pb.train.data,
            train_indices=pb.train.indices,
            train_indptr=pb.train.indptr,
            test_data=pb.test.data,
            test_indices=pb.test.indices,
            test_indptr=pb.test.indptr,
        )
    # A fixed mmap threshold: every large block comes fresh from the system.
    env = dict(os.environ, MALLOC_MMAP_THRESHOLD_="131072")
    out = subprocess.run(
        [sys.executable, __file__, "--rss-child", str(path), str(threads)],
        check=True,
        capture_output=True,
        text=True,
        env=env,
    )
    r = json.loads(out.stdout.strip().splitlines()[-1])
    return r["growth"], r["exact"]


# ---------------------------------------------------------------------------


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--rss-child":
        rss_child(sys.argv[2], int(sys.argv[3]))
        return
    from sklearn.metrics import roc_auc_score

    run = P.start("bench_scoring", __doc__.splitlines()[0])
    data, threads, names = run.data, run.threads, run.names
    repeat = 2 if run.quick else 3

    ranks_t = P.Table(
        "predict_ranks, all users: time / NumPy float32 U @ I.T (same threads)",
        [
            "problem",
            "threads",
            "predict_ranks s",
            "numpy s",
            "ratio",
            "target",
            "2-thread speed-up",
            "numpy 2-thread speed-up",
            "auc_from_rank s",
            "auc / ranks",
            "target ",
        ],
    )
    grid_t = P.Table(
        "predict_velbrik grid: time / NumPy U @ I.T + both bias vectors (same threads)",
        ["problem", "threads", "grid s", "numpy s", "ratio", "target"],
    )
    skl_t = P.Table(
        "AUC pipeline (predict_ranks + calculate_auc_from_rank, 1 thread) / scikit-learn "
        "roc_auc_score per user",
        ["problem", "users", "pipeline s", "sklearn s", "ratio", "target", "mean |AUC diff|"],
    )
    mem_t = P.Table(
        "predict_ranks peak RSS growth beyond the item representations (fresh process)",
        ["problem", "threads", "growth MB", "item reprs MB", "excess MB/thread", "target"],
    )

    with tempfile.TemporaryDirectory() as tmpdir:
        for pb in P.load(names, data, run.quick):
            m = P.model_for(pb)
            U, I, _bu, _bi = reprs(m)
            ranks = np.zeros(pb.test.nnz, np.float32)
            rank_time, numpy_time = {}, {}
            for t in threads:
                rt = P.best_time(lambda: ranks_call(pb, m, t, ranks), repeat, MIN_TIME)
                at = P.best_time(auc_call(pb, ranks, t), repeat + 2, MIN_TIME)
                nt = P.best_time(lambda: numpy_scores(U, I, t), repeat, MIN_TIME)
                rank_time[t], numpy_time[t] = rt, nt
                speed = numpy_speed = ""
                if t == 2 and 1 in rank_time:
                    s = rank_time[1] / rt
                    speed = f"{s:.2f} ({P.verdict(s, 1.8, True)})"
                    numpy_speed = f"{numpy_time[1] / nt:.2f}"
                ranks_t.add(
                    pb.label,
                    str(t),
                    rt,
                    nt,
                    rt / nt,
                    P.verdict(rt / nt, 1.5, False),
                    speed,
                    numpy_speed,
                    at,
                    at / rt,
                    P.verdict(at / rt, 0.05, False),
                )

            # Grid.
            gp = pb
            if pb.name == "scale" or pb.name.startswith("synthetic"):
                gp = pb.restricted(pb.user_subset(GRID_USERS_SCALE // (10 if run.quick else 1)))
            gm = P.model_for(gp)
            gU, gI, gbu, gbi = reprs(gm)
            users = np.arange(gp.n_users, dtype=np.int32)
            items = np.arange(gp.n_items, dtype=np.int32)
            out = np.empty(gp.n_users * gp.n_items, np.float32)
            out.fill(0.0)
            out2 = np.empty((gp.n_users, gp.n_items), np.float32)
            out2.fill(0.0)
            gIT = np.ascontiguousarray(gI.T)
            for t in threads:
                g = P.best_time(
                    lambda: predict_velbrik(
                        gp.identity("item"),
                        gp.identity("user"),
                        users,
                        items,
                        out,
                        gm,
                        t,
                        cross_join=True,
                    ),
                    repeat,
                    MIN_TIME,
                )

                def np_grid():
                    with blas_limit(t):
                        np.matmul(gU, gIT, out=out2)
                    np.add(out2, gbu[:, None], out=out2)
                    np.add(out2, gbi[None, :], out=out2)

                n = P.best_time(np_grid, repeat, MIN_TIME)
                grid_t.add(gp.label, str(t), g, n, g / n, P.verdict(g / n, 1.2, False))

            # AUC pipeline against scikit-learn, one thread.
            cap = SKLEARN_USERS // (10 if run.quick else 1)
            sp_pb = pb.restricted(pb.user_subset(min(cap, pb.n_users)))
            sm = P.model_for(sp_pb)
            sr = np.zeros(sp_pb.test.nnz, np.float32)
            our_auc = np.zeros(sp_pb.n_users, np.float32)

            def pipeline():
                ranks_call(sp_pb, sm, 1, sr)
                rank_matrix = CSRMatrix(
                    sp.csr_matrix(
                        (sr, sp_pb.test.indices, sp_pb.test.indptr), shape=sp_pb.test.shape
                    )
                )
                num_train = np.diff(sp_pb.train.indptr).astype(np.int32)
                calculate_auc_from_rank(rank_matrix, num_train, sr, our_auc, 1)

            ours = P.best_time(pipeline, repeat, MIN_TIME)
            sU, sI, sbu, sbi = reprs(sm)
            with blas_limit(1):
                scores = sU @ sI.T + sbu[:, None] + sbi[None, :]
            train_rows = [
                sp_pb.train.indices[sp_pb.train.indptr[u] : sp_pb.train.indptr[u + 1]]
                for u in range(sp_pb.n_users)
            ]
            test_rows = [
                sp_pb.test.indices[sp_pb.test.indptr[u] : sp_pb.test.indptr[u + 1]]
                for u in range(sp_pb.n_users)
            ]
            sk_auc = np.full(sp_pb.n_users, np.nan)

            def sklearn_all():
                for u in range(sp_pb.n_users):
                    keep = np.ones(sp_pb.n_items, bool)
                    keep[train_rows[u]] = False
                    y = np.zeros(sp_pb.n_items, bool)
                    y[test_rows[u]] = True
                    y = y[keep]
                    if 0 < y.sum() < len(y):
                        sk_auc[u] = roc_auc_score(y, scores[u][keep])

            sk = P.best_time(sklearn_all, 1)
            valid = ~np.isnan(sk_auc)
            diff = float(np.mean(np.abs(our_auc[valid] - sk_auc[valid])))
            skl_t.add(
                sp_pb.label,
                sp_pb.n_users,
                ours,
                sk,
                ours / sk,
                P.verdict(ours / sk, 0.1, False),
                diff,
            )

            # Memory.
            item_mb = pb.n_items * (P.N_COMPONENTS + 1) * 4 / 2**20
            for t in threads:
                growth, reset = rss_growth(pb, t, Path(tmpdir))
                excess = (growth / 2**20 - item_mb) / t
                mem_t.add(
                    pb.label + ("" if reset else " (approximate)"),
                    str(t),
                    growth / 2**20,
                    item_mb,
                    max(excess, 0.0),
                    P.verdict(excess, 1.0, False),
                )

    print(f"parallel capacity at end: {P.parallel_capacity():.2f} cores")
    ranks_t.print(
        [
            "identity features, n_components 64; NumPy computes U @ I.T in blocks of "
            f"{BLOCK} users into one reused buffer."
        ]
    )
    grid_t.print(
        [
            f"the scale problem's grid uses {GRID_USERS_SCALE} of its users "
            f"({GRID_USERS_SCALE // 10} with --quick) and the whole catalogue."
        ]
    )
    skl_t.print(
        [
            f"users with test positives, at most {SKLEARN_USERS} ({SKLEARN_USERS // 10} with --quick); "
            "scikit-learn gets the score matrix precomputed; ties: ours count against the positive, "
            "scikit-learn's count half."
        ]
    )
    mem_t.print()


if __name__ == "__main__":
    main()
