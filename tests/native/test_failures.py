"""The failure record of the native function modules.

Each call of a function leaves, for the calling thread and per module, whether
it failed to produce its full result: ("input", line) when it refused an
input, ("memory", line) when scratch memory was missing and the output was
left untouched or incomplete, with `line` the text of its first "[ERROR]"
line.  The module's _take_failure() hands the record over and clears it.
Memory failures are provoked in child processes under an address-space limit.
"""

import json
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest
import scipy.sparse as sp

from orvane.models.velbrik.CLproximity import (
    _native_auc,
    _native_bpr,
    _native_kos,
    _native_scoring,
    _native_warp,
    _topn,
)
from orvane.models.velbrik.CLproximity._native_state import CSRMatrix
from tests.calls import FUNCTIONS, valid_call
from tests.support import LenientRandomState

MODULE_OF = {
    "predict_velbrik": _native_scoring,
    "predict_ranks": _native_scoring,
    "calculate_auc_from_rank": _native_auc,
    "fit_warp": _native_warp,
    "fit_bpr": _native_bpr,
    "fit_warp_kos": _native_kos,
    "top_n": _topn,
}
TRAINERS = ("fit_warp", "fit_bpr", "fit_warp_kos")


def refused_call(fn):
    """Keyword arguments of a call of `fn` that is refused, and its line."""
    kw = valid_call(fn)
    kw["num_threads"] = -1
    if fn in TRAINERS:
        kw["random_state"] = LenientRandomState()
    return kw, f"{fn}: num_threads must be >= 0 (got -1)"


def take(fn):
    return MODULE_OF[fn]._take_failure()


@pytest.mark.parametrize("fn", FUNCTIONS)
def test_refused_input_is_recorded_once_and_a_success_clears_it(fn, capfd):
    assert FUNCTIONS[fn](**valid_call(fn)) is None
    assert take(fn) is None
    capfd.readouterr()
    kw, line = refused_call(fn)
    assert FUNCTIONS[fn](**kw) is None
    assert capfd.readouterr().err == f"[ERROR] {line}\n"
    assert take(fn) == ("input", line)
    assert take(fn) is None
    # A later successful call replaces a failure nobody took.
    FUNCTIONS[fn](**kw)
    FUNCTIONS[fn](**valid_call(fn))
    assert take(fn) is None


@pytest.mark.parametrize(
    "fn, change, line",
    [
        (
            "predict_velbrik",
            lambda kw: kw.update(item_ids=kw["item_ids"][:4]),
            "predict_velbrik: pairwise mode requires user_ids and item_ids of equal length (got 11 vs 4); "
            "pass cross_join=True for differing lengths",
        ),
        (
            "predict_velbrik",
            lambda kw: kw.update(
                user_ids=np.zeros(2, np.int32),
                item_ids=np.zeros(3, np.int32),
                predictions=np.zeros(5, np.float32),
                cross_join=True,
            ),
            "predict_velbrik: cross_join predictions buffer has length 5 but n_u * n_i = 2 * 3 = 6",
        ),
        (
            "fit_bpr",
            lambda kw: kw.update(random_state=LenientRandomState(), num_threads=2**20),
            "fit_bpr: num_threads must be <= {limit} (got 1048576)",
        ),
        # Several lines: the first one is the record.
        ("fit_warp_kos", lambda kw: kw.update(k=0, n=0), "fit_warp_kos: k must be >= 1 (got 0)"),
    ],
)
def test_documented_refusals_are_input_failures(fn, change, line, capfd):
    kw = valid_call(fn)
    change(kw)
    FUNCTIONS[fn](**kw)
    line = line.format(limit=_native_bpr._thread_limit())
    assert capfd.readouterr().err.startswith(f"[ERROR] {line}\n")
    assert take(fn) == ("input", line)


def nothing_to_do(fn):
    kw = valid_call(fn)
    if fn == "predict_velbrik":
        kw["predictions"] = np.zeros(0, np.float32)
    elif fn == "predict_ranks":
        kw["test_interactions"] = CSRMatrix(sp.csr_matrix((7, 9), dtype=np.float32))
    elif fn in ("fit_warp_kos", "top_n"):
        kw["user_ids"] = np.zeros(0, np.int32)
    else:
        kw["Y"] = np.zeros(0, np.float32)
    return kw


@pytest.mark.parametrize("fn", ["predict_velbrik", "predict_ranks", "top_n", *TRAINERS])
def test_a_call_with_nothing_to_do_is_no_failure(fn, capfd):
    kw, _ = refused_call(fn)
    FUNCTIONS[fn](**kw)
    FUNCTIONS[fn](**nothing_to_do(fn))
    assert capfd.readouterr().err.splitlines()[-1].startswith(f"[WARN] {fn}: ")
    assert take(fn) is None


