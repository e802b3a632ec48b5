"""The command line: demo, train -> save -> recommend, and its error messages."""

import argparse
import io
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

from orvane import Velbrik
from orvane.cli import main
from tests.support import needs

pytestmark = needs("fit_warp", "predict_velbrik", "predict_ranks", "calculate_auc_from_rank")


def orvane(*args, cwd=None):
    return subprocess.run(
        [sys.executable, "-m", "orvane", *map(str, args)],
        capture_output=True,
        text=True,
        timeout=120,
        cwd=cwd,
    )


@pytest.fixture
def movielens(tmp_path):
    """A small data set in the classic MovieLens layout: 30 users, 20 films."""
    rng = np.random.default_rng(0)
    lines = [
        f"{u}\t{i}\t{rng.integers(1, 6)}\t0\n"
        for u in range(1, 31)
        for i in rng.choice(np.arange(1, 21), size=8, replace=False)
    ]
    (tmp_path / "u.data").write_text("".join(lines))
    flags = lambda i: "|".join("1" if g == i % 19 else "0" for g in range(19))  # noqa: E731
    (tmp_path / "u.item").write_text(
        "".join(f"{i}|Film {i} (1990)|01-Jan-1990||http://x|{flags(i)}\n" for i in range(1, 21))
    )
    (tmp_path / "u.user").write_text(
        "".join(f"{u}|{20 + u}|{'MF'[u % 2]}|writer|00000\n" for u in range(1, 31))
    )
    return tmp_path


def test_demo_prints_a_table_and_recommendations():
    run = orvane("demo", "--epochs", 2)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    header = next(
        i for i, line in enumerate(lines) if line.split()[:3] == ["epoch", "train", "AUC"]
    )
    rows = [line.split() for line in lines[header + 2 : header + 4]]
    assert [row[0] for row in rows] == ["1", "2"]
    assert all(0.0 <= float(value) <= 1.0 for row in rows for value in row[1:5])
    assert "top 5 for user 0" in run.stdout
    assert "[DEBUG]" not in run.stderr and "%|" not in run.stderr  # no bar off a terminal


def test_train_save_then_recommend(movielens, tmp_path):
    model_path = tmp_path / "model.npz"
    run = orvane(
        "train",
        "--data",
        movielens,
        "--epochs",
        2,
        "--components",
        4,
        "--threads",
        2,
        "--save",
        model_path,
        "--no-progress",
    )
    assert run.returncode == 0, run.stderr
    assert f"model saved to {model_path}" in run.stdout
    assert "hybrid" in run.stdout

    run = orvane("recommend", "--model", model_path, "--user", 7, "--n", 4)
    assert run.returncode == 0, run.stderr
    header, *lines, note = run.stdout.splitlines()
    assert header.split() == ["user", "item", "score", "rank", "name"]
    listed = [line.split() for line in lines]
    assert [row[0] for row in listed] == ["7"] * 4 and [row[3] for row in listed] == list("1234")
    assert all(row[4] == "Film" for row in listed)
    assert "higher is better" in note
    # nothing user 7 already has in the training data
    model = Velbrik.load(model_path)
    seen = model.items_.ids[model.known_items_[model.by_id.user_positions("7")[0]].indices]
    assert not {str(item) for item in seen} & {r[1] for r in listed}


def test_plot_writes_learning_curves(movielens, tmp_path):
    pytest.importorskip("matplotlib")
    out = io.StringIO()
    status = main(
        [
            "train",
            "--data",
            str(movielens),
            "--epochs",
            "2",
            "--components",
            "4",
            "--no-features",
            "--loss",
            "bpr",
            "--plot",
            str(tmp_path / "c.png"),
            "--no-progress",
        ],
        out=out,
    )
    assert status == 0
    assert (tmp_path / "c.png").read_bytes()[:4] == b"\x89PNG"
    assert "pure collaborative" in out.getvalue()


