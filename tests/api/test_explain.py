"""Velbrik.explain: the score split into named parts, against a NumPy reference."""

from __future__ import annotations

import numpy as np
import pytest
import scipy.sparse as sp

from orvane import Velbrik
from orvane._query.explain import history_split


@pytest.fixture(scope="module")
def hybrid():
    """A small hybrid model whose features carry weights other than 1."""
    rng = np.random.default_rng(0)
    n_users, n_items = 30, 25
    x = sp.random(n_users, n_items, density=0.2, format="csr", random_state=1, dtype=np.float32)
    ufeat = sp.hstack(
        [sp.identity(n_users), sp.random(n_users, 4, density=0.5, random_state=2)]
    ).tocsr()
    ifeat = sp.hstack(
        [sp.identity(n_items), sp.random(n_items, 6, density=0.5, random_state=3)]
    ).tocsr()
    ifeat.data *= rng.uniform(0.5, 2.0, ifeat.nnz)
    return x, ufeat, ifeat


def reference(model, urow, irow):
    """Biases, dot, and the parts by item and by user feature, in float64 from the public arrays."""
    ue = model.user_feature_embeddings.astype(np.float64)
    ie = model.item_feature_embeddings.astype(np.float64)
    ub = model.user_feature_biases.astype(np.float64)
    ib = model.item_feature_biases.astype(np.float64)
    wu = urow.toarray().ravel().astype(np.float64)
    wi = irow.toarray().ravel().astype(np.float64)
    u, i = wu @ ue, wi @ ie
    by_item = {j: wi[j] * ie[j] @ u for j in np.flatnonzero(wi)}
    by_user = {f: wu[f] * ue[f] @ i for f in np.flatnonzero(wu)}
    return wu @ ub, wi @ ib, u @ i, by_item, by_user


@pytest.mark.parametrize("loss", ["warp", "bpr", "warp-kos"])
def test_parts_add_up_to_the_score(hybrid, loss):
    x, ufeat, ifeat = hybrid
    model = Velbrik(n_components=6, loss=loss, random_state=0)
    model.fit(x, user_features=ufeat, item_features=ifeat, epochs=3)
    inames = [f"i{j}" for j in range(ifeat.shape[1])]
    for user, item in [(0, 0), (7, 12), (29, 24)]:
        why = model.explain(user, item, item_feature_names=inames)
        score = model.predict(user, [item])[0]
        assert why.score == score
        b_u, b_i, dot, by_item, by_user = reference(model, ufeat[user], ifeat[item])
        tol = 1e-5 * (abs(b_u) + abs(b_i) + np.abs(list(by_item.values())).sum() + 1e-3)
        assert why.user_bias == pytest.approx(b_u, abs=tol)
        assert why.item_bias == pytest.approx(b_i, abs=tol)
        assert why.dot == pytest.approx(dot, abs=tol)
        assert dict(zip(why.item_features.names, why.item_features.values, strict=True)) == (
            pytest.approx({inames[j]: v for j, v in by_item.items()}, abs=tol)
        )
        assert dict(zip(why.user_features.names, why.user_features.values, strict=True)) == (
            pytest.approx({f"user feature {f}": v for f, v in by_user.items()}, abs=tol)
        )
        for split in (why.item_features, why.user_features):
            assert why.user_bias + why.item_bias + split.total() == pytest.approx(score, abs=tol)
            magnitudes = np.abs(split.values)
            assert np.all(magnitudes[:-1] >= magnitudes[1:])  # largest first
        assert why.history is None


def test_cold_start_item_and_new_user_from_feature_rows(hybrid):
    x, ufeat, ifeat = hybrid
    model = Velbrik(n_components=6, random_state=0).fit(
        x, user_features=ufeat, item_features=ifeat, epochs=2
    )
    # A new item that has no identity column of its own: metadata features only.
    new_items = sp.csr_matrix(([1.0, 0.5], ([0, 0], [26, 29])), shape=(1, ifeat.shape[1]))
    new_users = sp.csr_matrix(([1.0], ([0], [31])), shape=(1, ufeat.shape[1]))
    why = model.explain(0, 0, user_features=new_users, item_features=new_items)
    score = model.predict(0, [0], user_features=new_users, item_features=new_items)[0]
    assert sorted(why.item_features.names) == ["item feature 26", "item feature 29"]
    assert why.user_features.names == ["user feature 31"]
    assert why.user_bias + why.item_bias + why.item_features.total() == pytest.approx(
        score, abs=1e-6
    )
    frame = why.to_frame()
    assert set(frame["kind"]) == {"bias", "item feature", "user feature"}
    assert why.to_dict()["item_features"][0]["name"] == why.item_features.names[0]


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda m: m.explain(30, 0), "user_id holds 30"),
        (lambda m: m.explain(0, -1), "item_id must be an integer >= 0"),
        (lambda m: m.explain(0, 1.5), "item_id must be an integer"),
        (lambda m: m.explain(0, 0, item_feature_names=["a"]), "has 1 names but the model has 31"),
    ],
)
def test_bad_arguments_are_refused(hybrid, call, message):
    x, ufeat, ifeat = hybrid
    model = Velbrik(n_components=4, random_state=0).fit(
        x, user_features=ufeat, item_features=ifeat, epochs=1
    )
    with pytest.raises(ValueError, match=message):
        call(model)


