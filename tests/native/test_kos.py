"""k-OS WARP epoch (`fit_warp_kos`): choice of the k-th best sampled positive,
negative search, rank-based loss, updates and folds, checked bit for bit
against the NumPy reference; diagnostics; refused limits; learning."""

import math

import numpy as np
import pytest
import scipy.sparse as sp

from orvane.models.velbrik.CLproximity import _native_kos as kos
from orvane.models.velbrik.CLproximity._native_state import FastVelbrik
from tests import reference as ref
from tests.problems import kos_fit, make_problem, new_model
from tests.support import in_fresh_thread

f32 = np.float32
INT32_MAX = np.iinfo(np.int32).max


# ---------------------------------------------------------------------------
# Helpers


def csr_rows(rows, n_cols):
    """A CSR matrix from per-row column lists (kept as given, repeats included)."""
    indptr = np.cumsum([0] + [len(r) for r in rows]).astype(np.int32)
    indices = np.array([c for r in rows for c in r], dtype=np.int32)
    return sp.csr_matrix(
        (np.ones(len(indices), np.float32), indices, indptr), shape=(len(rows), n_cols)
    )


def reference_step(m, item_sp, user_sp, user, pos_id, neg_id, loss, item_alpha, user_alpha):
    """A single update of (user, pos_id, neg_id) followed by the folds of an epoch."""
    u, p, q = (
        ref.user_repr(m, user_sp, user),
        ref.item_repr(m, item_sp, pos_id),
        ref.item_repr(m, item_sp, neg_id),
    )
    ref.update_triple(
        m, item_sp, user_sp, user, pos_id, neg_id, u, p, q, loss, item_alpha, user_alpha
    )
    ref.fold_if_needed(m)
    ref.fold_scales(m)


def random_interactions(rng, n_users, n_items, empty=()):
    rows = [
        [] if u in empty else sorted(rng.choice(n_items, size=rng.integers(1, 6), replace=False))
        for u in range(n_users)
    ]
    return csr_rows(rows, n_items)


def scored_catalogue(rows, positive_scores, negative_score, max_sampled):
    """User 0 (one feature) against `rows` items whose scores are fixed:
    positive item p scores positive_scores[p]; every other item shares one
    feature row and scores negative_score, so every negative updates alike."""
    pos_ids = sorted(positive_scores)
    feature_of = np.zeros(rows, np.int32)
    for j, p in enumerate(pos_ids):
        feature_of[p] = j + 1
    item_sp = sp.csr_matrix(
        (np.ones(rows, f32), feature_of, np.arange(rows + 1, dtype=np.int32)),
        shape=(rows, len(pos_ids) + 1),
    )
    user_sp = sp.csr_matrix(np.ones((1, 1), f32))
    # The user's representation is (1, 0.5 | 0): an item with embedding
    # (s - 0.25, 0.5) or (s + 0.25, -0.5) and bias 0 scores s exactly.
    item_emb = np.zeros((len(pos_ids) + 1, 2), f32)
    item_emb[0] = (negative_score + 0.25, -0.5)
    for j, p in enumerate(pos_ids):
        item_emb[j + 1] = (positive_scores[p] - 0.25, 0.5)
    n_if = len(pos_ids) + 1

    def acc(shape, v):
        return np.full(shape, v, f32)

    model = FastVelbrik(
        item_emb,
        acc((n_if, 2), 1.0),
        acc((n_if, 2), 0.0),
        acc(n_if, 0.0),
        acc(n_if, 1.0),
        acc(n_if, 0.0),
        np.array([[1.0, 0.5]], f32),
        acc((1, 2), 1.0),
        acc((1, 2), 0.0),
        acc(1, 0.0),
        acc(1, 1.0),
        acc(1, 0.0),
        2,
        False,
        0.05,
        0.95,
        1e-6,
        max_sampled,
    )
    negative = next(i for i in range(rows) if i not in positive_scores)
    return item_sp, user_sp, model, negative


