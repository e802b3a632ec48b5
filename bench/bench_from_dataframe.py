"""orvane.data.from_dataframe against building a CSR matrix through pandas categoricals.

    python bench/bench_from_dataframe.py [--rows 2000000] [--repeats 3]

The table of interactions has ``--rows`` rows: string user ids ("u<n>") of
50,000 users, integer item ids of 20,000 items drawn from a Zipf-like
popularity, and a float weight.  The peer, measured in the same run, is the
usual pandas recipe:

    users = df["user"].astype("category"); items = df["item"].astype("category")
    csr_matrix((df["weight"], (users.cat.codes, items.cat.codes)), shape=...)

which gives the matrix and the two id arrays (the categories) and nothing
else.  ``from_dataframe`` does more: it checks the ids and weights, keeps
the ids in order of first appearance with a two-way mapping, and builds the
interaction and the weight matrix.  It is timed on the pandas frame and on
the same data as a Polars and a PyArrow table (conversion not timed).  Best
of ``--repeats`` runs each; the ratio is time / the peer's time.
"""

from __future__ import annotations

import argparse
import time

import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa
import scipy.sparse as sp

from orvane.data import from_dataframe


def table(rows: int, seed: int = 0) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    n_users, n_items = 50_000, 20_000
    popularity = 1.0 / np.arange(1, n_items + 1) ** 0.8
    items = rng.choice(n_items, size=rows, p=popularity / popularity.sum())
    users = rng.integers(0, n_users, rows)
    return pd.DataFrame(
        {
            "user": pd.Series(np.char.add("u", users.astype(str)), dtype=object),
            "item": items.astype(np.int64),
            "weight": rng.integers(1, 100, rows).astype(np.float64),
        }
    )


def categorical_csr(df: pd.DataFrame) -> tuple[sp.csr_matrix, np.ndarray, np.ndarray]:
    users = df["user"].astype("category")
    items = df["item"].astype("category")
    matrix = sp.csr_matrix(
        (df["weight"].to_numpy(np.float32), (users.cat.codes, items.cat.codes)),
        shape=(len(users.cat.categories), len(items.cat.categories)),
    )
    return matrix, np.asarray(users.cat.categories), np.asarray(items.cat.categories)


def best(fn, repeats: int) -> float:
    times = []
    for _ in range(repeats):
        started = time.perf_counter()
        fn()
        times.append(time.perf_counter() - started)
    return min(times)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=2_000_000)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()

    df = table(args.rows)
    inputs = {
        "pandas DataFrame": df,
        "Polars DataFrame": pl.from_pandas(df),
        "PyArrow Table": pa.Table.from_pandas(df, preserve_index=False),
    }
    peer, _, _ = categorical_csr(df)
    data = from_dataframe(df, "user", "item", "weight")
    # Same matrix up to the order of rows and columns.
    assert data.weights.nnz == peer.nnz and np.isclose(data.weights.sum(), peer.sum())

    peer_time = best(lambda: categorical_csr(df), args.repeats)
    print(
        f"{args.rows:,} rows, {data.shape[0]:,} users x {data.shape[1]:,} items, {peer.nnz:,} pairs"
    )
    print(f"{'input':<18} {'seconds':>8} {'/ pandas categoricals':>22}")
    print(f"{'peer (categoricals)':<18} {peer_time:>8.3f} {1.0:>22.2f}")
    for name, frame in inputs.items():
        took = best(
            lambda frame=frame: from_dataframe(frame, "user", "item", "weight"), args.repeats
        )
        print(f"{name:<18} {took:>8.3f} {took / peer_time:>22.2f}")


if __name__ == "__main__":
    main()
