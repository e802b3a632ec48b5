"""Serving load: ``orvane serve`` against the service a team would write by hand.

    nice -n 10 python bench/bench_serve.py [--quick] [--data DIR] [--seconds 5]

For each catalogue (Last.fm 2K, 17,632 items; a synthetic 100,000-item one)
and 1 and 2 worker processes, both services are started on 127.0.0.1 at a
free port from the same model (64 components, identity features, the
training positives known and excluded) and take the same requests for a
user's top 10 (``GET /recommend?user=ID&n=10``, users drawn at random):

1. closed loop, ``--concurrency`` connections (default 16) each sending its
   next request when the last is answered, for ``--seconds``: requests/s,
   p50 and p99 latency; target: orvane >= 2x the baseline's requests/s;
2. open loop at 200 requests/s (requests sent on a fixed schedule whatever
   the answers do): p50 and p99; target: p99 <= 10 ms.

Each service is measured ``--rounds`` times (default 3), the two in
alternating order, and the best round of each is kept (highest requests/s;
lowest p99 at 200 requests/s): the machine is shared, and the best round is
the least disturbed.  Every request of every round must be answered with
200 (failures are counted and shown).
The baseline (bench/serve_baseline.py) is a minimal FastAPI endpoint that
scores every item with NumPy, excludes the known items and picks the best
10 with argpartition, over the model's own vectors and biases.  The load
comes from this process (asyncio, HTTP/1.1 keep-alive), on the same machine:
it takes CPU from the servers, alike for both.  Figures to
bench/results/serve.json.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import problems as P  # noqa: E402

from orvane import Velbrik  # noqa: E402


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


def build_model(problem, folder: Path, seed=0):
    """A 64-component model of the problem (one BPR epoch: the speed of serving does not
    depend on how well it is trained), saved with raw ids and known items, and its
    vectors exported for the baseline."""
    model = Velbrik(n_components=P.N_COMPONENTS, loss="bpr", random_state=seed)
    with P.quiet_stderr():
        model.fit(problem.train, epochs=1, num_threads=2)
    user_ids = np.array([f"u{j}" for j in range(problem.n_users)])
    item_ids = np.array([f"i{j}" for j in range(problem.n_items)])
    known = problem.train
    model.metadata = {
        "user_ids": user_ids,
        "item_ids": item_ids,
        "train_indptr": known.indptr,
        "train_indices": known.indices,
    }
    path = folder / f"{problem.name.split()[0]}.npz"
    model.save(path)
    ub, uv = model.user_representations()
    ib, iv = model.item_representations()
    vectors = folder / f"{problem.name.split()[0]}-vectors.npz"
    np.savez(
        vectors,
        user_vectors=uv,
        user_biases=ub,
        item_vectors=np.ascontiguousarray(iv),
        item_biases=ib,
        known_indptr=known.indptr,
        known_indices=known.indices,
        user_ids=user_ids,
        item_ids=item_ids,
    )
    return model, path, vectors


def start_server(kind: str, model_path: Path, vectors: Path, workers: int):
    port = free_port()
    env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
    if kind == "orvane":
        command = [sys.executable, "-m", "orvane", "serve", str(model_path)]
    else:
        env["ORVANE_BASELINE_VECTORS"] = str(vectors)
        command = [sys.executable, "-m", "uvicorn", "serve_baseline:app", "--log-level", "warning"]
    command += ["--port", str(port), "--workers", str(workers)]
    server = subprocess.Popen(command, cwd=HERE, env=env, stdout=subprocess.DEVNULL)
    deadline = time.monotonic() + 120
    while True:
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/recommend?user=u0&n=10") as r:
                if r.status == 200:
                    break
        except OSError:
            pass
        if server.poll() is not None or time.monotonic() > deadline:
            raise SystemExit(f"the {kind} server did not start")
        time.sleep(0.2)
    return server, port


async def _request(reader, writer, path: bytes) -> int:
    writer.write(b"GET " + path + b" HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n")
    head = await reader.readuntil(b"\r\n\r\n")
    status = int(head[9:12])
    length = 0
    for line in head.split(b"\r\n"):
        if line[:15].lower() == b"content-length:":
            length = int(line[15:])
    await reader.readexactly(length)
    return status


def paths(n_users: int, count: int, seed: int) -> list[bytes]:
    users = np.random.default_rng(seed).integers(0, n_users, count)
    return [f"/recommend?user=u{u}&n=10".encode() for u in users]


async def closed_loop(port, n_users, concurrency, seconds):
    latencies, failures = [], 0
    stop = time.perf_counter() + seconds + 0.1 * concurrency / 16

    async def client(k):
        nonlocal failures
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        ready = paths(n_users, 5000, k)
        for j in range(10**9):
            path = ready[j % len(ready)]
            if time.perf_counter() > stop:
                break
            t0 = time.perf_counter()
            if await _request(reader, writer, path) != 200:
                failures += 1
            latencies.append(time.perf_counter() - t0)
        writer.close()

    t0 = time.perf_counter()
    await asyncio.gather(*(client(k) for k in range(concurrency)))
    return len(latencies) / (time.perf_counter() - t0), latencies, failures


async def open_loop(port, n_users, rate, seconds):
    """Requests sent on a fixed schedule over a pool of connections."""
    count = int(rate * seconds)
    pool = asyncio.Queue()
    for _ in range(32):
        pool.put_nowait(await asyncio.open_connection("127.0.0.1", port))
    latencies, failures = [], 0

    async def one(path, due):
        nonlocal failures
        reader, writer = await pool.get()
        if await _request(reader, writer, path) != 200:
            failures += 1
        latencies.append(time.perf_counter() - due)
        pool.put_nowait((reader, writer))

    start = time.perf_counter()
    tasks = []
    for k, path in enumerate(paths(n_users, count, 99)):
        due = start + k / rate
        delay = due - time.perf_counter()
        if delay > 0:
            await asyncio.sleep(delay)
        tasks.append(asyncio.create_task(one(path, due)))
    await asyncio.gather(*tasks)
    return latencies, failures


def quantiles(latencies):
    ms = np.asarray(latencies) * 1e3
    return float(np.percentile(ms, 50)), float(np.percentile(ms, 99))


def same_lists(port_a, port_b, n_users) -> float:
    """Share of users (of 50) whose top 10 is the same item list from both services."""
    same = 0
    for path in paths(n_users, 50, 7):
        lists = []
        for port in (port_a, port_b):
            with urllib.request.urlopen(f"http://127.0.0.1:{port}{path.decode()}") as r:
                lists.append([e["item"] for e in json.load(r)["items"]])
        same += lists[0] == lists[1]
    return same / 50


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--data", help="directory with lastfm-2k/ (default: shared/data found upwards)")
    ap.add_argument("--quick", action="store_true", help="short smoke run")
    ap.add_argument("--seconds", type=float, default=5.0, help="length of each measurement")
    ap.add_argument("--concurrency", type=int, default=16, help="connections of the closed loop")
    ap.add_argument("--workers", default="1,2", help="comma-separated worker counts")
    ap.add_argument("--rounds", type=int, default=3, help="rounds per service (best kept)")
    args = ap.parse_args()
    seconds = 1.5 if args.quick else args.seconds
    if args.quick:
        args.rounds = 1
    print("# bench_serve.py" + (" (--quick)" if args.quick else ""))
    print(P.environment_line())
    print(f"parallel capacity at start: {P.parallel_capacity():.2f} cores (2.00 = two idle cores)")
    data = P.find_data(args.data)
    catalogues = [P.lastfm(data), P.synthetic(5_000, 100_000, 250_000, seed=1)]
    results = {
        "seconds": seconds,
        "concurrency": args.concurrency,
        "rounds": args.rounds,
        "parallel_capacity": P.parallel_capacity(),
        "runs": [],
    }
    table = P.Table(
        f"top-10 over HTTP, {args.concurrency} connections (closed loop) and 200 requests/s",
        [
            "catalogue", "workers", "service", "req/s", "p50 ms", "p99 ms",
            "p50 @200/s", "p99 @200/s", "failed", "orvane/baseline req/s",
        ],
    )  # fmt: skip
    with tempfile.TemporaryDirectory() as tmp:
        for problem in catalogues:
            _, model_path, vectors = build_model(problem, Path(tmp))
            for workers in [int(w) for w in args.workers.split(",")]:
                measured = {}
                servers = {
                    k: start_server(k, model_path, vectors, workers) for k in ("baseline", "orvane")
                }
                try:
                    agreement = same_lists(
                        servers["orvane"][1], servers["baseline"][1], problem.n_users
                    )
                    # Rounds in alternating order, the best of each kept: the machine
                    # is shared, and what else runs changes from second to second.
                    for _, port in servers.values():
                        asyncio.run(closed_loop(port, problem.n_users, args.concurrency, 0.5))
                    for r in range(args.rounds):
                        order = list(servers.items())[:: 1 if r % 2 == 0 else -1]
                        for kind, (_, port) in order:
                            rps, lat, failed = asyncio.run(
                                closed_loop(port, problem.n_users, args.concurrency, seconds)
                            )
                            lat200, failed200 = asyncio.run(
                                open_loop(port, problem.n_users, 200, seconds)
                            )
                            best = measured.setdefault(kind, {"failed": 0, "requests": 0})
                            best["failed"] += failed + failed200
                            best["requests"] += len(lat) + len(lat200)
                            if rps > best.get("requests_per_second", 0.0):
                                best.update(
                                    requests_per_second=rps,
                                    p50_ms=quantiles(lat)[0],
                                    p99_ms=quantiles(lat)[1],
                                )
                            if quantiles(lat200)[1] < best.get("p99_ms_at_200", float("inf")):
                                best.update(
                                    p50_ms_at_200=quantiles(lat200)[0],
                                    p99_ms_at_200=quantiles(lat200)[1],
                                )
                finally:
                    for server, _ in servers.values():
                        server.terminate()
                        server.wait(30)
                ratio = (
                    measured["orvane"]["requests_per_second"]
                    / measured["baseline"]["requests_per_second"]
                )
                for kind, m in measured.items():
                    table.add(
                        f"{problem.n_items:,} items", str(workers), kind, m["requests_per_second"],
                        m["p50_ms"], m["p99_ms"], m["p50_ms_at_200"], m["p99_ms_at_200"],
                        m["failed"], ratio if kind == "orvane" else "",
                    )  # fmt: skip
                results["runs"].append(
                    dict(
                        catalogue=problem.name,
                        items=problem.n_items,
                        users=problem.n_users,
                        workers=workers,
                        same_top10_share=agreement,
                        ratio_requests_per_second=ratio,
                        **measured,
                    )
                )
    table.print(
        notes=[
            "targets: orvane/baseline req/s >= 2 at the same concurrency; p99 @200/s <= 10 ms; "
            "no failed request",
            "same top 10 from both services (50 users each): "
            + ", ".join(
                f"{r['items']:,} items x{r['workers']}: {r['same_top10_share']:.0%}"
                for r in results["runs"]
            ),
        ]
    )
    out = HERE / "results" / "serve.json"
    out.parent.mkdir(exist_ok=True)
    out.write_text(json.dumps(results, indent=2) + "\n")
    print(f"\nfigures written to {out.relative_to(HERE.parent)}")


if __name__ == "__main__":
    main()
