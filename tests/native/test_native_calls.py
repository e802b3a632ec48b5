"""The road into the native core: thread counts are bounded, every native
failure becomes an exception at every call site, and no call touches
process-wide state such as file descriptor 2."""

import os
import sys

import numpy as np
import pytest
import scipy.sparse as sp

from orvane import Velbrik
from orvane._core.native import call, thread_limit
from orvane.evaluation import auc_score, evaluate, precision_at_k
from orvane.models.velbrik.CLproximity import (
    _native_auc,
    _native_bpr,
    _native_kos,
    _native_scoring,
    _native_warp,
    _topn,
)
from orvane.models.velbrik.CLproximity._native_state import CSRMatrix
from tests.support import needs, planted, run_python


@pytest.fixture(scope="module")
def fitted():
    x = planted()
    return Velbrik(n_components=4, random_state=0).fit(x, epochs=1), x


# -- thread counts --------------------------------------------------------------------


def test_thread_limit_leaves_room_for_any_machine():
    assert thread_limit() >= max(256, 4 * len(os.sched_getaffinity(0)))


THREAD_CALLS = """
    import numpy as np
    from tests.support import planted
    from orvane import Velbrik
    from orvane.evaluation import auc_score, evaluate
    x = planted()
    model = Velbrik(n_components=4, loss="bpr", random_state=0).fit(x)
    calls = {
        "predict": lambda t: model.predict(0, np.arange(30), num_threads=t),
        "grid": lambda t: model.predict([0, 1], np.arange(30), grid=True, num_threads=t),
        "recommend": lambda t: model.recommend([0, 1], n=3, num_threads=t),
        "recommend_all": lambda t: model.recommend_all(n=3, num_threads=t),
        "predict_rank": lambda t: model.predict_rank(x, num_threads=t),
        "auc_score": lambda t: auc_score(model, x, num_threads=t),
        "evaluate": lambda t: evaluate(model, x, num_threads=t),
        "fit bpr": lambda t: model.fit_partial(x, num_threads=t),
        "fit warp": lambda t: Velbrik(n_components=2).fit(x, num_threads=t),
    }
    for name, run in calls.items():
        try:
            run(100000)
            print(name, "accepted")
        except ValueError as err:
            print(name, "refused:", err)
"""


def test_absurd_thread_counts_are_refused_not_crashed():
    run = run_python(THREAD_CALLS)
    assert run.returncode == 0, run.stderr[-2000:]
    lines = run.stdout.splitlines()
    assert len(lines) == 9
    for line in lines:
        assert f"refused: num_threads must be <= {thread_limit()}" in line, line
        assert "got 100000" in line


@needs("predict_velbrik")
def test_the_limit_itself_is_accepted(fitted):
    model, _ = fitted
    expected = model.predict(0, np.arange(30))
    np.testing.assert_array_equal(
        model.predict(0, np.arange(30), num_threads=thread_limit()), expected
    )


# -- native failures become exceptions ------------------------------------------------


def failing(monkeypatch, module, kind, message):
    """Make every call of ``module`` report a failure (the native call still runs)."""
    monkeypatch.setattr(module, "_take_failure", lambda: (kind, message))


SITES = [
    ("predict", _native_scoring, lambda m, x: m.predict(0, np.arange(30))),
    ("grid", _native_scoring, lambda m, x: m.predict([0, 1], np.arange(30), grid=True)),
    ("recommend", _topn, lambda m, x: m.recommend([0, 1], n=3, exclude=x)),
    ("recommend_all", _topn, lambda m, x: m.recommend_all(n=3, exclude=x)),
    ("predict_rank", _native_scoring, lambda m, x: m.predict_rank(x)),
    ("auc via ranks", _native_scoring, lambda m, x: auc_score(m, x)),
    ("auc", _native_auc, lambda m, x: auc_score(m, x)),
    ("evaluate", _native_auc, lambda m, x: evaluate(m, x)),
    ("precision", _native_scoring, lambda m, x: precision_at_k(m, x)),
]


@needs("predict_velbrik", "predict_ranks", "calculate_auc_from_rank", "top_n")
@pytest.mark.parametrize("kind, error", [("memory", MemoryError), ("input", ValueError)])
@pytest.mark.parametrize("site, module, run", SITES, ids=[s[0] for s in SITES])
def test_a_native_failure_is_raised_at_every_scoring_site(
    fitted, monkeypatch, site, module, run, kind, error
):
    model, x = fitted
    failing(monkeypatch, module, kind, "some_function: it failed")
    with pytest.raises(error, match="some_function: it failed"):
        run(model, x)


TRAINERS = [("warp", _native_warp), ("bpr", _native_bpr), ("warp-kos", _native_kos)]