# ---------------------------------------------------------------------------
# The whole epoch, bit for bit


@pytest.mark.parametrize("adadelta", [False, True])
@pytest.mark.parametrize("start_scale", [1.0, 1000000.0])
def test_epochs_match_reference(adadelta, start_scale):
    """Two consecutive epochs on one thread (the draws continue from call to
    call), users without positives and repeated visits included; a starting
    scale at the fold threshold makes the first update fold during the loop."""
    rng = np.random.default_rng(5)
    pb = make_problem(
        seed=5, n_users=8, n_items=30, n_components=3, adadelta=adadelta, max_sampled=6
    )
    model = pb.model
    for name in (
        "item_feature_embeddings",
        "item_feature_biases",
        "user_feature_embeddings",
        "user_feature_biases",
    ):
        arr = getattr(model, name)
        arr[...] = (arr.astype(np.float64) / start_scale).astype(f32)
    model.item_scale = model.user_scale = start_scale
    data_sp = random_interactions(rng, 8, 30, empty=(3,))
    user_ids = np.array([0, 1, 2, 3, 4, 5, 6, 7, 2, 5], np.int32)
    shuffles = [rng.permutation(10).astype(np.int32) for _ in range(2)]
    kw = dict(k=2, n=3, item_alpha=0.01, user_alpha=0.02)

    m = ref.model_arrays(model)
    draws = ref.PCG32()
    for shuffle in shuffles:
        ref.kos_epoch(
            m,
            pb.item_sp,
            pb.user_sp,
            data_sp,
            user_ids,
            shuffle,
            kw["k"],
            kw["n"],
            kw["item_alpha"],
            kw["user_alpha"],
            draws,
        )

    def epochs():
        for shuffle in shuffles:
            assert kos_fit(pb.item_sp, pb.user_sp, data_sp, model, user_ids, shuffle, **kw) is None

    in_fresh_thread(epochs)
    ref.assert_model_equal(model, m)


# ---------------------------------------------------------------------------
# Choice of the positive


@pytest.mark.parametrize(
    "scores, k, chosen",
    [
        ({2: 3.0, 5: 1.5}, 1, 2),  # k = 1: the highest-scoring sampled positive
        ({2: 3.0, 5: 1.5}, 100, 5),  # k = m: the lowest
        ({2: 3.0, 5: 1.5}, 1000, 5),  # k beyond m: the lowest as well
        ({2: 1.5, 5: 3.0}, 1000, 2),
        ({2: 2.0, 5: 2.0}, 1, 2),  # equal scores: ordered by item id
        ({2: 2.0, 5: 2.0}, 100, 5),
    ],
)
def test_kth_best_of_sampled_positives(scores, k, chosen):
    """The user's row lists each of two positives 50 times, so 100 draws
    contain both (all but surely).  All negatives violate and share one row,
    and with 2 draws at most over 44055 items the loss is capped at 10."""
    rows = 22027 * 2 + 1
    item_sp, user_sp, model, negative = scored_catalogue(rows, scores, 100.0, max_sampled=2)
    data_sp = csr_rows([[2] * 50 + [5] * 50], rows)
    m = ref.model_arrays(model)
    kos_fit(item_sp, user_sp, data_sp, model, [0], k=k, n=100, item_alpha=0.01, user_alpha=0.02)
    reference_step(m, item_sp, user_sp, 0, chosen, negative, 10.0, 0.01, 0.02)
    ref.assert_model_equal(model, m)


