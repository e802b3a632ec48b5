"""Item indexes for top-n over large catalogues: the indexed vectors against the
NumPy reference of the model's representations, flat lists against the
reference lists, the recall of the graph index, exclusion by over-fetching,
and indexes refused once they no longer describe the model."""

import pickle
import sys

import numpy as np
import pytest
import scipy.sparse as sp

from orvane import ItemIndex, Velbrik
from tests import reference as ref
from tests.support import initialised, needs, reference_grid, set_state

try:
    import faiss  # noqa: F401

    HAVE_FAISS = True
except ImportError:
    HAVE_FAISS = False

needs_faiss = pytest.mark.skipif(
    not HAVE_FAISS,
    reason="item indexes need faiss (pip install 'orvane[ann]'), not installed here",
)
pytestmark = needs("top_n", "predict_velbrik")


def reference_lists(grid, user_ids, exclude, n):
    """Rows of ``grid`` at ``user_ids``: the n best columns outside each user's
    exclusion row, by (-score, id), padded with -1."""
    known = sp.csr_matrix(grid.shape) if exclude is None else sp.csr_matrix(exclude)
    width = min(n, grid.shape[1])
    lists = []
    for u in user_ids:
        ids = np.setdiff1d(np.arange(grid.shape[1]), known[u].indices)
        best = ids[np.lexsort((ids, -grid[u, ids]))][:width].tolist()
        lists.append(best + [-1] * (width - len(best)))
    return lists


@pytest.fixture(scope="module")
def model():
    """A model over hybrid features (repeated, zero and negative weights), random biases."""
    return initialised(n_users=30, n_items=70, n_components=5, seed=3)


@pytest.fixture(scope="module")
def flat(model):
    return model[0].item_index("flat")


@needs_faiss
@pytest.mark.parametrize("scale", [1.0, 0.3])
def test_index_holds_the_item_vectors_the_model_scores_with(scale):
    m, _, _, items = initialised(n_users=8, n_items=40, n_components=6, seed=1)
    m._state.native.item_scale = scale
    index = m.item_index("flat")
    arrays = ref.model_arrays(m._state.native)
    expected = ref.representations(
        items, arrays["item_feature_embeddings"], arrays["item_feature_biases"], scale
    )
    held = index.faiss_index.reconstruct_n(0, index.n_items)
    np.testing.assert_array_equal(held, expected)


@needs_faiss
@pytest.mark.parametrize("excluded", [False, True])
@pytest.mark.parametrize("n", [1, 8, 70, 100])
def test_flat_lists_are_the_exact_lists(model, flat, excluded, n):
    m, x, users, items = model
    exclude = x if excluded else None
    user_ids = [4, 0, 29, 4, 17]
    got, scores = m.recommend(user_ids, n=n, exclude=exclude, index=flat, num_threads=2)
    expected = reference_lists(reference_grid(m, users, items), user_ids, exclude, n)
    assert got.dtype == np.int64 and scores.dtype == np.float32
    assert got.tolist() == expected
    exact = m.recommend(user_ids, n=n, exclude=exclude)
    np.testing.assert_array_equal(scores, exact[1])  # the model's scores, NaN where unused


@needs_faiss
def test_flat_breaks_ties_across_the_cut_by_item_id():
    # 50 of 60 items share one feature row: their scores tie exactly, for every
    # user, and the first ones by id must be chosen wherever the cut falls.
    rng = np.random.default_rng(0)
    shared = np.r_[np.zeros(50, int), np.arange(1, 11)]
    item_features = sp.csr_matrix((np.ones(60), (np.arange(60), shared)), shape=(60, 11))
    x = sp.random(20, 60, density=0.2, format="csr", random_state=0)
    m = Velbrik(n_components=4, random_state=0).fit(x, item_features=item_features, epochs=0)
    set_state(m, item_feature_biases=rng.standard_normal(11) * 0.01)
    index = m.item_index("flat", item_features)
    for n in (3, 12, 55):
        exact = m.recommend(n=n, exclude=x, item_features=item_features)
        got = m.recommend(n=n, exclude=x, item_features=item_features, index=index)
        np.testing.assert_array_equal(got[0], exact[0])
        np.testing.assert_array_equal(got[1], exact[1])


@needs_faiss
def test_recommend_all_and_folded_users_take_the_index(model, flat):
    m, x, _, _ = model
    np.testing.assert_array_equal(
        m.recommend_all(n=6, exclude=x, index=flat).toarray(),
        m.recommend_all(n=6, exclude=x).toarray(),
    )
    newcomers = sp.csr_matrix(([1.0, 1.0, 1.0], ([0, 0, 1], [3, 7, 12])), shape=(2, 70))
    folded = m.fold_in(newcomers, user_features=model[2][:2], epochs=3)
    got = m.recommend(folded, n=5, exclude=newcomers, index=flat)
    exact = m.recommend(folded, n=5, exclude=newcomers)
    np.testing.assert_array_equal(got[0], exact[0])
    np.testing.assert_array_equal(got[1], exact[1])


def skewed_model(n_users, n_items, d, seed=0):
    """Identity features, item vectors of log-normal lengths (as trained models
    have: popular items far longer than the rest), random biases."""
    rng = np.random.default_rng(seed)
    x = sp.random(n_users, n_items, density=0.01, format="csr", random_state=seed)
    m = Velbrik(n_components=d, random_state=seed).fit(x, epochs=0)
    directions = rng.standard_normal((n_items, d))
    directions /= np.linalg.norm(directions, axis=1, keepdims=True)
    arrays = m._state.arrays  # the native model holds these very arrays
    arrays["item_feature_embeddings"][...] = directions * rng.lognormal(0.0, 0.7, (n_items, 1))
    arrays["item_feature_biases"][...] = rng.standard_normal(n_items) * 0.1
    arrays["user_feature_embeddings"][...] = rng.standard_normal((n_users, d))
    return m, x


