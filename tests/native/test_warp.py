"""fit_warp: one WARP epoch, its update kernels, lazy regularization and folds.

Expected models come from a NumPy reference epoch written below on top of the
kernel reference in reference.py, with a Python re-implementation of the
candidate generator (ref.PCG32, one state per thread from a fixed seed).  Runs that
depend on the draws happen in a fresh thread, whose generator starts from the
fixed seed, so that the reference can follow the same sequence.
"""

import math
import re
import types

import numpy as np
import pytest
import scipy.sparse as sp

from orvane.models.velbrik.CLproximity import _native_warp as warp
from orvane.models.velbrik.CLproximity._native_state import FastVelbrik
from tests import reference as ref
from tests.problems import Epoch, hybrid_epoch, make_problem, warp_fit
from tests.support import in_fresh_thread

f32 = np.float32
f64 = np.float64


# ---------------------------------------------------------------------------
# Reference of the candidate generator and of the epoch


def first_draws(rows, n):
    gen = ref.PCG32()
    return [gen.below(rows) for _ in range(n)]


def build_model(
    item_emb,
    item_bias,
    user_emb,
    user_bias,
    *,
    item_grad=1.0,
    item_step=0.0,
    user_grad=1.0,
    user_step=0.0,
    adadelta=False,
    learning_rate=0.05,
    rho=0.95,
    epsilon=1e-6,
    max_sampled=10,
):
    """A FastVelbrik over the given parameters; accumulators are scalars or arrays."""

    def arr(v, shape):
        return np.array(np.broadcast_to(np.asarray(v, np.float32), shape), dtype=np.float32)

    def side(emb, bias, grad, step):
        emb, bias = np.array(emb, np.float32), np.array(bias, np.float32)
        return [
            emb,
            arr(grad, emb.shape),
            arr(step, emb.shape),
            bias,
            arr(grad, bias.shape),
            arr(step, bias.shape),
        ]

    n = np.shape(item_emb)[1]
    return FastVelbrik(
        *side(item_emb, item_bias, item_grad, item_step),
        *side(user_emb, user_bias, user_grad, user_step),
        n,
        adadelta,
        learning_rate,
        rho,
        epsilon,
        max_sampled,
    )


def identity(n):
    return sp.identity(n, dtype=np.float32, format="csr")


def no_interactions(n_users, n_items):
    return sp.csr_matrix((n_users, n_items), dtype=np.float32)


def single_example(n_items, positive, weight=1.0, n_users=1, user=0, inter=None):
    return Epoch(
        identity(n_items),
        identity(n_users),
        no_interactions(n_users, n_items) if inter is None else inter,
        [user],
        [positive],
        [1.0],
        [weight],
        [0],
    )


def check_against_reference(epoch, model, item_alpha=0.0, user_alpha=0.0, gen=None):
    """Runs the native epoch in a fresh thread and the reference alongside;
    returns the reference trace and fold count."""
    m = ref.model_arrays(model)
    trace, folds = ref.warp_epoch(epoch, m, gen or ref.PCG32(), item_alpha, user_alpha)
    in_fresh_thread(lambda: warp_fit(epoch, model, item_alpha, user_alpha))
    ref.assert_model_equal(model, m)
    return trace, folds


def assert_bits_equal(model, expected):
    for name, value in expected.items():
        got = getattr(model, name)
        if isinstance(value, np.ndarray):
            np.testing.assert_array_equal(
                np.asarray(got).view(np.uint32), value.view(np.uint32), err_msg=name
            )
        else:
            assert got == value, name


# ---------------------------------------------------------------------------
# Module surface and binding


def test_module_surface():
    assert warp.np is np
    assert type(warp.SCALE_FOLD_THRESHOLD) is float and warp.SCALE_FOLD_THRESHOLD == 1000000.0
    assert warp.fit_warp.__name__ == "fit_warp"
    assert warp.fit_warp.__module__ == "orvane.models.velbrik.CLproximity._native_warp"
    lines = warp.fit_warp.__doc__.splitlines()
    assert lines[0] == (
        "fit_warp(CSRMatrix item_features, CSRMatrix user_features, CSRMatrix interactions, "
        "int[::1] user_ids, int[::1] item_ids, flt[::1] Y, flt[::1] sample_weight, "
        "int[::1] shuffle_indices, FastVelbrik model, double learning_rate, double item_alpha, "
        "double user_alpha, int num_threads, random_state, bool verbose=False)"
    )
    assert lines[1:4] == ["", "One epoch of WARP-loss collaborative filtering.", ""]
    assert len(lines) == 6 and "sampled_local" in lines[5]


