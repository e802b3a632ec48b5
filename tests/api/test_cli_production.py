"""The command line as a production tool: all data, feature files, thinned evaluation, exports."""

import csv
import io

import numpy as np
import pytest

from orvane import Velbrik
from orvane.cli import build_parser, main


@pytest.fixture
def plays(tmp_path):
    rng = np.random.default_rng(1)
    path = tmp_path / "plays.csv"
    lines = ["listener,artist"] + [
        f"fan-{u},band-{a}" for u in range(24) for a in rng.choice(20, 5, replace=False)
    ]
    path.write_text("\n".join(lines) + "\n")
    return path


def run(*argv):
    out = io.StringIO()
    status = main([str(a) for a in argv], out=out)
    return status, out.getvalue()


TRAIN = ("train", "--user-col", "listener", "--item-col", "artist", "--no-progress")


def test_train_on_everything_then_export_every_user(plays, tmp_path):
    status, out = run(*TRAIN, "--interactions", plays, "--test-fraction", 0, "--epochs", 2,
                      "--components", 4, "--save", tmp_path / "m.npz")  # fmt: skip
    assert status == 0 and "training on all 120 positives (no evaluation)" in out
    assert "test AUC" not in out
    model = Velbrik.load(tmp_path / "m.npz")
    assert model.known_items_.nnz == 120  # nothing held out
    status, out = run("recommend", "--model", tmp_path / "m.npz", "--all", "--n", 3,
                      "--output", tmp_path / "recs.csv")  # fmt: skip
    assert status == 0
    with open(tmp_path / "recs.csv", newline="") as fh:
        rows = list(csv.DictReader(fh))
    assert len(rows) == 24 * 3 and list(rows[0]) == ["user", "item", "score", "rank"]
    expected = model.by_id.recommend_all(n=3)
    assert [r["item"] for r in rows] == expected["item"].tolist()
    (tmp_path / "who.txt").write_text("fan-3\n\nfan-0\n")
    status, out = run("recommend", "--model", tmp_path / "m.npz", "--users",
                      tmp_path / "who.txt", "--n", 2)  # fmt: skip
    lines = out.splitlines()
    assert [line.split()[0] for line in lines[1:5]] == ["fan-3", "fan-3", "fan-0", "fan-0"]
    # aligned: every score ends under the end of its header
    end = lines[0].index("score") + len("score")
    assert all(line[end - 1].isdigit() and line[end] == " " for line in lines[1:5])
    status, _ = run("recommend", "--model", tmp_path / "m.npz", "--user", "nobody")
    assert status == 1


@pytest.mark.parametrize("layout", ["long", "wide"])
def test_feature_files(plays, tmp_path, layout):
    path = tmp_path / "bands.csv"
    if layout == "long":
        path.write_text("artist,feature,weight\n" + "".join(
            f"band-{a},genre-{a % 3},1\nband-{a},era-{a % 2},0.5\n" for a in range(20)))  # fmt: skip
    else:
        path.write_text("artist,title,genre,year\n" + "".join(
            f"band-{a},Band {a},g{a % 3},{1990 + a}\n" for a in range(20)))  # fmt: skip
    extra = ["--item-name-col", "title"] if layout == "wide" else []
    status, out = run(*TRAIN, "--interactions", plays, "--item-features", path, *extra,
                      "--epochs", 1, "--components", 4, "--save", tmp_path / "m.npz")  # fmt: skip
    assert status == 0, out
    model = Velbrik.load(tmp_path / "m.npz")
    n_named = 5 if layout == "long" else 4  # genres and eras; or three genres and year
    assert model.n_item_features == 20 + n_named
    if layout == "wide":
        assert model.item_names_[model.items_.position("band-7")] == "Band 7"


def test_eval_every_and_patience_thin_the_evaluation(plays):
    status, out = run(*TRAIN, "--interactions", plays, "--epochs", 5, "--eval-every", 2,
                      "--components", 4)  # fmt: skip
    assert status == 0
    epochs = [line.split()[0] for line in out.splitlines() if line.strip()[:1].isdigit()]
    assert epochs == ["2", "4", "5"]
    status, out = run(*TRAIN, "--interactions", plays, "--epochs", 3, "--patience", 1,
                      "--components", 4)  # fmt: skip
    assert status == 0


def test_train_defaults_to_the_epochs_of_fit():
    args = build_parser().parse_args(["train"])
    assert args.epochs is None  # the loss's default, as Velbrik.fit
    help_text = " ".join(build_parser()._subparsers._group_actions[0].choices["train"]
                         .format_help().split())  # fmt: skip
    assert "as Velbrik.fit, 50 for warp, 25 for bpr" in help_text