@pytest.mark.parametrize(
    "positives, variants",
    [
        ([1, 4, 7, 11], [(1, 1), (2, 1), (50, 1)]),  # n = 1: one random positive, whatever k
        ([6], [(1, 1), (1, 5), (3, 5)]),  # one positive: drawn once and used
    ],
)
def test_variants_that_train_alike(positives, variants):
    """Calls on fresh threads (same draws) that must give identical models."""
    pb0 = make_problem(seed=2, n_users=3, n_items=15)
    data_sp = csr_rows([[], positives, []], 15)
    results = []
    for k, n in variants:
        pb = make_problem(seed=2, n_users=3, n_items=15)
        in_fresh_thread(
            lambda: kos_fit(
                pb.item_sp,
                pb.user_sp,
                data_sp,
                pb.model,
                [1, 1, 1],
                k=k,
                n=n,
                item_alpha=0.01,
                user_alpha=0.01,
            )
        )
        results.append(ref.model_arrays(pb.model))
    assert not np.array_equal(
        results[0]["user_feature_embeddings"], pb0.model.user_feature_embeddings
    )
    for other in results[1:]:
        for name, value in results[0].items():
            np.testing.assert_array_equal(other[name], value, err_msg=name, strict=True)


def test_user_without_positives_draws_nothing_and_touches_nothing():
    pb = make_problem(seed=3, n_users=4, n_items=12)
    data_sp = csr_rows([[], [2, 5, 9], [], [1]], 12)
    before = ref.model_arrays(pb.model)
    kos_fit(
        pb.item_sp,
        pb.user_sp,
        data_sp,
        pb.model,
        [0, 2, 0],
        k=1,
        n=2,
        item_alpha=0.1,
        user_alpha=0.1,
    )
    ref.assert_model_equal(pb.model, before)

    # A visit to a user without positives leaves the draws where they were.
    results = []
    for user_ids in ([0, 1, 2, 3], [1, 3]):
        pb = make_problem(seed=3, n_users=4, n_items=12)
        in_fresh_thread(
            lambda: kos_fit(
                pb.item_sp,
                pb.user_sp,
                data_sp,
                pb.model,
                user_ids,
                k=1,
                n=2,
                item_alpha=0.1,
                user_alpha=0.1,
            )
        )
        results.append(ref.model_arrays(pb.model))
    for name, value in results[0].items():
        np.testing.assert_array_equal(results[1][name], value, err_msg=name, strict=True)
    assert not np.array_equal(
        results[0]["user_feature_embeddings"], before["user_feature_embeddings"]
    )


# ---------------------------------------------------------------------------
# Negative search and loss


def arrange_first_draws(rows, choose):
    """Applies choose to the first 20 negative draws of a fresh thread whose
    user has one positive (one positive draw first)."""
    draws = ref.PCG32()
    draws.below(1)
    return choose([draws.below(rows) for _ in range(20)])


@pytest.mark.parametrize(
    "rows, expected_loss",
    [
        (1001, math.log(1000)),  # violating negative at the first draw
        (22027, math.log(22026)),  # just below the cap
        (100000, 10.0),  # log(99999) capped
    ],
)
def test_loss_of_a_first_draw(rows, expected_loss):
    # The positive is an item that the first negative draw does not hit.
    positive = arrange_first_draws(rows, lambda d: (d[0] + 1) % rows)
    item_sp, user_sp, model, negative = scored_catalogue(rows, {positive: 2.0}, 5.0, max_sampled=1)
    data_sp = csr_rows([[positive]], rows)
    m = ref.model_arrays(model)
    in_fresh_thread(
        lambda: kos_fit(
            item_sp, user_sp, data_sp, model, [0], k=1, n=1, item_alpha=0.01, user_alpha=0.02
        )
    )
    reference_step(m, item_sp, user_sp, 0, positive, negative, expected_loss, 0.01, 0.02)
    ref.assert_model_equal(model, m)


