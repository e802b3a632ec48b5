"""Ranking metrics against small cases worked out by hand."""

import numpy as np
import pytest
import scipy.sparse as sp

from orvane import Velbrik
from orvane.evaluation import auc_score, evaluate, precision_at_k, recall_at_k, reciprocal_rank
from tests.support import needs, set_state

pytestmark = needs("predict_ranks", "calculate_auc_from_rank")

A, B, X, Y = range(4)


def matrix(rows):
    """A 4 x 4 0/1 matrix from a list of item lists per user."""
    r = [u for u, items in enumerate(rows) for _ in items]
    c = [i for items in rows for i in items]
    return sp.csr_matrix((np.ones(len(r), np.float32), (r, c)), shape=(4, 4))


@pytest.fixture
def case():
    """Scores A 0.9, B 0.5, X 0.7, Y 0.5 for every user (item biases only).

    user 0: test A, B; no train  -> ranks A 0, B 3 (A, X and the tie Y)
    user 1: test B; train X      -> rank 2 (A and the tie Y)
    user 2: no test              -> left out
    user 3: test B; train A, B   -> rank 2 (X and the tie Y); B is in train
                                    and test, so its negatives are X and Y
    """
    model = Velbrik(n_components=1).fit(sp.eye(4, format="csr"), epochs=0)
    set_state(
        model,
        item_feature_embeddings=0,
        user_feature_embeddings=0,
        user_feature_biases=0,
        item_feature_biases=[0.9, 0.5, 0.7, 0.5],
    )
    test = matrix([[A, B], [B], [], [B]])
    train = matrix([[], [X], [], [A, B]])
    return model, test, train


def test_ranks(case):
    model, test, train = case
    ranks = model.predict_rank(test, train)
    assert ranks.dtype == np.float32
    np.testing.assert_array_equal(
        ranks.toarray(), [[0, 3, 0, 0], [0, 2, 0, 0], [0] * 4, [0, 2, 0, 0]]
    )


@pytest.mark.parametrize(
    "metric, kwargs, expected",
    [
        (auc_score, {}, [0.5, 0.0, 0.0]),
        (precision_at_k, {"k": 1}, [1.0, 0.0, 0.0]),
        (precision_at_k, {"k": 3}, [1 / 3, 1 / 3, 1 / 3]),
        (recall_at_k, {"k": 1}, [0.5, 0.0, 0.0]),
        (recall_at_k, {"k": 3}, [0.5, 1.0, 1.0]),
        (reciprocal_rank, {}, [1.0, 1 / 3, 1 / 3]),
    ],
)
def test_metrics_by_hand(case, metric, kwargs, expected):
    model, test, train = case
    got = metric(model, test, train, **kwargs)
    assert got.dtype == np.float32
    np.testing.assert_allclose(got, expected, rtol=1e-6)


def test_without_train_interactions_every_item_competes(case):
    model, test, _ = case
    # user 3's B now competes with A, X and Y: rank 3, negatives A, X, Y
    np.testing.assert_allclose(auc_score(model, test), [0.5, 0.0, 0.0])
    np.testing.assert_allclose(reciprocal_rank(model, test), [1.0, 0.25, 0.25])


def test_values_and_negative_entries_of_the_test_matrix(case):
    model, test, train = case
    # a disliked item (negative value) is not a positive
    graded = test * 5.0 + sp.csr_matrix(([-1.0], ([0], [X])), shape=(4, 4))
    np.testing.assert_allclose(auc_score(model, graded, train), [0.5, 0.0, 0.0])


def test_evaluate_matches_the_single_metrics(case):
    model, test, train = case
    both = evaluate(model, test, train, k=3, num_threads=2)
    np.testing.assert_array_equal(both["auc"], auc_score(model, test, train))
    np.testing.assert_array_equal(both["precision"], precision_at_k(model, test, train, k=3))
    np.testing.assert_array_equal(both["recall"], recall_at_k(model, test, train, k=3))
    np.testing.assert_array_equal(both["reciprocal_rank"], reciprocal_rank(model, test, train))


@pytest.mark.parametrize("k", [0, -2, 1.5, True])
def test_k_must_be_a_positive_integer(case, k):
    model, test, train = case
    with pytest.raises(ValueError, match="k must be a positive integer"):
        precision_at_k(model, test, train, k=k)


def test_model_must_be_a_velbrik(case):
    _, test, train = case
    with pytest.raises(TypeError, match="model must be an orvane Velbrik, got dict"):
        auc_score({}, test, train)
