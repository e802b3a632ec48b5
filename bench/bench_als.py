"""Least squares against implicit's ALS: time per sweep and test precision@10.

For MovieLens 100K (ratings >= 4 positives) and Last.fm 2K (every
user-artist pair a positive), identity features, the training split of
bench/time_to_quality.py (80 %, seed 42): orvane's ``loss="als"`` and
implicit's conjugate-gradient ALS with the same factors, regularization,
confidence, conjugate-gradient steps (3) and iterations, on the same
objective (implicit is given the confidences 1 + confidence * w as its
data, with alpha 1).  Per data set, n_components 64 and 128 and 1 and 2
threads:

- time per sweep (both sides): the median over the sweeps of each fit, the
  smallest of the seeds (orvane: the epoch times of ``history_``; implicit:
  the elapsed time its fit callback is handed), and the ratio of the fastest
  sweeps (on a busy machine the median carries the waits for a core);
- test precision@10 after the last sweep (training items excluded, one
  evaluator for both: implicit's factors are scored as an orvane model), the
  mean of three seeds.

BLAS threads (threadpoolctl) are set to the thread count of the run for
implicit, which computes its Gramian with NumPy.

    pip install -r bench/requirements.txt      # implicit, threadpoolctl
    python bench/bench_als.py [--quick] [--data DIR] [--threads 1,2] [--dims 64,128]

Writes bench/results/bench_als.json.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import statistics
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

import problems as P
import time_to_quality as Q

from orvane import Velbrik

# Regularization and confidence per data set: implicit ALS's tuned settings
# in time_to_quality.py (alpha a = 1 + confidence on binary data).
SETTINGS = {
    "ml-100k": {"regularization": 30.0, "confidence": 3.0},
    "lastfm-2k": {"regularization": 30.0, "confidence": 15.0},
}
SEEDS = (0, 1, 2)
CG_STEPS = 3


def orvane_run(train, d, threads, seed, iterations, settings):
    model = Velbrik(
        n_components=d, loss="als", cg_steps=CG_STEPS, random_state=seed, **settings
    ).fit(train, epochs=iterations, num_threads=threads)
    sweeps = [record["seconds"] for record in model.history_]
    return model, sweeps


def implicit_run(train, d, threads, seed, iterations, settings):
    import implicit
    from threadpoolctl import threadpool_limits

    confidences = train.copy()
    confidences.data = (1.0 + settings["confidence"] * confidences.data).astype(np.float32)
    model = implicit.cpu.als.AlternatingLeastSquares(
        factors=d,
        regularization=settings["regularization"],
        alpha=1.0,
        iterations=iterations,
        use_cg=True,
        calculate_training_loss=False,
        num_threads=threads,
        random_state=seed,
    )
    model.cg_steps = CG_STEPS  # an attribute, not an argument, of implicit's class
    sweeps = []
    with threadpool_limits(threads, "blas"):
        model.fit(
            confidences,
            show_progress=False,
            callback=lambda _i, elapsed, _l: sweeps.append(elapsed),
        )
    return model, sweeps


def measure(name, data, dims, threads_list, iterations):
    train, test, _fitting, _valid = Q.load(name, data)
    settings = SETTINGS[name]
    rows = []
    for d in dims:
        for threads in threads_list:
            scorer = Q.Scorer(test, train, threads)
            result = {"data": name, "n_components": d, "threads": threads, "iterations": iterations}
            for who, run in (("orvane", orvane_run), ("implicit", implicit_run)):
                precisions, medians, fastest = [], [], []
                for seed in SEEDS:
                    model, sweeps = run(train, d, threads, seed, iterations, settings)
                    medians.append(statistics.median(sweeps))
                    fastest.append(min(sweeps))
                    if who == "orvane":
                        precisions.append(scorer(model)[0])
                    else:
                        precisions.append(scorer.factors(model.user_factors, model.item_factors)[0])
                result[f"{who}_sweep_seconds"] = min(medians)
                result[f"{who}_fastest_sweep_seconds"] = min(fastest)
                result[f"{who}_precision@10"] = float(np.mean(precisions))
            result["sweep_ratio"] = (
                result["orvane_sweep_seconds"] / result["implicit_sweep_seconds"]
            )
            result["fastest_sweep_ratio"] = (
                result["orvane_fastest_sweep_seconds"] / result["implicit_fastest_sweep_seconds"]
            )
            result["precision_difference"] = (
                result["orvane_precision@10"] - result["implicit_precision@10"]
            )
            rows.append(result)
            print(
                f"| {name} | {d} | {threads} | {result['orvane_sweep_seconds'] * 1e3:.1f} | "
                f"{result['implicit_sweep_seconds'] * 1e3:.1f} | {result['sweep_ratio']:.2f} | "
                f"{result['fastest_sweep_ratio']:.2f} | "
                f"{result['orvane_precision@10']:.4f} | {result['implicit_precision@10']:.4f} | "
                f"{result['precision_difference']:+.4f} |",
                flush=True,
            )
    return rows


def environment():
    import implicit
    from threadpoolctl import threadpool_info

    return {
        "machine": platform.machine(),
        "processor": platform.processor(),
        "python": platform.python_version(),
        "implicit": implicit.__version__,
        "numpy": np.__version__,
        "blas": [
            {k: info.get(k) for k in ("internal_api", "version", "architecture")}
            for info in threadpool_info()
            if info.get("user_api") == "blas"
        ],
        "when": time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime()),
    }


COLUMNS = [
    "data",
    "d",
    "threads",
    "orvane ms/sweep",
    "implicit ms/sweep",
    "ratio",
    "ratio of fastest sweeps",
    "orvane P@10",
    "implicit P@10",
    "difference",
]


def record(rows, started, loads):
    """The run in the form of the documentation's benchmarks page (tables of
    strings), with the figures themselves under "figures"."""
    env = environment()
    table = [
        [
            r["data"],
            str(r["n_components"]),
            str(r["threads"]),
            f"{r['orvane_sweep_seconds'] * 1e3:.1f}",
            f"{r['implicit_sweep_seconds'] * 1e3:.1f}",
            f"{r['sweep_ratio']:.2f}",
            f"{r['fastest_sweep_ratio']:.2f}",
            f"{r['orvane_precision@10']:.4f}",
            f"{r['implicit_precision@10']:.4f}",
            f"{r['precision_difference']:+.4f}",
        ]
        for r in rows
    ]
    return {
        "benchmark": "bench_als",
        "description": " ".join(__doc__.strip().split("\n\n")[0].split()),
        "command": " ".join(["python", "bench/bench_als.py", *sys.argv[1:]]),
        "started": started,
        "machine": {
            "machine": env["machine"],
            "python": env["python"],
            "numpy": env["numpy"],
            "implicit": env["implicit"],
            "blas": ", ".join(f"{b['internal_api']} {b['version']}" for b in env["blas"]),
        },
        "tables": [
            {
                "title": "orvane loss='als' against implicit's ALS, same settings",
                "columns": COLUMNS,
                "rows": table,
                "notes": [
                    "Time per sweep: the median sweep of each fit, the smallest of three "
                    "seeds; P@10: test split, mean of three seeds.",
                    f"Settings (regularization, confidence): {json.dumps(SETTINGS)}; "
                    f"cg_steps {CG_STEPS}.",
                    "Load average (1 min) of the machine at the start and end of the run: "
                    f"{loads[0]:.1f}, {loads[1]:.1f} (2 cores).",
                ],
            }
        ],
        "figures": rows,
    }


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--data", help="directory with ml-100k/ and lastfm-2k/")
    ap.add_argument("--quick", action="store_true", help="one data set, d=64, 3 iterations")
    ap.add_argument("--problems", default="ml-100k,lastfm-2k")
    ap.add_argument("--threads", default="1,2")
    ap.add_argument("--dims", default="64,128")
    ap.add_argument("--iterations", type=int, default=15)
    ap.add_argument(
        "--out", default=str(Path(__file__).resolve().parent / "results" / "bench_als.json")
    )
    args = ap.parse_args(argv)
    data = P.find_data(args.data)
    names = args.problems.split(",")
    dims = [int(d) for d in args.dims.split(",")]
    threads = [int(t) for t in args.threads.split(",")]
    iterations = args.iterations
    if args.quick:
        names, dims, iterations = names[:1], dims[:1], 3
    print(
        "| data | d | threads | orvane ms/sweep | implicit ms/sweep | ratio | ratio of fastest "
        "sweeps | orvane P@10 | implicit P@10 | difference |"
    )
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    rows = []
    started = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    load_start = os.getloadavg()[0]
    for name in names:
        rows.extend(measure(name, data, dims, threads, iterations))
    loads = (load_start, os.getloadavg()[0])
    print(f"load average (1 min) at start and end: {loads[0]:.1f}, {loads[1]:.1f}")
    out = Path(args.out)
    out.parent.mkdir(parents=True, exist_ok=True)
    tmp = out.with_suffix(".tmp")
    tmp.write_text(json.dumps(record(rows, started, loads), indent=2))
    tmp.replace(out)
    print(f"wrote {out}")


if __name__ == "__main__":
    main()