@pytest.mark.parametrize(
    "argv, message",
    [
        (["train", "--data", "/nonexistent/folder"], "is not a directory"),
        (["train", "--test-fraction", "0", "--plot", "curve.png"], "--plot draws the test"),
        (["recommend", "--model", "/nonexistent/model.npz", "--user", "1"], "cannot load"),
    ],
)
def test_errors_are_one_line_messages(argv, message, capsys):
    assert main(argv + (["--no-progress"] if argv[0] == "train" else []), out=io.StringIO()) == 1
    err = capsys.readouterr().err
    assert err.startswith("orvane: error:") and message in err


def test_unknown_user(movielens, tmp_path, capsys):
    path = tmp_path / "m.npz"
    assert (
        main(
            [
                "train",
                "--data",
                str(movielens),
                "--epochs",
                "1",
                "--components",
                "2",
                "--save",
                str(path),
                "--no-progress",
            ],
            out=io.StringIO(),
        )
        == 0
    )
    assert main(["recommend", "--model", str(path), "--user", "999"], out=io.StringIO()) == 1
    assert "unknown user '999'" in capsys.readouterr().err


@pytest.mark.parametrize(
    "argv", [["train", "--epochs", "0"], ["demo", "--loss", "hinge"], ["recommend", "--user", "1"]]
)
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


@pytest.mark.parametrize(
    "option, target, message",
    [
        ("--save", "missing/model.npz", "the folder .*missing does not exist; create it"),
        ("--save", ".", "is a folder; give a file name"),
        ("--plot", "missing/curve.png", "the folder .*missing does not exist"),
        ("--plot", "curve.xyz", "matplotlib cannot write .xyz files"),
    ],
)
def test_unwritable_outputs_are_refused_before_training(
    movielens, tmp_path, option, target, message, capsys
):
    if option == "--plot":
        pytest.importorskip("matplotlib")
    out = io.StringIO()
    status = main(
        [
            "train",
            "--data",
            str(movielens),
            "--epochs",
            "1",
            "--components",
            "2",
            option,
            str(tmp_path / target),
            "--no-progress",
        ],
        out=out,
    )
    assert status == 1
    err = capsys.readouterr().err
    assert err.startswith("orvane: error:") and len(err.splitlines()) == 1
    assert re.search(message, err), err
    assert "epoch" not in out.getvalue()  # nothing was trained


def test_plot_without_matplotlib_is_refused_before_training(
    movielens, tmp_path, capsys, monkeypatch
):
    for name in ("matplotlib", "matplotlib.figure"):
        monkeypatch.setitem(sys.modules, name, None)  # import fails
    out = io.StringIO()
    status = main(
        [
            "train",
            "--data",
            str(movielens),
            "--epochs",
            "1",
            "--plot",
            str(tmp_path / "c.png"),
            "--no-progress",
        ],
        out=out,
    )
    assert status == 1
    assert "--plot needs matplotlib" in capsys.readouterr().err
    assert "epoch" not in out.getvalue()


# -- every user mistake ends in one line --------------------------------------------------


def _typed(folder, inter):
    (folder / "ml.inter").write_text(inter)
    return folder


def _classic(folder, data, **others):
    (folder / "u.data").write_text(data)
    for name, text in others.items():
        (folder / f"u.{name}").write_text(text)
    return folder


GOOD_DATA = "".join(f"{u}\t{i}\t5\t0\n" for u in range(1, 6) for i in range(1, 5))

