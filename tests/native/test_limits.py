"""Arguments that do not fit together are refused before anything is touched:
one "[ERROR] <function>: ..." line naming the argument and the offending
value, None returned, every argument bit for bit as it was."""

import json
import mmap
import os
import textwrap

import numpy as np
import pytest
import scipy.sparse as sp

from orvane.models.velbrik.CLproximity import _native_scoring
from orvane.models.velbrik.CLproximity._native_state import CSRMatrix
from tests.calls import FUNCTIONS, N_ITEMS, N_USERS, csr, problem, snapshots, valid_call
from tests.problems import new_model
from tests.support import LenientRandomState, run_python

INT32_MAX = 2**31 - 1
THREAD_LIMIT = _native_scoring._thread_limit()


def huge(dtype, n):
    """A writable array of n elements that only reserves address space."""
    flags = mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS | getattr(mmap, "MAP_NORESERVE", 0)
    return np.frombuffer(mmap.mmap(-1, n * 4, flags=flags), dtype)


def first_entry_at_least(m, row, bound):
    start, stop = m.indptr[row], m.indptr[row + 1]
    return start + int(np.argmax(m.indices[start:stop] >= bound))


def shared_with(array, values):
    """An int32 view of a model array, holding `values` (the array's first
    elements change into the matching bit patterns)."""
    view = array.reshape(-1).view(np.int32)[: len(values)]
    view[:] = values
    return view


def too_many_threads():
    """A team larger than any machine's, refused by every parallel function."""
    return (
        "too many threads",
        lambda kw: kw.update(num_threads=THREAD_LIMIT + 1),
        f"num_threads must be <= {THREAD_LIMIT} (got {THREAD_LIMIT + 1})",
    )


# Each case: a change of a valid call's keyword arguments, and the message.
def predict_cases():
    def item_model_rows_short(kw):
        p = problem()
        kw["model"] = new_model(12, p["user_sp"].shape[1], 4)
        kw["item_ids"][:] = 8
        e = first_entry_at_least(p["item_sp"], 8, 12)
        return (
            f"item_features stores column 12 at entry {e} (row 8), out of range [0, 12) "
            "(rows of model.item_feature_embeddings)"
        )

    def moved_row_pointer(kw):
        kw["item_features"].indptr[1] = 10**6
        kw["item_ids"][:] = 0
        return f"item_features row 0 spans entries [0, 1000000), not inside [0, {kw['item_features'].nnz})"

    def grid(n_u, n_i, n_out):
        return dict(
            user_ids=np.zeros(n_u, np.int32),
            item_ids=np.zeros(n_i, np.int32),
            predictions=np.zeros(n_out, np.float32),
            cross_join=True,
        )

    def aliased(kw):
        kw["predictions"] = kw["user_ids"].view(np.float32)
        return "user_ids shares memory with predictions, which the call writes"

    return [
        ("num_threads", lambda kw: kw.update(num_threads=-1), "num_threads must be >= 0 (got -1)"),
        too_many_threads(),
        (
            "n_components",
            lambda kw: setattr(kw["model"], "n_components", 5),
            "model.n_components=5 does not match the 4 columns of model.item_feature_embeddings",
        ),
        (
            "negative n_components",
            lambda kw: setattr(kw["model"], "n_components", -2),
            "model.n_components must be >= 0 (got -2)",
        ),
        (
            "n_components + 1",
            lambda kw: setattr(kw["model"], "n_components", INT32_MAX),
            "model.n_components=2147483647 leaves no room for the bias slot in a 32-bit count",
        ),
        (
            "user id",
            lambda kw: kw["user_ids"].__setitem__(4, 7),
            "user_ids[4]=7 is out of range [0, 7) (rows of user_features)",
        ),
        (
            "negative item id",
            lambda kw: kw["item_ids"].__setitem__(0, -1),
            "item_ids[0]=-1 is out of range [0, 9) (rows of item_features)",
        ),
        (
            "predictions longer than the ids",
            lambda kw: kw.update(predictions=np.zeros(12, np.float32)),
            "user_ids has length 11, needs at least 12 (length of predictions)",
        ),
        (
            "huge predictions",
            lambda kw: kw.update(predictions=huge(np.float32, 2**31)),
            "predictions has 2147483648 elements, more than a signed 32-bit count holds",
        ),
        (
            "grid users",
            lambda kw: kw.update(grid(8, 9, 72)),
            "user_ids has 8 elements, more than 7 (rows of user_features)",
        ),
        (
            "grid items",
            lambda kw: kw.update(grid(7, 10, 70)),
            "item_ids has 10 elements, more than 9 (rows of item_features)",
        ),
        (
            "grid overflow",
            lambda kw: kw.update(grid(65536, 65537, 65536)),
            "n_u * n_i = 65536 * 65537 = 4295032832 overflows a signed 32-bit count",
        ),
        # Lengths whose 32-bit count reads 0 are refused, not taken for empty work.
        (
            "2^32 predictions",
            lambda kw: kw.update(predictions=huge(np.float32, 2**32)),
            "predictions has 4294967296 elements, more than a signed 32-bit count holds",
        ),
        (
            "grid of 2^32",
            lambda kw: kw.update(grid(65536, 65536, 16)),
            "n_u * n_i = 65536 * 65536 = 4294967296 overflows a signed 32-bit count",
        ),
        (
            "grid of 2^32 users",
            lambda kw: kw.update(grid(0, 3, 0), user_ids=huge(np.int32, 2**32)),
            "user_ids has 4294967296 elements, more than a signed 32-bit count holds",
        ),
        ("feature column", item_model_rows_short, None),
        ("row pointer", moved_row_pointer, None),
        ("aliased ids", aliased, None),
    ]


