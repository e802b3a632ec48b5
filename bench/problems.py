"""Problems shared by the benchmark scripts.

Three problems, all with identity features unless a script says otherwise:

- ``ml-100k``: MovieLens 100K, ratings >= 4 are positives;
- ``lastfm-2k``: Last.fm HetRec 2011 user-artist pairs, every pair a positive;
- ``scale``: synthetic, 50,000 users x 20,000 items, 2,000,000 distinct
  interactions with Zipf-distributed item popularity and user activity.

Each is split at random into train and test positives (10% held out).  The
real data is read from the project's shared data directory, found by walking
up from this file to a directory that has ``shared/data`` (or given with
``--data``).
"""

from __future__ import annotations

import argparse
import os
import resource
import statistics
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np
import record
import scipy.sparse as sp
from _paths import shared_data

from orvane.models.velbrik.CLproximity._native_state import CSRMatrix, FastVelbrik

HELD_OUT = 0.1
N_COMPONENTS = 64
SCALE_SHAPE = (50_000, 20_000, 2_000_000)


# ---------------------------------------------------------------------------
# Data


def find_data(override: str | None = None) -> Path:
    if override:
        return Path(override)
    found = shared_data()
    if found.is_dir():
        return found
    raise SystemExit(
        "benchmark data not found: pass --data DIR (the directory holding ml-100k/ and lastfm-2k/)"
    )


def _read_rows(path: Path, columns: int) -> np.ndarray:
    """Numeric rows of a tab-separated file; a header row (any non-numeric
    first cell) is skipped."""
    with open(path) as fh:
        first = fh.readline()
        try:
            float(first.split("\t")[0])
            skip = 0
        except ValueError:
            skip = 1
    return np.loadtxt(path, delimiter="\t", skiprows=skip, usecols=range(columns), ndmin=2)


def _compact(ids: np.ndarray) -> tuple[np.ndarray, int]:
    uniq, inverse = np.unique(ids, return_inverse=True)
    return inverse.astype(np.int32), len(uniq)


@dataclass
class Problem:
    name: str
    n_users: int
    n_items: int
    train: sp.csr_matrix  # users x items, ascending indices, values 1.0
    test: sp.csr_matrix
    _cache: dict = field(default_factory=dict, repr=False)

    @property
    def label(self) -> str:
        return f"{self.name} ({self.n_users}x{self.n_items}, {self.train.nnz + self.test.nnz} interactions)"

    # Native inputs -----------------------------------------------------------
    def identity(self, side: str) -> CSRMatrix:
        key = "features_" + side
        if key not in self._cache:
            n = self.n_users if side == "user" else self.n_items
            self._cache[key] = CSRMatrix(sp.identity(n, dtype=np.float32, format="csr"))
        return self._cache[key]

    def matrix(self, which: str) -> CSRMatrix:
        key = "csr_" + which
        if key not in self._cache:
            self._cache[key] = CSRMatrix(getattr(self, which))
        return self._cache[key]

    def examples(self, seed: int = 0):
        """(user_ids, item_ids, Y, sample_weight, shuffle_indices) of the train
        positives, in a shuffled visiting order."""
        coo = self.train.tocoo()
        n = coo.nnz
        shuffle = np.random.default_rng(seed).permutation(n).astype(np.int32)
        return (
            coo.row.astype(np.int32),
            coo.col.astype(np.int32),
            np.ones(n, np.float32),
            np.ones(n, np.float32),
            shuffle,
        )

    def user_subset(self, count: int, seed: int = 0) -> np.ndarray:
        """`count` distinct users that have test positives, ascending."""
        eligible = np.flatnonzero(np.diff(self.test.indptr) > 0)
        if count >= len(eligible):
            return eligible.astype(np.int32)
        rng = np.random.default_rng(seed)
        return np.sort(rng.choice(eligible, count, replace=False)).astype(np.int32)

    def restricted(self, users: np.ndarray) -> Problem:
        """The same catalogue with only the given users (renumbered 0..)."""
        return Problem(
            f"{self.name}[{len(users)} users]",
            len(users),
            self.n_items,
            self.train[users].tocsr(),
            self.test[users].tocsr(),
        )


def _split(name, users, items, n_users, n_items, seed=0) -> Problem:
    m = sp.csr_matrix((np.ones(len(users), np.float32), (users, items)), shape=(n_users, n_items))
    m.sum_duplicates()
    m.data[:] = 1.0
    coo = m.tocoo()
    held = np.random.default_rng(seed).random(coo.nnz) < HELD_OUT

    def part(mask):
        p = sp.csr_matrix(
            (coo.data[mask], (coo.row[mask], coo.col[mask])), shape=m.shape, dtype=np.float32
        )
        p.sort_indices()
        p.indices = p.indices.astype(np.int32)
        p.indptr = p.indptr.astype(np.int32)
        return p

    return Problem(name, n_users, n_items, part(~held), part(held))