@pytest.mark.parametrize("adadelta", [False, True])
def test_zero_loss_after_more_draws_than_rows_minus_one(adadelta):
    """Three items: the positive, one that scores too low, one that violates;
    the violating one is drawn third at the earliest, so floor(2 / draws) is 0.
    The updates still run (alpha factors, adadelta decay, scale bookkeeping)."""
    violating = arrange_first_draws(3, lambda d: ({0, 1, 2} - {d[0], d[1]}).pop())
    assert arrange_first_draws(3, lambda d: violating in d)  # found within max_sampled
    positive, low = sorted({0, 1, 2} - {violating})
    item_sp = sp.csr_matrix(np.eye(3, dtype=f32))
    user_sp = sp.csr_matrix(np.ones((1, 1), f32))
    model = new_model(
        3, 1, 2, np.random.default_rng(1), adadelta=adadelta, max_sampled=20, step_init=0.5
    )
    model.item_feature_biases[:] = 0.0
    model.item_feature_embeddings[:] = 0.0
    model.item_feature_biases[violating] = 1.0
    model.item_feature_biases[low] = -5.0
    data_sp = csr_rows([[positive]], 3)
    m = ref.model_arrays(model)
    in_fresh_thread(
        lambda: kos_fit(
            item_sp, user_sp, data_sp, model, [0], k=1, n=1, item_alpha=0.3, user_alpha=0.2
        )
    )
    reference_step(m, item_sp, user_sp, 0, positive, violating, 0.0, 0.3, 0.2)
    ref.assert_model_equal(model, m)


@pytest.mark.parametrize("case", ["max_sampled 0", "no violating negative"])
def test_no_update_and_a_final_fold(case):
    """Without a violating negative nothing is stepped; the final fold still
    divides the parameters by the scales the call started with."""
    if case == "max_sampled 0":
        pb = make_problem(seed=4, n_users=5, n_items=10, max_sampled=0)
        item_sp, user_sp, model = pb.item_sp, pb.user_sp, pb.model
        data_sp = random_interactions(np.random.default_rng(4), 5, 10)
        user_ids = [0, 1, 2, 3, 4]
    else:
        item_sp, user_sp, model, _ = scored_catalogue(40, {3: 2.0, 9: 4.0}, 0.5, max_sampled=30)
        data_sp = csr_rows([[3, 9]], 40)
        user_ids = [0, 0]
    model.item_scale, model.user_scale = 2.0, 4.0
    m = ref.model_arrays(model)
    kos_fit(item_sp, user_sp, data_sp, model, user_ids, k=2, n=2, item_alpha=0.1, user_alpha=0.1)
    ref.fold_scales(m)
    ref.assert_model_equal(model, m)


# ---------------------------------------------------------------------------
# Refused limits, empty input, random_state


@pytest.mark.parametrize(
    "k, n, items, line",
    [
        (0, 3, 10, "[ERROR] fit_warp_kos: k must be >= 1 (got 0)\n"),
        (-2, 3, 10, "[ERROR] fit_warp_kos: k must be >= 1 (got -2)\n"),
        (1, 0, 10, "[ERROR] fit_warp_kos: n must be >= 1 (got 0)\n"),
        (1, -7, 10, "[ERROR] fit_warp_kos: n must be >= 1 (got -7)\n"),
        (1, 3, 0, "[ERROR] fit_warp_kos: item_features must have at least one row (got rows=0)\n"),
        (
            0,
            0,
            0,
            "[ERROR] fit_warp_kos: k must be >= 1 (got 0)\n"
            "[ERROR] fit_warp_kos: n must be >= 1 (got 0)\n"
            "[ERROR] fit_warp_kos: item_features must have at least one row (got rows=0)\n",
        ),
    ],
)
def test_refused_limits(capfd, k, n, items, line):
    """Each offending value is named; nothing is stepped and nothing folded
    (the scales stay as they were), and random_state has still advanced."""
    pb = make_problem(seed=6, n_users=3, n_items=10)
    item_sp = pb.item_sp if items else sp.csr_matrix((0, pb.item_sp.shape[1]), dtype=f32)
    data_sp = csr_rows([[1, 2], [3], [4, 8]], 10)
    pb.model.item_scale, pb.model.user_scale = 2.0, 3.0
    before = ref.model_arrays(pb.model)
    rs, twin = np.random.RandomState(9), np.random.RandomState(9)
    capfd.readouterr()
    assert (
        kos_fit(
            item_sp,
            pb.user_sp,
            data_sp,
            pb.model,
            [0, 1, 2],
            k=k,
            n=n,
            num_threads=3,
            random_state=rs,
        )
        is None
    )
    assert capfd.readouterr().err == line
    ref.assert_model_equal(pb.model, before)
    twin.randint(0, INT32_MAX, size=3)
    assert rs.randint(0, 1000) == twin.randint(0, 1000)


