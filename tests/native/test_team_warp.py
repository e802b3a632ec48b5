"""_team_warp: the WARP and k-OS epochs over a thread team.

With one thread an epoch must be the sequential trainer's, bit for bit, when
that trainer's candidate generator is seeded alike (_seed_generator), and both
must follow the NumPy reference epoch drawing from the seeded generator.  With
two threads the epochs share one model without locks; they are checked for
completing with a sound model (the sanitizer build races them, make tsan).
"""

import numpy as np
import pytest
import scipy.sparse as sp

from orvane.models.velbrik.CLproximity import _native_bpr, _native_kos, _native_warp, _team_warp
from orvane.models.velbrik.CLproximity._native_state import CSRMatrix
from tests import reference as ref
from tests.calls import snapshots
from tests.problems import hybrid_epoch, kos_fit, make_problem, warp_fit
from tests.support import in_fresh_thread

SEED = 0x0123456789ABCDEF
RULES = {
    "adagrad": dict(),
    "adadelta": dict(adadelta=True, step_init=0.05, rho=0.9, epsilon=1e-4),
}


def team_warp(
    epoch, model, item_alpha=0.0, user_alpha=0.0, *, num_threads=1, seed=SEED, verbose=False
):
    return _team_warp.fit_warp(
        *epoch.csr,
        epoch.user_ids,
        epoch.item_ids,
        epoch.Y,
        epoch.weight,
        epoch.shuffle,
        model,
        item_alpha,
        user_alpha,
        num_threads,
        seed,
        verbose,
    )


def team_kos(
    item_sp,
    user_sp,
    data_sp,
    model,
    user_ids,
    shuffle,
    *,
    k,
    n,
    item_alpha=0.0,
    user_alpha=0.0,
    num_threads=1,
    seed=SEED,
):
    return _team_warp.fit_warp_kos(
        CSRMatrix(item_sp),
        CSRMatrix(user_sp),
        CSRMatrix(data_sp),
        np.asarray(user_ids, np.int32),
        np.asarray(shuffle, np.int32),
        model,
        item_alpha,
        user_alpha,
        k,
        n,
        num_threads,
        seed,
    )


def assert_bits_equal(model, other):
    for name in ref.MODEL_ARRAYS:
        np.testing.assert_array_equal(
            np.asarray(getattr(model, name)).view(np.uint32),
            np.asarray(getattr(other, name)).view(np.uint32),
            err_msg=name,
        )
    for name in ref.MODEL_SCALARS:
        assert getattr(model, name) == getattr(other, name), name


def kos_data(rng, n_users, n_items):
    rows = [
        sorted(rng.choice(n_items, size=rng.integers(0, 15), replace=False)) for _ in range(n_users)
    ]
    indptr = np.cumsum([0] + [len(r) for r in rows]).astype(np.int32)
    indices = np.concatenate([np.asarray(r, np.int32) for r in rows])
    return sp.csr_matrix(
        (np.ones(indptr[-1], np.float32), indices, indptr), shape=(n_users, n_items)
    )


# ---------------------------------------------------------------------------
# One thread: the sequential epoch


@pytest.mark.parametrize("alphas", [(0.0, 0.0), (0.3, 0.6)])
@pytest.mark.parametrize("n_components", [5, 13])
@pytest.mark.parametrize("rule", RULES)
def test_one_thread_is_the_seeded_sequential_warp_epoch(rule, n_components, alphas):
    def problem():
        return make_problem(
            seed=31,
            n_users=10,
            n_items=40,
            n_components=n_components,
            max_sampled=19,
            **RULES[rule],
        )

    team_problem, sequential_problem = problem(), problem()
    epoch = hybrid_epoch(5, team_problem, 10, 40)
    expected = ref.model_arrays(team_problem.model)
    trace, _ = ref.warp_epoch(epoch, expected, ref.PCG32.seeded(SEED), *alphas)
    assert len({loss for _, _, loss in trace}) > 3  # accepted early and late, and none

    team_warp(epoch, team_problem.model, *alphas)
    ref.assert_model_equal(team_problem.model, expected)

    def sequential():
        _native_warp._seed_generator(SEED)
        warp_fit(epoch, sequential_problem.model, *alphas)

    in_fresh_thread(sequential)
    assert_bits_equal(team_problem.model, sequential_problem.model)


