"""predict_ranks: the counting rule, diagnostics, thread independence, and the
exact NumPy reference on random hybrid problems."""

import numpy as np
import pytest
import scipy.sparse as sp

from orvane.models.velbrik.CLproximity._native_auc import calculate_auc_from_rank
from orvane.models.velbrik.CLproximity._native_scoring import predict_ranks
from orvane.models.velbrik.CLproximity._native_state import CSRMatrix, FastVelbrik
from tests.problems import Problem, hybrid_features, make_problem, new_model
from tests.reference import representations, score_grid

A, B, X, Y = 0, 1, 2, 3
SCORES = [0.9, 0.5, 0.7, 0.5]  # A, B, X, Y


def interactions(rows, n_items):
    """users x items CSR keeping each row's order and repeats as given."""
    indptr = np.cumsum([0] + [len(r) for r in rows]).astype(np.int32)
    indices = np.array([i for r in rows for i in r], dtype=np.int32)
    return sp.csr_matrix(
        (np.ones(len(indices), np.float32), indices, indptr), shape=(len(rows), n_items)
    )


def bias_model(item_scores, n_users):
    """A model without latent components whose score of any user against item
    i is item_scores[i] exactly (identity features, user biases 0)."""
    n_items = len(item_scores)

    def side(biases):
        rows = len(biases)
        return [
            np.zeros((rows, 0), np.float32),
            np.ones((rows, 0), np.float32),
            np.zeros((rows, 0), np.float32),
            np.asarray(biases, np.float32),
            np.ones(rows, np.float32),
            np.zeros(rows, np.float32),
        ]

    model = FastVelbrik(
        *side(item_scores), *side(np.zeros(n_users)), 0, False, 0.05, 0.95, 1e-6, 10
    )
    item_features = CSRMatrix(sp.identity(n_items, np.float32, format="csr"))
    user_features = CSRMatrix(sp.identity(n_users, np.float32, format="csr"))
    return model, item_features, user_features


def run_bias(
    item_scores, test_rows, train_rows, on_entry=None, num_threads=1, n_items=None, verbose=False
):
    n_items = len(item_scores) if n_items is None else n_items
    model, item_features, user_features = bias_model(item_scores, len(test_rows))
    test = interactions(test_rows, n_items)
    ranks = np.zeros(test.nnz, np.float32) if on_entry is None else np.array(on_entry, np.float32)
    predict_ranks(
        item_features,
        user_features,
        CSRMatrix(test),
        CSRMatrix(interactions(train_rows, n_items)),
        ranks,
        model,
        num_threads,
        verbose,
    )
    return ranks


# ---------------------------------------------------------------------------
# Worked examples: catalogue A 0.9, B 0.5, X 0.7, Y 0.5


@pytest.mark.parametrize(
    "scores, test, train, on_entry, expected",
    [
        # Ties count against the positive: B is outscored by A, X and tied with Y.
        (SCORES, [[A, B]], [[]], None, [0, 3]),
        # X in the train row is not part of the catalogue.
        (SCORES, [[A, B]], [[X]], None, [0, 2]),
        # A test positive that is also a train positive never counts.
        (SCORES, [[A, B]], [[A]], None, [0, 2]),
        # Ranks are only ever incremented.
        (SCORES, [[A, B]], [[]], [5, 10], [5, 13]),
        # A duplicated test item: same count for both, never counting itself.
        (SCORES, [[A, B, B]], [[]], None, [0, 3, 3]),
        # Other positives of the same user take part like any item, in any order.
        (SCORES, [[B, X, A]], [[]], None, [3, 1, 0]),
        # A NaN catalogue item counts for nothing.
        ([0.9, 0.5, np.nan, 0.5], [[A, B]], [[]], None, [0, 2]),
        # A NaN positive receives nothing, and counts against nobody.
        ([0.9, np.nan, 0.7, 0.5], [[B, Y]], [[]], [1, 0], [1, 2]),
        # Several users, one with an empty test row (its neighbour's slots only).
        (SCORES, [[B], [], [Y, X]], [[], [A], [X]], None, [3, 2, 1]),
    ],
)
def test_worked_examples(scores, test, train, on_entry, expected):
    np.testing.assert_array_equal(
        run_bias(scores, test, train, on_entry), np.array(expected, np.float32)
    )


def test_catalogue_is_the_test_columns():
    # One column: the catalogue holds only the entry's own item, so the rank
    # keeps its value on entry although every other item outscores it.
    ranks = run_bias([0.1, 0.5, 0.7, 0.5], [[A]], [[]], on_entry=[10], n_items=1)
    np.testing.assert_array_equal(ranks, np.array([10], np.float32))


