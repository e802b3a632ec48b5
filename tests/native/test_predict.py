"""predict_velbrik against the exact float32 reference: pairs and grids."""

import numpy as np
import pytest
import scipy.sparse as sp

from orvane.models.velbrik.CLproximity._native_scoring import predict_velbrik
from orvane.models.velbrik.CLproximity._native_state import CSRMatrix
from tests import reference as ref
from tests.problems import make_problem, new_model


def expected_grid(p, model=None):
    model = model or p.model
    users = ref.representations(
        p.user_sp, model.user_feature_embeddings, model.user_feature_biases, model.user_scale
    )
    items = ref.representations(
        p.item_sp, model.item_feature_embeddings, model.item_feature_biases, model.item_scale
    )
    return ref.score_grid(users, items)


@pytest.mark.parametrize(
    "seed, n_components, scales",
    [
        (0, 4, (1.0, 1.0)),
        (1, 7, (2.0, 0.25)),
        (2, 0, (1.0, 3.0)),
        (3, 33, (1.5, 1.0)),
    ],
)
@pytest.mark.parametrize("threads", [0, 1, 2, 4])
@pytest.mark.parametrize("n_users, n_items", [(6, 11), (8, 64), (9, 37), (1, 1), (3, 2000)])
def test_cross_join_matches_reference(seed, n_components, scales, threads, n_users, n_items):
    p = make_problem(seed, n_users=n_users, n_items=n_items, n_components=n_components)
    p.model.item_scale, p.model.user_scale = scales
    expected = expected_grid(p)
    out = np.full(n_users * n_items, np.nan, np.float32)
    # Only list positions count in a grid: the id values are never read.
    predict_velbrik(
        p.item_features,
        p.user_features,
        np.full(n_users, -99, np.int32),
        np.full(n_items, 10**6, np.int32),
        out,
        p.model,
        threads,
        cross_join=True,
    )
    np.testing.assert_array_equal(out.reshape(n_users, n_items), expected, strict=True)


@pytest.mark.parametrize("threads", [0, 1, 2, 4])
def test_pairwise_matches_reference(threads):
    p = make_problem(4, n_users=5, n_items=8, n_components=5)
    p.model.user_scale = 1.75
    rng = np.random.default_rng(4)
    users = rng.integers(0, 5, 40).astype(np.int32)
    items = rng.integers(0, 8, 40).astype(np.int32)
    out = np.zeros(40, np.float32)
    predict_velbrik(p.item_features, p.user_features, users, items, out, p.model, threads)
    np.testing.assert_array_equal(out, expected_grid(p)[users, items], strict=True)


def test_pairwise_short_output_scores_prefix(problem):
    users = np.array([0, 1, 2, 3], np.int32)
    items = np.array([3, 2, 1, 0], np.int32)
    out = np.full(2, np.nan, np.float32)
    predict_velbrik(
        problem.item_features, problem.user_features, users, items, out, problem.model, 1
    )
    np.testing.assert_array_equal(out, expected_grid(problem)[users[:2], items[:2]])


def test_kernel_rules_on_a_hand_made_model():
    """Empty rows score 0; a repeated feature counts twice; weight 0 adds
    nothing even over huge values; a negative weight subtracts; scale 2
    doubles exactly."""
    users = sp.csr_matrix(np.array([[0, 0], [1, 0], [0, 2]], np.float32))
    # Item rows: empty; feature 0 twice; weight 0 on feature 1; weight -1 on feature 0.
    items = sp.csr_matrix(
        (np.array([1, 1, 0, -1], np.float32), np.array([0, 0, 1, 0]), np.array([0, 0, 2, 3, 4])),
        shape=(4, 2),
    )
    model = new_model(2, 2, 2)
    model.item_feature_embeddings[:] = [[1.0, 2.0], [3e38, -3e38]]
    model.item_feature_biases[:] = [0.5, 1e30]
    model.user_feature_embeddings[:] = [[1.0, -1.0], [0.25, 4.0]]
    model.user_feature_biases[:] = [2.0, 0.0]
    out = np.zeros(12, np.float32)
    predict_velbrik(
        CSRMatrix(items),
        CSRMatrix(users),
        np.zeros(3, np.int32),
        np.zeros(4, np.int32),
        out,
        model,
        1,
        cross_join=True,
    )
    grid = out.reshape(3, 4)
    # user 0 is empty: scores are the item bias slots
    np.testing.assert_array_equal(grid[0], [0.0, 1.0, 0.0, -0.5])
    # user 1 = (1, -1, bias 2); item 1 = 2 * (1, 2, 0.5) = (2, 4, 1)
    assert grid[1, 1] == np.float32(3.0) + np.float32(2.0) + np.float32(-4.0)
    model.user_scale = 2.0
    predict_velbrik(
        CSRMatrix(items),
        CSRMatrix(users),
        np.zeros(3, np.int32),
        np.zeros(4, np.int32),
        out,
        model,
        1,
        cross_join=True,
    )
    assert out.reshape(3, 4)[1, 0] == 4.0  # only the doubled user bias slot


def test_zero_components_is_bias_sum():
    p = make_problem(5, n_components=0)
    out = np.zeros(p.user_sp.shape[0] * p.item_sp.shape[0], np.float32)
    predict_velbrik(
        p.item_features,
        p.user_features,
        np.zeros(p.user_sp.shape[0], np.int32),
        np.zeros(p.item_sp.shape[0], np.int32),
        out,
        p.model,
        2,
        cross_join=True,
    )
    np.testing.assert_array_equal(out, expected_grid(p).ravel())


# ---------------------------------------------------------------------------
# Diagnostics

W = "[WARN] predict_velbrik: "
E = "[ERROR] predict_velbrik: "
D = "[DEBUG] predict_velbrik: "


@pytest.mark.parametrize(
    "n_u, n_i, n_out, cross, verbose, lines",
    [
        (5, 4, 0, False, False, [W + "no_examples=0, nothing to score"]),
        (
            5,
            4,
            5,
            False,
            False,
            [
                E + "pairwise mode requires user_ids and item_ids of equal length (got 5 vs 4); "
                "pass cross_join=True for differing lengths"
            ],
        ),
        (
            0,
            4,
            3,
            True,
            True,
            [
                D + "n_examples=3 num_threads=2 cross_join=1",
                W + "cross_join with 0 pairs (n_u=0, n_i=4), nothing to score",
            ],
        ),
        (2, 0, 0, True, False, [W + "cross_join with 0 pairs (n_u=2, n_i=0), nothing to score"]),
        (
            2,
            3,
            5,
            True,
            False,
            [E + "cross_join predictions buffer has length 5 but n_u * n_i = 2 * 3 = 6"],
        ),
        (
            2,
            3,
            6,
            True,
            True,
            [D + "n_examples=6 num_threads=2 cross_join=1", D + "scoring complete"],
        ),
        (3, 3, 3, False, False, []),
    ],
)
def test_diagnostics_and_untouched_output(problem, capfd, n_u, n_i, n_out, cross, verbose, lines):
    out = np.full(n_out, 42.0, np.float32)
    predict_velbrik(
        problem.item_features,
        problem.user_features,
        np.zeros(n_u, np.int32),
        np.zeros(n_i, np.int32),
        out,
        problem.model,
        2,
        cross_join=cross,
        verbose=verbose,
    )
    assert capfd.readouterr().err.splitlines() == lines
    if any(line.startswith(("[WARN]", "[ERROR]")) for line in lines):
        np.testing.assert_array_equal(out, 42.0)
    else:
        assert not np.any(out == 42.0)
