"""The least-squares trainer (loss="als") against plain NumPy references."""

import io

import numpy as np
import pytest
import scipy.sparse as sp

from orvane import Velbrik
from orvane._train import als as als

D = 4
LAM = 0.3
CONF = 2.0


def interactions(n_users=24, n_items=18, density=0.25, seed=0):
    x = sp.random(n_users, n_items, density=density, format="csr", random_state=seed)
    x.data = np.round(1 + 3 * x.data).astype(np.float32)  # counts 1..4
    return x.astype(np.float32)


def genres(n, n_genres, seed):
    """Identity plus shared genre columns, rows summing to 1."""
    g = (np.random.default_rng(seed).random((n, n_genres)) < 0.4).astype(np.float32)
    f = np.hstack([np.eye(n, dtype=np.float32), g])
    return sp.csr_matrix(f / f.sum(axis=1, keepdims=True), dtype=np.float32)


def dense_objective(x, uf, itf, user_emb, item_emb, lam=LAM, conf=CONF):
    """sum c (p - s)^2 over every pair + lam * ||embeddings in use||^2, densely."""
    uf = np.eye(x.shape[0]) if uf is None else uf.toarray()
    itf = np.eye(x.shape[1]) if itf is None else itf.toarray()
    scores = (uf @ user_emb.astype(np.float64)) @ (itf @ item_emb.astype(np.float64)).T
    dense = x.toarray().astype(np.float64)
    p = (dense > 0).astype(np.float64)
    c = 1.0 + conf * dense
    return float(np.sum(c * (p - scores) ** 2)) + lam * float(
        np.sum(user_emb.astype(np.float64) ** 2) + np.sum(item_emb.astype(np.float64) ** 2)
    )


def exact_side(x, f, others, lam=LAM, conf=CONF):
    """The minimiser of the objective over one side's embeddings (dense Kronecker solve)."""
    dense = x.toarray().astype(np.float64)
    p, c = (dense > 0).astype(np.float64), 1.0 + conf * dense
    y = others.astype(np.float64)
    fd = f.toarray().astype(np.float64)
    nf, d = fd.shape[1], y.shape[1]
    h, g = lam * np.eye(nf * d), np.zeros(nf * d)
    for r in range(fd.shape[0]):
        a = (y.T * c[r]) @ y
        h += np.kron(np.outer(fd[r], fd[r]), a)
        g += np.kron(fd[r], (y.T * c[r]) @ p[r])
    return np.linalg.solve(h, g).reshape(nf, d)


def model(**kw):
    params = dict(n_components=D, loss="als", regularization=LAM, confidence=CONF, random_state=3)
    params.update(kw)
    return Velbrik(**params)


@pytest.mark.parametrize(
    "hybrid, one_fit",
    [(False, False), (True, False), (True, True)],
    ids=["identity", "genres", "genres-kept-factors"],
)
def test_objective_never_increases(hybrid, one_fit):
    # One fit keeps the preconditioner's factors from sweep to sweep (formed
    # again after 1, 2, 4 sweeps), one fit_partial per sweep forms them anew.
    x = interactions()
    uf = genres(x.shape[0], 3, 1) if hybrid else None
    itf = genres(x.shape[1], 4, 2) if hybrid else None
    m = model(cg_steps=2).fit(x, uf, itf, epochs=0)

    def value(m):
        return dense_objective(x, uf, itf, m.user_feature_embeddings, m.item_feature_embeddings)

    values = [value(m)]
    if one_fit:
        m.fit_partial(x, uf, itf, epochs=8, callbacks=[lambda m, *_: values.append(value(m))])
    for _ in range(0 if one_fit else 8):
        m.fit_partial(x, uf, itf)
        values.append(value(m))
    steps = np.diff(values)
    assert np.all(steps <= 1e-6 * values[0]), steps
    assert values[-1] < 0.5 * values[0]
    # The package's own objective (used by the benchmarks) agrees with the dense one.
    own = als.objective(
        x,
        1.0 + CONF * x.data,
        _reprs(m, uf, "user"),
        _reprs(m, itf, "item"),
        LAM,
        (m.user_feature_embeddings, m.item_feature_embeddings),
    )
    assert np.isclose(own, values[-1], rtol=1e-9)