@pytest.mark.parametrize(
    "mutate, message",
    [
        (lambda a, k: a.pop(), "fit_warp() takes at least 14 positional arguments (13 given)"),
        (
            lambda a, k: a.extend([False, None]),
            "fit_warp() takes at most 15 positional arguments (16 given)",
        ),
        (
            lambda a, k: (a.append(False), k.update(verbose=True)),
            "fit_warp() got multiple values for keyword argument 'verbose'",
        ),
        (
            lambda a, k: k.update(verbos=True),
            "fit_warp() got an unexpected keyword argument 'verbos'",
        ),
    ],
)
def test_binding_errors(mutate, message):
    epoch = single_example(3, 1)
    model = build_model(np.zeros((3, 1)), np.zeros(3), np.zeros((1, 1)), np.zeros(1))
    args = [
        *epoch.csr,
        epoch.user_ids,
        epoch.item_ids,
        epoch.Y,
        epoch.weight,
        epoch.shuffle,
        model,
        0.05,
        0.0,
        0.0,
        1,
        np.random.RandomState(0),
    ]
    kwargs = {}
    mutate(args, kwargs)
    with pytest.raises(TypeError, match=f"^{re.escape(message)}$"):
        warp.fit_warp(*args, **kwargs)


# ---------------------------------------------------------------------------
# Update kernels through fit_warp

# Three identity items and one user; the first draw (item 0) is accepted
# because every score is equal, and the positive is item 1.  A weight of
# 2 / log(2) with 3 item rows gives a loss of 2 up to float32 rounding of the
# weight, so the user's bias is stepped with a gradient of about 2 (w = 1).
LOSS_TWO = float(f32(2.0 / math.log(2.0)))

WORKED = {
    # G = 4, learning rate 0.1, P = 1: lr_f = 0.05, P -> 0.9, G -> 8.
    "adagrad": (
        dict(learning_rate=0.1, user_grad=4.0, item_grad=4.0, user_bias=1.0),
        0.0,
        {
            "user_feature_biases": 0.9,
            "user_bias_grad_acc": 8.0,
            "item_feature_biases": [-0.1, 0.1, 0.0],
        },
    ),
    # rho 0.5, eps 2, G = 0, S = 2, P = 5: G -> 2, lr_f = 1, S -> 3, P -> 3.
    "adadelta": (
        dict(
            adadelta=True,
            rho=0.5,
            epsilon=2.0,
            user_grad=0.0,
            user_step=2.0,
            item_grad=0.0,
            item_step=2.0,
            user_bias=5.0,
        ),
        0.0,
        {
            "user_feature_biases": 3.0,
            "user_bias_grad_acc": 2.0,
            "user_bias_step_acc": 3.0,
            "item_feature_biases": [-2.0, 2.0, 0.0],
        },
    ),
    # S = 0 and eps 0: lr_f = 0, so P stays exactly as it was, alpha included.
    "adadelta_zero_step": (
        dict(
            adadelta=True,
            rho=0.5,
            epsilon=0.0,
            user_grad=0.0,
            user_step=0.0,
            item_grad=0.0,
            item_step=0.0,
            user_bias=5.0,
        ),
        3.0,
        {
            "user_feature_biases": 5.0,
            "user_bias_step_acc": 0.0,
            "item_feature_biases": [0.0, 0.0, 0.0],
        },
    ),
}


@pytest.mark.parametrize("case", WORKED)
def test_worked_steps(case):
    opts, alpha, expected = WORKED[case]
    opts = dict(opts)
    user_bias = opts.pop("user_bias")
    assert first_draws(3, 1) == [0]
    model = build_model(np.zeros((3, 0)), np.zeros(3), np.zeros((1, 0)), [user_bias], **opts)
    trace, _ = check_against_reference(single_example(3, 1, LOSS_TWO), model, alpha, alpha)
    assert trace == [(0, 1, pytest.approx(2.0, rel=1e-7))]
    exact = case == "adadelta_zero_step"
    for name, value in expected.items():
        got = np.asarray(getattr(model, name))
        want = np.broadcast_to(np.asarray(value, np.float32), got.shape)
        if exact:
            np.testing.assert_array_equal(got, want, err_msg=name)
        else:
            np.testing.assert_allclose(got, want, rtol=0, atol=2e-6, err_msg=name)


