"""docs/guide/your-data.md: its Python example and its command lines run as written."""

import re
import shlex
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

pd = pytest.importorskip("pandas")
pytest.importorskip("pyarrow")

CHECKOUT = Path(__file__).resolve().parents[2]
PAGE = CHECKOUT / "docs" / "guide" / "your-data.md"


def blocks(kind, page=PAGE):
    return re.findall(rf"```{kind}\n(.*?)```", page.read_text(), re.S)


@pytest.fixture
def files(tmp_path, monkeypatch):
    """plays.csv and artists.csv with string ids; each user plays 6 of 20 artists."""
    rng = np.random.default_rng(0)
    rows = [
        (f"u{u}", f"artist_{a * 3}", int(rng.integers(1, 50)))
        for u in range(30)
        for a in rng.choice(20, 6, replace=False)
    ]
    pd.DataFrame(rows, columns=["user", "artist", "plays"]).to_csv(
        tmp_path / "plays.csv", index=False
    )
    genres = ["rock", "pop", "jazz"]
    pd.DataFrame(
        {
            "artist": [f"artist_{a * 3}" for a in range(20)],
            "name": [f"Band {a}" for a in range(20)],
            "genre": [genres[a % 3] for a in range(20)],
        }
    ).to_csv(tmp_path / "artists.csv", index=False)
    monkeypatch.chdir(tmp_path)
    return pd.DataFrame(rows, columns=["user", "artist", "plays"])


def played(plays):
    return set(zip(plays.user, plays.artist, strict=True))


@pytest.mark.parametrize("page", [PAGE, CHECKOUT / "README.md"], ids=["guide", "readme"])
def test_the_python_example(files, capsys, page):
    (code,) = [block for block in blocks("python", page) if "from_dataframe(plays" in block]
    assert len([line for line in code.splitlines() if line.strip()]) <= 10
    namespace = {}
    exec(compile(code + "print(recs)\n", str(page), "exec"), namespace)
    recs = namespace["recs"]
    assert list(recs.columns) == ["user", "item", "score", "rank", "name", "genre"]
    assert len(recs) == 30 * 5 and set(recs.user) == set(files.user)
    assert not played(files) & set(zip(recs.user, recs.item, strict=True))
    assert recs.name.tolist() == [f"Band {int(i.split('_')[1]) // 3}" for i in recs.item]
    assert "artist_" in capsys.readouterr().out


def test_the_command_lines(files):
    (console,) = blocks("console")
    commands = [line[2:] for line in console.splitlines() if line.startswith("$ ")]
    assert len(commands) == 3
    outputs = []
    for command in commands:
        argv = shlex.split(command)
        assert argv[0] == "orvane"
        run = subprocess.run(
            [sys.executable, "-m", "orvane", *argv[1:], "--no-progress"]
            if argv[1] == "train"
            else [sys.executable, "-m", "orvane", *argv[1:]],
            capture_output=True,
            text=True,
            timeout=300,
        )
        assert run.returncode == 0, run.stderr
        outputs.append(run.stdout)
    assert "model saved to model.npz" in outputs[0]
    header, *rows = outputs[1].splitlines()[:-1]
    assert header.split() == ["user", "item", "score", "rank", "name"]
    assert len(rows) == 10 and all(row.split()[0] == "u1" for row in rows)
    recs = pd.read_parquet("recs.parquet")
    assert list(recs.columns) == ["user", "item", "score", "rank", "name"]
    assert set(recs.user) == set(files.user) and len(recs) == 30 * 10
    assert not played(files) & set(zip(recs.user, recs.item, strict=True))
