"""The README as a new user reads it: two screens long, its quick start runs
(in a child process, from a folder outside the checkout) and prints what the
README says it prints, its links lead to files of the checkout, and it gives
no instructions that only hold on the development machine.  The Last.fm
example of the user guide runs on the shared data."""

import re

import pytest

from tests.support import CHECKOUT, needs, run_python, shared_data

README = (CHECKOUT / "README.md").read_text()


def fenced(text, language):
    return re.findall(rf"```{language}\n(.*?)```", text, re.S)


def test_readme_fits_on_two_screens_and_has_no_machine_particulars():
    assert len(README.splitlines()) <= 150
    assert not re.search(r"\.\./shared|2-core|this machine", README)


@needs("fit_warp", "predict_ranks", "calculate_auc_from_rank", "top_n")
def test_quick_start_prints_what_the_readme_shows(tmp_path):
    (code,) = [block for block in fenced(README, "python") if "synthetic()" in block]
    assert len([line for line in code.splitlines() if line.strip()]) <= 10
    # The output block follows the code: the first plain fence after it.
    shown = fenced(README.split(code + "```", 1)[1], "")[0]
    run = run_python(code, cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    assert run.stdout == shown


def test_links_and_images_lead_to_files_of_the_checkout():
    targets = re.findall(r"\]\(([^)#]+)(?:#[^)]*)?\)", README)
    local = [t for t in targets if not re.match(r"[a-z]+://", t)]
    assert local, "the README links into the documentation"
    missing = [t for t in local if not (CHECKOUT / t).exists()]
    assert not missing


@needs("fit_warp", "top_n")
@pytest.mark.skipif(
    not (shared_data() / "lastfm-2k").is_dir(), reason="shared Last.fm data not present"
)
def test_guide_lastfm_example_gives_recommendations_by_raw_id(tmp_path):
    pytest.importorskip("pandas")
    guide = (CHECKOUT / "docs" / "guide" / "data.md").read_text()
    (code,) = [b for b in fenced(guide, "python") if "from_dataframe(plays" in b]
    # The file as distributed: a header row, then tab-separated rows.
    rows = (shared_data() / "lastfm-2k" / "user_artists.dat").read_text()
    (tmp_path / "user_artists.dat").write_text("userID\tartistID\tweight\n" + rows)
    run = run_python(code, cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[0].split() == ["user", "item", "score", "rank"]
    rows = [line.split() for line in lines[1:]]
    assert [row[1] for row in rows] == ["2"] * 5 + ["3"] * 5
    assert [row[4] for row in rows] == ["1", "2", "3", "4", "5"] * 2
