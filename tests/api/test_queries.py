"""Queries beyond scoring known users: similar items and users, new users from their
features or from a few interactions (fold-in)."""

import numpy as np
import pytest
import scipy.sparse as sp

from orvane import FoldedUsers, Velbrik
from tests.support import needs, planted

pytestmark = needs("fit_warp", "fit_bpr", "predict_velbrik")


def reference_neighbours(vectors, ids, n):
    """Cosine neighbours in plain NumPy: the query left out, ordered by the cosine
    rounded to float32, ties by id."""
    vectors = np.asarray(vectors, np.float64)
    norms = np.linalg.norm(vectors, axis=1)
    unit = vectors / np.where(norms == 0, 1.0, norms)[:, None]
    out_ids, out_cos = [], []
    for query in ids:
        cosines = (unit @ unit[query]).astype(np.float32)
        others = np.array([i for i in range(len(vectors)) if i != query])
        order = others[np.lexsort((others, -cosines[others]))][:n]
        out_ids.append(order)
        out_cos.append(cosines[order])
    return np.array(out_ids), np.array(out_cos)


@pytest.fixture(scope="module")
def hybrid():
    """A model over item features with exact ties: items 0 and 1 share their only
    feature, item 2 has none (a zero vector)."""
    x = planted(40, 30)
    rng = np.random.default_rng(0)
    items = sp.lil_matrix((30, 12), dtype=np.float32)
    for item in range(3, 30):
        items[item, rng.choice(12, 2, replace=False)] = 1.0
    items[0, 5] = items[1, 5] = 1.0
    users = sp.random(40, 6, density=0.5, format="csr", random_state=1)
    model = Velbrik(n_components=8, random_state=0).fit(x, users, sp.csr_matrix(items), epochs=5)
    return model, x


@pytest.mark.parametrize("side", ["item", "user"])
@pytest.mark.parametrize("n", [1, 4, 100])
def test_similar_matches_the_numpy_reference(hybrid, side, n):
    model, _ = hybrid
    _, vectors = getattr(model, f"{side}_representations")()
    ids = [0, 1, 2, 7, 0]
    neighbours, cosines = getattr(model, f"similar_{side}s")(ids, n=n)
    expected_ids, expected_cos = reference_neighbours(vectors, ids, n)
    assert neighbours.dtype == np.int64 and cosines.dtype == np.float32
    np.testing.assert_array_equal(neighbours, expected_ids)
    np.testing.assert_allclose(cosines, expected_cos, rtol=1e-6, atol=1e-7)


def test_similar_items_ties_and_zero_vectors(hybrid):
    model, _ = hybrid
    items, cosines = model.similar_items([0, 1, 2], n=29)
    # 0 and 1 have the same vector: each is the other's nearest, at cosine 1
    assert items[0, 0] == 1 and items[1, 0] == 0
    assert cosines[0, 0] == pytest.approx(1.0) and cosines[1, 0] == pytest.approx(1.0)
    # the zero vector is at cosine 0 from every item: all ties, in id order
    assert items[2].tolist() == [i for i in range(30) if i != 2]
    assert not cosines[2].any()


def test_ties_at_the_cut_go_to_the_lowest_ids():
    # 300 items at three score levels (their vectors point along x or y): the
    # best ten of a user are the first ten ids of the top level, not any ten.
    rng = np.random.default_rng(0)
    level = rng.integers(0, 3, 300)
    model = Velbrik(n_components=2).fit(sp.csr_matrix(np.ones((2, 300), np.float32)), epochs=0)
    arrays = model._state.arrays
    arrays["item_feature_biases"][:] = arrays["user_feature_biases"][:] = 0
    arrays["item_feature_embeddings"][:] = np.where(level[:, None] == 2, [3.0, 0], [0, 1.0])
    arrays["item_feature_embeddings"][level == 0] = [0, 2.0]
    arrays["user_feature_embeddings"][:] = [[1, 0], [0, 1]]
    top, middle = np.flatnonzero(level == 2), np.flatnonzero(level == 0)
    items, _ = model.recommend([0, 1], n=10)
    assert items.tolist() == [top[:10].tolist(), middle[:10].tolist()]
    # the top level points along x, the others along y: cosine 1 within, ties by id
    along_y = np.flatnonzero(level != 2)
    neighbours, _ = model.similar_items([top[0], along_y[3]], n=10)
    assert neighbours.tolist() == [top[1:11].tolist(), np.delete(along_y, 3)[:10].tolist()]


def test_similar_with_other_features_and_small_catalogues(hybrid):
    model, _ = hybrid
    rows = model.item_features_[[4, 4, 9]]
    items, cosines = model.similar_items([0], n=5, item_features=rows)
    assert items.tolist() == [[1, 2]] and cosines[0, 0] == pytest.approx(1.0)
    lone = Velbrik(n_components=4).fit(sp.csr_matrix(np.ones((3, 1))), epochs=1)
    items, cosines = lone.similar_items(0, n=3)
    assert items.shape == cosines.shape == (1, 0)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda m: m.similar_items([30]), ValueError, r"item_ids holds 30, outside .*0\.\.29"),
        (lambda m: m.similar_users([-1]), ValueError, "user_ids holds -1"),
        (lambda m: m.similar_items([1], n=0), ValueError, "n must be an integer >= 1"),
        (lambda m: m.similar_items([1.5]), TypeError, "must hold integer indices"),
        (
            lambda m: m.similar_users([0], user_features=sp.eye(2, 5, format="csr")),
            ValueError,
            "user_features has 5 columns",
        ),
        (lambda m: Velbrik().similar_items([0]), ValueError, "not fitted yet"),
    ],
)
def test_similar_refuses_bad_queries(hybrid, call, error, message):
    model, _ = hybrid
    with pytest.raises(error, match=message):
        call(model)


