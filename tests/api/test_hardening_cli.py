"""The command line on hostile or extreme input: ids with terminal escapes,
diverging training, weights beyond float32, files that are not model files."""

import io
import os
import warnings

import pytest

from orvane.cli import build_parser, main
from tests.support import needs

pytestmark = needs("fit_warp", "predict_velbrik", "predict_ranks", "calculate_auc_from_rank")

# Clears the screen, sets the window title, rings the bell; then a
# right-to-left override that would show the rest of the line reversed.
ESCAPES = "\x1b[2J\x1b]0;PWNED\x07\u202e"


def run(argv, capsys):
    out = io.StringIO()
    status = main(argv, out=out)
    return status, out.getvalue(), capsys.readouterr().err


@pytest.fixture
def hostile_model(tmp_path):
    """A model saved from a file whose first user and every item carry escapes."""
    rows = ["user,item"]
    for u in range(12):
        for i in range(6):
            if (u + i) % 3:
                user = f"{ESCAPES}u{u}" if u == 0 else f"u{u}"
                rows.append(f"{user},{ESCAPES}item-{i}")
    (tmp_path / "plays.csv").write_text("\n".join(rows) + "\n")
    path = tmp_path / "m.npz"
    argv = ["train", "--interactions", str(tmp_path / "plays.csv"), "--epochs", "1"]
    argv += ["--components", "2", "--save", str(path), "--no-progress"]
    assert main(argv, out=io.StringIO()) == 0
    return path


def test_ids_are_printed_with_control_characters_escaped(hostile_model, capsys):
    status, out, err = run(["recommend", "--model", str(hostile_model), "--user", "u1"], capsys)
    assert status == 0, err
    assert "\\x1b[2J\\x1b]0;PWNED\\x07\\u202eitem-" in out
    status, out, err = run(
        ["recommend", "--model", str(hostile_model), "--user", "nobody\x1b[2J"], capsys
    )
    assert status == 1 and "unknown user" in err and "\\x1b[2J\\x1b]0;PWNED" in err
    for text in (out, err):
        assert not any(char in text for char in "\x1b\x07\u202e")


def test_diverging_training_is_one_error_line(capsys):
    argv = ["train", "--learning-rate", "1e30", "--epochs", "2", "--components", "4"]
    status, _, err = run([*argv, "--no-progress"], capsys)
    assert status == 1
    assert err.startswith("orvane: error: training diverged") and err.count("\n") == 1


def test_weight_beyond_float32_is_an_error_without_warnings(tmp_path, capsys):
    (tmp_path / "w.csv").write_text("user,item,w\na,x,1\nb,y,1e39\n")
    argv = ["train", "--interactions", str(tmp_path / "w.csv"), "--weight-col", "w"]
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a NumPy RuntimeWarning would escape main
        status, _, err = run([*argv, "--no-progress"], capsys)
    assert status == 1
    assert "w.csv line 3: the weight '1e39' is beyond the range of float32" in err


@pytest.mark.skipif(not os.path.exists("/dev/zero"), reason="needs /dev/zero")
def test_a_device_is_not_a_model_file(capsys):
    status, _, err = run(["recommend", "--model", "/dev/zero", "--user", "1"], capsys)
    assert status == 1
    assert "is not a regular file" in err and "empty" not in err


def test_threads_help_is_for_every_loss():
    train = build_parser()._subparsers._group_actions[0].choices["train"]
    [threads] = [a for a in train._actions if "--threads" in a.option_strings]
    assert "BPR" not in threads.help and "every loss" in threads.help