def least_squares_user(y, history, values, regularization, confidence):
    """The user vector of weighted least squares, from the stacked system (no normal equations)."""
    c = np.ones(len(y))
    c[history] += confidence * values
    p = np.zeros(len(y))
    p[history] = 1.0
    a = np.vstack([np.sqrt(c)[:, None] * y, np.sqrt(regularization) * np.eye(y.shape[1])])
    b = np.concatenate([np.sqrt(c) * p, np.zeros(y.shape[1])])
    return np.linalg.lstsq(a, b, rcond=None)[0]


def test_history_split_sums_to_the_least_squares_score():
    rng = np.random.default_rng(4)
    y = rng.normal(size=(40, 5))
    history, values = np.array([3, 17, 22, 39]), np.array([1.0, 4.0, 0.5, 2.0])
    u = least_squares_user(y, history, values, 0.3, 2.0)
    for target in (0, 17, 31):
        parts = history_split(y, y[target], history, values, 0.3, 2.0)
        assert parts.sum() == pytest.approx(y[target] @ u, rel=1e-10)
        # Each part is linear in its own history item: doubling y_j's confidence weight
        # changes the parts, but a single-item history gives that item the whole score.
        alone = history_split(y, y[target], history[:1], values[:1], 0.3, 2.0)
        u_alone = least_squares_user(y, history[:1], values[:1], 0.3, 2.0)
        assert alone[0] == pytest.approx(y[target] @ u_alone, rel=1e-10)


def test_least_squares_model_explains_by_history():
    """A model whose user vectors are least-squares solutions (biases zero, as the
    least-squares loss leaves them): its history split accounts for the whole dot."""
    x = sp.random(12, 30, density=0.2, format="csr", random_state=5, dtype=np.float32)
    model = Velbrik(n_components=4, random_state=0).fit(x, epochs=1)
    state = model._state
    for name in ("user_feature_biases", "item_feature_biases"):
        state.arrays[name][:] = 0.0
    state.native.user_scale = state.native.item_scale = 1.0
    y = model.item_feature_embeddings.astype(np.float64)
    for user in range(12):
        row = x[user]
        u = least_squares_user(y, row.indices, row.data, 0.01, 10.0)
        state.arrays["user_feature_embeddings"][user] = u
    model.set_params(loss="als", regularization=0.01, confidence=10.0)
    labels = [f"artist-{j}" for j in range(30)]
    model.metadata = {"item_ids": np.array(labels)}
    user = int(np.argmax(np.diff(x.indptr)))
    why = model.explain(user, 0, interactions=x)
    parts = dict(zip(why.history.names, why.history.values, strict=True))
    assert set(parts) == {labels[j] for j in x[user].indices} | {"(rest)"}
    assert abs(parts["(rest)"]) < 1e-5
    assert sum(parts.values()) == pytest.approx(why.dot, abs=1e-6)
    assert why.item_features.total() == pytest.approx(why.dot, abs=1e-6)


def test_names_saved_with_the_model_are_used_when_they_fit(hybrid):
    x, ufeat, ifeat = hybrid
    model = Velbrik(n_components=4, random_state=0).fit(
        x, user_features=ufeat, item_features=ifeat, epochs=1
    )
    names = np.array([f"tag{j}" for j in range(ifeat.shape[1])])
    model.metadata = {"item_feature_names": names}
    assert set(model.explain(2, 5).item_features.names) <= set(names)
    model.metadata = {"item_feature_names": names[:3]}  # not one per feature: not used
    assert all(n.startswith("item feature ") for n in model.explain(2, 5).item_features.names)