def test_a_call_refused_at_binding_leaves_the_record_alone():
    kw, line = refused_call("predict_ranks")
    FUNCTIONS["predict_ranks"](**kw)
    with pytest.raises(TypeError):
        FUNCTIONS["predict_ranks"](**{**kw, "model": None})
    assert take("predict_ranks") == ("input", line)


def test_records_are_per_module(capfd):
    kw, line = refused_call("predict_ranks")
    FUNCTIONS["predict_ranks"](**kw)
    FUNCTIONS["calculate_auc_from_rank"](**refused_call("calculate_auc_from_rank")[0])
    assert _native_auc._take_failure()[0] == "input"
    assert _native_warp._take_failure() is None
    assert _native_scoring._take_failure() == ("input", line)


def test_records_are_per_thread(capfd):
    kw, line = refused_call("predict_velbrik")
    taken = {}
    failed, checked = threading.Event(), threading.Event()

    def other():
        FUNCTIONS["predict_velbrik"](**kw)
        failed.set()
        checked.wait(30)
        taken["other"] = take("predict_velbrik")

    # This thread's failure survives the other thread's calls, and the other
    # thread's failure is not seen from here.
    FUNCTIONS["predict_velbrik"](**refused_call("predict_velbrik")[0])
    thread = threading.Thread(target=other)
    thread.start()
    failed.wait(30)
    taken["this"] = take("predict_velbrik")
    taken["this again"] = take("predict_velbrik")
    checked.set()
    thread.join(30)
    assert taken == {"this": ("input", line), "this again": None, "other": ("input", line)}

    # The other way round: a success on another thread leaves this record.
    FUNCTIONS["predict_velbrik"](**kw)
    thread = threading.Thread(
        target=lambda: FUNCTIONS["predict_velbrik"](**valid_call("predict_velbrik"))
    )
    thread.start()
    thread.join(30)
    assert take("predict_velbrik") == ("input", line)


# ---------------------------------------------------------------------------
# Scratch memory that cannot be had, in a child process

CHILD = textwrap.dedent("""
    import json, resource
    import numpy as np, scipy.sparse as sp
    from orvane.models.velbrik.CLproximity._native_state import CSRMatrix, FastVelbrik
    from orvane.models.velbrik.CLproximity import (
        _native_bpr, _native_kos, _native_scoring, _native_warp, _team_warp, _topn,
    )

    def model(n, item_rows=0, user_rows=0):
        # Feature arrays without rows: n_components alone sizes the scratch.
        def side(rows):
            return [np.zeros((rows, n), np.float32)] * 3 + [np.zeros(rows, np.float32)] * 3
        m = FastVelbrik(*side(item_rows), *side(user_rows), n, False, 0.05, 0.95, 1e-6, 10)
        m.item_scale = m.user_scale = 2.0
        return m

    def featureless(rows):
        return CSRMatrix(sp.csr_matrix((rows, 0), dtype=np.float32))

    def interactions(rows, cols):
        r = [u for u, items in enumerate(rows) for _ in items]
        c = [i for items in rows for i in items]
        return CSRMatrix(sp.csr_matrix((np.ones(len(r), np.float32), (r, c)), shape=(len(rows), cols)))

    def warm_up():
        # The OpenMP threads of a team of two (with their stacks and malloc
        # arenas) exist before the limit is set.
        f = featureless(2)
        ids = np.arange(2, dtype=np.int32)
        _native_scoring.predict_velbrik(f, f, ids, ids, np.zeros(2, np.float32), model(1), 2)

    def limit_address_space(extra_mib):
        in_use = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (in_use + extra_mib * 2**20, resource.RLIM_INFINITY))

    def report(module, result, **values):
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        print(json.dumps(dict(result=repr(result), failure=module._take_failure(), **values)))

    HUGE = 2**31 - 2  # 8 GiB per scratch vector
    warm_up()
""")