def test_bookkeeping_divisor_of_nine():
    # n_components 2 and rows of one entry each for the user, the negative
    # (item 0) and the positive (item 1): nine kernel calls, D = 9.  Weight 0
    # makes the loss 0, so every adagrad step is 0.05 / sqrt(1) and only the
    # alpha factors and the scales act.  Item 2 is never stepped.
    rng = np.random.default_rng(3)
    item_emb, item_bias = rng.normal(0, 0.1, (3, 2)), rng.normal(0, 0.1, 3)
    user_emb, user_bias = rng.normal(0, 0.1, (1, 2)), rng.normal(0, 0.1, 1)
    model = build_model(item_emb, item_bias, user_emb, user_bias)
    before = ref.model_arrays(model)
    item_alpha, user_alpha = 2.0, 4.0
    in_fresh_thread(
        lambda: warp_fit(single_example(3, 1, weight=0.0), model, item_alpha, user_alpha)
    )

    lr = float(f32(0.05))
    total = 0.0
    for _ in range(9):
        total += lr
    avg = total / 9
    item_scale, user_scale = avg * item_alpha + 1.0, avg * user_alpha + 1.0

    def stepped(p, alpha, scale):
        return (f32(1.0 + alpha * lr) * p).astype(f64) / scale

    exp_item_emb = before["item_feature_embeddings"].astype(f64) / item_scale
    exp_item_bias = before["item_feature_biases"].astype(f64) / item_scale
    exp_item_emb[:2] = stepped(before["item_feature_embeddings"][:2], item_alpha, item_scale)
    exp_item_bias[:2] = stepped(before["item_feature_biases"][:2], item_alpha, item_scale)
    expected = dict(
        before,
        item_scale=1.0,
        user_scale=1.0,
        item_feature_embeddings=exp_item_emb.astype(f32),
        item_feature_biases=exp_item_bias.astype(f32),
        user_feature_embeddings=stepped(
            before["user_feature_embeddings"], user_alpha, user_scale
        ).astype(f32),
        user_feature_biases=stepped(before["user_feature_biases"], user_alpha, user_scale).astype(
            f32
        ),
    )
    ref.assert_model_equal(model, expected)


def no_positive_epoch(n_items=3, n_users=2):
    labels = [0.0, -1.0, np.nan]
    return Epoch(
        identity(n_items),
        identity(n_users),
        no_interactions(n_users, n_items),
        [0, 1, 0],
        [0, 1, 2],
        labels,
        [1.0] * 3,
        [2, 0, 1],
    )


def test_fold_at_scales_one_is_bit_identical():
    # Awkward values (negative zero, a subnormal, NaN, huge) survive the final
    # fold at scales 1.0 bit for bit.
    awkward = np.array([[-0.0, 1e-45], [np.nan, 3.0e38], [-7.25, 0.1]], np.float32)
    model = build_model(awkward, [-0.0, 1e-45, np.nan], awkward[:2], [np.inf, -3.5])
    before = ref.model_arrays(model)
    warp_fit(no_positive_epoch(), model, 1e9, 1e9)
    assert_bits_equal(model, before)


# An item scale for which x / scale and x * (1 / scale) round to different
# float32 values at x = TRICKY_X, so the fold must divide.
TRICKY_SCALE, TRICKY_X = 2.7917960257766907, f32(1.9127556)