DATA_MISTAKES = {
    "missing column": (
        lambda d: _typed(d, "user_id:token\titem_id:token\n1\t2\n"),
        "ml.inter line 1: the header has no column rating",
    ),
    "short typed row": (
        lambda d: _typed(d, "user_id:token\titem_id:token\trating:float\n1\t2\t5\n1\t3\n"),
        "ml.inter line 3: 2 field\\(s\\) where the header \\(3 columns\\) needs 3",
    ),
    "empty typed file": (lambda d: _typed(d, ""), "ml.inter: the file is empty"),
    "short classic row": (
        lambda d: _classic(d, GOOD_DATA + "7\t8\t4\n"),
        "u.data line 21: 3 field\\(s\\) where u.data",
    ),
    "over-long line": (
        lambda d: _classic(d, GOOD_DATA + "1\t2\t" + "5" * 200000 + "\t0\n"),
        "u.data line 21: the line is longer than 131072 bytes",
    ),
    "rating not a number": (
        lambda d: _classic(d, GOOD_DATA.replace("\t5\t", "\tfive\t", 1)),
        "u.data line 1: the rating 'five' is not a finite number",
    ),
    "infinite rating": (
        lambda d: _classic(d, GOOD_DATA.replace("\t5\t", "\tinf\t", 1)),
        "the rating 'inf' is not a finite number",
    ),
    "short user row": (
        lambda d: _classic(d, GOOD_DATA, user="1|24|M\n"),
        "u.user line 1: 3 field\\(s\\) where u.user",
    ),
    "bad genre number": (
        lambda d: _classic(d, GOOD_DATA, genre="Action|x\n"),
        "u.genre line 1: the genre number 'x' is not a number",
    ),
    "data file is a folder": (lambda d: (d / "u.data").mkdir() or d, "u.data: Is a directory"),
}


def test_no_positive_interaction_is_reported(movielens, capsys):
    for threshold in ("nan", "9"):
        assert (
            main(
                ["train", "--data", str(movielens), "--min-rating", threshold, "--no-progress"],
                out=io.StringIO(),
            )
            == 1
        )
    err = capsys.readouterr().err.splitlines()
    assert err == [
        "orvane: error: min_rating must be a finite number, got nan",
        "orvane: error: the data hold no positive interaction (no rating reaches "
        "--min-rating); lower --min-rating",
    ]


@pytest.mark.parametrize("make, message", DATA_MISTAKES.values(), ids=DATA_MISTAKES.keys())
def test_data_file_mistakes_end_in_one_line(tmp_path, make, message, capsys):
    folder = make(tmp_path)
    out = io.StringIO()
    assert (
        main(
            ["train", "--data", str(folder), "--epochs", "1", "--components", "2", "--no-progress"],
            out=out,
        )
        == 1
    )
    err = capsys.readouterr().err
    assert err.startswith("orvane: error: ") and err.count("\n") == 1, err
    assert re.search(message, err), err


@pytest.mark.parametrize(
    "argv, message",
    [
        (["train", "--threads", "100000"], "num_threads must be <= "),
        (["demo", "--threads", "100000"], "num_threads must be <= "),
        (["train", "--test-fraction", "1.5"], "--test-fraction must be in [0, 1)"),
        (["train", "--learning-rate", "-1"], "learning_rate must be in"),
        (["train", "--test-fraction", "1"], "--test-fraction must be in [0, 1)"),
    ],
)
def test_argument_mistakes_end_in_one_line(argv, message, capsys):
    out = io.StringIO()
    assert main([*argv, "--epochs", "1", "--no-progress"], out=out) == 1
    err = capsys.readouterr().err
    assert err.startswith("orvane: error: ") and err.count("\n") == 1 and message in err, err
    assert "epoch " not in out.getvalue()


MODEL_MISTAKES = """
    import contextlib, io, json, sys
    from orvane.cli import main
    results = {}
    for name, argv in json.loads(sys.argv[1]).items():
        err = io.StringIO()
        with contextlib.redirect_stderr(err):
            status = main(argv, out=io.StringIO())
        results[name] = [status, err.getvalue()]
    print(json.dumps(results))
"""