def movielens(data: Path) -> Problem:
    rows = _read_rows(data / "ml-100k" / "ml-100k.inter", 3)
    rows = rows[rows[:, 2] >= 4]
    users, n_users = _compact(rows[:, 0].astype(np.int64))
    items, n_items = _compact(rows[:, 1].astype(np.int64))
    return _split("ml-100k", users, items, n_users, n_items)


def lastfm(data: Path) -> Problem:
    rows = _read_rows(data / "lastfm-2k" / "user_artists.dat", 3)
    users, n_users = _compact(rows[:, 0].astype(np.int64))
    items, n_items = _compact(rows[:, 1].astype(np.int64))
    return _split("lastfm-2k", users, items, n_users, n_items)


def synthetic(
    n_users=SCALE_SHAPE[0],
    n_items=SCALE_SHAPE[1],
    nnz=SCALE_SHAPE[2],
    seed=0,
    item_exponent=1.0,
    user_exponent=0.5,
) -> Problem:
    """Distinct (user, item) pairs drawn with Zipf weights 1 / rank**s over
    randomly permuted ids, until exactly `nnz` remain."""
    rng = np.random.default_rng(seed)

    def zipf_weights(n, s):
        w = 1.0 / np.arange(1, n + 1, dtype=np.float64) ** s
        return rng.permutation(w / w.sum())

    pu, pi = zipf_weights(n_users, user_exponent), zipf_weights(n_items, item_exponent)
    keys = np.empty(0, np.int64)
    while len(keys) < nnz:
        batch = int((nnz - len(keys)) * 1.3) + 1000
        u = rng.choice(n_users, batch, p=pu)
        i = rng.choice(n_items, batch, p=pi)
        keys = np.unique(np.concatenate([keys, u.astype(np.int64) * n_items + i]))
    keys = rng.choice(keys, nnz, replace=False)
    name = "scale" if (n_users, n_items, nnz) == SCALE_SHAPE else f"synthetic {n_users}x{n_items}"
    return _split(
        name,
        (keys // n_items).astype(np.int32),
        (keys % n_items).astype(np.int32),
        n_users,
        n_items,
    )


def load(names: list[str], data: Path, quick: bool) -> list[Problem]:
    out = []
    for name in names:
        if name == "ml-100k":
            out.append(movielens(data))
        elif name == "lastfm-2k":
            out.append(lastfm(data))
        elif name == "scale":
            # --quick: a tenth of the scale problem in every dimension of work.
            out.append(synthetic(5_000, 20_000, 200_000) if quick else synthetic())
        else:
            raise SystemExit(f"unknown problem {name!r}")
    return out


# ---------------------------------------------------------------------------
# Models


def new_model(
    n_item_features,
    n_user_features,
    n_components=N_COMPONENTS,
    seed=0,
    *,
    scale=0.1,
    learning_rate=0.05,
    adadelta=False,
    max_sampled=10,
) -> FastVelbrik:
    rng = np.random.default_rng(seed)

    def side(rows):
        emb = (rng.standard_normal((rows, n_components)) * scale).astype(np.float32)
        bias = np.zeros(rows, np.float32)
        return [
            emb,
            np.ones((rows, n_components), np.float32),
            np.zeros((rows, n_components), np.float32),
            bias,
            np.ones(rows, np.float32),
            np.zeros(rows, np.float32),
        ]

    return FastVelbrik(
        *side(n_item_features),
        *side(n_user_features),
        n_components,
        adadelta,
        learning_rate,
        0.95,
        1e-6,
        max_sampled,
    )


def model_for(problem: Problem, **kw) -> FastVelbrik:
    return new_model(problem.n_items, problem.n_users, **kw)


# ---------------------------------------------------------------------------
# Measurement and output


def best_time(fn, repeat=3, min_time=0.0):
    """Smallest wall time of `repeat` calls (more calls while the total is
    under `min_time`)."""
    times = []
    start = time.perf_counter()
    while len(times) < repeat or time.perf_counter() - start < min_time:
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
        if len(times) >= 50:
            break
    return min(times)


def side_by_side(repeat, *fns):
    """[(best time, last result)] of each of `fns`, called in turn `repeat`
    times (a change of the machine's load meets all of them alike)."""
    best = [np.inf] * len(fns)
    results = [None] * len(fns)
    for _ in range(repeat):
        for k, fn in enumerate(fns):
            start = time.perf_counter()
            results[k] = fn()
            best[k] = min(best[k], time.perf_counter() - start)
    return list(zip(best, results, strict=True))


def median(values):
    return statistics.median(values)


def peak_rss_bytes() -> int:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


class quiet_stderr:
    """Silences file descriptor 2 (the native diagnostics, such as fit_bpr's
    lock line on every call) for the duration of a block."""

    def __enter__(self):
        sys.stderr.flush()
        self.saved = os.dup(2)
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 2)
        os.close(devnull)

    def __exit__(self, *exc):
        os.dup2(self.saved, 2)
        os.close(self.saved)