@pytest.mark.parametrize("item_scale, user_scale", [(2.0, 4.0), (TRICKY_SCALE, 0.75)])
def test_fold_divides_parameters_and_leaves_accumulators(item_scale, user_scale):
    rng = np.random.default_rng(4)
    model = build_model(
        rng.normal(size=(3, 2)),
        rng.normal(size=3),
        rng.normal(size=(2, 2)),
        rng.normal(size=2),
        adadelta=True,
    )
    model.item_feature_embeddings[0, 0] = TRICKY_X
    for name in (
        "item_feature_grad_acc",
        "item_feature_step_acc",
        "item_bias_grad_acc",
        "item_bias_step_acc",
        "user_feature_grad_acc",
        "user_feature_step_acc",
        "user_bias_grad_acc",
        "user_bias_step_acc",
    ):
        acc = getattr(model, name)
        acc[...] = rng.uniform(0.1, 2.0, acc.shape)
    model.item_scale, model.user_scale = item_scale, user_scale
    before = ref.model_arrays(model)
    warp_fit(no_positive_epoch(), model)
    expected = dict(before, item_scale=1.0, user_scale=1.0)
    for side, scale in (("item", item_scale), ("user", user_scale)):
        for name in (f"{side}_feature_embeddings", f"{side}_feature_biases"):
            expected[name] = (before[name].astype(f64) / scale).astype(f32)
    if item_scale == TRICKY_SCALE:
        assert expected["item_feature_embeddings"][0, 0] != f32(
            f64(TRICKY_X) * (1.0 / TRICKY_SCALE)
        )
    else:
        # Powers of two: exact halves and quarters.
        np.testing.assert_array_equal(
            expected["item_feature_biases"], before["item_feature_biases"] / 2
        )
    ref.assert_model_equal(model, expected)


def fold_order_epoch(first_label):
    # User 0 holds every item, so its visit never updates; user 1 trains.
    inter = sp.csr_matrix(np.array([[1, 1, 1, 1], [0, 1, 0, 0]], np.float32))
    return Epoch(
        identity(4), identity(2), inter, [0, 1], [2, 0], [first_label, 1.0], [1.0, 1.0], [0, 1]
    )


def test_fold_test_follows_every_positive_visit():
    # item_scale starts above the threshold: a positive visit folds even
    # without an update, a non-positive one does not (the fold then comes
    # after the second visit, whose update used the unfolded parameters).
    rng = np.random.default_rng(5)
    results = {}
    for label in (1.0, 0.0):
        model = build_model(
            rng.normal(0, 1e-8, (4, 2)),
            rng.normal(0, 1e-8, 4),
            rng.normal(0, 1, (2, 2)),
            rng.normal(0, 1, 2),
            max_sampled=3,
        )
        model.item_scale, model.user_scale = 2.0e6, 3.0
        trace, folds = check_against_reference(fold_order_epoch(label), model, 0.01, 0.01)
        assert folds == 1
        assert trace[-1][2] is not None
        results[label] = np.array(model.item_feature_biases)
    assert not np.array_equal(results[1.0], results[0.0])


# ---------------------------------------------------------------------------
# Loss


@pytest.mark.parametrize("weight", [1.0, -1.0, 0.0])
def test_loss_at_tenth_draw(weight):
    # 1001 item rows; every drawn item scores below the positive minus 1 until
    # the tenth draw, which is given a high bias: loss = log(1000 // 10) * weight.
    draws = first_draws(1001, 10)
    assert len(set(draws)) == 10 and 0 not in draws
    rng = np.random.default_rng(6)
    item_bias = np.zeros(1001)
    item_bias[0], item_bias[draws[-1]] = 5.0, 10.0
    model = build_model(
        rng.normal(0, 0.01, (1001, 2)), item_bias, rng.normal(0, 0.01, (1, 2)), [0.0]
    )
    trace, _ = check_against_reference(single_example(1001, 0, weight), model)
    assert trace == [(0, 10, math.log(100.0) * weight)]
    assert math.log(100.0) == pytest.approx(4.60517)
    # The positive's bias moves up for a positive loss and down for a negative one.
    assert np.sign(model.item_feature_biases[0] - 5.0) == np.sign(weight)


@pytest.mark.parametrize("n_items, loss", [(22028, ref.MAX_LOSS), (22027, math.log(22026.0))])
def test_loss_cap(n_items, loss):
    # Equal scores: the first draw is accepted.
    assert first_draws(n_items, 1) != [0]
    model = build_model(np.zeros((n_items, 1)), np.zeros(n_items), [[0.5]], [0.0])
    trace, _ = check_against_reference(single_example(n_items, 0), model, 0.0, 0.0)
    assert trace == [(0, 1, loss)]
    if n_items == 22027:
        assert 9.99997 < loss < ref.MAX_LOSS