def test_model_file_mistakes_end_in_one_line(movielens, tmp_path):
    import json

    good = tmp_path / "good.npz"
    assert (
        main(
            [
                "train",
                "--data",
                str(movielens),
                "--epochs",
                "1",
                "--components",
                "2",
                "--save",
                str(good),
                "--no-progress",
            ],
            out=io.StringIO(),
        )
        == 0
    )
    raw = good.read_bytes()
    (tmp_path / "truncated.npz").write_bytes(raw[: len(raw) // 3])
    flipped = bytearray(raw)
    flipped[raw.index(b"\x93NUMPY", raw.index(b"state/user_feature_biases")) + 100] ^= 1
    (tmp_path / "flipped.npz").write_bytes(bytes(flipped))
    (tmp_path / "empty.npz").write_bytes(b"")
    (tmp_path / "folder.npz").mkdir()
    # Files of the earlier layout: a model of positions, its ids in the metadata.
    known = Velbrik.load(good).known_items_

    def earlier(**metadata):
        model = Velbrik(n_components=2, random_state=0).fit(known, epochs=1)
        model.metadata = metadata
        return model

    users = np.array([str(u) for u in range(30)])
    earlier(user_ids=users[:10]).save(tmp_path / "other.npz")  # another data set's users
    indptr = known.indptr.copy()
    indptr[3] = 10**6  # a broken training split
    earlier(user_ids=users, train_indptr=indptr, train_indices=known.indices).save(
        tmp_path / "split.npz"
    )
    cases = {
        "truncated": ("truncated.npz", "is not a valid orvane model file: it is not a NumPy"),
        "bit flipped": (
            "flipped.npz",
            "is not a valid orvane model file: state/user_feature_biases is damaged",
        ),
        "empty": ("empty.npz", "is not a valid orvane model file: the file is empty"),
        "folder": ("folder.npz", "cannot load .*folder.npz: Is a directory"),
        "other data": (
            "other.npz",
            "was saved with user_ids for other data \\(10 of them, but the model has 30\\)",
        ),
        "broken split": ("split.npz", "holds a training split that does not fit the model"),
        "unknown user": ("good.npz", "unknown user '999'; the model knows 30 users"),
    }
    argv = {
        name: [
            "recommend",
            "--model",
            str(tmp_path / file),
            "--user",
            "999" if name == "unknown user" else "7",
        ]
        for name, (file, _) in cases.items()
    }
    run = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(MODEL_MISTAKES), json.dumps(argv)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert run.returncode == 0, run.stderr[-3000:]
    results = json.loads(run.stdout)
    for name, (_, message) in cases.items():
        status, err = results[name]
        assert status == 1, (name, err)
        assert err.startswith("orvane: error: ") and err.count("\n") == 1, (name, err)
        assert re.search(message, err), (name, err)
        if name not in ("folder", "unknown user"):
            assert "train and save the model again" in err, (name, err)


# -- any file of interactions -------------------------------------------------------


@pytest.fixture
def plays_csv(tmp_path):
    """Listening counts by named listeners of two groups with disjoint tastes."""
    rng = np.random.default_rng(1)
    rows = ["listener,artist,plays,country"]
    for u in range(24):
        group = u % 2
        for a in rng.choice(10, size=5, replace=False):
            rows.append(f"fan-{u},band-{10 * group + int(a)},{rng.integers(1, 50)},xx")
    path = tmp_path / "plays.csv"
    path.write_text("\n".join(rows) + "\n")
    return path


def test_train_on_a_csv_file_then_recommend_by_raw_ids(plays_csv, tmp_path):
    model_path = tmp_path / "plays.npz"
    run = orvane(
        "train", "--interactions", plays_csv, "--user-col", "listener", "--item-col", "artist",
        "--weight-col", "plays", "--loss", "bpr", "--epochs", 3, "--components", 4,
        "--save", model_path, "--no-progress",
    )  # fmt: skip
    assert run.returncode == 0, run.stderr
    assert "RecData(24 users x 20 items, 120 positives)" in run.stdout
    assert "pure collaborative" in run.stdout

    run = orvane("recommend", "--model", model_path, "--user", "fan-3", "--n", 5)
    assert run.returncode == 0, run.stderr
    listed = [line.split() for line in run.stdout.splitlines()[1:-1]]
    assert [row[3] for row in listed] == ["1", "2", "3", "4", "5"]
    assert all(row[1].startswith("band-") and len(row) == 4 for row in listed)
    model = Velbrik.load(model_path)
    seen = model.by_id.recommend("fan-3", n=20, exclude_known=False).item
    known = set(model.items_.ids[model.known_items_[model.users_.position("fan-3")].indices])
    assert known and known <= set(seen.tolist())
    assert not known & {r[1] for r in listed}
    assert model.item_names_ is None


@pytest.mark.parametrize(
    "sep, name", [(None, "plays.tsv"), ("tab", "plays.txt"), (";", "plays.txt")]
)
def test_the_separator_follows_the_file_or_the_option(plays_csv, tmp_path, sep, name):
    path = tmp_path / name
    path.write_text(plays_csv.read_text().replace(",", {None: "\t", "tab": "\t"}.get(sep, sep)))
    argv = ["train", "--interactions", str(path), "--user-col", "listener", "--item-col", "artist"]
    out = io.StringIO()
    status = main(
        [*argv, *(["--sep", sep] if sep else []), "--epochs", "1", "--no-progress"], out=out
    )
    assert status == 0 and "RecData(24 users x 20 items, 120 positives)" in out.getvalue()


def test_train_on_a_lastfm_folder(tmp_path):
    (tmp_path / "user_artists.dat").write_text(
        "".join(f"{u}\t{a}\t{u * a}\r\n" for u in range(2, 12) for a in range(1, 9) if (u + a) % 3)
    )
    out = io.StringIO()
    assert main(["train", "--data", str(tmp_path), "--epochs", "1", "--no-progress"], out=out) == 0
    assert "RecData(10 users x 8 items, 53 positives)" in out.getvalue()


@pytest.mark.parametrize(
    "argv, message",
    [
        (
            ["--item-col", "band"],
            "plays.csv line 1: the header has no column 'band' (it lists 'listener', 'artist', 'plays', 'country')",
        ),
        (
            ["--item-col", "artist", "--weight-col", "country"],
            "plays.csv line 2: the weight 'xx' is not a finite number",
        ),
        (["--item-col", "artist", "--sep", ";"], "the header has no column 'listener'"),
    ],
)
def test_interaction_file_mistakes_end_in_one_line(plays_csv, argv, message, capsys):
    args = [
        "train",
        "--interactions",
        str(plays_csv),
        "--user-col",
        "listener",
        *argv,
        "--no-progress",
    ]
    assert main(args, out=io.StringIO()) == 1
    err = capsys.readouterr().err
    assert err.startswith("orvane: error: ") and err.count("\n") == 1 and message in err, err


def test_missing_interaction_file_and_two_sources_are_refused(tmp_path, capsys):
    assert main(["train", "--interactions", str(tmp_path / "none.csv")], out=io.StringIO()) == 1
    assert "--interactions" in capsys.readouterr().err
    with pytest.raises(SystemExit) as stopped:
        main(["train", "--interactions", "a.csv", "--data", str(tmp_path)])
    assert stopped.value.code == 2
    assert "not allowed with argument" in capsys.readouterr().err


def test_every_option_shows_its_default_and_every_command_has_a_description():
    from orvane.cli import build_parser

    parser = build_parser()
    (subparsers,) = [a for a in parser._actions if isinstance(a, argparse._SubParsersAction)]
    assert sorted(subparsers.choices) == ["demo", "recommend", "serve", "train"]
    for name, command in subparsers.choices.items():
        assert command.description and len(command.description) > 40, name
        help_text = " ".join(command.format_help().split())
        for action in command._actions:
            if action.dest == "help":
                continue
            shown = " ".join(command.formatter_class(name)._get_help_string(action).split())
            assert "(default: " in shown or shown.endswith("(required)"), (name, action.dest)
            if "%(default)s" in shown:
                shown = shown.replace("%(default)s", str(action.default))
            assert shown in help_text, (name, action.dest)