@pytest.mark.parametrize("kind, error", [("memory", MemoryError), ("input", ValueError)])
@pytest.mark.parametrize("loss, module", TRAINERS, ids=[t[0] for t in TRAINERS])
def test_a_native_failure_in_training_is_raised_and_undone(monkeypatch, loss, module, kind, error):
    x = planted()
    model = Velbrik(n_components=4, loss=loss, random_state=0).fit(x)
    before = {name: array.copy() for name, array in model._state.arrays.items()}
    scores = model.predict(0, np.arange(30))
    failing(monkeypatch, module, kind, "fit: it failed")
    with pytest.raises(error, match="fit: it failed"):
        model.fit_partial(x, epochs=2)  # the native epochs ran, then reported a failure
    for name, array in before.items():
        np.testing.assert_array_equal(model._state.arrays[name], array)
    np.testing.assert_array_equal(model.predict(0, np.arange(30)), scores)
    with pytest.raises(error, match="fit: it failed"):
        model.fit(x)
    np.testing.assert_array_equal(model.predict(0, np.arange(30)), scores)


@needs("predict_velbrik")
def test_a_refused_native_call_raises_the_native_message():
    features = CSRMatrix(sp.identity(3, np.float32, format="csr"))
    model = Velbrik(n_components=2).fit(sp.identity(3, np.float32, format="csr"))._state.native
    out = np.zeros(2, np.float32)
    with pytest.raises(
        ValueError,
        match="predict_velbrik: pairwise mode requires user_ids and item_ids of equal length",
    ):
        call(
            _native_scoring,
            "predict_velbrik",
            item_features=features,
            user_features=features,
            user_ids=np.zeros(3, np.int32),
            item_ids=np.zeros(2, np.int32),
            predictions=out,
            model=model,
            num_threads=1,
        )


# -- no process-wide side effects -----------------------------------------------------


@needs("fit_bpr")
def test_concurrent_bpr_fits_leave_stderr_alone():
    run = run_python("""
        import os, sys, threading, warnings
        from tests.support import planted
        from orvane import Velbrik
        x = planted(n_users=1000, n_items=400, per_user=40)

        def train():
            for _ in range(8):
                Velbrik(n_components=16, loss="bpr").fit(x, epochs=1, num_threads=2)

        threads = [threading.Thread(target=train) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        os.write(2, b"fd 2 still reaches stderr\\n")
        warnings.warn("a warning after the fits")
    """)
    assert run.returncode == 0, run.stderr[-2000:]
    assert "fd 2 still reaches stderr" in run.stderr
    assert "a warning after the fits" in run.stderr
    assert "[DEBUG]" not in run.stderr


MEMORY_PRESSURE = """
    import resource, sys
    import numpy as np, scipy.sparse as sp
    from orvane import Velbrik
    from orvane.evaluation import auc_score

    # 200000 items that share one feature: a tiny model whose scoring still
    # builds a 50 MB table of item representations.
    n_items = 200_000
    items = sp.csr_matrix((np.ones(n_items, np.float32), np.zeros(n_items, np.int32),
                           np.arange(n_items + 1, dtype=np.int32)), shape=(n_items, 1))
    x = sp.csr_matrix((np.ones(4, np.float32), ([0, 0, 1, 1], [1, 5, 7, 9])), shape=(2, n_items))
    model = Velbrik(n_components=64, random_state=0).fit(x, item_features=items, epochs=0)
    calls = {
        "auc_score": lambda: auc_score(model, x),
        "grid": lambda: model.predict([0, 1], np.arange(n_items), grid=True),
        "recommend": lambda: model.recommend([0, 1], n=5),
        "recommend_all": lambda: model.recommend_all(n=5),
    }
    in_use = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (in_use + 30 * 2**20, resource.RLIM_INFINITY))
    for name, run in calls.items():
        try:
            result = run()
            print(name, "returned", np.asarray(result[0] if isinstance(result, tuple) else
                                               result).ravel()[:3])
        except MemoryError as err:
            print(name, "MemoryError", err)
"""


@needs("predict_velbrik", "predict_ranks", "calculate_auc_from_rank", "top_n")
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="address-space limit and /proc")
def test_scratch_memory_failures_raise_instead_of_returning_zeros():
    run = run_python(MEMORY_PRESSURE)
    assert run.returncode == 0, run.stderr[-3000:]
    lines = run.stdout.splitlines()
    assert [line.split()[0] for line in lines] == [
        "auc_score",
        "grid",
        "recommend",
        "recommend_all",
    ]
    for line in lines:
        assert "MemoryError" in line and "malloc failed" in line, line
