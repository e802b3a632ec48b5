"""fit_bpr: one BPR epoch over a thread team.

With one thread the epoch is deterministic and is compared bit for bit with
an exact NumPy reference of the epoch written below (from the kernels of
reference.py).  With more threads only the invariants are checked.
"""

import subprocess
import sys
import textwrap

import numpy as np
import pytest
import scipy.sparse as sp

from orvane.models.velbrik.CLproximity import _native_bpr
from orvane.models.velbrik.CLproximity._native_bpr import fit_bpr
from orvane.models.velbrik.CLproximity._native_state import CSRMatrix
from tests import reference as ref
from tests.problems import bpr_problem, interaction_matrix, new_model

f32 = np.float32
LOCK_LINE = "[DEBUG] fit_bpr: OMP lock initialised\n"


# ---------------------------------------------------------------------------
# Reference epoch


# ---------------------------------------------------------------------------
# Problems


def params(model):
    return ref.model_arrays(model)


# ---------------------------------------------------------------------------
# Exact single-thread epoch

EXACT_CASES = {
    "adagrad": dict(problem={}, alphas=(0.0, 0.0)),
    "adagrad-fold": dict(problem={}, alphas=(100.0, 150.0), folds=True),
    "adadelta-fold": dict(
        problem=dict(adadelta=True, step_init=0.01), alphas=(60.0, 90.0), folds=True
    ),
    "adadelta": dict(
        problem=dict(adadelta=True, step_init=0.01, rho=0.9, epsilon=1e-4), alphas=(0.5, 0.25)
    ),
    "empty-rows": dict(
        problem=dict(seed=7, identity=False, n_components=3),
        alphas=(300.0, 450.0),
        folds=True,
        empty=True,
    ),
    "no-components": dict(problem=dict(n_components=0), alphas=(5.0, 5.0)),
    "saturated-margins": dict(problem=dict(scale=40.0), alphas=(0.0, 0.0), saturated=True),
}


@pytest.mark.parametrize("case", EXACT_CASES)
def test_single_thread_epoch_matches_reference_bit_for_bit(case, capfd):
    spec = EXACT_CASES[case]
    pb = bpr_problem(**{"seed": 3, **spec["problem"]})
    expected = params(pb.model)
    item_alpha, user_alpha = spec["alphas"]
    seen = ref.bpr_epoch(
        expected, pb, item_alpha, user_alpha, ref.draw_seeds(np.random.RandomState(11), 1)[0]
    )

    random_state = np.random.RandomState(11)
    pb.fit(1, random_state, item_alpha, user_alpha)

    ref.assert_model_equal(pb.model, expected)
    assert pb.model.item_scale == 1.0 and pb.model.user_scale == 1.0
    # The generator advanced by exactly one draw of size 1.
    follow = np.random.RandomState(11)
    follow.randint(0, 2**31 - 1, size=1)
    assert random_state.randint(0, 1000) == follow.randint(0, 1000)
    assert capfd.readouterr().err == LOCK_LINE
    # The cases exercise what they are named for.
    assert sum(seen["draws"]) > len(seen["draws"]), "some draws hit a known positive"
    assert (seen["folds"] > 0) == spec.get("folds", False)
    for name in ("item_feature_embeddings", "user_feature_embeddings"):
        assert np.isfinite(expected[name]).all()
    if spec.get("saturated"):
        pairs = list(zip(seen["losses"], seen["weights"], strict=True))
        assert any(loss == 0.0 and w != 0.0 for loss, w in pairs), "a margin of 18 or more"
        assert any(loss == w != 0.0 for loss, w in pairs), "a margin of -38 or less"
    if spec.get("empty"):
        assert seen["empty"] > 0, "an example whose three rows are all empty"


def test_user_whose_positives_cover_all_item_ids_uses_the_last_draw():
    # Every example belongs to user 2, whose interactions hold every item of
    # item_ids: each trained example makes exactly no_examples draws.
    pb = bpr_problem(seed=5, n_examples=12)
    pb.user_ids[:] = 2
    pb.inter_sp = interaction_matrix(np.full(12, 2), pb.item_ids, 7, 9)
    pb.interactions = CSRMatrix(pb.inter_sp)
    expected = params(pb.model)
    seen = ref.bpr_epoch(expected, pb, 0.0, 0.0, ref.draw_seeds(np.random.RandomState(4), 1)[0])
    assert seen["draws"] and all(d == 12 for d in seen["draws"])

    pb.fit(1, np.random.RandomState(4))
    ref.assert_model_equal(pb.model, expected)