def common_arguments(description: str) -> argparse.ArgumentParser:
    ap = argparse.ArgumentParser(description=description)
    ap.add_argument(
        "--data", help="directory with ml-100k/ and lastfm-2k/ (default: shared/data found upwards)"
    )
    ap.add_argument("--quick", action="store_true", help="short smoke run on smaller problems")
    ap.add_argument(
        "--problems", default="ml-100k,lastfm-2k,scale", help="comma-separated problem names"
    )
    ap.add_argument("--threads", default="1,2", help="comma-separated thread counts")
    return ap


@dataclass
class Run:
    """What a benchmark script runs on, from its command line."""

    data: Path
    names: list[str]
    threads: list[int]
    quick: bool


def start(script: str, description: str) -> Run:
    """Parses the common arguments and prints the run's heading.  BLAS is
    held to one thread outside the measurements (which set their own limit),
    so that no idle OpenBLAS thread spins beside the measured code."""
    from threadpoolctl import threadpool_limits

    threadpool_limits(limits=1, user_api="blas")
    args = common_arguments(description).parse_args()
    names = args.problems.split(",")
    if args.quick:
        names = [n for n in names if n != "lastfm-2k"]
    print(f"# {script}" + (" (--quick)" if args.quick else ""))
    print(environment_line())
    capacity = parallel_capacity()
    print(f"parallel capacity at start: {capacity:.2f} cores (2.00 = two idle cores)")
    record.begin(script, description, args.quick, capacity)
    return Run(find_data(args.data), names, [int(t) for t in args.threads.split(",")], args.quick)


class Table:
    def __init__(self, title: str, columns: list[str]):
        self.title, self.columns, self.rows = title, columns, []

    def add(self, *cells):
        self.rows.append([c if isinstance(c, str) else fmt(c) for c in cells])
        sys.stdout.flush()

    def print(self, notes=()):
        widths = [
            max(len(c), *(len(r[i]) for r in self.rows)) if self.rows else len(c)
            for i, c in enumerate(self.columns)
        ]
        print(f"\n## {self.title}\n")
        print(
            "| " + " | ".join(c.ljust(w) for c, w in zip(self.columns, widths, strict=False)) + " |"
        )
        print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
        for r in self.rows:
            print("| " + " | ".join(c.ljust(w) for c, w in zip(r, widths, strict=False)) + " |")
        for n in notes:
            print(f"\n{n}")
        sys.stdout.flush()
        record.add_table(self.title, self.columns, self.rows, list(notes))


def fmt(x) -> str:
    if isinstance(x, (int, np.integer)):
        return f"{x:,}"
    if x == 0 or x != x:
        return str(x)
    if abs(x) >= 1000:
        return f"{x:,.0f}"
    if abs(x) >= 1:
        return f"{x:.3g}" if abs(x) < 100 else f"{x:.0f}"
    return f"{x:.3g}"


def verdict(ratio: float, target: float, at_least: bool) -> str:
    ok = ratio >= target if at_least else ratio <= target
    return ("met" if ok else "NOT met") + f" ({'>=' if at_least else '<='} {target:g})"


def parallel_capacity() -> float:
    """How many cores' worth of floating-point work two threads get on this
    machine right now: one single-threaded float32 matrix product alone, then
    two at once on two threads; 2.0 on two idle cores, about 1.0 when another
    process holds one of them.  The 2-thread figures of a run are only as good
    as this number."""
    import threading

    from threadpoolctl import threadpool_limits

    a = np.random.default_rng(0).random((1024, 1024)).astype(np.float32)

    def work():
        for _ in range(8):
            a @ a

    with threadpool_limits(limits=1, user_api="blas"):
        work()
        t0 = time.perf_counter()
        work()
        alone = time.perf_counter() - t0
        threads = [threading.Thread(target=work) for _ in range(2)]
        t0 = time.perf_counter()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        both = time.perf_counter() - t0
    return 2.0 * alone / both


def environment_line() -> str:
    import numpy

    cpu = "?"
    try:
        with open("/proc/cpuinfo") as fh:
            for line in fh:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"cpu: {cpu}, {os.cpu_count()} logical cores; python {sys.version.split()[0]}, numpy {numpy.__version__}"
