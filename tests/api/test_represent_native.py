"""Representations of feature rows in the native core: the bits of a plain float32 reference."""

import numpy as np
import pytest
import scipy.sparse as sp

from orvane import Velbrik
from orvane._core.native import call
from orvane.models.velbrik.CLproximity import _fold_in as native_module


def reference(rows, embeddings, biases, scale):
    """Each row's entries in order: weight float32(float64(value) * scale), float32 sums from zero."""
    vectors = np.zeros((rows.shape[0], embeddings.shape[1]), np.float32)
    out_biases = np.zeros(rows.shape[0], np.float32)
    for r in range(rows.shape[0]):
        for e in range(rows.indptr[r], rows.indptr[r + 1]):
            w = np.float32(np.float64(rows.data[e]) * scale)
            vectors[r] = vectors[r] + w * embeddings[rows.indices[e]]
            out_biases[r] = out_biases[r] + w * biases[rows.indices[e]]
    return out_biases, vectors


@pytest.fixture(scope="module")
def model_and_features():
    rng = np.random.default_rng(0)
    x = sp.random(40, 60, density=0.1, format="csr", random_state=1, dtype=np.float32)
    features = sp.random(60, 25, density=0.3, format="csr", random_state=2, dtype=np.float32)
    features.data[:] = rng.normal(0, 2, features.nnz)  # any sign and size
    model = Velbrik(n_components=7, random_state=0)
    model.fit(x, item_features=features, epochs=2)
    return model, features


def test_item_representations_have_the_reference_bits(model_and_features):
    model, features = model_and_features
    state = model._fitted_state()
    scale = float(state.native.item_scale)
    expected = reference(features, model.item_feature_embeddings, model.item_feature_biases, scale)
    biases, vectors = model.item_representations(features)
    np.testing.assert_array_equal(biases, expected[0])
    np.testing.assert_array_equal(vectors, expected[1])
    # an empty row is the zero representation
    empty = sp.csr_matrix((2, features.shape[1]), dtype=np.float32)
    biases, vectors = model.item_representations(sp.vstack([features[:3], empty]).tocsr())
    assert not vectors[3:].any() and not biases[3:].any()


def test_every_thread_count_gives_the_same_rows(model_and_features):
    model, features = model_and_features
    rows = sp.csr_matrix(sp.vstack([features] * 40))
    arrays = model._fitted_state().arrays

    def run(threads):
        out = np.empty((rows.shape[0], 7), np.float32), np.empty(rows.shape[0], np.float32)
        call(
            native_module,
            "represent_rows",
            indptr=rows.indptr.astype(np.int32),
            indices=rows.indices.astype(np.int32),
            values=rows.data,
            embeddings=arrays["item_feature_embeddings"],
            biases=arrays["item_feature_biases"],
            scale=0.5,
            out_vectors=out[0],
            out_biases=out[1],
            num_threads=threads,
        )
        return out

    one = run(1)
    for threads in (2, 3):
        for a, b in zip(run(threads), one, strict=True):
            np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize(
    "changes, message",
    [
        ({"indices": np.array([0, 9], np.int32), "values": np.ones(2, np.float32)}, "not a row"),
        ({"indptr": np.array([0, 2, 1], np.int32)}, "decreases"),
        ({"indptr": np.array([0, 1, 5], np.int32)}, "does not describe"),
        ({"biases": np.zeros(2, np.float32)}, "do not fit"),
        ({"out_vectors": np.zeros((2, 4), np.float32)}, "do not fit"),
        ("alias", "shares memory"),
    ],
)
def test_broken_inputs_are_refused(changes, message):
    arguments = dict(
        indptr=np.array([0, 1, 2], np.int32),
        indices=np.array([0, 1], np.int32),
        values=np.ones(2, np.float32),
        embeddings=np.ones((3, 3), np.float32),
        biases=np.ones(3, np.float32),
        scale=1.0,
        out_vectors=np.zeros((2, 3), np.float32),
        out_biases=np.zeros(2, np.float32),
        num_threads=1,
    )
    if changes == "alias":
        block = np.zeros(8, np.float32)
        arguments.update(values=block[:2], out_biases=block[:2])
    else:
        arguments.update(changes)
    with pytest.raises(ValueError, match=message):
        call(native_module, "represent_rows", **arguments)


def test_new_items_enter_as_feature_rows(model_and_features):
    """Rows after the fit's items are new items: scored, ranked and compared from their features."""
    model, features = model_and_features
    new = sp.csr_matrix(features[[3, 8]].toarray() * 0.5)
    catalogue = sp.csr_matrix(sp.vstack([features, new]))
    first_new = features.shape[0]
    item_biases, item_vectors = model.item_representations(catalogue)
    user_biases, user_vectors = model.user_representations()
    scores = model.predict(
        np.array([0, 1]), np.array([first_new, first_new + 1]), item_features=catalogue
    )
    by_hand = [
        user_biases[u] + item_biases[i] + user_vectors[u] @ item_vectors[i]
        for u, i in ((0, first_new), (1, first_new + 1))
    ]
    np.testing.assert_allclose(scores, by_hand, rtol=1e-5, atol=1e-6)
    items, _ = model.recommend(np.array([0]), n=catalogue.shape[0], item_features=catalogue)
    assert {first_new, first_new + 1} <= set(items[0].tolist())
    neighbours, _ = model.similar_items(first_new, n=3, item_features=catalogue)
    assert neighbours.shape == (1, 3) and first_new not in neighbours[0]