# -- new users ----------------------------------------------------------------------------


def test_recommend_for_new_users_from_their_feature_rows_is_one_call(hybrid):
    model, _ = hybrid
    rows = sp.random(3, 6, density=0.5, format="csr", random_state=7)
    items, _ = model.recommend(user_features=rows, n=4)
    expected = model.recommend([0, 1, 2], n=4, user_features=rows)
    np.testing.assert_array_equal(items, expected[0])
    assert items.shape == (3, 4)
    # and without features: every user of the fit
    assert model.recommend(n=2)[0].shape == (40, 2)


def state_bytes(model):
    return tuple(model._state.arrays[name].tobytes() for name in sorted(model._state.arrays))


@pytest.mark.parametrize("loss", ["warp", "bpr"])
def test_a_folded_in_user_gets_the_recommendations_of_a_trained_one(loss):
    # Users 0 .. 59 are trained; a newcomer with the interactions of a trained
    # user gets much the same list as that user, and far from the other group's.
    x = planted(60, 40, per_user=8)
    model = Velbrik(n_components=16, loss=loss, random_state=0).fit(x, epochs=20)
    before = state_bytes(model)
    users = np.arange(60)
    folded = model.fold_in(x[users])
    assert state_bytes(model) == before  # the model is not changed
    trained, _ = model.recommend(users, n=5, exclude=x)
    new, _ = model.recommend(folded, n=5, exclude=x[users])
    overlap = np.mean([len(set(a) & set(b)) / 5 for a, b in zip(trained, new, strict=True)])
    assert overlap > 0.75
    # each user likes one half of the catalogue: so do the newcomers' lists
    half = np.where(users % 2 == 0, 0, 1)[:, None]
    assert np.mean(new // 20 == half) > 0.9
    # and the same inputs give the same users
    again = model.fold_in(x[users])
    np.testing.assert_array_equal(again.embeddings, folded.embeddings)


def test_fold_in_starts_from_the_feature_rows(hybrid):
    model, x = hybrid
    rows = sp.random(4, 6, density=0.5, format="csr", random_state=3)
    nothing = sp.csr_matrix((4, 30))
    # without positives, or without epochs, a new user is its features' representation
    for interactions, epochs in ((nothing, 30), (x[:4], 0)):
        folded = model.fold_in(interactions, user_features=rows, epochs=epochs)
        biases, vectors = model.user_representations(rows)
        np.testing.assert_array_equal(folded.biases, biases)
        np.testing.assert_allclose(folded.embeddings, vectors, rtol=1e-6)
    scores = model.predict(folded, np.arange(30), grid=True)
    np.testing.assert_allclose(
        scores, model.predict(np.arange(4), np.arange(30), user_features=rows, grid=True), rtol=1e-5
    )


def test_folded_users_in_predict_and_recommend(hybrid):
    model, x = hybrid
    folded = model.fold_in(x[:5])
    assert len(folded) == 5 and repr(folded) == "FoldedUsers(5 users, 8 components)"
    grid = model.predict(folded, [3, 4, 5], grid=True)
    assert grid.shape == (5, 3)
    # pairs, and one folded user paired with every item like an int
    pairs = model.predict(folded, [3, 4, 5, 3, 4])
    np.testing.assert_array_equal(pairs, grid[np.arange(5), [0, 1, 2, 0, 1]])
    np.testing.assert_array_equal(model.predict(folded[2], [3, 4, 5]), grid[2])
    np.testing.assert_array_equal(model.predict(folded[[2, 0]], [3, 4, 5], grid=True), grid[[2, 0]])
    items, _ = model.recommend(folded[1:3], n=3, exclude=x[1:3])
    assert items.shape == (2, 3) and not set(items[0]) & set(x[1].indices)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda m, x: m.fold_in(x[:, :20]), ValueError, "interactions has 20 columns"),
        (lambda m, x: m.fold_in(x[:3].toarray()), TypeError, "must be a SciPy sparse matrix"),
        (
            lambda m, x: m.fold_in(x[:3], user_features=sp.eye(2, 6, format="csr")),
            ValueError,
            "user_features has 2 rows but there are 3 users",
        ),
        (lambda m, x: m.fold_in(x[:3], epochs=-1), ValueError, "epochs must be an integer >= 0"),
        (
            lambda m, x: m.recommend(m.fold_in(x[:3]), exclude=x),
            ValueError,
            r"exclude has shape \(40, 30\) but the model scores 3 users",
        ),
        (
            lambda m, x: m.recommend(m.fold_in(x[:3]), user_features=sp.eye(3, 6, format="csr")),
            ValueError,
            "pass user_features to fold_in",
        ),
        (
            lambda m, x: m.predict(FoldedUsers(np.zeros(2), np.zeros((2, 5))), [1]),
            ValueError,
            "have 5 components but the model has 8",
        ),
        (lambda m, x: FoldedUsers(np.zeros(2), np.zeros((3, 8))), ValueError, "one bias per row"),
        (lambda m, x: FoldedUsers([np.nan], np.zeros((1, 8))), ValueError, "NaN or infinite"),
        (lambda m, x: Velbrik().fold_in(x), ValueError, "not fitted yet"),
    ],
)
def test_fold_in_refusals(hybrid, call, error, message):
    model, x = hybrid
    before = state_bytes(model)
    with pytest.raises(error, match=message):
        call(model, x)
    assert state_bytes(model) == before