# Each case: the code of the call (after CHILD), the lines expected on
# standard error, the failure record and the values reported.
MEMORY_CASES = {
    "predict_velbrik pairs, every thread without scratch": (
        """
        f, ids, out = featureless(3), np.arange(2, dtype=np.int32), np.full(2, 7.0, np.float32)
        limit_address_space(1024)
        r = _native_scoring.predict_velbrik(f, f, ids, ids, out, model(HUGE), 2)
        report(_native_scoring, r, out=out.tolist())
        """,
        2 * ["[ERROR] predict_velbrik: malloc failed"],
        ["memory", "predict_velbrik: malloc failed"],
        dict(out=[7.0, 7.0]),
    ),
    "predict_velbrik grid, no room for the item panels": (
        """
        f, out = featureless(3), np.full(6, 7.0, np.float32)
        limit_address_space(1024)
        r = _native_scoring.predict_velbrik(f, f, np.zeros(2, np.int32), np.zeros(3, np.int32), out, model(HUGE),
                                            2, cross_join=True)
        report(_native_scoring, r, out=out.tolist())
        """,
        ["[ERROR] predict_velbrik: malloc failed"],
        ["memory", "predict_velbrik: malloc failed"],
        dict(out=[7.0] * 6),
    ),
    # A catalogue of 2^21 items without features: 8 MiB of item panels, and
    # 64 MiB of scores per thread (of a group of users).
    "predict_velbrik grid, a thread without scratch leaves its users unscored": (
        """
        n_items, out = 2**21, np.full(9 * 2**21, 7.0, np.float32)
        limit_address_space(8 + 64 + 40)
        r = _native_scoring.predict_velbrik(featureless(n_items), featureless(9), np.zeros(9, np.int32),
                                            np.zeros(n_items, np.int32), out, model(0), 2, cross_join=True)
        scored = int((out.reshape(9, n_items) == 0.0).all(axis=1).sum())
        report(_native_scoring, r, scored_some_users=0 < scored < 9)
        """,
        ["[ERROR] predict_velbrik: malloc failed"],
        ["memory", "predict_velbrik: malloc failed"],
        dict(scored_some_users=True),
    ),
    "predict_ranks, no thread with scratch": (
        """
        n_items, ranks = 2**21, np.full(2, 7.0, np.float32)
        args = (featureless(n_items), featureless(1), interactions([[0, 5]], n_items), interactions([[]], n_items),
                ranks, model(0))
        limit_address_space(8 + 40)
        r = _native_scoring.predict_ranks(*args, 2)
        report(_native_scoring, r, ranks=ranks.tolist())
        """,
        2 * ["[ERROR] predict_ranks: malloc failed"],
        ["memory", "predict_ranks: malloc failed"],
        dict(ranks=[7.0, 7.0]),
    ),
    "predict_ranks, one thread with scratch ranks every user": (
        """
        n_items, ranks = 2**21, np.full(2, 7.0, np.float32)
        args = (featureless(n_items), featureless(1), interactions([[0, 5]], n_items), interactions([[]], n_items),
                ranks, model(0))
        limit_address_space(8 + 64 + 40)
        r = _native_scoring.predict_ranks(*args, 2)
        report(_native_scoring, r, ranks=ranks.tolist())
        """,
        ["[ERROR] predict_ranks: malloc failed"],
        None,
        # Every item scores 0: each entry counts every other item.
        dict(ranks=[7.0 + 2**21 - 1] * 2),
    ),
    "top_n, no room for the item panels": (
        """
        f, items, scores = featureless(3), np.full(4, 7, np.int32), np.full(4, 7.0, np.float32)
        limit_address_space(1024)
        r = _topn.top_n(f, f, np.arange(2, dtype=np.int32), None, 2, items, scores, model(HUGE), 2)
        report(_topn, r, items=items.tolist(), scores=scores.tolist())
        """,
        ["[ERROR] top_n: malloc failed"],
        ["memory", "top_n: malloc failed"],
        dict(items=[7] * 4, scores=[7.0] * 4),
    ),
    # 64 users of 2^20 components (4 MiB a representation) and one item: at
    # most 64 MiB of item panels, and 128 MiB of representations per thread
    # (a group of 32 users).
    "top_n, every thread without scratch": (
        """
        items, scores = np.full(64, 7, np.int32), np.full(64, 7.0, np.float32)
        args = (featureless(1), featureless(64), np.arange(64, dtype=np.int32), None, 1, items, scores, model(2**20))
        limit_address_space(64 + 40)
        r = _topn.top_n(*args, 2)
        report(_topn, r, items=sorted(set(items.tolist())), scores=sorted(set(scores.tolist())))
        """,
        2 * ["[ERROR] top_n: malloc failed"],
        ["memory", "top_n: malloc failed"],
        dict(items=[7], scores=[7.0]),
    ),
    "top_n, one thread with scratch selects for every user": (
        """
        items, scores = np.full(64, 7, np.int32), np.full(64, 7.0, np.float32)
        args = (featureless(1), featureless(64), np.arange(64, dtype=np.int32), None, 1, items, scores, model(2**20))
        limit_address_space(64 + 128 + 40)
        r = _topn.top_n(*args, 2)
        report(_topn, r, items=sorted(set(items.tolist())), scores=sorted(set(scores.tolist())))
        """,
        ["[ERROR] top_n: malloc failed"],
        None,
        # Every representation is zero: the one item scores 0.
        dict(items=[0], scores=[0.0]),
    ),
    "fit_warp": (
        """
        f, ids, m = featureless(3), np.arange(3, dtype=np.int32), model(HUGE)
        limit_address_space(1024)
        r = _native_warp.fit_warp(f, f, interactions([[0], [1], [2]], 3), ids, ids, np.ones(3, np.float32),
                                  np.ones(3, np.float32), ids, m, 0.1, 1.0, 1.0, 1, np.random.RandomState(0))
        report(_native_warp, r, scales=[m.item_scale, m.user_scale])
        """,
        ["[ERROR] fit_warp: malloc failed for thread buffer"],
        ["memory", "fit_warp: malloc failed for thread buffer"],
        dict(scales=[2.0, 2.0]),
    ),
    "fit_warp_kos": (
        """
        f, ids, m = featureless(3), np.arange(3, dtype=np.int32), model(HUGE)
        limit_address_space(1024)
        r = _native_kos.fit_warp_kos(f, f, interactions([[0], [1], [2]], 3), ids, ids, m, 0.1, 1.0, 1.0, 1, 5, 1,
                                     np.random.RandomState(0))
        report(_native_kos, r, scales=[m.item_scale, m.user_scale])
        """,
        ["[ERROR] fit_warp_kos: malloc failed"],
        ["memory", "fit_warp_kos: malloc failed"],
        dict(scales=[2.0, 2.0]),
    ),
}
# The team trainers: no thread has scratch, no visit is made, the epoch folds.
MEMORY_CASES["_team_warp.fit_warp, every thread without scratch"] = (
    """
    f, ids, m = featureless(3), np.arange(3, dtype=np.int32), model(HUGE)
    limit_address_space(1024)
    r = _team_warp.fit_warp(f, f, interactions([[0], [1], [2]], 3), ids, ids, np.ones(3, np.float32),
                            np.ones(3, np.float32), ids, m, 1.0, 1.0, 2, 7)
    report(_team_warp, r, scales=[m.item_scale, m.user_scale])
    """,
    2 * ["[ERROR] fit_warp: malloc failed for thread buffer"],
    ["memory", "fit_warp: malloc failed for thread buffer"],
    dict(scales=[1.0, 1.0]),
)
MEMORY_CASES["_team_warp.fit_warp_kos, every thread without scratch"] = (
    """
    f, ids, m = featureless(3), np.arange(3, dtype=np.int32), model(HUGE)
    limit_address_space(1024)
    r = _team_warp.fit_warp_kos(f, f, interactions([[0], [1], [2]], 3), ids, ids, m, 1.0, 1.0, 1, 5, 2, 7)
    report(_team_warp, r, scales=[m.item_scale, m.user_scale])
    """,
    2 * ["[ERROR] fit_warp_kos: malloc failed for thread buffer"],
    ["memory", "fit_warp_kos: malloc failed for thread buffer"],
    dict(scales=[1.0, 1.0]),
)
for _name, _lock_line in [
    ("fit_bpr", ["[DEBUG] fit_bpr: OMP lock initialised"]),
    ("_fit_bpr_quiet", []),
]:
    MEMORY_CASES[f"{_name}, every thread without scratch"] = (
        f"""
        f, ids, m = featureless(3), np.arange(3, dtype=np.int32), model(HUGE)
        limit_address_space(1024)
        r = _native_bpr.{_name}(f, f, interactions([[0], [1], [2]], 3), ids, ids, np.ones(3, np.float32),
                                np.ones(3, np.float32), ids, m, 0.1, 1.0, 1.0, 2, np.random.RandomState(0))
        report(_native_bpr, r, scales=[m.item_scale, m.user_scale])
        """,
        # No example is trained on; the epoch still folds the scales.
        _lock_line + 2 * ["[ERROR] fit_bpr: malloc failed for thread buffer"],
        ["memory", "fit_bpr: malloc failed for thread buffer"],
        dict(scales=[1.0, 1.0]),
    )


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="address-space limit and /proc")
@pytest.mark.parametrize("case", MEMORY_CASES)
def test_missing_scratch_memory(case):
    code, lines, failure, values = MEMORY_CASES[case]
    run = subprocess.run(
        [sys.executable, "-c", CHILD + textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert run.returncode == 0, run.stderr
    assert run.stderr.splitlines() == lines
    assert json.loads(run.stdout) == dict(result="None", failure=failure, **values)