def test_candidates_cover_large_catalogues():
    # Item ids above 32767 are drawn too: with 70000 item rows the first draw
    # (accepted, all scores being equal) lands above that.
    n_items = 70000
    (first,) = first_draws(n_items, 1)
    assert first > 32767
    model = build_model(np.zeros((n_items, 1)), np.zeros(n_items), [[0.5]], [0.0])
    trace, _ = check_against_reference(single_example(n_items, 0), model)
    assert trace == [(0, 1, ref.MAX_LOSS)]
    assert model.item_feature_biases[first] != 0.0


@pytest.mark.parametrize("adadelta", [False, True])
def test_single_item_row_gives_zero_loss_yet_steps(adadelta):
    # Every candidate is item 0, the positive itself; it passes the score test
    # and is not among the interactions, so it is accepted with loss 0.
    rng = np.random.default_rng(7)
    opts = dict(
        adadelta=adadelta,
        rho=0.5,
        epsilon=1e-3,
        item_grad=0.75,
        item_step=0.5,
        user_grad=1.5,
        user_step=0.25,
    )
    params = (
        rng.normal(size=(1, 2)),
        rng.normal(size=1),
        rng.normal(size=(1, 2)),
        rng.normal(size=1),
    )
    model = build_model(*params, **opts)
    plain = build_model(*params, **opts)
    trace, _ = check_against_reference(single_example(1, 0), model, 0.5, 0.25)
    assert trace == [(0, 1, 0.0)]
    in_fresh_thread(lambda: warp_fit(single_example(1, 0), plain))
    # The alpha factors changed the parameters.
    assert not np.array_equal(model.item_feature_embeddings, plain.item_feature_embeddings)
    if adadelta:
        # No gradient, yet both accumulators decay by rho (twice for the item,
        # stepped as positive and as negative).
        for name, start, times in (
            ("item_bias_grad_acc", 0.75, 2),
            ("item_bias_step_acc", 0.5, 2),
            ("user_bias_grad_acc", 1.5, 1),
            ("user_bias_step_acc", 0.25, 1),
        ):
            want = f32(start)
            for _ in range(times):
                want = f32(f32(0.5) * want)
            assert getattr(model, name)[0] == want, name
    else:
        assert model.item_bias_grad_acc[0] == f32(0.75)


# ---------------------------------------------------------------------------
# Whole epochs


@pytest.mark.parametrize("adadelta, alphas", [(False, (150.0, 105.0)), (True, (10.0, 7.0))])
def test_whole_epochs_match_reference(adadelta, alphas):
    problem = make_problem(
        seed=11,
        n_users=12,
        n_items=15,
        n_components=4,
        adadelta=adadelta,
        step_init=0.1,
        max_sampled=6,
    )
    epochs = [hybrid_epoch(s, problem, 12, 15) for s in (1, 2)]
    m = ref.model_arrays(problem.model)
    gen = ref.PCG32()
    traces = [ref.warp_epoch(e, m, gen, *alphas) for e in epochs]

    def run():
        for e in epochs:
            warp_fit(e, problem.model, *alphas)

    in_fresh_thread(run)
    ref.assert_model_equal(problem.model, m)
    # The epochs exercised what they are meant to: updates, rejected examples
    # and folds inside the loop; the second epoch continued the generator.
    assert all(folds > 0 for _, folds in traces)
    visits = [v for trace, _ in traces for v in trace]
    assert any(loss is None for _, _, loss in visits) and any(loss for _, _, loss in visits)
    assert np.isfinite(np.asarray(problem.model.item_feature_embeddings)).all()


# ---------------------------------------------------------------------------
# Epochs without updates


def probe(n_items=5):
    return Epoch(
        identity(n_items),
        identity(1),
        no_interactions(1, n_items),
        [0, 0],
        [1, 2],
        [1.0, 1.0],
        [1.0, 1.0],
        [0, 1],
    )


def probe_model(n_items=5):
    rng = np.random.default_rng(8)
    return build_model(
        rng.normal(0, 0.3, (n_items, 2)),
        rng.normal(0, 0.3, n_items),
        rng.normal(size=(1, 2)),
        [0.0],
        max_sampled=4,
    )