@pytest.mark.parametrize("n_components", [5, 13])
@pytest.mark.parametrize("rule", RULES)
def test_one_thread_is_the_seeded_sequential_kos_epoch(rule, n_components):
    rng = np.random.default_rng(32)

    def problem():
        return make_problem(
            seed=32, n_users=8, n_items=40, n_components=n_components, max_sampled=11, **RULES[rule]
        )

    team_problem, sequential_problem = problem(), problem()
    data_sp = kos_data(rng, 8, 40)
    user_ids = np.array([0, 1, 2, 3, 4, 5, 6, 7, 2, 5, 1], np.int32)
    shuffle = rng.permutation(len(user_ids)).astype(np.int32)
    expected = ref.model_arrays(team_problem.model)
    ref.kos_epoch(
        expected,
        team_problem.item_sp,
        team_problem.user_sp,
        data_sp,
        user_ids,
        shuffle,
        3,
        11,
        0.2,
        0.4,
        ref.PCG32.seeded(SEED),
    )

    team_kos(
        team_problem.item_sp,
        team_problem.user_sp,
        data_sp,
        team_problem.model,
        user_ids,
        shuffle,
        k=3,
        n=11,
        item_alpha=0.2,
        user_alpha=0.4,
    )
    ref.assert_model_equal(team_problem.model, expected)

    def sequential():
        _native_kos._seed_generator(SEED)
        kos_fit(
            sequential_problem.item_sp,
            sequential_problem.user_sp,
            data_sp,
            sequential_problem.model,
            user_ids,
            shuffle,
            k=3,
            n=11,
            item_alpha=0.2,
            user_alpha=0.4,
        )

    in_fresh_thread(sequential)
    assert_bits_equal(team_problem.model, sequential_problem.model)


@pytest.mark.parametrize("trainer", ["warp", "kos"])
def test_the_seed_decides_the_candidates(trainer):
    """The same seed gives the same model, another seed another one."""
    models = []
    for seed in (SEED, SEED, SEED + 1):
        problem = make_problem(seed=33, n_users=10, n_items=40, n_components=6, max_sampled=19)
        if trainer == "warp":
            team_warp(hybrid_epoch(6, problem, 10, 40), problem.model, 0.1, 0.1, seed=seed)
        else:
            data_sp = kos_data(np.random.default_rng(33), 10, 40)
            team_kos(
                problem.item_sp,
                problem.user_sp,
                data_sp,
                problem.model,
                np.arange(10),
                np.arange(10),
                k=2,
                n=4,
                seed=seed,
            )
        models.append(problem.model)
    assert_bits_equal(models[0], models[1])
    assert not np.array_equal(models[0].item_feature_embeddings, models[2].item_feature_embeddings)


@pytest.mark.parametrize("module", [_native_warp, _native_kos])
def test_seeding_restarts_the_sequential_generator(module):
    """After _seed_generator the generator draws PCG32's sequence for that
    seed, whatever was drawn on the thread before; the largest seed is taken."""
    problem = make_problem(seed=34, n_users=10, n_items=40, n_components=4, max_sampled=19)
    epoch = hybrid_epoch(7, problem, 10, 40)

    def epoch_after(seed, draws_before):
        model = make_problem(seed=34, n_users=10, n_items=40, n_components=4, max_sampled=19).model

        def run():
            for _ in range(draws_before):  # the generator moves on from call to call
                warp_fit(epoch, make_problem(seed=35).model) if module is _native_warp else kos_fit(
                    problem.item_sp,
                    problem.user_sp,
                    epoch.inter_sp,
                    make_problem(seed=35).model,
                    [0, 1],
                )
            module._seed_generator(seed)
            if module is _native_warp:
                warp_fit(epoch, model)
            else:
                kos_fit(
                    problem.item_sp, problem.user_sp, epoch.inter_sp, model, np.arange(10), k=2, n=4
                )
            return model

        return in_fresh_thread(run)

    assert_bits_equal(epoch_after(SEED, 0), epoch_after(SEED, 2))
    expected = ref.model_arrays(
        make_problem(seed=34, n_users=10, n_items=40, n_components=4, max_sampled=19).model
    )
    if module is _native_warp:
        ref.warp_epoch(epoch, expected, ref.PCG32.seeded(2**64 - 1))
    else:
        ref.kos_epoch(
            expected,
            problem.item_sp,
            problem.user_sp,
            epoch.inter_sp,
            np.arange(10),
            np.arange(10),
            2,
            4,
            0.0,
            0.0,
            ref.PCG32.seeded(2**64 - 1),
        )
    ref.assert_model_equal(epoch_after(2**64 - 1, 1), expected)


