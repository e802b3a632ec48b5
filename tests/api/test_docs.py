"""The documentation's generated parts: every public name gets an API page,
and the benchmarks page renders whatever JSON files bench/ left, skipping
missing or unreadable ones.  (make docs builds the site; make docs-check
checks its links, images and pages.)"""

import importlib
import importlib.util
import json
import pkgutil
import sys

import orvane
from tests.support import CHECKOUT

sys.path.insert(0, str(CHECKOUT / "docs" / "_ext"))
apipages = importlib.import_module("apipages")
benchpages = importlib.import_module("benchpages")


def test_every_public_name_has_an_api_page(tmp_path):
    modules = ["orvane"] + [
        m.name
        for m in pkgutil.walk_packages(orvane.__path__, "orvane.")
        if not any(part.startswith("_") for part in m.name.split(".")[1:])
        and not m.name.startswith("orvane.models")
    ]
    public = {
        f"{name}.{attr}"
        for name in modules
        for attr in importlib.import_module(name).__all__
        if attr != "__version__"
    }
    pages = apipages.pages()
    assert set(pages) == public
    # Each page documents the object the name is bound to, once.
    for name, page in pages.items():
        module, attr = name.rsplit(".", 1)
        home, home_attr = page.rsplit(".", 1)
        assert getattr(importlib.import_module(module), attr) is getattr(
            importlib.import_module(home), home_attr
        )
    assert set(apipages.write(tmp_path)) == set(modules)
    for module in modules:
        text = (tmp_path / f"{module}.rst").read_text()
        for name, page in pages.items():
            if name.rsplit(".", 1)[0] == module:
                assert (page.rsplit(".", 1)[1] in text) and (
                    page == name or f":obj:`{page}`" in text
                )


def test_benchmarks_page_renders_what_exists(tmp_path):
    results = tmp_path / "results"
    results.mkdir()
    table = {"title": "ratios", "columns": ["measure", "x | y"], "rows": [["a", "1.5"]]}
    (results / "bench_topn.json").write_text(
        json.dumps(
            {
                "benchmark": "bench_topn",
                "command": "python bench/bench_topn.py",
                "machine": {"cpu": "Some CPU", "logical_cores": 2},
                "tables": [table],
                "series": [{"title": "t", "lines": {"m": {"x": [1, 2], "y": [0.1, 0.2]}}}],
            }
        )
    )
    (results / "broken.json").write_text("{not json")
    (results / "other.json").write_text(json.dumps({"figure": 3}))
    out = tmp_path / "benchmarks.md"
    benchpages.render(results, out)
    page = out.read_text()
    assert "Some CPU" in page and "| a | 1.5 |" in page and "x \\| y" in page
    assert "`bench/bench_scoring.py`" in page  # named as not run
    assert "could not be read" in page and "| figure | 3 |" in page
    if importlib.util.find_spec("matplotlib"):  # the curves' plot
        assert (tmp_path / "_generated" / "bench_topn.png").is_file()
    benchpages.render(tmp_path / "absent", out)  # no results at all
    assert "No results yet" in out.read_text()


def test_benchmarks_page_turns_older_shapes_into_tables(tmp_path):
    # fold_in.json and serve.json as their scripts write them (one entry per
    # loss; a list of runs), and a serve.json of some other shape
    results = tmp_path / "results"
    results.mkdir()
    speed = {"one_user_ms": 0.5, "1000_users_2_threads_s": 1.25}
    fold_in = {
        "warp": {
            "quality": {"folded in, 5 epochs": {"overlap@10": 0.78, "seconds": 0.02}},
            "speed": {
                "orvane": speed,
                "implicit_als": {"one_user_ms": 0.03, "1000_users_2_threads_s": 0.09},
                "speedup_over_peer": {"one_user": 0.06, "1000_users": 0.072},
            },
        }
    }
    side = {"requests_per_second": 2242.7, "p50_ms": 5.04, "p99_ms": 23.9}
    side |= {"p50_ms_at_200": 4.09, "p99_ms_at_200": 14.0}
    run = {"catalogue": "lastfm-2k", "workers": 2, "orvane": side, "baseline": side}
    serve = {"parallel_capacity": 1.2, "runs": [run | {"ratio_requests_per_second": 2.58}]}
    (results / "fold_in.json").write_text(json.dumps(fold_in))
    (results / "serve.json").write_text(json.dumps(serve))
    out = tmp_path / "benchmarks.md"
    benchpages.render(results, out)
    page = out.read_text()
    assert "| warp | folded in, 5 epochs | 0.78 |  |  | 0.02 |" in page
    assert "| warp | 0.5 | 0.03 | 0.06 | 1.25 | 0.09 | 0.072 |" in page
    assert "| lastfm-2k | 2 | 2243 | 2243 | 2.58 | 5.04 | 23.9 |  |" in page
    assert "`bench/bench_serve.py`" not in page and "`bench/bench_als.py`" in page
    (results / "serve.json").write_text(json.dumps({"runs": 3}))
    benchpages.render(results, out)
    assert "| runs | 3 |" in out.read_text()