def ranks_cases():
    def moved_user_feature(kw):
        kw["user_features"].indices[0] = 999
        return (
            "user_features stores column 999 at entry 0 (row 0), out of range [0, 10) "
            "(rows of model.user_feature_embeddings)"
        )

    def moved_train_end(kw):
        train = kw["train_interactions"]
        start = int(train.indptr[6])
        train.indptr[7] = 10**6
        return f"train_interactions row 6 spans entries [{start}, 1000000), not inside [{start}, {train.nnz})"

    def aliased(kw):
        kw["ranks"] = kw["test_interactions"].indices.view(np.float32)
        return "test_interactions.indices shares memory with ranks, which the call writes"

    def no_row_wide(kw):
        # Rows that look empty because a pointer went backwards are refused,
        # not taken for a matrix without test entries.
        test = CSRMatrix(csr([[1, 4]] + [[]] * 6, N_ITEMS))
        test.indptr[0] = 3
        kw.update(test_interactions=test, ranks=np.zeros(2, np.float32))
        return "test_interactions row 0 spans entries [3, 2), not inside [0, 2)"

    return [
        too_many_threads(),
        ("no row wide", no_row_wide, None),
        (
            "n_components",
            lambda kw: setattr(kw["model"], "n_components", 3),
            "model.n_components=3 does not match the 4 columns of model.item_feature_embeddings",
        ),
        ("feature column", moved_user_feature, None),
        ("row pointer", moved_train_end, None),
        ("aliased ranks", aliased, None),
    ]