# ---------------------------------------------------------------------------
# The generator


@pytest.mark.parametrize(
    "seed, state, tempered, draw",
    [
        (0, 12345, 55453292, 27726646),
        (1, 1103527590, 3987368323, 1993684161),
    ],
)
def test_generator_values(seed, state, tempered, draw):
    assert ref.tempered_lcg_next(seed) == (state, draw)
    assert tempered == (draw << 1) | (tempered & 1)


class FixedSeeds:
    """A random_state whose randint returns given seeds and records its calls."""

    def __init__(self, *seeds):
        self.seeds = seeds
        self.calls = []

    def randint(self, low, high, size):
        self.calls.append((low, high, size))
        return np.resize(np.array(self.seeds, dtype=np.int64), size)


@pytest.mark.parametrize("seed, draw", [(0, 27726646), (1, 1993684161)])
def test_first_negative_is_drawn_at_the_generators_first_value(seed, draw):
    # One trained example among n distinct items (item k at position k) and
    # no known positives: the negative is item (draw mod n), which is the only
    # item besides the positive whose bias moves.
    n = 100_003
    identity = sp.identity(n, dtype=np.float32, format="csr")
    users = sp.csr_matrix(np.ones((1, 1), np.float32))
    model = new_model(n, 1, 1)
    item_ids = np.arange(n, dtype=np.int32)
    Y = np.zeros(n, np.float32)
    Y[7] = 1.0
    before = np.array(model.item_feature_biases, copy=True)
    fit_bpr(
        CSRMatrix(identity),
        CSRMatrix(users),
        CSRMatrix(sp.csr_matrix((1, n), dtype=np.float32)),
        np.zeros(n, np.int32),
        item_ids,
        Y,
        np.ones(n, np.float32),
        np.arange(n, dtype=np.int32),
        model,
        0.1,
        0.0,
        0.0,
        1,
        FixedSeeds(seed),
    )
    moved = np.flatnonzero(np.asarray(model.item_feature_biases) != before)
    assert sorted(moved) == sorted({7, draw % n})


# ---------------------------------------------------------------------------
# Diagnostics, seeds and edge cases


def test_empty_Y_warns_and_leaves_the_model_untouched(capfd):
    pb = bpr_problem()
    empty_i, empty_f = np.zeros(0, np.int32), np.zeros(0, np.float32)
    before = params(pb.model)
    random_state = np.random.RandomState(2)
    assert (
        pb.fit(
            3,
            random_state,
            1.0,
            1.0,
            user_ids=empty_i,
            item_ids=empty_i,
            Y=empty_f,
            sample_weight=empty_f,
            shuffle_indices=empty_i,
        )
        is None
    )
    assert capfd.readouterr().err == "[WARN] fit_bpr: no_examples=0, skipping\n"
    ref.assert_model_equal(pb.model, before)
    follow = np.random.RandomState(2)
    follow.randint(0, 2**31 - 1, size=3)
    assert random_state.randint(0, 1000) == follow.randint(0, 1000)


def test_verbose_lines(capfd):
    pb = bpr_problem()
    pb.fit(2, verbose=True)
    assert capfd.readouterr().err == (
        "[DEBUG] fit_bpr: no_examples=40 num_threads=2\n"
        + LOCK_LINE
        + "[DEBUG] fit_bpr: epoch complete\n"
    )


@pytest.mark.parametrize("verbose", [False, True])
def test_quiet_entry_prints_the_lock_line_only_when_verbose(verbose, capfd):
    # The same epoch bit for bit and the same lines, but for the lock line.
    loud, quiet = bpr_problem(seed=3), bpr_problem(seed=3)
    loud.fit(1, np.random.RandomState(5), 0.5, 0.25, verbose=verbose)
    loud_err = capfd.readouterr().err
    quiet.fit(
        1, np.random.RandomState(5), 0.5, 0.25, verbose=verbose, entry=_native_bpr._fit_bpr_quiet
    )
    ref.assert_model_equal(quiet.model, params(loud.model))
    assert capfd.readouterr().err == (loud_err if verbose else loud_err.replace(LOCK_LINE, ""))
    assert LOCK_LINE in loud_err


