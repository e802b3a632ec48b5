"""The benchmarks page, generated from the JSON files that ``bench/`` writes.

Each benchmark script writes ``bench/results/<script>.json`` (see
``bench/problems.py``): the machine it ran on, the command, its tables (as
printed) and, for some, curves.  This extension turns every such file into a
section of ``benchmarks.md`` with its tables and a plot of its curves; a
benchmark that has not been run is listed as such, and a file this page does
not understand is shown as its key-value pairs rather than failing the build.
"""

from __future__ import annotations

import contextlib
import json
from pathlib import Path
from typing import Any

ROOT = Path(__file__).resolve().parents[2]
RESULTS = ROOT / "bench" / "results"

# The benchmarks of make bench, in the order of the page, by the name of
# their JSON file (the script's name but where SCRIPTS says otherwise); then
# the others with a title; any other JSON file under bench/results comes
# after them.
KNOWN = {
    "bench_scoring": "Scoring and ranking",
    "bench_training": "Training",
    "bench_topn": "Top-n selection",
    "bench_ann": "Item indexes (approximate top-n)",
    "time_to_quality": "Time to quality",
    "bench_als": "Least squares",
    "cold_start": "Cold start",
    "serve": "Serving over HTTP",
}
SCRIPTS = {"serve": "bench_serve"}
TITLES = {**KNOWN, "fold_in": "Fold-in of new users", "scale": "Defaults at scale"}


def _fold_in(raw: dict[str, Any]) -> dict[str, Any]:
    """``bench/fold_in.py``'s file: one entry per loss, quality and speed."""
    quality: list[list[Any]] = []
    speed: list[list[Any]] = []
    for loss, entry in raw.items():
        for what, m in entry["quality"].items():
            keys = ("overlap@10", "rank_correlation", "precision@10", "seconds")
            quality.append([loss, what, *(_num(m.get(k)) for k in keys)])
        ours, peer = entry["speed"]["orvane"], entry["speed"]["implicit_als"]
        ratio = entry["speed"]["speedup_over_peer"]
        speed.append(
            [
                loss,
                *(_num(x) for x in (ours["one_user_ms"], peer["one_user_ms"], ratio["one_user"])),
                _num(ours["1000_users_2_threads_s"]),
                _num(peer["1000_users_2_threads_s"]),
                _num(ratio["1000_users"]),
            ]
        )
    return {
        "description": "New users learnt against frozen items, compared with the same users "
        "trained (MovieLens 100K), and their speed against implicit's ALS recalculate_user "
        "(Last.fm 2K).",
        "command": "python bench/fold_in.py",
        "tables": [
            {
                "title": "Fold-in against training: the same users' top 10 and scores",
                "columns": ["loss", "users", "overlap@10", "rank correlation", "P@10", "fold-in s"],
                "rows": quality,
            },
            {
                "title": "Speed against implicit's ALS recalculate_user (ratio: peer time / ours)",
                "columns": [
                    "loss",
                    "one user ms",
                    "peer ms",
                    "ratio",
                    "1,000 users s (2 threads)",
                    "peer s",
                    "ratio",
                ],
                "rows": speed,
            },
        ],
    }


def _serve(raw: dict[str, Any]) -> dict[str, Any]:
    """``bench/bench_serve.py``'s file: one run per catalogue and worker count."""
    closed: list[list[Any]] = []
    opened: list[list[Any]] = []
    for run in raw["runs"]:
        ours, peer = run["orvane"], run["baseline"]
        where = (run["catalogue"], run["workers"])
        closed.append(
            [
                *where,
                _num(ours["requests_per_second"]),
                _num(peer["requests_per_second"]),
                _num(run["ratio_requests_per_second"]),
                _num(ours["p50_ms"]),
                _num(ours["p99_ms"]),
                _num(run.get("same_top10_share")),
            ]
        )
        latencies = (ours["p50_ms_at_200"], ours["p99_ms_at_200"])
        latencies += (peer["p50_ms_at_200"], peer["p99_ms_at_200"])
        opened.append([*where, *(_num(x) for x in latencies)])
    return {
        "description": "orvane serve against a hand-written FastAPI service scoring with "
        "NumPy (bench/serve_baseline.py): a user's top 10 over HTTP, best of "
        f"{raw.get('rounds', '?')} alternating rounds; parallel capacity of the machine "
        f"(2 = two idle cores): {_num(raw.get('parallel_capacity'))}.",
        "command": "python bench/bench_serve.py",
        "tables": [
            {
                "title": f"Closed loop, {raw.get('concurrency', '?')} connections, "
                f"{raw.get('seconds', '?')} s",
                "columns": [
                    "catalogue",
                    "workers",
                    "orvane req/s",
                    "baseline req/s",
                    "ratio",
                    "orvane p50 ms",
                    "orvane p99 ms",
                    "same top 10",
                ],
                "rows": closed,
            },
            {
                "title": "Open loop, 200 requests/s",
                "columns": [
                    "catalogue",
                    "workers",
                    "orvane p50 ms",
                    "orvane p99 ms",
                    "baseline p50 ms",
                    "baseline p99 ms",
                ],
                "rows": opened,
            },
        ],
    }