def warp_cases(fn):
    def shuffled_in_order(kw, **changes):
        kw["shuffle_indices"] = np.arange(len(kw["Y"]), dtype=np.int32)
        for name, (pos, value) in changes.items():
            kw[name][pos] = value

    def fewer_interaction_rows(kw):
        shuffled_in_order(kw, user_ids=(0, 6))
        kw["interactions"] = CSRMatrix(problem()["train_sp"][:5])
        return "user_ids[0]=6 is out of range [0, 5) (rows of interactions)"

    def moved_user_row(kw):
        kw["user_features"].indptr[1] = -1
        return "user_features row 0 spans entries [0, -1), not inside [0, {})".format(
            kw["user_features"].nnz
        )

    def aliased(kw):
        kw["shuffle_indices"] = shared_with(
            kw["model"].item_feature_embeddings, kw["shuffle_indices"]
        )
        return "shuffle_indices shares memory with model.item_feature_embeddings, which the call writes"

    def short_weights(kw):
        shuffled_in_order(kw)
        kw["sample_weight"] = np.ones(3, np.float32)

    cases = [
        (
            "num_threads",
            lambda kw: kw.update(num_threads=-3, random_state=LenientRandomState()),
            "num_threads must be >= 0 (got -3)",
        ),
        (
            "n_components",
            lambda kw: setattr(kw["model"], "n_components", 0),
            "model.n_components=0 does not match the 4 columns of model.item_feature_embeddings",
        ),
        (
            "huge Y",
            lambda kw: kw.update(Y=huge(np.float32, 2**31)),
            "Y has 2147483648 elements, more than a signed 32-bit count holds",
        ),
        (
            "2^32 Y",
            lambda kw: kw.update(Y=huge(np.float32, 2**32)),
            "Y has 4294967296 elements, more than a signed 32-bit count holds",
        ),
        (
            "short shuffle",
            lambda kw: kw.update(shuffle_indices=kw["shuffle_indices"][:5].copy()),
            "shuffle_indices has length 5, needs at least 16 (no_examples)",
        ),
        ("user rows", fewer_interaction_rows, None),
        (
            "item id",
            lambda kw: shuffled_in_order(kw, item_ids=(0, 9)),
            "item_ids[0]=9 is out of range [0, 9) (rows of item_features)",
        ),
        ("row pointer", moved_user_row, None),
        ("aliased shuffle", aliased, None),
    ]
    if fn == "fit_bpr":
        cases.append(too_many_threads())
    if fn == "fit_warp":
        cases += [
            (
                "short sample_weight",
                short_weights,
                "shuffle_indices[3]=3 is out of range [0, 3) (length of sample_weight)",
            ),
            (
                "no catalogue",
                lambda kw: kw.update(
                    item_features=CSRMatrix(sp.csr_matrix((0, 13), dtype=np.float32))
                ),
                "item_features must have at least one row (got rows=0)",
            ),
        ]
    else:
        cases += [
            (
                "short sample_weight",
                lambda kw: kw.update(sample_weight=np.ones(3, np.float32)),
                "sample_weight has length 3, needs at least 16 (no_examples)",
            ),
            (
                "shuffle value",
                lambda kw: kw["shuffle_indices"].__setitem__(2, 16),
                "shuffle_indices[2]=16 is out of range [0, 16) (no_examples)",
            ),
        ]
    return cases


def kos_cases():
    def fewer_data_rows(kw):
        kw["shuffle_indices"] = np.arange(7, dtype=np.int32)
        kw["user_ids"][0] = 6
        kw["data"] = CSRMatrix(problem()["train_sp"][:6])
        return "user_ids[0]=6 is out of range [0, 6) (rows of data)"

    def wide_data(kw):
        kw["data"] = CSRMatrix(csr([[0, 10]] + [[1]] * 6, 11))
        return (
            "data stores column 10 at entry 1 (row 0), out of range [0, 9) (rows of item_features)"
        )

    def moved_item_feature(kw):
        kw["item_features"].indices[0] = 13
        return (
            "item_features stores column 13 at entry 0 (row 0), out of range [0, 13) "
            "(rows of model.item_feature_embeddings)"
        )

    return [
        (
            "num_threads",
            lambda kw: kw.update(num_threads=-1, random_state=LenientRandomState()),
            "num_threads must be >= 0 (got -1)",
        ),
        (
            "huge user_ids",
            lambda kw: kw.update(user_ids=huge(np.int32, 2**31)),
            "user_ids has 2147483648 elements, more than a signed 32-bit count holds",
        ),
        (
            "2^32 user_ids",
            lambda kw: kw.update(user_ids=huge(np.int32, 2**32)),
            "user_ids has 4294967296 elements, more than a signed 32-bit count holds",
        ),
        (
            "short shuffle",
            lambda kw: kw.update(shuffle_indices=np.zeros(6, np.int32)),
            "shuffle_indices has length 6, needs at least 7 (no_examples)",
        ),
        (
            "shuffle value",
            lambda kw: kw["shuffle_indices"].__setitem__(2, 7),
            "shuffle_indices[2]=7 is out of range [0, 7) (no_examples)",
        ),
        ("user rows", fewer_data_rows, None),
        ("data column", wide_data, None),
        ("feature column", moved_item_feature, None),
    ]