@pytest.mark.parametrize("verbose", [False, True])
def test_empty_input_comes_before_the_limits(capfd, verbose):
    pb = make_problem(seed=6)
    before = ref.model_arrays(pb.model)
    capfd.readouterr()
    kos_fit(
        pb.item_sp,
        pb.user_sp,
        csr_rows([[]] * 7, 9),
        pb.model,
        [],
        k=0,
        n=0,
        num_threads=2,
        verbose=verbose,
    )
    debug = "[DEBUG] fit_warp_kos: no_examples=0 k=0 n=0 num_threads=2\n" if verbose else ""
    assert capfd.readouterr().err == debug + "[WARN] fit_warp_kos: no_examples=0, skipping\n"
    ref.assert_model_equal(pb.model, before)


@pytest.mark.parametrize("verbose", [False, True])
def test_diagnostics_of_an_epoch(capfd, verbose):
    pb = make_problem(seed=7)
    data_sp = random_interactions(np.random.default_rng(7), 7, 9)
    capfd.readouterr()
    kos_fit(
        pb.item_sp,
        pb.user_sp,
        data_sp,
        pb.model,
        [0, 3, 5],
        k=2,
        n=4,
        num_threads=5,
        verbose=verbose,
    )
    expected = (
        (
            "[DEBUG] fit_warp_kos: no_examples=3 k=2 n=4 num_threads=5\n"
            "[DEBUG] fit_warp_kos: OMP lock initialised\n"
            "[DEBUG] fit_warp_kos: epoch complete\n"
        )
        if verbose
        else ""
    )
    assert capfd.readouterr().err == expected


def test_learning_rate_and_random_state_change_nothing():
    pb = make_problem(seed=8)
    data_sp = random_interactions(np.random.default_rng(8), 7, 9)
    results = []
    for lr, seed in ((0.05, 1), (7.0, 2)):
        model = make_problem(seed=8).model
        in_fresh_thread(
            lambda: kos_fit(
                pb.item_sp,
                pb.user_sp,
                data_sp,
                model,
                [0, 1, 2, 3, 4, 5, 6],
                k=2,
                n=3,
                learning_rate=lr,
                random_state=np.random.RandomState(seed),
                item_alpha=0.01,
                user_alpha=0.01,
            )
        )
        results.append(ref.model_arrays(model))
    for name, value in results[0].items():
        np.testing.assert_array_equal(results[1][name], value, err_msg=name, strict=True)


