"""The README's Python examples run as written (in a child process, from a
folder outside the checkout): the quick start offline, the Last.fm example
on the shared data."""

import re

import pytest

from tests.support import CHECKOUT, needs, run_python, shared_data

BLOCKS = re.findall(r"```python\n(.*?)```", (CHECKOUT / "README.md").read_text(), re.S)


def block(containing):
    (found,) = [b for b in BLOCKS if containing in b]
    return found


@needs("fit_warp", "predict_ranks", "calculate_auc_from_rank")
def test_quick_start_runs_offline(tmp_path):
    # No network here either way: fetch_movielens fails as it does offline.
    offline = """
        import orvane.datasets
        def offline(*args, **kwargs):
            raise OSError("cannot download: no network")
        orvane.datasets.fetch_movielens = offline
    """
    run = run_python(offline, block("fetch_movielens()"), cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    auc, precision = map(float, run.stdout.splitlines()[0].split())
    assert auc > 0.9 and precision > 0.1


@needs("fit_warp")
@pytest.mark.skipif(
    not (shared_data() / "lastfm-2k").is_dir(), reason="shared Last.fm data not present"
)
def test_lastfm_example_gives_recommendations_by_raw_id(tmp_path):
    pytest.importorskip("pandas")
    code = block("from_dataframe(plays").replace(
        "../shared/data/lastfm-2k", str(shared_data() / "lastfm-2k")
    )
    run = run_python(code, cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[0].split() == ["user", "item", "score", "rank"]
    rows = [line.split() for line in lines[1:]]
    assert [row[1] for row in rows] == ["2"] * 5 + ["3"] * 5
    assert [row[4] for row in rows] == ["1", "2", "3", "4", "5"] * 2