def test_quiet_entry_binds_and_refuses_like_fit_bpr(capfd):
    pb = bpr_problem()
    before = params(pb.model)
    bad = pb.shuffle_indices.copy()
    bad[5] = 40
    assert pb.fit(entry=_native_bpr._fit_bpr_quiet, shuffle_indices=bad) is None
    assert (
        capfd.readouterr().err
        == "[ERROR] fit_bpr: shuffle_indices[5]=40 is out of range [0, 40) (no_examples)\n"
    )
    assert _native_bpr._take_failure() == (
        "input",
        "fit_bpr: shuffle_indices[5]=40 is out of range [0, 40) (no_examples)",
    )
    ref.assert_model_equal(pb.model, before)
    with pytest.raises(
        TypeError, match=r"^fit_bpr\(\) takes at least 14 positional arguments \(13 given\)$"
    ):
        _native_bpr._fit_bpr_quiet(*range(13))
    assert _native_bpr._fit_bpr_quiet.__doc__.startswith("_fit_bpr_quiet(CSRMatrix item_features, ")


def test_learning_rate_argument_has_no_effect():
    a, b = bpr_problem(seed=8), bpr_problem(seed=8)
    a.fit(1, np.random.RandomState(5), 2.0, 3.0, learning_rate=0.1)
    b.fit(1, np.random.RandomState(5), 2.0, 3.0, learning_rate=123.0)
    ref.assert_model_equal(b.model, params(a.model))


@pytest.mark.parametrize("labels", ["skipped", "mixed", "all-positive"])
def test_scales_are_one_after_any_call_with_examples(labels):
    pb = bpr_problem(seed=9, all_positive=labels == "all-positive")
    if labels == "skipped":
        pb.Y[:] = [0.0, -1.0, np.nan, 0.0] * 10
    pb.model.item_scale, pb.model.user_scale = 3.0, 0.5
    before = params(pb.model)
    pb.fit(1, item_alpha=1.0, user_alpha=2.0)
    assert (pb.model.item_scale, pb.model.user_scale) == (1.0, 1.0)
    if labels == "skipped":
        # Only the final fold: parameters divided by the scales they had.
        ref.fold_scales(before)
        ref.assert_model_equal(pb.model, before)


@pytest.mark.parametrize("num_threads", [2, 0])
def test_multi_thread_epoch_completes_with_finite_parameters(num_threads, capfd):
    pb = bpr_problem(
        seed=4, n_examples=3000, n_users=50, n_items=60, n_components=8, all_positive=True
    )
    before = params(pb.model)
    pb.fit(num_threads, np.random.RandomState(1), 0.01, 0.02)
    after = params(pb.model)
    for name, value in after.items():
        if isinstance(value, np.ndarray):
            assert np.isfinite(value).all(), name
    assert not np.array_equal(after["item_feature_embeddings"], before["item_feature_embeddings"])
    assert (pb.model.item_scale, pb.model.user_scale) == (1.0, 1.0)
    assert capfd.readouterr().err == LOCK_LINE


def test_seeds_come_from_randint_through_the_module_np(monkeypatch):
    pb = bpr_problem()

    class Info:
        max = 77

    class NumPyStandIn:
        int32, uint32 = np.int32, np.uint32

        @staticmethod
        def iinfo(kind):
            assert kind is np.int32
            return Info

    monkeypatch.setattr(_native_bpr, "np", NumPyStandIn)
    random_state = FixedSeeds(3, 4, 5)
    pb.fit(3, random_state)
    assert random_state.calls == [(0, 77, 3)]


def test_num_threads_zero_draws_one_seed_per_thread_of_the_default_team():
    pb = bpr_problem()
    random_state = FixedSeeds(1)
    pb.fit(0, random_state)
    ((low, high, size),) = random_state.calls
    assert (low, high) == (0, 2**31 - 1) and size >= 1
    assert pb.model.item_scale == 1.0


def test_module_attributes():
    assert _native_bpr.np is np
    assert _native_bpr.SCALE_FOLD_THRESHOLD == 1000000.0
    assert fit_bpr.__module__ == "orvane.models.velbrik.CLproximity._native_bpr"
    assert fit_bpr.__doc__.split("\n")[2:6] == [
        "One epoch of BPR-loss collaborative filtering.",
        "",
        "For each positive, one hard negative is sampled and a pairwise",
        "gradient update (same kernel as WARP) is applied with a sigmoid loss.",
    ]