def test_increment_rounds_through_float32():
    # Each of the three increments is 1.0 added in double and rounded back to
    # float32; above 2^24 that is not the same as adding 3 once.
    on_entry = np.array([2**24, 2**24 + 2], np.float32)
    expected = on_entry.copy()
    for _ in range(3):  # A, X and Y count against B
        expected = (expected.astype(np.float64) + 1.0).astype(np.float32)
    ranks = run_bias(SCORES, [[B, B]], [[]], on_entry=on_entry)
    np.testing.assert_array_equal(ranks, expected)
    assert ranks[0] == 2**24 and np.float32(np.float64(2**24) + 3.0) != 2**24


# ---------------------------------------------------------------------------
# Diagnostics


def test_debug_lines(capfd):
    run_bias(SCORES, [[A, B], [X]], [[], []], num_threads=2, verbose=True)
    assert capfd.readouterr().err == (
        "[DEBUG] predict_ranks: n_users = 2 num_threads = 2\n"
        "[DEBUG] predict_ranks: max_row_width=2\n"
        "[DEBUG] predict_ranks: ranking complete\n"
    )
    run_bias(SCORES, [[A, B]], [[]], num_threads=2, verbose=False)
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("n_users, n_items", [(3, 4), (0, 4), (2, 0)])
@pytest.mark.parametrize("verbose", [False, True])
def test_no_test_interactions(capfd, n_users, n_items, verbose):
    ranks = np.full(3, 7.0, np.float32)
    model, item_features, user_features = bias_model(SCORES, max(n_users, 1))
    empty = CSRMatrix(sp.csr_matrix((n_users, n_items), dtype=np.float32))
    assert (
        predict_ranks(item_features, user_features, empty, empty, ranks, model, 1, verbose) is None
    )
    debug = (
        (
            f"[DEBUG] predict_ranks: n_users = {n_users} num_threads = 1\n"
            "[DEBUG] predict_ranks: max_row_width=0\n"
        )
        if verbose
        else ""
    )
    assert capfd.readouterr().err == debug + "[WARN] predict_ranks: no test interactions found\n"
    np.testing.assert_array_equal(ranks, np.full(3, 7.0, np.float32))


def bad_inputs():
    model, item_features, user_features = bias_model(SCORES, 2)
    test = CSRMatrix(interactions([[A, B], [X]], 4))
    train = CSRMatrix(interactions([[], []], 4))
    good = dict(
        item_features=item_features,
        user_features=user_features,
        test_interactions=test,
        train_interactions=train,
        ranks=np.zeros(3, np.float32),
        model=model,
        num_threads=1,
    )
    few_users = CSRMatrix(sp.identity(1, np.float32, format="csr"))
    return good, [
        ({"num_threads": -1}, "num_threads must be >= 0 (got -1)"),
        (
            {"ranks": np.zeros(2, np.float32)},
            "ranks has length 2, needs at least 3 (entries of test_interactions)",
        ),
        (
            {"user_features": few_users},
            "test_interactions has 2 rows, more than 1 (rows of user_features)",
        ),
        (
            {"train_interactions": CSRMatrix(interactions([[]], 4))},
            "test_interactions has 2 rows, more than 1 (rows of train_interactions)",
        ),
        (
            {"item_features": CSRMatrix(sp.identity(3, np.float32, format="csr"))},
            "test_interactions has 4 columns, more than 3 (rows of item_features)",
        ),
    ]


@pytest.mark.parametrize("case", range(5))
def test_rejected_inputs_leave_ranks_untouched(capfd, case):
    good, cases = bad_inputs()
    change, message = cases[case]
    args = {**good, **change}
    ranks = args["ranks"]
    ranks[:] = 4.0
    assert predict_ranks(**args) is None
    assert capfd.readouterr().err == f"[ERROR] predict_ranks: {message}\n"
    assert np.all(ranks == 4.0)


def test_test_item_outside_item_features(capfd):
    # CSRMatrix keeps the caller's index array, so a stored item can be moved
    # outside the catalogue after construction.
    model, item_features, user_features = bias_model(SCORES, 1)
    test_sp = interactions([[A, B]], 4)
    test = CSRMatrix(test_sp)
    test_sp.indices[1] = 7
    ranks = np.zeros(2, np.float32)
    predict_ranks(
        item_features, user_features, test, CSRMatrix(interactions([[]], 4)), ranks, model, 1
    )
    assert capfd.readouterr().err == (
        "[ERROR] predict_ranks: test_interactions stores column 7 at entry 1 (row 0), "
        "out of range [0, 4) (columns of test_interactions)\n"
    )
    assert np.all(ranks == 0.0)


