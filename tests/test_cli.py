"""The command line: demo, train -> save -> recommend, and its error messages."""

import io
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from api_support import needs
from orvane import Velbrik
from orvane.cli import main

pytestmark = needs("fit_warp", "predict_velbrik", "predict_ranks", "calculate_auc_from_rank")


def orvane(*args, cwd=None):
    return subprocess.run([sys.executable, "-m", "orvane", *map(str, args)], capture_output=True,
                          text=True, timeout=120, cwd=cwd)


@pytest.fixture
def movielens(tmp_path):
    """A small data set in the classic MovieLens layout: 30 users, 20 films."""
    rng = np.random.default_rng(0)
    lines = [f"{u}\t{i}\t{rng.integers(1, 6)}\t0\n" for u in range(1, 31)
             for i in rng.choice(np.arange(1, 21), size=8, replace=False)]
    (tmp_path / "u.data").write_text("".join(lines))
    flags = lambda i: "|".join("1" if g == i % 19 else "0" for g in range(19))  # noqa: E731
    (tmp_path / "u.item").write_text("".join(
        f"{i}|Film {i} (1990)|01-Jan-1990||http://x|{flags(i)}\n" for i in range(1, 21)))
    (tmp_path / "u.user").write_text("".join(
        f"{u}|{20 + u}|{'MF'[u % 2]}|writer|00000\n" for u in range(1, 31)))
    return tmp_path


def test_demo_prints_a_table_and_recommendations():
    run = orvane("demo", "--epochs", 2)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    header = next(i for i, line in enumerate(lines) if line.split()[:3] == ["epoch", "train",
                                                                          "AUC"])
    rows = [line.split() for line in lines[header + 2:header + 4]]
    assert [row[0] for row in rows] == ["1", "2"]
    assert all(0.0 <= float(value) <= 1.0 for row in rows for value in row[1:5])
    assert "top 5 for user 0" in run.stdout
    assert "[DEBUG]" not in run.stderr and "%|" not in run.stderr  # no bar off a terminal


def test_train_save_then_recommend(movielens, tmp_path):
    model_path = tmp_path / "model.npz"
    run = orvane("train", "--data", movielens, "--epochs", 2, "--components", 4, "--threads", 2,
                 "--save", model_path, "--no-progress")
    assert run.returncode == 0, run.stderr
    assert f"model saved to {model_path}" in run.stdout
    assert "hybrid" in run.stdout

    run = orvane("recommend", "--model", model_path, "--user", 7, "--n", 4)
    assert run.returncode == 0, run.stderr
    listed = [line.split() for line in run.stdout.splitlines()[1:]]
    assert [row[0] for row in listed] == ["1.", "2.", "3.", "4."]
    assert all(row[3] == "Film" for row in listed)
    # nothing user 7 already has in the training data
    model = Velbrik.load(model_path)
    row = list(model.metadata["user_ids"]).index("7")
    start, stop = model.metadata["train_indptr"][row:row + 2]
    seen = {model.metadata["item_ids"][i] for i in model.metadata["train_indices"][start:stop]}
    assert not seen & {r[1] for r in listed}


def test_plot_writes_learning_curves(movielens, tmp_path):
    pytest.importorskip("matplotlib")
    out = io.StringIO()
    status = main(["train", "--data", str(movielens), "--epochs", "2", "--components", "4",
                   "--no-features", "--loss", "bpr", "--plot", str(tmp_path / "c.png"),
                   "--no-progress"], out=out)
    assert status == 0
    assert (tmp_path / "c.png").read_bytes()[:4] == b"\x89PNG"
    assert "pure collaborative" in out.getvalue()


@pytest.mark.parametrize("argv, message", [
    (["train", "--data", "/nonexistent/folder"], "is not a directory"),
    (["train", "--test-fraction", "0"], "the test split is empty"),
    (["recommend", "--model", "/nonexistent/model.npz", "--user", "1"], "cannot load"),
])
def test_errors_are_one_line_messages(argv, message, capsys):
    assert main(argv + (["--no-progress"] if argv[0] == "train" else []), out=io.StringIO()) == 1
    err = capsys.readouterr().err
    assert err.startswith("orvane: error:") and message in err


def test_unknown_user(movielens, tmp_path, capsys):
    path = tmp_path / "m.npz"
    assert main(["train", "--data", str(movielens), "--epochs", "1", "--components", "2",
                 "--save", str(path), "--no-progress"], out=io.StringIO()) == 0
    assert main(["recommend", "--model", str(path), "--user", "999"], out=io.StringIO()) == 1
    assert "unknown user '999'" in capsys.readouterr().err


@pytest.mark.parametrize("argv", [["train", "--epochs", "0"], ["demo", "--loss", "hinge"],
                                  ["recommend", "--user", "1"]])
def test_usage_errors_exit_2(argv, capsys):
    with pytest.raises(SystemExit) as stop:
        main(argv)
    assert stop.value.code == 2


def test_console_script_is_installed():
    script = Path(sys.executable).parent / "orvane"
    if not script.exists():
        pytest.skip("the orvane console script is not installed in this environment")
    run = subprocess.run([str(script), "--version"], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0 and run.stdout.startswith("orvane ")


@pytest.mark.parametrize("option, target, message", [
    ("--save", "missing/model.npz", "the folder .*missing does not exist; create it"),
    ("--save", ".", "is a folder; give a file name"),
    ("--plot", "missing/curve.png", "the folder .*missing does not exist"),
    ("--plot", "curve.xyz", "matplotlib cannot write .xyz files"),
])
def test_unwritable_outputs_are_refused_before_training(movielens, tmp_path, option, target,
                                                         message, capsys):
    if option == "--plot":
        pytest.importorskip("matplotlib")
    out = io.StringIO()
    status = main(["train", "--data", str(movielens), "--epochs", "1", "--components", "2",
                   option, str(tmp_path / target), "--no-progress"], out=out)
    assert status == 1
    err = capsys.readouterr().err
    assert err.startswith("orvane: error:") and len(err.splitlines()) == 1
    assert re.search(message, err), err
    assert "epoch" not in out.getvalue()  # nothing was trained


def test_plot_without_matplotlib_is_refused_before_training(movielens, tmp_path, capsys,
                                                             monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib", None)  # import fails
    out = io.StringIO()
    status = main(["train", "--data", str(movielens), "--epochs", "1", "--plot",
                   str(tmp_path / "c.png"), "--no-progress"], out=out)
    assert status == 1
    assert "--plot needs matplotlib" in capsys.readouterr().err
    assert "epoch" not in out.getvalue()
