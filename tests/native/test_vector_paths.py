"""The trainers' vectorised paths against the exact reference.

The component updates step all components of a row entry at once in vector
lanes (with a scalar tail past the last multiple of the vector width and
blocks of 128 components), and the WARP trainers draw and score candidates in
batches of eight (one vector lane per candidate, eight components at a time
with a scalar tail).  These epochs use component counts around those widths and
blocks, multi-entry feature rows with repeated features and zero or negative
weights, both step rules and non-zero alphas, and compare whole epochs bit
for bit with the NumPy reference.
"""

import numpy as np
import pytest
import scipy.sparse as sp

from orvane.models.velbrik.CLproximity._native_state import FastVelbrik
from tests import reference as ref
from tests.problems import bpr_problem, hybrid_epoch, kos_fit, make_problem, warp_fit
from tests.support import in_fresh_thread

# Around the vector widths (2, 4 and 8 doubles), and past one block of 128.
COMPONENTS = [1, 5, 8, 13, 130]
# The WARP trainers run on the calling thread whatever num_threads says.
WIDTHS_AND_THREADS = [(c, 1) for c in COMPONENTS] + [(13, 2), (13, 4)]
RULES = {"adagrad": dict(), "adadelta": dict(adadelta=True, step_init=0.05, rho=0.9, epsilon=1e-4)}


@pytest.mark.parametrize("rule", RULES)
@pytest.mark.parametrize("n_components", COMPONENTS)
def test_bpr_epoch(n_components, rule):
    pb = bpr_problem(seed=21, n_examples=30, n_components=n_components, **RULES[rule])
    expected = ref.model_arrays(pb.model)
    ref.bpr_epoch(expected, pb, 0.5, 0.75, ref.draw_seeds(np.random.RandomState(4), 1)[0])
    pb.fit(1, np.random.RandomState(4), 0.5, 0.75)
    ref.assert_model_equal(pb.model, expected)


def test_bpr_epoch_with_overlapping_arrays():
    """The user side's gradient accumulator is the item side's shifted by one
    element, so a user step of component c meets the item steps of c + 1:
    such a model keeps the order of the calls, component by component."""
    pb = bpr_problem(
        seed=22, n_examples=30, n_users=10, n_items=9, n_components=8
    )  # 13 features a side

    def overlapping(arrays, flat):
        arrays["item_feature_grad_acc"] = flat[:-1].reshape(13, 8)
        arrays["user_feature_grad_acc"] = flat[1:].reshape(13, 8)
        return arrays

    flat = np.linspace(0.5, 2.0, 13 * 8 + 1).astype(np.float32)
    arrays = overlapping(ref.model_arrays(pb.model), flat)
    pb.model = FastVelbrik(*(arrays[k] for k in ref.MODEL_ARRAYS), 8, False, 0.05, 0.95, 1e-6, 10)
    expected = overlapping(ref.model_arrays(pb.model), flat.copy())
    ref.bpr_epoch(expected, pb, 0.0, 0.0, ref.draw_seeds(np.random.RandomState(5), 1)[0])
    pb.fit(1, np.random.RandomState(5), 0.0, 0.0)
    ref.assert_model_equal(pb.model, expected)


@pytest.mark.parametrize("rule", RULES)
@pytest.mark.parametrize("n_components, num_threads", WIDTHS_AND_THREADS)
def test_warp_epoch(n_components, rule, num_threads):
    problem = make_problem(
        seed=23, n_users=10, n_items=40, n_components=n_components, max_sampled=19, **RULES[rule]
    )
    epoch = hybrid_epoch(3, problem, 10, 40)
    m = ref.model_arrays(problem.model)
    trace, _ = ref.warp_epoch(epoch, m, ref.PCG32(), 0.3, 0.6)
    in_fresh_thread(lambda: warp_fit(epoch, problem.model, 0.3, 0.6, num_threads=num_threads))
    ref.assert_model_equal(problem.model, m)
    # Candidates accepted early and late in a batch, and searches that ran
    # out of their budget of 19 (two full batches and a partial one).
    losses = [loss for _, _, loss in trace]
    assert None in losses and len({loss for loss in losses if loss is not None}) > 3


