"""The figures of a benchmark run, written as JSON for the documentation.

``problems.start`` opens the record of a run (the script, its command line,
the machine, the parallel capacity found) and every table it prints is added
to it; ``add_series`` adds curves.  The record is rewritten after every
addition, atomically, to ``bench/results/<script>.json`` (``--quick`` runs
to ``bench/results/quick/``, which the documentation does not show), so an
interrupted run leaves the tables it finished.  ``docs/_ext/benchpages.py``
turns these files into the benchmarks page.
"""

from __future__ import annotations

import datetime
import json
import os
import platform
import sys
import tempfile
from pathlib import Path
from typing import Any

RESULTS = Path(__file__).resolve().parent / "results"

_record: dict[str, Any] | None = None
_path: Path | None = None


def machine() -> dict[str, Any]:
    """What the figures were measured on."""
    import numpy

    cpu = platform.processor() or "?"
    try:
        with open("/proc/cpuinfo") as fh:
            for line in fh:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    memory = "?"
    try:
        with open("/proc/meminfo") as fh:
            kib = int(fh.readline().split()[1])
            memory = f"{kib / 2**20:.0f} GiB"
    except (OSError, ValueError, IndexError):
        pass
    return {
        "cpu": cpu,
        "logical_cores": os.cpu_count(),
        "memory": memory,
        "os": f"{platform.system()} {platform.release()}",
        "python": sys.version.split()[0],
        "numpy": numpy.__version__,
    }


def begin(script: str, description: str, quick: bool, capacity: float) -> None:
    global _record, _path
    _path = (RESULTS / "quick" if quick else RESULTS) / f"{script}.json"
    # The script's docstring says what it measures better than its first line.
    doc = getattr(sys.modules.get("__main__"), "__doc__", None) or description
    _record = {
        "benchmark": script,
        "description": " ".join(doc.strip().split("\n\n")[0].split()),
        "command": " ".join(["python", f"bench/{script}.py", *sys.argv[1:]]),
        "started": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "quick": quick,
        "machine": machine(),
        "parallel_capacity_start": round(capacity, 2),
        "tables": [],
        "series": [],
    }
    _write()


def add_table(title: str, columns: list[str], rows: list[list[str]], notes: list[str]) -> None:
    if _record is not None:
        _record["tables"].append({"title": title, "columns": columns, "rows": rows, "notes": notes})
        _write()


def add_series(
    title: str, xlabel: str, ylabel: str, lines: dict[str, tuple[list[float], list[float]]]
) -> None:
    """Curves to plot in one panel: ``lines`` maps a label to its x and y values."""
    if _record is not None:
        _record["series"].append(
            {
                "title": title,
                "xlabel": xlabel,
                "ylabel": ylabel,
                "xscale": "log",
                "lines": {
                    label: {"x": [float(v) for v in x], "y": [float(v) for v in y]}
                    for label, (x, y) in lines.items()
                },
            }
        )
        _write()


def _write() -> None:
    assert _record is not None and _path is not None
    _path.parent.mkdir(parents=True, exist_ok=True)
    fd, tmp = tempfile.mkstemp(dir=_path.parent, prefix=f".{_path.name}.")
    try:
        os.fchmod(fd, 0o644)  # mkstemp's file is the owner's only
        with os.fdopen(fd, "w") as fh:
            json.dump(_record, fh, indent=1)
            fh.write("\n")
        os.replace(tmp, _path)
    except BaseException:
        os.unlink(tmp)
        raise