@needs_faiss
def test_hnsw_recall_is_high_and_its_scores_are_the_models():
    m, x = skewed_model(200, 3000, 16)
    index = m.item_index("hnsw", m=16, ef_construction=100, ef_search=64)
    exact, _ = m.recommend(n=10, exclude=x)
    got, scores = m.recommend(n=10, exclude=x, index=index)
    recall = np.mean([len(set(g) & set(e)) / 10 for g, e in zip(got, exact, strict=True)])
    assert recall > 0.95
    users = np.repeat(np.arange(200), 10)
    np.testing.assert_array_equal(scores.ravel(), m.predict(users, got.ravel()))
    assert not x[users, got.ravel()].any()  # nothing excluded comes back
    assert (np.diff(scores, axis=1) <= 0).all()
    with pytest.raises(ValueError, match="ef_search must be"):
        index.ef_search = 0


@needs_faiss
@pytest.mark.parametrize("kind", ["hnsw", "flat"])
def test_exclusion_fetches_more_until_enough_are_left(kind):
    m, _ = skewed_model(3, 500, 8, seed=2)
    ranked, _ = m.recommend(n=500)
    exclude = sp.lil_matrix((3, 500))
    exclude[0, ranked[0, :100]] = 1  # the user's 100 best
    exclude[1, ranked[1, 3:]] = 1  # all but 3 items
    exclude = exclude.tocsr()
    index = m.item_index(kind, m=8, ef_search=16)
    got, scores = m.recommend(n=10, exclude=exclude, index=index)
    exact, exact_scores = m.recommend(n=10, exclude=exclude)
    assert (got[0] >= 0).all() and not set(got[0]) & set(ranked[0, :100])
    assert got[1].tolist() == ranked[1, :3].tolist() + [-1] * 7
    assert np.isnan(scores[1, 3:]).all()
    if kind == "flat":
        np.testing.assert_array_equal(got, exact)
        np.testing.assert_array_equal(scores, exact_scores)


@needs_faiss
def test_index_refused_once_it_no_longer_describes_the_model(model):
    m, x, users, items = model
    retrained = pickle.loads(pickle.dumps(m))
    index = retrained.item_index("flat")
    assert retrained.recommend(0, index=index)[0].shape == (1, 10)
    other_items = items.copy()
    other_items.data = other_items.data * 2
    fewer_items = items[:50]
    stale = "built from other parameters"
    for call, message in [
        (lambda: retrained.fit_partial(x, users, items, epochs=1), stale),
        (lambda: retrained.fit(x, users, items, epochs=0), stale),
    ]:
        call()
        with pytest.raises(ValueError, match=message):
            retrained.recommend(0, index=index)
    index = m.item_index("flat")
    other_model = initialised(n_users=30, n_items=70, n_components=5, seed=4)[0]
    cases = [
        (other_model, {}, stale),
        (m, dict(item_features=other_items), "built for other item features"),
        (m, dict(item_features=fewer_items), "holds 70 items of 5 components"),
    ]
    for target, kwargs, message in cases:
        with pytest.raises(ValueError, match=message):
            target.recommend(0, index=index, **kwargs)
    with pytest.raises(TypeError, match="index must be an ItemIndex"):
        m.recommend(0, index="flat")


@needs_faiss
def test_index_accepted_by_an_equal_model_and_equal_features(model, flat):
    m, x, _, items = model
    expected = m.recommend([1, 2], n=5, exclude=x)
    copy = pickle.loads(pickle.dumps(m))
    pickled_index = pickle.loads(pickle.dumps(flat))
    assert isinstance(pickled_index, ItemIndex) and pickled_index.n_items == 70
    for target, index, kwargs in [
        (copy, flat, {}),
        (m, pickled_index, {}),
        (m, flat, dict(item_features=items.tocoo())),
    ]:
        got = target.recommend([1, 2], n=5, exclude=x, index=index, **kwargs)
        np.testing.assert_array_equal(got[0], expected[0])


@needs_faiss
def test_building_an_index_leaves_the_model_and_its_pickle_alone(model):
    m, _, _, _ = model
    before = pickle.dumps(m)
    m.item_index("hnsw", m=4)
    assert pickle.dumps(m) == before


@needs_faiss
@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        (dict(user_ids=[0, 30]), ValueError, "user_ids holds 30"),
        (dict(n=0), ValueError, "n must be"),
        (dict(exclude=sp.csr_matrix((30, 69))), ValueError, "exclude has shape"),
        (dict(num_threads=0), ValueError, "num_threads must be a positive integer"),
    ],
)
def test_recommend_with_an_index_checks_its_arguments_as_without(
    model, flat, kwargs, error, message
):
    m = model[0]
    for index in (None, flat):
        with pytest.raises(error, match=message):
            m.recommend(**{"user_ids": 0, **kwargs}, index=index)


@needs_faiss
@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(kind="ivf"), "kind must be one of 'hnsw', 'flat'"),
        (dict(m=1), "m must be"),
        (dict(ef_search=0), "ef_search must be"),
        (dict(num_threads=0), "num_threads must be a positive integer"),
    ],
)
def test_item_index_checks_its_arguments(model, kwargs, message):
    with pytest.raises(ValueError, match=message):
        model[0].item_index(**kwargs)


def test_without_faiss_item_index_says_what_to_install(model, monkeypatch):
    monkeypatch.setitem(sys.modules, "faiss", None)  # import faiss then fails
    with pytest.raises(ImportError, match=r"pip install 'orvane\[ann\]'"):
        model[0].item_index("flat")