def auc_cases():
    def moved_row_pointer(kw):
        kw["ranks"].indptr[1] = 99
        return f"ranks row 0 spans entries [0, 99), not inside [0, {kw['ranks'].nnz})"

    def aliased(kw):
        ranks = CSRMatrix(csr([[0], [1], [2]], 4))
        kw.update(
            ranks=ranks,
            rank_data=ranks.indptr.view(np.float32),
            num_train_positives=np.zeros(3, np.int32),
            auc=np.zeros(3, np.float32),
        )
        return "ranks.indptr shares memory with rank_data, which the call writes"

    return [
        too_many_threads(),
        ("row pointer", moved_row_pointer, None),
        ("aliased rank_data", aliased, None),
    ]


def topn_cases():
    def unsorted_row(kw):
        kw["exclude"] = CSRMatrix(
            sp.csr_matrix(
                (
                    np.ones(2, np.float32),
                    np.array([5, 2], np.int32),
                    np.array([0] * 4 + [2] * 4, np.int32),
                ),
                shape=(7, N_ITEMS),
            )
        )
        return "exclude row 3 is not in ascending column order (column 2 at entry 1 follows 5)"

    def wide_exclude(kw):
        kw["exclude"] = CSRMatrix(csr([[0, 9]] + [[]] * 6, 10))
        return "exclude stores column 9 at entry 1 (row 0), out of range [0, 9) (rows of item_features)"

    def moved_user_row(kw):
        kw["user_ids"][:] = np.arange(N_USERS)
        kw["user_features"].indptr[1] = -1
        return (
            f"user_features row 0 spans entries [0, -1), not inside [0, {kw['user_features'].nnz})"
        )

    def aliased(kw):
        kw["scores"] = kw["items"].view(np.float32)
        return "items shares memory with scores, which the call writes"

    def aliased_exclusion(kw):
        train = problem()["train_sp"]
        shared = np.zeros(train.nnz + len(kw["items"]), np.int32)
        shared[: train.nnz] = train.indices
        train.indices = shared[: train.nnz]  # kept, not copied
        kw["exclude"] = CSRMatrix(train)
        kw["items"] = shared[train.nnz - 1 : train.nnz - 1 + len(kw["items"])]
        return "exclude.indices shares memory with items, which the call writes"

    return [
        ("num_threads", lambda kw: kw.update(num_threads=-1), "num_threads must be >= 0 (got -1)"),
        too_many_threads(),
        ("negative n", lambda kw: kw.update(n=-1), "n must be >= 0 (got -1)"),
        (
            "huge user_ids",
            lambda kw: kw.update(user_ids=huge(np.int32, 2**31)),
            "user_ids has 2147483648 elements, more than a signed 32-bit count holds",
        ),
        (
            "short items",
            lambda kw: kw.update(items=np.zeros(27, np.int32)),
            "items has length 27, needs at least 28 (len(user_ids) * n)",
        ),
        (
            "short scores",
            lambda kw: kw.update(scores=np.zeros(3, np.float32)),
            "scores has length 3, needs at least 28 (len(user_ids) * n)",
        ),
        (
            "n past the outputs",
            lambda kw: kw.update(n=INT32_MAX),
            "items has length 28, needs at least 15032385529 (len(user_ids) * n)",
        ),
        (
            "n_components",
            lambda kw: setattr(kw["model"], "n_components", 3),
            "model.n_components=3 does not match the 4 columns of model.item_feature_embeddings",
        ),
        (
            "user id",
            lambda kw: kw["user_ids"].__setitem__(2, 7),
            "user_ids[2]=7 is out of range [0, 7) (rows of user_features)",
        ),
        ("user feature row", moved_user_row, None),
        (
            "exclusion rows",
            lambda kw: kw.update(exclude=CSRMatrix(problem()["train_sp"][:6])),
            "user_ids has 7 elements, more than 6 (rows of exclude)",
        ),
        ("unsorted exclusion row", unsorted_row, None),
        ("exclusion column", wide_exclude, None),
        ("aliased outputs", aliased, None),
        ("aliased exclusion", aliased_exclusion, None),
    ]