NO_UPDATE = {
    "labels_not_positive": (dict(), lambda: no_positive_epoch(5, 2), 0),
    "max_sampled_zero": (dict(max_sampled=0), lambda: probe(), 0),
    "max_sampled_negative": (dict(max_sampled=-3), lambda: probe(), 0),
    # Equal scores pass the score test; the interactions reject every item.
    "user_holds_every_item": (
        dict(max_sampled=7),
        lambda: Epoch(
            identity(5),
            identity(1),
            sp.csr_matrix(np.ones((1, 5), np.float32)),
            [0],
            [3],
            [1.0],
            [1.0],
            [0],
        ),
        7,
    ),
}


@pytest.mark.parametrize("case", NO_UPDATE)
def test_epochs_without_update(case):
    opts, make_epoch, draws = NO_UPDATE[case]
    model = build_model(np.zeros((5, 2)), np.zeros(5), np.ones((2, 2)), np.ones(2), **opts)
    model.user_feature_embeddings[1, 0] = -0.0
    before = ref.model_arrays(model)
    after_probe = probe_model()
    m = ref.model_arrays(after_probe)
    ref.warp_epoch(probe(), m, ref.PCG32().skip(draws))

    def run():
        warp_fit(make_epoch(), model, 5.0, 5.0)
        warp_fit(probe(), after_probe)

    in_fresh_thread(run)
    assert_bits_equal(model, before)
    # The draws spent (none, or max_sampled) show in the next call's sequence.
    ref.assert_model_equal(after_probe, m)


def test_learning_rate_argument_has_no_effect():
    models = []
    for lr in (0.01, 123.0):
        problem = make_problem(seed=12, n_users=5, n_items=6)
        epoch = hybrid_epoch(3, problem, 5, 6)
        in_fresh_thread(lambda: warp_fit(epoch, problem.model, 0.1, 0.1, learning_rate=lr))
        models.append(problem.model)
    ref.assert_model_equal(models[0], ref.model_arrays(models[1]))


# ---------------------------------------------------------------------------
# random_state, exceptions and diagnostics


def empty_epoch():
    return Epoch(identity(3), identity(1), no_interactions(1, 3), [], [], [], [], [])


@pytest.mark.parametrize(
    "make_epoch", [empty_epoch, lambda: single_example(3, 1)], ids=["empty", "one"]
)
def test_random_state_advances_by_num_threads(make_epoch):
    rs, twin = np.random.RandomState(21), np.random.RandomState(21)
    model = build_model(np.zeros((3, 1)), np.zeros(3), np.zeros((1, 1)), np.zeros(1))
    warp_fit(make_epoch(), model, num_threads=3, random_state=rs)
    twin.randint(0, np.iinfo(np.int32).max, size=3)
    assert rs.randint(0, 1 << 30, size=4).tolist() == twin.randint(0, 1 << 30, size=4).tolist()


class Recorder:
    """A random_state whose randint returns an array whose astype is recorded."""

    def __init__(self, fail_astype=False):
        self.calls = []
        self.fail_astype = fail_astype

    def randint(self, *args, **kwargs):
        self.calls.append(("randint", args, kwargs))
        recorder = self

        class Drawn:
            def astype(self, dtype):
                recorder.calls.append(("astype", dtype))
                if recorder.fail_astype:
                    raise RuntimeError("astype refused")
                return np.zeros(kwargs["size"], np.uintc)

        return Drawn()


def test_numpy_is_looked_up_through_module_attribute_at_call_time(monkeypatch):
    int32, uintc = object(), object()
    fake_np = types.SimpleNamespace(
        int32=int32,
        uintc=uintc,
        iinfo=lambda t: types.SimpleNamespace(max=12345 if t is int32 else -1),
    )
    monkeypatch.setattr(warp, "np", fake_np)
    rs = Recorder()
    model = build_model(np.zeros((3, 1)), np.zeros(3), np.zeros((1, 1)), np.zeros(1))
    assert warp_fit(single_example(3, 1), model, num_threads=2.9, random_state=rs) is None
    assert rs.calls == [("randint", (0, 12345), {"size": 2}), ("astype", uintc)]


