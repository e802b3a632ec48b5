"""The benchmarks page, generated from the JSON files that ``bench/`` writes.

Each benchmark script writes ``bench/results/<script>.json`` (see
``bench/problems.py``): the machine it ran on, the command, its tables (as
printed) and, for some, curves.  This extension turns every such file into a
section of ``benchmarks.md`` with its tables and a plot of its curves; a
benchmark that has not been run is listed as such, and a file this page does
not understand is shown as its key-value pairs rather than failing the build.
"""

from __future__ import annotations

import json
from pathlib import Path
from typing import Any

ROOT = Path(__file__).resolve().parents[2]
RESULTS = ROOT / "bench" / "results"

# The benchmarks of make bench, in the order of the page; any other JSON file
# under bench/results comes after them.
KNOWN = {
    "bench_scoring": "Scoring and ranking",
    "bench_training": "Training",
    "bench_topn": "Top-n selection",
    "bench_ann": "Item indexes (approximate top-n)",
    "time_to_quality": "Time to quality",
}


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
    title = KNOWN.get(name, name)
    lines = [f"## {title}", ""]
    if record.get("description"):
        lines += [_cell(record["description"]), ""]
    lines += [
        f"Run: `{record.get('command', '?')}` on {record.get('started', '?')}.",
        "",
        f"Machine: {_machine(record)}.",
        "",
    ]
    if "parallel_capacity_start" in record:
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
            + ", ".join(f"`bench/{n}.py`" for n in missing)
            + ".",
            "",
        ]
    order = [n for n in KNOWN if n in files] + sorted(n for n in files if n not in KNOWN)
    for name in order:
        try:
            record = json.loads(files[name].read_text())
        except (OSError, ValueError) as exc:
            lines += [f"## {name}", "", f"`{files[name].name}` could not be read: {exc}.", ""]
            continue
        if not isinstance(record, dict):
            record = {"content": record}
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
