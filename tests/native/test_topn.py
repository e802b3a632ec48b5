"""top_n against a plain NumPy reference: the float32 score grid in the
kernel's order, then, per user, the items outside its exclusion row with a
score that is not NaN, in a stable order of (-score, item id), the first n;
unused slots hold -1 and NaN."""

import numpy as np
import pytest
import scipy.sparse as sp

from orvane.models.velbrik.CLproximity._native_state import CSRMatrix
from orvane.models.velbrik.CLproximity._topn import top_n
from tests import reference as ref
from tests.problems import Problem, make_problem, new_model


def grid(p):
    m = p.model
    users = ref.representations(
        p.user_sp, m.user_feature_embeddings, m.user_feature_biases, m.user_scale
    )
    items = ref.representations(
        p.item_sp, m.item_feature_embeddings, m.item_feature_biases, m.item_scale
    )
    return ref.score_grid(users, items)


def expected_top(scores, user_ids, exclude, n):
    """Items and scores of the reference selection, (len(user_ids), n) each."""
    items = np.full((len(user_ids), n), -1, np.int32)
    best = np.full((len(user_ids), n), np.nan, np.float32)
    for i, u in enumerate(user_ids):
        keep = ~np.isnan(scores[u])
        if exclude is not None:
            keep[exclude.indices[exclude.indptr[i] : exclude.indptr[i + 1]]] = False
        ids = np.flatnonzero(keep)
        order = np.lexsort((ids, -scores[u, ids]))[:n]
        items[i, : len(order)] = ids[order]
        best[i, : len(order)] = scores[u, ids[order]]
    return items, best


def run(p, user_ids, exclude, n, threads):
    items = np.full(len(user_ids) * n, 7, np.int32)
    scores = np.full(len(user_ids) * n, 7.0, np.float32)
    top_n(
        p.item_features,
        p.user_features,
        np.asarray(user_ids, np.int32),
        None if exclude is None else CSRMatrix(exclude),
        n,
        items,
        scores,
        p.model,
        threads,
    )
    return items.reshape(-1, n), scores.reshape(-1, n)


def exclusion(rng, n_rows, n_items, density):
    m = sp.random(
        n_rows, n_items, density=density, format="csr", random_state=rng, dtype=np.float32
    )
    m.sort_indices()
    return m


def assert_same(got, expected):
    np.testing.assert_array_equal(got[0], expected[0])
    # Scores bit for bit (NaN in unused slots).
    np.testing.assert_array_equal(got[1].view(np.int32), expected[1].view(np.int32))


# Catalogues around the vector width (4, 8, 16 items per panel), a chunk of
# panels (256 items with AVX-512) and a block (1792); user lists around a
# register tile (4 or 8 users) and past a group (at most 256 users, fewer
# with more threads); n from 1 to past the catalogue.
@pytest.mark.parametrize(
    "seed, n_users, n_items, n_components, n, density",
    [
        (0, 5, 9, 4, 3, 0.3),
        (1, 9, 17, 7, 1, 0.0),
        (2, 70, 301, 13, 10, 0.2),
        (3, 3, 2000, 5, 25, 0.5),
        (4, 8, 16, 0, 16, 0.1),
        (5, 12, 40, 33, 55, 0.2),
        (6, 1, 1, 3, 2, 0.0),
        (7, 300, 40, 3, 4, 0.1),
    ],
)
def test_matches_reference_for_every_thread_count(seed, n_users, n_items, n_components, n, density):
    p = make_problem(seed, n_users=n_users, n_items=n_items, n_components=n_components)
    p.model.item_scale, p.model.user_scale = 1.5, 0.75
    rng = np.random.default_rng(seed)
    # Users listed in any order, some twice; exclusion row i belongs to list position i.
    user_ids = rng.integers(0, n_users, n_users + 3)
    exclude = exclusion(rng, len(user_ids), n_items, density)
    expected = expected_top(grid(p), user_ids, exclude, n)
    for threads in (1, 2, 4, 0):
        assert_same(run(p, user_ids, exclude, n, threads), expected)
    assert_same(run(p, user_ids, None, n, 2), expected_top(grid(p), user_ids, None, n))


def hand_made(item_biases, item_embeddings=None):
    """One user and identity features: the user's bias is 0 and its latent
    part all ones, so an item scores its bias plus the sum of its latent part."""
    n_items = len(item_biases)
    d = 0 if item_embeddings is None else np.shape(item_embeddings)[1]
    item_sp = sp.identity(n_items, dtype=np.float32, format="csr")
    user_sp = sp.identity(1, dtype=np.float32, format="csr")
    model = new_model(n_items, 1, d)
    model.item_feature_biases[:] = item_biases
    if d:
        model.item_feature_embeddings[:] = item_embeddings
        model.user_feature_embeddings[:] = 1.0
    model.user_feature_biases[:] = 0.0
    return Problem(item_sp, user_sp, CSRMatrix(item_sp), CSRMatrix(user_sp), model, d)