class RecordingState:
    def __init__(self):
        self.calls = []

    def randint(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return np.arange(kwargs["size"], dtype=np.int64)


def test_seed_draw_uses_np_as_bound_at_call_time(monkeypatch):
    class FakeInfo:
        max = 77

    class FakeNumpy:
        int32, uintc = np.int32, np.uintc

        @staticmethod
        def iinfo(t):
            assert t is np.int32
            return FakeInfo

    pb = make_problem(seed=9)
    rs = RecordingState()
    kos_fit(
        pb.item_sp,
        pb.user_sp,
        csr_rows([[1]] * 7, 9),
        pb.model,
        [0],
        num_threads=4,
        random_state=rs,
    )
    assert rs.calls == [((0, INT32_MAX), {"size": 4})]
    monkeypatch.setattr(kos, "np", FakeNumpy)
    kos_fit(
        pb.item_sp,
        pb.user_sp,
        csr_rows([[1]] * 7, 9),
        pb.model,
        [0],
        num_threads=2,
        random_state=rs,
    )
    assert rs.calls[1] == ((0, 77), {"size": 2})


@pytest.mark.parametrize(
    "random_state, num_threads, exc",
    [
        (object(), 1, AttributeError),
        (np.random.RandomState(0), -1, ValueError),
    ],
)
def test_seed_draw_errors_propagate(capfd, random_state, num_threads, exc):
    pb = make_problem(seed=10)
    before = ref.model_arrays(pb.model)
    capfd.readouterr()
    with pytest.raises(exc):
        kos_fit(
            pb.item_sp,
            pb.user_sp,
            csr_rows([[1]] * 7, 9),
            pb.model,
            [0],
            num_threads=num_threads,
            random_state=random_state,
            verbose=True,
        )
    assert (
        capfd.readouterr().err
        == f"[DEBUG] fit_warp_kos: no_examples=1 k=1 n=1 num_threads={num_threads}\n"
    )
    ref.assert_model_equal(pb.model, before)


def test_module_surface():
    doc = kos.fit_warp_kos.__doc__.split("\n")
    assert doc[0] == (
        "fit_warp_kos(CSRMatrix item_features, CSRMatrix user_features, CSRMatrix data, "
        "int[::1] user_ids, int[::1] shuffle_indices, FastVelbrik model, double learning_rate, "
        "double item_alpha, double user_alpha, int k, int n, int num_threads, random_state, "
        "bool verbose=False)"
    )
    assert doc[1:4] == ["", "One epoch of WARP-kOS.", ""]
    assert kos.fit_warp_kos.__module__ == "orvane.models.velbrik.CLproximity._native_kos"
    assert kos.np is np and kos.SCALE_FOLD_THRESHOLD == 1000000.0
    with pytest.raises(
        TypeError, match=r"^fit_warp_kos\(\) takes at least 13 positional arguments \(12 given\)$"
    ):
        kos.fit_warp_kos(*range(12))
    with pytest.raises(
        TypeError, match=r"^fit_warp_kos\(\) takes at most 14 positional arguments \(15 given\)$"
    ):
        kos.fit_warp_kos(*range(15))


# ---------------------------------------------------------------------------
# Learning


def test_training_raises_auc_on_planted_groups():
    """Users and items fall into four groups and users like items of their own
    group; held-out positives must climb above the items of other groups."""
    rng = np.random.default_rng(11)
    n_users, n_items, groups = 48, 64, 4
    train, test = [], []
    for u in range(n_users):
        own = rng.permutation([i for i in range(n_items) if i % groups == u % groups])
        train.append(sorted(own[:8]))
        test.append(sorted(own[8:12]))
    data_sp = csr_rows(train, n_items)
    item_sp = sp.csr_matrix(np.eye(n_items, dtype=f32))
    user_sp = sp.csr_matrix(np.eye(n_users, dtype=f32))
    model = new_model(n_items, n_users, 8, rng, scale=0.1, learning_rate=0.1, max_sampled=20)

    def mean_auc():
        s = (
            model.user_feature_embeddings @ model.item_feature_embeddings.T
            + model.item_feature_biases[None, :]
        ).astype(np.float64)
        aucs = []
        for u in range(n_users):
            neg = np.flatnonzero(np.arange(n_items) % groups != u % groups)
            pos_s, neg_s = s[u, test[u]][:, None], s[u, neg][None, :]
            aucs.append(np.mean((pos_s > neg_s) + 0.5 * (pos_s == neg_s)))
        return float(np.mean(aucs))

    before = mean_auc()
    user_ids = np.tile(np.arange(n_users, dtype=np.int32), 4)
    for _ in range(20):
        kos_fit(
            item_sp,
            user_sp,
            data_sp,
            model,
            user_ids,
            rng.permutation(len(user_ids)),
            k=2,
            n=4,
            item_alpha=1e-4,
            user_alpha=1e-4,
        )
    after = mean_auc()
    assert before < 0.6 and after > 0.85, (before, after)