@pytest.mark.parametrize(
    "random_state, num_threads, error",
    [
        (object(), 1, AttributeError),
        (np.random.RandomState(0), -1, ValueError),
        (Recorder(fail_astype=True), 2, RuntimeError),
    ],
)
def test_random_state_errors_propagate(capfd, random_state, num_threads, error):
    model = build_model(np.ones((3, 1)), np.ones(3), np.ones((1, 1)), np.ones(1))
    model.item_scale = 2.0
    before = ref.model_arrays(model)
    with pytest.raises(error):
        warp_fit(
            single_example(3, 1),
            model,
            num_threads=num_threads,
            random_state=random_state,
            verbose=True,
        )
    ref.assert_model_equal(model, before)
    out, err = capfd.readouterr()
    assert out == "" and err == f"[DEBUG] fit_warp: no_examples=1 num_threads={num_threads}\n"


@pytest.mark.parametrize("verbose", [False, True])
def test_diagnostics(capfd, verbose):
    model = build_model(np.zeros((3, 1)), np.zeros(3), np.zeros((1, 1)), np.zeros(1))
    warp_fit(single_example(3, 1), model, num_threads=4, verbose=verbose)
    debug = [
        "[DEBUG] fit_warp: no_examples=1 num_threads=4\n",
        "[DEBUG] fit_warp: OMP lock initialised\n",
        "[DEBUG] fit_warp: epoch complete\n",
    ]
    assert capfd.readouterr() == ("", "".join(debug) if verbose else "")

    assert warp_fit(empty_epoch(), model, num_threads=4, verbose=verbose) is None
    warn = "[WARN] fit_warp: no_examples=0, skipping\n"
    assert capfd.readouterr() == ("", (debug[0].replace("=1 ", "=0 ") if verbose else "") + warn)

    # A component count that does not match the model's arrays is refused
    # before the lock and the scratch: no example is visited, no fold happens.
    model2 = build_model(np.ones((3, 1)), np.ones(3), np.ones((1, 1)), np.ones(1))
    model2.item_scale, model2.n_components = 2.0, -1
    before2 = ref.model_arrays(model2)
    warp_fit(single_example(3, 1), model2, num_threads=4, verbose=verbose)
    error = "[ERROR] fit_warp: model.n_components must be >= 0 (got -1)\n"
    assert capfd.readouterr() == ("", debug[0] + error if verbose else error)
    ref.assert_model_equal(model2, before2)


# ---------------------------------------------------------------------------
# Training learns


def test_warp_epochs_learn_planted_structure():
    # Three groups of users and items; users like the items of their group.
    # Some of each user's likes are held out and never trained on.
    rng = np.random.default_rng(13)
    n_users, n_items, groups = 30, 30, 3
    ug, ig = np.arange(n_users) % groups, np.arange(n_items) % groups
    likes = ug[:, None] == ig[None, :]
    held = likes & (rng.random(likes.shape) < 0.35)
    train = likes & ~held
    users, items = np.nonzero(train)
    model = build_model(
        rng.normal(0, 0.1, (n_items, 8)),
        np.zeros(n_items),
        rng.normal(0, 0.1, (n_users, 8)),
        np.zeros(n_users),
        learning_rate=0.1,
        max_sampled=10,
    )
    epoch = Epoch(
        identity(n_items),
        identity(n_users),
        sp.csr_matrix(train.astype(np.float32)),
        users,
        items,
        np.ones(len(users)),
        np.ones(len(users)),
        np.arange(len(users)),
    )

    def mean_auc():
        scores = ref.score_grid(
            ref.representations(
                epoch.user_sp, model.user_feature_embeddings, model.user_feature_biases, 1.0
            ),
            ref.representations(
                epoch.item_sp, model.item_feature_embeddings, model.item_feature_biases, 1.0
            ),
        )
        aucs = []
        for u in range(n_users):
            pos, neg = scores[u][held[u]], scores[u][~likes[u]]
            if len(pos):
                aucs.append(
                    ((pos[:, None] > neg[None, :]) + 0.5 * (pos[:, None] == neg[None, :])).mean()
                )
        return float(np.mean(aucs))

    start = mean_auc()
    for _ in range(5):
        epoch.shuffle = rng.permutation(len(users)).astype(np.int32)
        warp_fit(epoch, model, 1e-4, 1e-4)
    assert abs(start - 0.5) < 0.15
    assert mean_auc() > 0.9