@pytest.mark.parametrize(
    "seed, error", [(-1, OverflowError), (2**64, OverflowError), ("7", TypeError)]
)
@pytest.mark.parametrize("module", [_native_warp, _native_kos, _team_warp])
def test_seeds_outside_64_bits_are_refused(module, seed, error):
    if module is _team_warp:
        problem = make_problem(seed=36)
        epoch = hybrid_epoch(8, problem, 7, 9)
        before = snapshots({"model": problem.model})
        with pytest.raises(error):
            team_warp(epoch, problem.model, seed=seed)
        assert snapshots({"model": problem.model}) == before
    else:
        with pytest.raises(error):
            module._seed_generator(seed)


# ---------------------------------------------------------------------------
# A team of two threads


def shared_problem(rng, n_components=12):
    """Multi-entry feature rows shared by many examples, so that the threads
    meet on the same parameters."""
    problem = make_problem(
        seed=37, n_users=40, n_items=30, n_components=n_components, max_sampled=10
    )
    n = 3000
    users, items = rng.integers(0, 40, n), rng.integers(0, 30, n)
    inter = sp.csr_matrix((np.ones(n, np.float32), (users, items)), shape=(40, 30))
    inter.sum_duplicates()
    inter.sort_indices()
    inter.data[:] = 1.0
    users, items = inter.nonzero()
    return problem, inter, users, items


@pytest.mark.parametrize("rule", RULES)
def test_two_threads_train_one_model(rule):
    rng = np.random.default_rng(38)
    problem, inter, users, items = shared_problem(rng)
    model = problem.model
    start = ref.model_arrays(model)
    # Scales just under the threshold: folds happen while the other thread trains.
    model.item_scale = model.user_scale = 999999.0
    shuffle = rng.permutation(len(users)).astype(np.int32)
    _team_warp.fit_warp(
        CSRMatrix(problem.item_sp),
        CSRMatrix(problem.user_sp),
        CSRMatrix(inter),
        users.astype(np.int32),
        items.astype(np.int32),
        np.ones(len(users), np.float32),
        np.ones(len(users), np.float32),
        shuffle,
        model,
        0.5,
        0.5,
        2,
        SEED,
    )
    assert _team_warp._take_failure() is None
    _team_warp.fit_warp_kos(
        CSRMatrix(problem.item_sp),
        CSRMatrix(problem.user_sp),
        CSRMatrix(inter),
        np.arange(40, dtype=np.int32),
        rng.permutation(40).astype(np.int32),
        model,
        0.5,
        0.5,
        2,
        5,
        2,
        SEED,
    )
    assert _team_warp._take_failure() is None
    assert model.item_scale == 1.0 and model.user_scale == 1.0
    for name in ref.MODEL_ARRAYS:
        got = np.asarray(getattr(model, name))
        assert np.isfinite(got).all(), name
    assert not np.array_equal(start["item_feature_embeddings"], model.item_feature_embeddings)


# ---------------------------------------------------------------------------
# Boundary: surface, refusals, diagnostics