CASES = [
    (fn, *case)
    for fn, cases in [
        ("predict_velbrik", predict_cases()),
        ("predict_ranks", ranks_cases()),
        ("fit_warp", warp_cases("fit_warp")),
        ("fit_bpr", warp_cases("fit_bpr")),
        ("fit_warp_kos", kos_cases()),
        ("calculate_auc_from_rank", auc_cases()),
        ("top_n", topn_cases()),
    ]
    for case in cases
]


@pytest.mark.parametrize(
    "fn, change, message",
    [(fn, change, message) for fn, _, change, message in CASES],
    ids=[f"{fn}-{name}" for fn, name, _, _ in CASES],
)
def test_refused_with_one_line_and_nothing_touched(capfd, fn, change, message):
    kw = valid_call(fn)
    message = change(kw) or message
    before = snapshots(kw)
    assert FUNCTIONS[fn](**kw) is None
    assert capfd.readouterr().err == f"[ERROR] {fn}: {message}\n"
    assert snapshots(kw) == before


@pytest.mark.parametrize("fn", FUNCTIONS)
def test_valid_calls_pass_the_checks(capfd, fn):
    kw = valid_call(fn)
    assert FUNCTIONS[fn](**kw) is None
    assert "[ERROR]" not in capfd.readouterr().err


def test_columns_beyond_the_model_are_fine_when_no_entry_uses_them(capfd):
    # A feature matrix may have more columns than the model has rows as long
    # as no stored entry refers to them: the entries are checked, not the shape.
    p = problem()
    item_sp = p["item_sp"].copy()
    item_sp.resize((item_sp.shape[0], item_sp.shape[1] + 5))
    kw = valid_call("predict_velbrik")
    kw["item_features"] = CSRMatrix(item_sp)
    expected = kw["predictions"].copy()
    FUNCTIONS["predict_velbrik"](**{**valid_call("predict_velbrik"), "predictions": expected})
    FUNCTIONS["predict_velbrik"](**kw)
    assert capfd.readouterr().err == ""
    np.testing.assert_array_equal(kw["predictions"], expected)


def test_interaction_ids_are_compared_not_addressed(capfd):
    # The membership test only compares the ids stored in interactions, so
    # ids outside the catalogue are harmless there and not refused.
    kw = valid_call("fit_warp")
    kw["interactions"].indices[:] = np.sort(np.resize([-5, 10**6], kw["interactions"].nnz))
    assert FUNCTIONS["fit_warp"](**kw) is None
    assert capfd.readouterr().err == ""


MATRIX_ARGS = [
    (fn, name)
    for fn in FUNCTIONS
    for name, value in valid_call(fn).items()
    if isinstance(value, CSRMatrix)
]