def _reprs(m, f, side):
    emb = getattr(m, f"{side}_feature_embeddings").astype(np.float64)
    return emb if f is None else f.toarray() @ emb


@pytest.mark.parametrize("budget", [None, 0, "kept"], ids=["blocks", "diagonal", "kept-factors"])
@pytest.mark.parametrize("hybrid", [False, True], ids=["identity", "genres"])
def test_half_sweep_reaches_the_least_squares_solution(hybrid, budget):
    x = interactions()
    f = genres(x.shape[0], 3, 1) if hybrid else sp.identity(x.shape[0], "f", format="csr")
    items = sp.identity(x.shape[1], "f", format="csr")
    rng = np.random.default_rng(0)
    others = rng.normal(size=(x.shape[1], D)).astype(np.float32)
    emb = rng.normal(size=(f.shape[1], D)).astype(np.float32)
    pos = als.confidences(x, x.data, CONF)
    steps = f.shape[1] * D if hybrid else D  # conjugate gradient is exact in that many
    if budget == "kept":  # factors formed for other representations precondition as well
        factors = np.zeros((f.shape[1], D * (D + 1) // 2), np.float32)
        stale, scratch = 3 * others[::-1].copy(), emb.copy()
        als.solve_side(
            pos.by_user, f, items, stale, scratch, LAM, 1, 1, factors=factors, refresh=True
        )
        assert hybrid or not factors.any()  # identity-like sides solve by rows
        als.solve_side(pos.by_user, f, items, others, emb, LAM, steps, 1, factors=factors)
    else:
        als.solve_side(pos.by_user, f, items, others, emb, LAM, steps, 1, block_budget=budget)
    np.testing.assert_allclose(emb, exact_side(x, f, others), atol=2e-5)


def test_unusable_kept_factors_are_not_used():
    # Non-finite entries or a diagonal <= 0: those features go unpreconditioned,
    # the rest keep their factors, and the half-sweep still reaches the solution.
    x = interactions()
    f = genres(x.shape[0], 3, 1)
    items = sp.identity(x.shape[1], "f", format="csr")
    rng = np.random.default_rng(1)
    others = rng.normal(size=(x.shape[1], D)).astype(np.float32)
    emb = rng.normal(size=(f.shape[1], D)).astype(np.float32)
    pos = als.confidences(x, x.data, CONF)
    factors = np.zeros((f.shape[1], D * (D + 1) // 2), np.float32)
    als.solve_side(
        pos.by_user, f, items, others, emb.copy(), LAM, 1, 1, factors=factors, refresh=True
    )
    factors[0, 4] = np.nan
    factors[1, 2] = -1.0  # a diagonal entry (packed rows [0], [1, 2], [3, 4, 5], ...)
    factors[2, 1] = np.inf
    als.solve_side(pos.by_user, f, items, others, emb, LAM, 2 * f.shape[1] * D, 1, factors=factors)
    np.testing.assert_allclose(emb, exact_side(x, f, others), atol=1e-4)


def test_one_preconditioned_step_is_exact_on_identity_features():
    # Identity features split over two columns each take the whole-side
    # solver, whose per-feature blocks are then the exact row problems.
    x = interactions()
    n = x.shape[0]
    f = np.hstack([np.eye(n), np.zeros((n, 1))]).astype(np.float32)
    f[0, n] = 1e-3  # a second entry in one row: not identity-like
    f = sp.csr_matrix(f)
    rng = np.random.default_rng(1)
    others = rng.normal(size=(x.shape[1], D)).astype(np.float32)
    emb = rng.normal(size=(n + 1, D)).astype(np.float32)
    pos = als.confidences(x, x.data, CONF)
    als.solve_side(
        pos.by_user, f, sp.identity(x.shape[1], "f", format="csr"), others, emb, LAM, 1, 1
    )
    exact = exact_side(x, f, others)
    np.testing.assert_allclose(emb[1:n], exact[1:n], atol=5e-3)


def test_identity_features_equal_exact_als():
    x = interactions()
    m = model(cg_steps=D).fit(x, epochs=0)
    users = m.user_feature_embeddings.astype(np.float64)
    items = m.item_feature_embeddings.astype(np.float64)
    eye_u = sp.identity(x.shape[0], format="csr")
    eye_i = sp.identity(x.shape[1], format="csr")
    for _ in range(3):
        users = exact_side(x, eye_u, items)
        items = exact_side(x.T.tocsr(), eye_i, users)
    m.fit_partial(x, epochs=3)
    np.testing.assert_allclose(m.user_feature_embeddings, users, atol=1e-4)
    np.testing.assert_allclose(m.item_feature_embeddings, items, atol=1e-4)
    assert not np.any(m.item_feature_biases) and not np.any(m.user_feature_biases)


@pytest.mark.parametrize("hybrid", [False, True], ids=["identity", "genres"])
def test_same_bits_for_every_thread_count(hybrid):
    x = interactions(120, 90, 0.08)
    uf = genres(120, 5, 1) if hybrid else None
    itf = genres(90, 6, 2) if hybrid else None
    fits = [model(n_components=20).fit(x, uf, itf, epochs=3, num_threads=t) for t in (1, 2, 3)]
    for other in fits[1:]:
        for name in ("user_feature_embeddings", "item_feature_embeddings"):
            assert np.array_equal(getattr(fits[0], name), getattr(other, name))


def test_interaction_values_and_sample_weight_set_the_confidence():
    x = interactions()
    ones = x.copy()
    ones.data[:] = 1.0
    by_value = model().fit(x, epochs=2)
    by_weight = model().fit(ones, sample_weight=x, epochs=2)
    assert np.array_equal(by_value.user_feature_embeddings, by_weight.user_feature_embeddings)
    assert not np.array_equal(
        model().fit(ones, epochs=2).user_feature_embeddings, by_value.user_feature_embeddings
    )


def test_fold_in_is_the_exact_least_squares_solution():
    x = interactions()
    m = model().fit(x, epochs=4)
    new = sp.vstack([interactions(4, x.shape[1], 0.3, seed=7), sp.csr_matrix((1, x.shape[1]))])
    new = new.tocsr().astype(np.float32)  # the last user has no positives
    folded = m.fold_in(new)
    y = m.item_feature_embeddings.astype(np.float64)
    dense = new.toarray().astype(np.float64)
    for u in range(5):
        c = 1.0 + CONF * dense[u]
        want = np.linalg.solve((y.T * c) @ y + LAM * np.eye(D), (y.T * c) @ (dense[u] > 0))
        np.testing.assert_allclose(folded.embeddings[u], want, atol=1e-5)
    assert not np.any(folded.embeddings[4])
    # Training the same users as rows of the model with the items held fixed agrees.
    np.testing.assert_allclose(
        m.predict(folded[:1], np.arange(3)), folded.embeddings[0] @ y[:3].T, atol=1e-5
    )


def test_fold_in_keeps_the_item_gramian_until_the_model_changes():
    from orvane._core.native import call
    from orvane.models.velbrik.CLproximity import _als as native

    x = interactions()
    m = model().fit(x, epochs=2)
    new = interactions(3, x.shape[1], 0.3, seed=5)
    items = np.array(m.item_feature_embeddings, order="C")
    gram = np.empty((D, D))
    native.gramian(others=items, out=gram, num_threads=2)
    np.testing.assert_allclose(gram, items.astype(np.float64).T @ items, rtol=1e-5, atol=1e-6)
    # Formed once and kept: the same bits as forming it within the call.
    first = m.fold_in(new).embeddings
    assert m._state._fold_gram[1] is not None
    args = dict(
        positives_indptr=new.indptr.astype(np.int32),
        positives_indices=new.indices.astype(np.int32),
        confidences=(1 + CONF * new.data).astype(np.float32),
        others=items,
        targets=np.ones(new.nnz, np.float32),
        offsets=np.zeros((3, D), np.float32),
        priors=np.zeros((3, D), np.float32),
        regularization=LAM,
        num_threads=1,
    )
    without, given = np.empty((3, D), np.float32), np.empty((3, D), np.float32)
    native.fold_in(**args, out=without)
    native.fold_in(**args, out=given, gram=gram)
    assert without.tobytes() == given.tobytes() == first.tobytes()
    # Training again forms a new one.
    m.fit_partial(x, epochs=1)
    assert not np.array_equal(m.fold_in(new).embeddings, first)
    for bad, message in [
        (np.zeros((D + 1, D + 1)), "gram must have shape"),
        (gram + np.triu(np.ones((D, D)), 1), "symmetric"),
        (np.full((D, D), np.nan), "finite"),
    ]:
        with pytest.raises(ValueError, match=message):
            call(native, "fold_in", **args, out=given, gram=bad)
    with pytest.raises(ValueError, match="dtype mismatch"):
        native.fold_in(**args, out=given, gram=gram.astype(np.float32))


def test_fold_in_pulls_towards_the_feature_representation():
    x = interactions()
    uf = genres(x.shape[0], 3, 1)
    m = model().fit(x, uf, epochs=3)
    rows = uf[:2]
    new = interactions(2, x.shape[1], 0.3, seed=9)
    folded = m.fold_in(new, rows)
    prior = (rows @ m.user_feature_embeddings).astype(np.float64)
    y = (m.item_features_ @ m.item_feature_embeddings).astype(np.float64)
    dense = new.toarray().astype(np.float64)
    for u in range(2):
        c = 1.0 + CONF * dense[u]
        a = (y.T * c) @ y + LAM * np.eye(D)
        want = np.linalg.solve(a, (y.T * c) @ (dense[u] > 0) + LAM * prior[u])
        np.testing.assert_allclose(folded.embeddings[u], want, atol=1e-5)


def test_failed_call_leaves_the_model_and_save_load_round_trip(tmp_path):
    x = interactions()
    m = model().fit(x, epochs=2)
    before = m.user_feature_embeddings.copy(), m.item_feature_embeddings.copy()

    def boom(model, epoch, metrics):
        raise RuntimeError("stop")

    with pytest.raises(RuntimeError):
        m.fit_partial(x, epochs=2, callbacks=[boom])
    assert np.array_equal(m.user_feature_embeddings, before[0])
    assert len(m.history_) == 2
    m.save(tmp_path / "m.npz")
    back = Velbrik.load(tmp_path / "m.npz")
    assert (back.loss, back.regularization, back.confidence, back.cg_steps) == ("als", LAM, CONF, 3)
    assert np.array_equal(back.predict(0, np.arange(5)), m.predict(0, np.arange(5)))


def test_going_on_from_another_loss_zeroes_biases_and_scales():
    x = interactions()
    m = Velbrik(n_components=D, random_state=0).fit(x, epochs=3)
    m.set_params(loss="als", regularization=LAM, confidence=CONF).fit_partial(x, epochs=2)
    assert not np.any(m.item_feature_biases) and not np.any(m.user_feature_biases)
    u, i = m.user_feature_embeddings, m.item_feature_embeddings
    np.testing.assert_allclose(m.predict(1, np.arange(4)), u[1] @ i[:4].T, rtol=1e-5, atol=1e-6)


def test_validation_and_early_stopping_work():
    x = interactions(60, 40, 0.15)
    m = model(n_components=8).fit(
        x, epochs=6, validation=(x, None), patience=2, metric=["precision@5", "auc"]
    )
    assert all("precision@5" in r and "auc" in r for r in m.history_)
    assert max(r["precision@5"] for r in m.history_) > 0.5


@pytest.mark.parametrize(
    ("name", "value"),
    [
        ("regularization", -1.0),
        ("regularization", float("nan")),
        ("confidence", -0.5),
        ("cg_steps", 0),
        ("cg_steps", 2.5),
        ("n_components", 2000),
    ],
)
def test_hyperparameters_are_checked(name, value):
    with pytest.raises(ValueError, match=name):
        model(**{name: value}).fit(interactions(), epochs=1)


def test_the_solver_refuses_malformed_inputs():
    x = interactions()
    pos = als.confidences(x, x.data, CONF)
    eye_u = sp.identity(x.shape[0], "f", format="csr")
    eye_i = sp.identity(x.shape[1], "f", format="csr")
    others = np.ones((x.shape[1], D), np.float32)
    emb = np.ones((x.shape[0], D), np.float32)
    bad = pos.by_user.copy()
    bad.indices[0] = x.shape[1]  # an item beyond the other side
    with pytest.raises(ValueError, match="positives_indices"):
        als.solve_side(bad, eye_u, eye_i, others, emb, LAM, 1, 1)
    zero = pos.by_user.copy()
    zero.data[0] = 0.0
    with pytest.raises(ValueError, match="finite and > 0"):
        als.solve_side(zero, eye_u, eye_i, others, emb, LAM, 1, 1)
    with pytest.raises(ValueError, match="columns"):
        als.solve_side(
            pos.by_user, eye_u, eye_i, np.ones((x.shape[1], D + 1), np.float32), emb, LAM, 1, 1
        )
    with pytest.raises(ValueError, match="shares memory"):
        als.solve_side(pos.by_user, eye_u, eye_i, emb[: x.shape[1]], emb, LAM, 1, 1)
    tri = D * (D + 1) // 2
    with pytest.raises(ValueError, match="factors must have shape"):
        als.solve_side(
            pos.by_user, eye_u, eye_i, others, emb, LAM, 1, 1, factors=np.zeros((3, tri), "f")
        )
    kept = np.ones(x.shape[0] * tri, np.float32)  # the factors over the other side's vectors
    with pytest.raises(ValueError, match="shares memory"):
        als.solve_side(
            pos.by_user,
            eye_u,
            eye_i,
            kept[: x.shape[1] * D].reshape(-1, D),
            emb,
            LAM,
            1,
            1,
            factors=kept.reshape(-1, tri),
        )
    assert np.all(emb == 1.0)


def test_cli_trains_and_saves_an_als_model(tmp_path):
    from orvane.cli import main

    rng = np.random.default_rng(0)
    lines = [
        f"{u},{i},{rng.integers(1, 6)}\n"
        for u in range(1, 31)
        for i in rng.choice(np.arange(1, 21), size=8, replace=False)
    ]
    (tmp_path / "plays.csv").write_text("user,item,weight\n" + "".join(lines))
    path = tmp_path / "m.npz"
    argv = ["train", "--interactions", str(tmp_path / "plays.csv"), "--loss", "als"]
    argv += ["--regularization", "0.5", "--confidence", "4", "--epochs", "3"]
    argv += ["--components", "4", "--save", str(path), "--no-progress"]
    assert main(argv, out=io.StringIO()) == 0
    saved = Velbrik.load(path)
    assert (saved.loss, saved.regularization, saved.confidence) == ("als", 0.5, 4.0)


def test_history_contributions_add_up_to_the_folded_score():
    x = interactions()
    m = model().fit(x, epochs=3)
    row = x[2]
    folded = m.fold_in(row)
    ids, terms = als.explain(m._state, m.get_params(), row.indices, row.data, 7)
    assert np.array_equal(ids, row.indices)
    assert np.isclose(terms.sum(), m.predict(folded, [7])[0], rtol=1e-4, atol=1e-6)