def test_module_surface():
    assert sorted(n for n in dir(_team_warp) if not n.startswith("__")) == [
        "_take_failure",
        "_thread_limit",
        "fit_warp",
        "fit_warp_kos",
    ]
    assert _team_warp._thread_limit() == _native_bpr._thread_limit()
    lines = _team_warp.fit_warp.__doc__.splitlines()
    assert lines[0] == (
        "fit_warp(CSRMatrix item_features, CSRMatrix user_features, CSRMatrix interactions, "
        "int[::1] user_ids, int[::1] item_ids, flt[::1] Y, flt[::1] sample_weight, "
        "int[::1] shuffle_indices, FastVelbrik model, double item_alpha, double user_alpha, "
        "int num_threads, unsigned long long seed, bool verbose=False)"
    )
    assert _team_warp.fit_warp_kos.__doc__.splitlines()[0] == (
        "fit_warp_kos(CSRMatrix item_features, CSRMatrix user_features, CSRMatrix data, "
        "int[::1] user_ids, int[::1] shuffle_indices, FastVelbrik model, double item_alpha, "
        "double user_alpha, int k, int n, int num_threads, unsigned long long seed, bool verbose=False)"
    )
    assert _team_warp.fit_warp.__module__ == "orvane.models.velbrik.CLproximity._team_warp"
    assert (
        _native_warp._seed_generator.__doc__.splitlines()[0]
        == "_seed_generator(unsigned long long seed)"
    )


def refused(epoch, change):
    kw = dict(num_threads=1)
    if change == "num_threads -1":
        kw["num_threads"] = -1
    elif change == "num_threads too many":
        kw["num_threads"] = _team_warp._thread_limit() + 1
    elif change == "user id":
        epoch.user_ids[0] = 99
    elif change == "shuffle index":
        epoch.shuffle[0] = -1
    return kw


@pytest.mark.parametrize(
    "change, line",
    [
        ("num_threads -1", "fit_warp: num_threads must be >= 0 (got -1)"),
        ("num_threads too many", "fit_warp: num_threads must be <= {limit} (got {over})"),
        ("user id", "fit_warp: user_ids[{at}]=99 is out of range [0, 7) (rows of user_features)"),
        (
            "shuffle index",
            "fit_warp: shuffle_indices[0]=-1 is out of range [0, {positions}) (length of Y)",
        ),
    ],
)
def test_refused_inputs_leave_the_model_untouched(change, line, capfd):
    problem = make_problem(seed=39)
    epoch = hybrid_epoch(9, problem, 7, 9)
    kw = refused(epoch, change)
    before = snapshots({"model": problem.model})
    capfd.readouterr()
    assert team_warp(epoch, problem.model, **kw) is None
    limit = _team_warp._thread_limit()
    expected = line.format(limit=limit, over=limit + 1, at=0, positions=len(epoch.Y))
    assert capfd.readouterr().err == f"[ERROR] {expected}\n"
    assert _team_warp._take_failure() == ("input", expected)
    assert snapshots({"model": problem.model}) == before


def test_nothing_to_do_and_the_debug_lines(capfd):
    problem = make_problem(seed=40)
    epoch = hybrid_epoch(10, problem, 7, 9)
    empty = hybrid_epoch(10, problem, 7, 9)
    empty.Y = empty.Y[:0]
    before = snapshots({"model": problem.model})
    capfd.readouterr()
    assert team_warp(empty, problem.model, verbose=True) is None
    assert capfd.readouterr().err == (
        "[DEBUG] fit_warp: no_examples=0 num_threads=1\n[WARN] fit_warp: no_examples=0, skipping\n"
    )
    assert _team_warp._take_failure() is None and snapshots({"model": problem.model}) == before
    team_warp(epoch, problem.model, num_threads=2, verbose=True)
    assert capfd.readouterr().err == (
        f"[DEBUG] fit_warp: no_examples={len(epoch.Y)} num_threads=2\n[DEBUG] fit_warp: epoch complete\n"
    )
    team_warp(epoch, problem.model)
    assert capfd.readouterr().err == ""