@pytest.mark.parametrize("rule", RULES)
@pytest.mark.parametrize("n_components, num_threads", WIDTHS_AND_THREADS)
def test_kos_epoch(n_components, rule, num_threads):
    rng = np.random.default_rng(24)
    pb = make_problem(
        seed=24, n_users=8, n_items=40, n_components=n_components, max_sampled=11, **RULES[rule]
    )
    # Rows of up to 20 positives, n = 11: the positives fill one batch and
    # part of the next.
    rows = [sorted(rng.choice(40, size=rng.integers(1, 21), replace=False)) for _ in range(8)]
    indptr = np.cumsum([0] + [len(r) for r in rows]).astype(np.int32)
    data_sp = sp.csr_matrix(
        (np.ones(indptr[-1], np.float32), np.concatenate(rows).astype(np.int32), indptr),
        shape=(8, 40),
    )
    user_ids = np.array([0, 1, 2, 3, 4, 5, 6, 7, 2, 5, 1], np.int32)
    shuffle = rng.permutation(len(user_ids)).astype(np.int32)
    m = ref.model_arrays(pb.model)
    ref.kos_epoch(
        m, pb.item_sp, pb.user_sp, data_sp, user_ids, shuffle, 3, 11, 0.2, 0.4, ref.PCG32()
    )
    in_fresh_thread(
        lambda: kos_fit(
            pb.item_sp,
            pb.user_sp,
            data_sp,
            pb.model,
            user_ids,
            shuffle,
            k=3,
            n=11,
            item_alpha=0.2,
            user_alpha=0.4,
            num_threads=num_threads,
        )
    )
    ref.assert_model_equal(pb.model, m)


@pytest.mark.parametrize("alphas", [(0.0, 0.0), (0.0, 0.5)])
def test_bpr_epoch_with_a_step_size_that_is_not_finite(alphas):
    """A NaN gradient accumulator gives a NaN step size: the sum of the step
    sizes is then needed even with both alphas 0 (avg * 0 is NaN, which the
    scales and the final fold pass on to every parameter).  One example, so
    that only the scales can carry the NaN to the rows it does not step."""
    pb = bpr_problem(seed=25, n_examples=1, n_components=13, all_positive=True)
    np.asarray(pb.model.item_feature_grad_acc)[:, 5] = np.nan
    expected = ref.model_arrays(pb.model)
    ref.bpr_epoch(expected, pb, *alphas, ref.draw_seeds(np.random.RandomState(6), 1)[0])
    pb.fit(1, np.random.RandomState(6), *alphas)
    ref.assert_model_equal(pb.model, expected)
    assert np.isnan(np.asarray(pb.model.user_feature_embeddings)).all()


def one_feature_each(rng, rows, kind):
    """One feature per row: its own with weights other than 1 ("weighted"),
    its own with weight 1 ("unit", which the search knows without reading
    the matrix), or another row's with weight 1 ("permuted")."""
    weights = np.ones(rows, np.float32)
    columns = np.arange(rows, dtype=np.int32)
    if kind == "weighted":
        weights = rng.choice([1.0, 0.5, -0.75, 2.0, 0.0], size=rows).astype(np.float32)
    elif kind == "permuted":
        columns = rng.permutation(rows).astype(np.int32)
    return sp.csr_matrix(
        (weights, columns, np.arange(rows + 1, dtype=np.int32)), shape=(rows, rows)
    )


@pytest.mark.parametrize("kind", ["weighted", "unit", "permuted"])
@pytest.mark.parametrize("n_components", [5, 13])
@pytest.mark.parametrize("trainer", ["warp", "kos"])
def test_candidates_with_one_feature_each(trainer, n_components, kind):
    """Item rows of a single entry are scored straight from the model's rows
    (no representation in memory); the item scale is not 1 at the start."""
    rng = np.random.default_rng(26)
    problem = make_problem(
        seed=26, n_users=10, n_items=40, n_components=n_components, max_sampled=19
    )
    problem.item_sp = one_feature_each(rng, 40, kind)
    emb = np.asarray(problem.model.item_feature_embeddings)
    emb[:, 1] = -0.0  # a signed zero, which 0 + w * e turns into +0
    problem.model.item_scale = 1.5
    m = ref.model_arrays(problem.model)
    if trainer == "warp":
        epoch = hybrid_epoch(4, problem, 10, 40)
        ref.warp_epoch(epoch, m, ref.PCG32(), 0.3, 0.6)
        in_fresh_thread(lambda: warp_fit(epoch, problem.model, 0.3, 0.6))
    else:
        data_sp = sp.csr_matrix((rng.random((10, 40)) < 0.3).astype(np.float32))
        user_ids = np.arange(10, dtype=np.int32)
        shuffle = rng.permutation(10).astype(np.int32)
        ref.kos_epoch(
            m,
            problem.item_sp,
            problem.user_sp,
            data_sp,
            user_ids,
            shuffle,
            2,
            4,
            0.2,
            0.4,
            ref.PCG32(),
        )
        in_fresh_thread(
            lambda: kos_fit(
                problem.item_sp,
                problem.user_sp,
                data_sp,
                problem.model,
                user_ids,
                shuffle,
                k=2,
                n=4,
                item_alpha=0.2,
                user_alpha=0.4,
            )
        )
    ref.assert_model_equal(problem.model, m)