@pytest.mark.parametrize(
    "random_state, error",
    [
        (np.random.RandomState(0), ValueError),  # negative size
        (object(), AttributeError),
    ],
)
def test_errors_from_the_seed_draw_propagate_before_any_work(random_state, error, capfd):
    pb = bpr_problem()
    before = params(pb.model)
    num_threads = -1 if error is ValueError else 1
    with pytest.raises(error):
        pb.fit(num_threads, random_state, verbose=True)
    assert capfd.readouterr().err == f"[DEBUG] fit_bpr: no_examples=40 num_threads={num_threads}\n"
    ref.assert_model_equal(pb.model, before)


def _short_item_ids(pb):
    return dict(item_ids=pb.item_ids[:10])


def _bad_shuffle(pb):
    bad = pb.shuffle_indices.copy()
    bad[5] = 40
    return dict(shuffle_indices=bad)


def _bad_user(pb):
    bad = pb.user_ids.copy()
    bad[3] = 7
    return dict(user_ids=bad)


def _bad_item(pb):
    bad = pb.item_ids.copy()
    bad[0] = -1
    return dict(item_ids=bad)


def _small_model(pb):
    return dict(model=new_model(3, 3, 4))


def _short_seeds(pb):
    return dict(num_threads=2, random_state=ShortSeeds())


class ShortSeeds:
    def randint(self, low, high, size):
        return np.zeros(max(size - 1, 0), np.int64)


@pytest.mark.parametrize(
    "change, message",
    [
        (_short_item_ids, "item_ids has length 10, needs at least 40 (no_examples)"),
        (_bad_shuffle, "shuffle_indices[5]=40 is out of range [0, 40) (no_examples)"),
        (_bad_user, "user_ids[3]=7 is out of range [0, 7) (rows of user_features)"),
        (_bad_item, "item_ids[0]=-1 is out of range [0, 9) (rows of item_features)"),
        (
            _small_model,
            "item_features stores column 3 at entry 2 (row 0), out of range [0, 3) "
            "(rows of model.item_feature_embeddings)",
        ),
        (_short_seeds, "random_state gave 1 seeds for 2 threads"),
    ],
)
def test_inputs_that_do_not_fit_are_reported_not_trained_on(change, message, capfd):
    pb = bpr_problem()
    changes = change(pb)
    model = changes.get("model", pb.model)
    before = params(model)
    assert pb.fit(**changes) is None
    assert capfd.readouterr().err == f"[ERROR] fit_bpr: {message}\n"
    ref.assert_model_equal(model, before)


SCRATCH_FAILURE = textwrap.dedent("""
    import resource
    import numpy as np, scipy.sparse as sp
    from orvane.models.velbrik.CLproximity._native_state import CSRMatrix, FastVelbrik
    from orvane.models.velbrik.CLproximity._native_bpr import fit_bpr

    # A model without features whose n_components asks 8 GiB per scratch
    # vector, under an address-space limit that cannot hold one.
    n = 2**31 - 2
    side = [np.zeros((0, n), np.float32)] * 3 + [np.zeros(0, np.float32)] * 3
    model = FastVelbrik(*side, *side, n, False, 0.05, 0.95, 1e-6, 10)
    model.item_scale = model.user_scale = 2.0
    features = CSRMatrix(sp.csr_matrix((3, 0), dtype=np.float32))
    ids = np.arange(3, dtype=np.int32)
    in_use = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (in_use + 2**30, resource.RLIM_INFINITY))
    result = fit_bpr(features, features, CSRMatrix(sp.identity(3, np.float32, format="csr")), ids, ids,
                     np.ones(3, np.float32), np.ones(3, np.float32), ids, model, 0.1, 1.0, 1.0, 2,
                     np.random.RandomState(0))
    print(result, model.item_scale, model.user_scale)
""")


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="address-space limit and /proc")
def test_scratch_allocation_failure_is_reported_per_thread_and_the_epoch_still_folds():
    run = subprocess.run(
        [sys.executable, "-c", SCRATCH_FAILURE], capture_output=True, text=True, timeout=120
    )
    assert run.returncode == 0, run.stderr
    assert run.stderr == LOCK_LINE + 2 * "[ERROR] fit_bpr: malloc failed for thread buffer\n"
    assert run.stdout.split() == ["None", "1.0", "1.0"]