def test_binding():
    good, _ = bad_inputs()
    assert predict_ranks.__doc__.startswith(
        "predict_ranks(CSRMatrix item_features, CSRMatrix user_features, CSRMatrix test_interactions, "
        "CSRMatrix train_interactions, flt[::1] ranks, FastVelbrik model, int num_threads, bool verbose=False)\n\n"
        "Compute the rank of every test-positive item for each user.\n"
    )
    assert predict_ranks.__module__ == "orvane.models.velbrik.CLproximity._native_scoring"
    with pytest.raises(
        TypeError, match=r"predict_ranks\(\) takes at least 7 positional arguments \(6 given\)"
    ):
        predict_ranks(*list(good.values())[:6])
    with pytest.raises(TypeError, match="Argument 'ranks' must not be None"):
        predict_ranks(**{**good, "ranks": None})
    with pytest.raises(TypeError, match=r"Argument 'test_interactions' has incorrect type"):
        predict_ranks(**{**good, "test_interactions": good["model"]})
    with pytest.raises(ValueError, match="expected 'flt' but got 'double'"):
        predict_ranks(**{**good, "ranks": np.zeros(3)})


# ---------------------------------------------------------------------------
# Random hybrid problems against the NumPy reference


def random_interactions(rng, n_users, n_items, max_test=5):
    """Train rows (ascending) and test rows: unordered, sometimes repeating an
    item or overlapping the train row, sometimes empty."""
    train, test = [], []
    for _ in range(n_users):
        train.append(
            sorted(rng.choice(n_items, size=rng.integers(0, n_items // 2), replace=False).tolist())
        )
        row = rng.choice(n_items, size=rng.integers(0, max_test), replace=True).tolist()
        if row and rng.random() < 0.3:
            row.append(row[0])
        test.append(row)
    return train, test


def reference_ranks(scores, train, test, on_entry):
    """The counting rule in plain NumPy over a full score matrix."""
    expected = on_entry.astype(np.float64)
    n_items = scores.shape[1]
    e = 0
    for u, row in enumerate(test):
        eligible = np.ones(n_items, bool)
        eligible[train[u]] = False
        for item in row:
            counts = eligible & (np.arange(n_items) != item) & (scores[u] >= scores[u, item])
            expected[e] += counts.sum()
            e += 1
    return expected.astype(np.float32)


def problem_scores(p):
    m = p.model
    users = representations(
        p.user_sp,
        np.asarray(m.user_feature_embeddings),
        np.asarray(m.user_feature_biases),
        m.user_scale,
    )
    items = representations(
        p.item_sp,
        np.asarray(m.item_feature_embeddings),
        np.asarray(m.item_feature_biases),
        m.item_scale,
    )
    return score_grid(users, items)


def random_case(seed, tied, n_items=31, max_test=5):
    p = make_problem(seed, n_users=23, n_items=n_items, n_components=5)
    p.model.user_scale = 0.75
    p.model.item_scale = 1.5
    if tied:
        # Few distinct scores: latent parts off, biases from a small set.
        rng = np.random.default_rng(seed + 100)
        np.asarray(p.model.item_feature_embeddings)[:] = 0.0
        biases = np.asarray(p.model.item_feature_biases)
        biases[:] = rng.choice([0.0, 0.5, 1.0], size=biases.shape)
    rng = np.random.default_rng(seed)
    train, test = random_interactions(rng, 23, n_items, max_test)
    on_entry = rng.integers(0, 4, size=sum(map(len, test))).astype(np.float32)
    return p, train, test, on_entry


@pytest.mark.parametrize("seed, tied", [(1, False), (2, False), (3, True)])
@pytest.mark.parametrize("num_threads", [0, 1, 2, 8])
def test_against_reference(seed, tied, num_threads):
    p, train, test, on_entry = random_case(seed, tied)
    scores = problem_scores(p)
    expected = reference_ranks(scores, train, test, on_entry)
    ranks = on_entry.copy()
    predict_ranks(
        p.item_features,
        p.user_features,
        CSRMatrix(interactions(test, 31)),
        CSRMatrix(interactions(train, 31)),
        ranks,
        p.model,
        num_threads,
    )
    np.testing.assert_array_equal(ranks, expected, strict=True)


@pytest.mark.parametrize("seed, tied", [(6, False), (7, True)])
@pytest.mark.parametrize("num_threads", [1, 2, 4])
@pytest.mark.parametrize("n_items, max_test", [(150, 120), (12000, 6)])
def test_wide_rows_against_reference(seed, tied, num_threads, n_items, max_test):
    """Users with many test positives (up to 120 of 150 items) take the
    sorted-histogram counting path, the rest the direct one; a catalogue of
    12000 items is scored in several blocks."""
    p, train, test, on_entry = random_case(seed, tied, n_items=n_items, max_test=max_test)
    if max_test > 60:
        assert max(map(len, test)) > 60
    expected = reference_ranks(problem_scores(p), train, test, on_entry)
    ranks = on_entry.copy()
    predict_ranks(
        p.item_features,
        p.user_features,
        CSRMatrix(interactions(test, n_items)),
        CSRMatrix(interactions(train, n_items)),
        ranks,
        p.model,
        num_threads,
    )
    np.testing.assert_array_equal(ranks, expected, strict=True)


# ---------------------------------------------------------------------------
# End to end: ranks, then per-user AUC


def roc_auc(scores, positives, negatives):
    """ROC-AUC of one user straight from the scores: the fraction of
    (positive, negative) pairs in which the positive scores higher (a tie
    counts as a loss)."""
    if len(positives) == 0 or len(negatives) == 0:
        return 0.5
    return float(np.mean(scores[positives][:, None] > scores[negatives][None, :]))


def distinct_problem(seed, n_users, n_items, n_components):
    """A hybrid problem whose feature weights are all non-zero, so that no two
    items share a representation and a user's scores are almost surely
    distinct."""
    rng = np.random.default_rng(seed)
    user_sp = hybrid_features(rng, n_users, 3)
    item_sp = hybrid_features(rng, n_items, 4)
    for m in (user_sp, item_sp):
        m.data[m.data == 0] = 1.25
    model = new_model(item_sp.shape[1], user_sp.shape[1], n_components, rng)
    return Problem(item_sp, user_sp, CSRMatrix(item_sp), CSRMatrix(user_sp), model, n_components)


@pytest.mark.parametrize("seed, tied", [(4, False), (5, False), (8, True), (9, True)])
@pytest.mark.parametrize("num_threads", [1, 2])
def test_ranks_then_auc(seed, tied, num_threads):
    n_users, n_items = 30, 37
    rng = np.random.default_rng(seed)
    train, test = [], []
    for _ in range(n_users - 1):
        perm = rng.permutation(n_items)
        k_train, k_test = rng.integers(0, 12), rng.integers(0, 6)
        train.append(sorted(perm[:k_train].tolist()))
        test.append(perm[k_train : k_train + k_test].tolist())
    train.append(list(range(n_items - 1)))  # a user without negatives
    test.append([n_items - 1])
    train_sp = interactions(train, n_items)
    test_sp = interactions(test, n_items)
    p = distinct_problem(seed, n_users, n_items, 6)
    if tied:
        # Few distinct scores, so that positives tie with one another and
        # with negatives: latent parts off, item biases from a small set.
        np.asarray(p.model.item_feature_embeddings)[:] = 0.0
        np.asarray(p.model.item_feature_biases)[:] = rng.choice(
            [0.0, 0.5, 1.0], size=p.model.item_feature_biases.shape
        )
    scores = problem_scores(p)

    # The ranks are the values of a matrix with the test matrix's structure.
    rank_matrix = CSRMatrix(
        sp.csr_matrix(
            (np.zeros(test_sp.nnz, np.float32), test_sp.indices, test_sp.indptr),
            shape=test_sp.shape,
        )
    )
    rank_data = rank_matrix.values
    predict_ranks(
        p.item_features,
        p.user_features,
        CSRMatrix(test_sp),
        CSRMatrix(train_sp),
        rank_data,
        p.model,
        num_threads,
    )
    auc = np.full(n_users, -1.0, np.float32)
    num_train_positives = np.diff(train_sp.indptr).astype(np.int32)
    calculate_auc_from_rank(rank_matrix, num_train_positives, rank_data, auc, num_threads)

    tied_positives = 0
    for u in range(n_users):
        positives = np.array(test[u], dtype=int)
        negatives = np.setdiff1d(
            np.arange(n_items), np.concatenate([train[u], test[u]]).astype(int)
        )
        tied_positives += len(np.unique(scores[u, positives])) < len(positives)
        assert auc[u] == pytest.approx(roc_auc(scores[u], positives, negatives), abs=1e-6), u
    assert auc[n_users - 1] == 0.5
    assert (tied_positives > 0) == tied