def test_ties_go_to_the_lower_item_id_across_chunks():
    # 600 items with one score, and a better one near the end: the order is
    # that item, then ids 0, 1, 2, ... (without the excluded ones).
    biases = np.full(600, 0.5, np.float32)
    biases[577] = 1.0
    p = hand_made(biases)
    exclude = sp.csr_matrix(([1.0, 1.0], [0, 2], [0, 2]), shape=(1, 600), dtype=np.float32)
    items, scores = run(p, [0], exclude, 5, 2)
    assert items.tolist() == [[577, 1, 3, 4, 5]]
    assert scores.tolist() == [[1.0, 0.5, 0.5, 0.5, 0.5]]
    # -0.0 and 0.0 are the same score.
    p = hand_made(np.array([-0.0, 0.0, -0.0, 1.0], np.float32))
    assert run(p, [0], None, 4, 1)[0].tolist() == [[3, 0, 1, 2]]


def test_nan_is_never_selected_and_infinities_are_scores():
    biases = np.array([1.0, np.nan, np.inf, -np.inf, 0.0, np.nan], np.float32)
    p = hand_made(biases)
    items, scores = run(p, [0], None, 6, 1)
    assert items.tolist() == [[2, 0, 4, 3, -1, -1]]
    np.testing.assert_array_equal(scores, [[np.inf, 1.0, 0.0, -np.inf, np.nan, np.nan]])
    # A NaN in one latent component spoils only that item.
    emb = np.ones((40, 3), np.float32)
    emb[7, 1] = np.nan
    p = hand_made(np.arange(40, dtype=np.float32), emb)
    assert 7 not in run(p, [0], None, 40, 1)[0]
    assert run(p, [0], None, 40, 1)[0][0, -1] == -1


@pytest.mark.parametrize("n", [1, 3, 12])
def test_fewer_items_than_n_are_padded(n):
    p = make_problem(7, n_users=4, n_items=3)
    # User 0 has every item excluded, user 1 one of them, users 2 and 3 none.
    exclude = sp.csr_matrix(np.array([[1, 1, 1], [0, 1, 0], [0, 0, 0], [0, 0, 0]], np.float32))
    items, scores = run(p, [0, 1, 2, 3], exclude, n, 2)
    assert (items[0] == -1).all() and np.isnan(scores[0]).all()
    for i, left in ((1, 2), (2, 3), (3, 3)):
        held = min(n, left)
        assert (items[i, :held] >= 0).all() and (items[i, held:] == -1).all()
        assert not np.isnan(scores[i, :held]).any() and np.isnan(scores[i, held:]).all()
    assert_same((items, scores), expected_top(grid(p), [0, 1, 2, 3], exclude, n))


def test_an_empty_catalogue_pads_every_slot():
    p = make_problem(8, n_users=3, n_items=2)
    p.item_features = CSRMatrix(sp.csr_matrix((0, p.item_sp.shape[1]), dtype=np.float32))
    items, scores = run(p, [0, 2], None, 2, 2)
    assert (items == -1).all() and np.isnan(scores).all()


def test_duplicate_exclusions_and_unlisted_rows():
    # Repeated columns in a row are allowed; rows past the list are not read.
    p = make_problem(9, n_users=3, n_items=6)
    exclude = CSRMatrix(
        sp.csr_matrix(
            (
                np.ones(4, np.float32),
                np.array([1, 1, 4, 4], np.int32),
                np.array([0, 4, 4, 4], np.int32),
            ),
            shape=(3, 6),
        )
    )
    items = np.zeros(12, np.int32)
    scores = np.zeros(12, np.float32)
    top_n(
        p.item_features,
        p.user_features,
        np.array([2, 0], np.int32),
        exclude,
        6,
        items,
        scores,
        p.model,
        1,
    )
    expected = expected_top(
        grid(p), [2, 0], sp.csr_matrix(([1.0, 1.0], [1, 4], [0, 2, 2]), shape=(2, 6)), 6
    )
    assert_same((items.reshape(2, 6), scores.reshape(2, 6)), expected)


# ---------------------------------------------------------------------------
# Diagnostics


def test_nothing_to_select_and_verbose_lines(problem, capfd):
    user_ids = np.arange(3, dtype=np.int32)
    items, scores = np.full(6, 5, np.int32), np.full(6, 5.0, np.float32)
    top_n(
        problem.item_features,
        problem.user_features,
        user_ids,
        None,
        0,
        items,
        scores,
        problem.model,
        1,
    )
    top_n(
        problem.item_features,
        problem.user_features,
        user_ids[:0],
        None,
        2,
        items,
        scores,
        problem.model,
        1,
    )
    assert capfd.readouterr().err.splitlines() == [
        "[WARN] top_n: n_users=3 n=0, nothing to select",
        "[WARN] top_n: n_users=0 n=2, nothing to select",
    ]
    assert (items == 5).all() and (scores == 5.0).all()
    top_n(
        problem.item_features,
        problem.user_features,
        user_ids,
        None,
        2,
        items,
        scores,
        problem.model,
        2,
        verbose=True,
    )
    assert capfd.readouterr().err.splitlines() == [
        "[DEBUG] top_n: n_users=3 n=2 num_threads=2",
        "[DEBUG] top_n: selection complete",
    ]