# Files written before their scripts went through bench/record.py, in their
# own shapes: turned into records of tables here.
ADAPTERS = {"fold_in": _fold_in, "serve": _serve}


def _num(value: Any) -> Any:
    if isinstance(value, float):
        return f"{value:.3g}" if abs(value) < 1000 else f"{value:.0f}"
    return "" if value is None else value


def _cell(value: Any) -> str:
    return str(value).replace("|", "\\|").replace("\n", " ")


def _table(table: dict[str, Any]) -> list[str]:
    columns = table.get("columns", [])
    rows = table.get("rows", [])
    lines = [f"**{_cell(table.get('title', ''))}**", ""]
    if not columns:
        return lines
    lines.append("| " + " | ".join(_cell(c) for c in columns) + " |")
    lines.append("|" + "|".join("---" for _ in columns) + "|")
    lines += ["| " + " | ".join(_cell(c) for c in row) + " |" for row in rows]
    lines.append("")
    lines += [f"{_cell(note)}" + "\n" for note in table.get("notes", [])]
    return lines


def _machine(record: dict[str, Any]) -> str:
    machine = record.get("machine")
    if not isinstance(machine, dict):
        return "the machine was not recorded"
    parts = [f"{k.replace('_', ' ')} {v}" for k, v in machine.items()]
    return "; ".join(parts)


def _plot(series: list[dict[str, Any]], path: Path) -> bool:
    try:
        from matplotlib.figure import Figure
    except ImportError:
        return False
    if not series:
        return False
    n = len(series)
    fig = Figure(figsize=(6.4, 3.2 * n), layout="constrained")
    for ax, panel in zip(fig.subplots(n, 1, squeeze=False)[:, 0], series, strict=True):
        for label, line in panel.get("lines", {}).items():
            ax.plot(line["x"], line["y"], marker=".", label=label)
        ax.set_title(panel.get("title", ""), fontsize="small")
        ax.set_xlabel(panel.get("xlabel", ""))
        ax.set_ylabel(panel.get("ylabel", ""))
        if panel.get("xscale"):
            ax.set_xscale(panel["xscale"])
        ax.legend(fontsize="x-small")
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=90)
    return True


def _section(name: str, record: dict[str, Any], image_dir: Path) -> list[str]:
    title = TITLES.get(name, name)
    lines = [f"## {title}", ""]
    if record.get("description"):
        lines += [_cell(record["description"]), ""]
    lines += [
        f"Run: `{record.get('command', '?')}` "
        + (f"on {record['started']}." if record.get("started") else "(date not recorded)."),
        "",
        f"Machine: {_machine(record)}.",
        "",
    ]
    if isinstance(record.get("parallel_capacity_start"), (int, float)):
        lines += [
            "Parallel capacity at start (2.00 = two idle cores): "
            f"{record['parallel_capacity_start']:.2f}.",
            "",
        ]
    tables = record.get("tables")
    if isinstance(tables, list):
        for table in tables:
            lines += _table(table)
    else:  # not a file of bench/problems.py: show what it holds
        lines += ["| key | value |", "|---|---|"]
        lines += [f"| {_cell(k)} | {_cell(v)} |" for k, v in record.items()]
        lines.append("")
    image = image_dir / f"{name}.png"
    if _plot(record.get("series", []), image):
        lines += [f"![Curves of {title}](_generated/{image.name})", ""]
    return lines


def render(results: Path, out: Path) -> None:
    """Write the benchmarks page from the JSON files under ``results``."""
    image_dir = out.parent / "_generated"
    files = {p.stem: p for p in sorted(results.glob("*.json"))} if results.is_dir() else {}
    lines = [
        "# Benchmarks",
        "",
        "Generated from the JSON files that the scripts under `bench/` write to",
        "`bench/results/` (`make bench` runs them; `--quick` runs write under",
        "`bench/results/quick/` and are not shown).  Each benchmark measures orvane",
        "and a peer side by side in the same run and names the machine it ran on:",
        "figures from different machines, or from a busy one, do not compare.",
        "",
    ]
    missing = [n for n in KNOWN if n not in files]
    if missing:
        lines += [
            "No results yet (run them, or commit their JSON files) for: "
            + ", ".join(f"`bench/{SCRIPTS.get(n, n)}.py`" for n in missing)
            + ".",
            "",
        ]
    order = [n for n in TITLES if n in files] + sorted(n for n in files if n not in TITLES)
    for name in order:
        try:
            record = json.loads(files[name].read_text())
        except (OSError, ValueError) as exc:
            lines += [f"## {name}", "", f"`{files[name].name}` could not be read: {exc}.", ""]
            continue
        if not isinstance(record, dict):
            record = {"content": record}
        elif name in ADAPTERS and "tables" not in record:
            # another shape than the adapter knows: shown as its key-value pairs
            with contextlib.suppress(KeyError, TypeError, AttributeError):
                record = ADAPTERS[name](record)
        lines += _section(name, record, image_dir)
    text = "\n".join(lines)
    if not out.exists() or out.read_text() != text:
        out.write_text(text)


def _generate(app: Any, config: Any) -> None:
    render(RESULTS, Path(app.srcdir) / "benchmarks.md")


def setup(app: Any) -> dict[str, Any]:
    # before Sphinx looks for the source files
    app.connect("config-inited", _generate)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