@pytest.mark.parametrize("fn, name", MATRIX_ARGS)
@pytest.mark.parametrize("value", [-(2**31), -1, "nnz + 1", INT32_MAX])
@pytest.mark.parametrize("at", [1, -1])
def test_row_pointers_changed_after_construction(capfd, fn, name, value, at):
    # Extreme row pointers are refused without any arithmetic on them going
    # wrong (the sanitizer build checks that too).
    kw = valid_call(fn)
    if fn == "predict_velbrik":
        kw["user_ids"][:] = 0 if at == 1 else N_USERS - 1
        kw["item_ids"][:] = 0 if at == 1 else N_ITEMS - 1
    m = kw[name]
    m.indptr[at] = m.nnz + 1 if value == "nnz + 1" else value
    before = snapshots(kw)
    assert FUNCTIONS[fn](**kw) is None
    err = capfd.readouterr().err
    assert err.startswith(f"[ERROR] {fn}: {name} row ") and err.count("\n") == 1
    assert snapshots(kw) == before


# ---------------------------------------------------------------------------
# Team sizes

PARALLEL = ("predict_velbrik", "predict_ranks", "calculate_auc_from_rank", "fit_bpr", "top_n")

TEAM_CHILD = textwrap.dedent("""
    import json
    from tests.calls import FUNCTIONS, snapshots, valid_call
    untouched = {{}}
    for fn in {parallel!r}:
        for num_threads in {counts!r}:
            kw = valid_call(fn)
            kw["num_threads"] = num_threads
            before = snapshots(kw)
            FUNCTIONS[fn](**kw)
            untouched[f"{{fn}} {{num_threads}}"] = snapshots(kw) == before
    print(json.dumps(untouched))
""")


def run_teams(counts, **env):
    code = TEAM_CHILD.format(parallel=PARALLEL, counts=counts)
    run = run_python(code, env={**os.environ, "OPENBLAS_NUM_THREADS": "1", **env})
    assert run.returncode == 0, run.stderr
    return run.stderr.splitlines(), json.loads(run.stdout)


def test_the_thread_limit_is_a_few_times_the_processors():
    from orvane.models.velbrik.CLproximity import _native_auc, _native_bpr, _topn

    expected = max(
        256,
        4 * (len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()),
    )
    modules = (_native_scoring, _native_auc, _native_bpr, _topn)
    assert [m._thread_limit() for m in modules] == [expected] * 4


def test_absurd_team_sizes_are_refused_not_created():
    # 100000 threads made the OpenMP runtime end the process; a team at the
    # limit is still created.
    lines, untouched = run_teams((100000, THREAD_LIMIT))
    expected = []
    for fn in PARALLEL:
        expected.append(f"[ERROR] {fn}: num_threads must be <= {THREAD_LIMIT} (got 100000)")
        if fn == "fit_bpr":
            expected.append("[DEBUG] fit_bpr: OMP lock initialised")
    assert lines == expected
    assert untouched == {
        f"{fn} {n}": n == 100000 for fn in PARALLEL for n in (100000, THREAD_LIMIT)
    }


def test_an_absurd_openmp_default_is_refused_too():
    lines, untouched = run_teams((0,), OMP_NUM_THREADS=str(100000))
    assert lines == [
        f"[ERROR] {fn}: num_threads must be <= {THREAD_LIMIT} (got 0, which selects the OpenMP "
        f"default of 100000 threads)"
        for fn in PARALLEL
    ]
    assert untouched == {f"{fn} 0": True for fn in PARALLEL}


@pytest.mark.parametrize("fn", ["fit_warp", "fit_warp_kos"])
def test_single_threaded_trainers_take_any_seed_count(fn, capfd):
    # Their num_threads only sizes the seed draw: no team is created.
    kw = valid_call(fn)
    kw["num_threads"] = THREAD_LIMIT + 1
    FUNCTIONS[fn](**kw)
    assert "[ERROR]" not in capfd.readouterr().err
