"""The Velbrik model class: hyperparameters, input checks, scoring, training,
persistence."""

import inspect

import numpy as np
import pytest
import scipy.sparse as sp

from orvane import Velbrik
from orvane.evaluation import auc_score
from tests import reference as ref
from tests.support import (
    fit_digest,
    in_fresh_thread,
    initialised,
    needs,
    planted,
    reference_grid,
    run_python,
    with_trainer,
)

LOSSES = [with_trainer("warp"), with_trainer("bpr"), with_trainer("warp-kos")]


# -- hyperparameters ----------------------------------------------------------------


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"n_components": 0}, "n_components must be an integer >= 1"),
        ({"n_components": 2.5}, "n_components must be an integer"),
        ({"loss": "hinge"}, "loss must be one of 'warp', 'bpr', 'warp-kos'"),
        ({"loss": ["warp"]}, "loss must be one of 'warp', 'bpr', 'warp-kos'"),
        ({"learning_schedule": "sgd"}, "learning_schedule must be 'adagrad' or 'adadelta'"),
        ({"learning_rate": 0.0}, "learning_rate must be in \\(0"),
        ({"learning_rate": float("nan")}, "learning_rate must be a finite number"),
        ({"rho": 1.0}, "rho must be in \\(0, 1\\)"),
        ({"epsilon": -1e-6}, "epsilon must be in \\(0"),
        ({"item_alpha": -0.1}, "item_alpha must be in \\[0"),
        ({"max_sampled": 0}, "max_sampled must be an integer >= 1"),
        ({"k": 6, "n": 5}, "k \\(6\\) must not exceed n \\(5\\)"),
        ({"random_state": "seed"}, "random_state must be None, an int"),
        ({"random_state": -1}, "random_state must be None, an int"),
    ],
)
def test_bad_hyperparameters_are_refused_by_fit(kwargs, message):
    model = Velbrik(**kwargs)  # stored as given, as scikit-learn estimators do
    with pytest.raises(ValueError, match=message):
        model.fit(sp.eye(3, format="csr"))
    assert not model.fitted


def test_the_constructor_only_stores_its_arguments():
    rs = np.random.RandomState(0)
    model = Velbrik(n_components=3, loss="hinge", rho=7.0, random_state=rs)
    assert vars(model) == model.get_params() == model.get_params(deep=False)
    assert model.loss == "hinge" and model.random_state is rs
    assert list(model.get_params()) == list(inspect.signature(Velbrik).parameters)


def test_set_params_sets_known_names_and_refuses_others():
    model = Velbrik()
    assert model.set_params(n_components=8, loss="bpr") is model
    assert (model.n_components, model.loss) == (8, "bpr")
    with pytest.raises(ValueError, match="Invalid parameter 'alpha' for estimator Velbrik"):
        model.set_params(rho=0.5, alpha=0.1)
    assert model.rho == 0.95  # nothing is set when a name is unknown


@needs("fit_bpr")
def test_sklearn_clone_gives_an_unfitted_copy_with_the_same_hyperparameters():
    base = pytest.importorskip("sklearn.base")
    model = Velbrik(n_components=4, loss="bpr", random_state=np.random.RandomState(3))
    model.fit(planted(), epochs=1)
    copy = base.clone(model)
    assert not copy.fitted and model.fitted
    params = copy.get_params()
    assert params.pop("random_state") is not model.random_state  # deep-copied, as clone does
    assert params == {k: v for k, v in model.get_params().items() if k != "random_state"}


@pytest.mark.parametrize(
    "loss, lr, alpha", [("warp", 0.025, 1e-4), ("warp-kos", 0.05, 1e-3), ("bpr", 0.1, 1e-4)]
)
def test_loss_dependent_defaults(loss, lr, alpha):
    model = Velbrik(loss=loss)
    assert model.learning_rate is None and model.item_alpha is None
    assert (model.learning_rate_, model.item_alpha_, model.user_alpha_) == (lr, alpha, alpha)
    explicit = Velbrik(loss=loss, learning_rate=0.3, user_alpha=0.0)
    assert (explicit.learning_rate_, explicit.item_alpha_, explicit.user_alpha_) == (0.3, alpha, 0)


def test_hyperparameter_changed_after_construction_is_checked_at_fit():
    model = Velbrik()
    model.loss = "logistic"
    with pytest.raises(ValueError, match="loss must be one of"):
        model.fit(sp.eye(3, format="csr"))


# -- initialisation -------------------------------------------------------------------


@pytest.mark.parametrize("schedule, acc", [("adagrad", 1.0), ("adadelta", 0.0)])
def test_initial_state(schedule, acc):
    model = Velbrik(n_components=8, learning_schedule=schedule, random_state=1)
    model.fit(sp.eye(20, 10, format="csr"), epochs=0)
    emb = model.item_feature_embeddings
    assert emb.shape == (10, 8) and emb.dtype == np.float32
    assert 0 < np.abs(emb).max() <= 0.5 / 8
    np.testing.assert_array_equal(model.user_feature_biases, np.zeros(20, np.float32))
    for name in ("item_feature_grad_acc", "item_bias_grad_acc", "user_feature_grad_acc"):
        assert np.all(model._state.arrays[name] == acc)
    assert np.all(model._state.arrays["user_bias_step_acc"] == 0.0)
    # the same seed gives the same start
    again = Velbrik(n_components=8, learning_schedule=schedule, random_state=1)
    again.fit(sp.eye(20, 10, format="csr"), epochs=0)
    np.testing.assert_array_equal(again.item_feature_embeddings, emb)


# -- input checks ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda m: m.fit(np.eye(3)), TypeError, "SciPy sparse matrix.*csr_matrix"),
        (lambda m: m.fit(sp.csr_matrix((3, 0))), ValueError, "at least one user and one item"),
        (lambda m: m.fit(sp.csr_matrix([[0.0, -1.0]])), ValueError, "no positive entry"),
        (lambda m: m.fit(sp.csr_matrix([[1.0, np.nan]])), ValueError, "NaN or infinite"),
        (
            lambda m: m.fit(sp.eye(3, format="csr"), user_features=sp.eye(4, format="csr")),
            ValueError,
            "user_features has 4 rows but there are 3 users",
        ),
        (
            lambda m: m.fit(sp.eye(3, format="csr"), item_features=sp.csr_matrix((3, 0))),
            ValueError,
            "item_features has no columns",
        ),
        (
            lambda m: m.fit(
                sp.eye(3, format="csr"), sample_weight=sp.eye(3, format="csr") * np.inf
            ),
            ValueError,
            "sample_weight holds 3 NaN or infinite",
        ),
        (
            lambda m: m.fit(sp.eye(3, format="csr"), sample_weight=-sp.eye(3, format="csr")),
            ValueError,
            "weights must be >= 0",
        ),
        (
            lambda m: m.fit(sp.eye(3, format="csr"), sample_weight=sp.eye(3, 4, format="csr")),
            ValueError,
            "sample_weight has shape \\(3, 4\\)",
        ),
        (
            lambda m: m.fit(
                sp.eye(3, format="csr"),
                sample_weight=sp.csr_matrix(([1.0], ([0], [0])), shape=(3, 3)),
            ),
            ValueError,
            "no entry for 2 positive interaction",
        ),
        (
            lambda m: m.fit(sp.eye(3, format="csr"), num_threads=0),
            ValueError,
            "num_threads must be a positive integer",
        ),
        (lambda m: m.fit(sp.eye(3, format="csr"), epochs=-1), ValueError, "epochs must be"),
        (lambda m: m.predict(0, [0]), ValueError, "not fitted yet"),
    ],
)
def test_fit_input_checks(call, error, message):
    with pytest.raises(error, match=message):
        call(Velbrik(n_components=2))


def test_kos_refuses_sample_weight():
    with pytest.raises(ValueError, match="'warp-kos' loss does not use sample weights"):
        Velbrik(loss="warp-kos").fit(sp.eye(3, format="csr"), sample_weight=sp.eye(3, format="csr"))


def test_scoring_input_checks():
    model, x, _users, _items = initialised()
    cases = [
        (lambda: model.predict(0, [5]), "item_ids holds 5, outside the valid range 0..4"),
        (lambda: model.predict([-1], [0]), "user_ids holds -1"),
        (lambda: model.predict([0, 1], [0]), "lengths 2 and 1; pair mode needs equal lengths"),
        (
            lambda: model.predict(0, [0], item_features=sp.eye(5, format="csr")),
            "item_features has 5 columns but the model was trained with",
        ),
        (
            lambda: model.recommend(0, exclude=sp.eye(6, 4, format="csr")),
            "exclude has shape \\(6, 4\\)",
        ),
        (
            lambda: model.predict_rank(sp.eye(6, 4, format="csr")),
            "test_interactions has shape \\(6, 4\\)",
        ),
        (
            lambda: model.predict_rank(x, sp.eye(5, 5, format="csr")),
            "train_interactions has shape \\(5, 5\\)",
        ),
        (lambda: model.predict_rank(sp.csr_matrix((6, 5))), "no positive entry"),
        (
            lambda: model.fit_partial(x, user_features=sp.eye(6, format="csr")),
            "user_features has 6 columns but the model was trained with",
        ),
    ]
    for call, message in cases:
        with pytest.raises(ValueError, match=message):
            call()
    with pytest.raises(TypeError, match="integer indices"):
        model.predict(0, [0.5])


# -- scoring --------------------------------------------------------------------------


@needs("predict_velbrik")
def test_predict_pairs_and_grid_match_the_reference():
    model, _, users, items = initialised()
    expected = reference_grid(model, users, items)
    u = np.array([0, 5, 2, 2])
    i = np.array([4, 0, 1, 3])
    np.testing.assert_array_equal(model.predict(u, i), expected[u, i])
    np.testing.assert_array_equal(model.predict(3, np.arange(5)), expected[3])
    np.testing.assert_array_equal(
        model.predict([4, 1], [3, 0, 2], grid=True), expected[np.ix_([4, 1], [3, 0, 2])]
    )
    assert model.predict([], []).shape == (0,)


@needs("predict_velbrik")
def test_predict_with_new_features_scores_cold_start_rows():
    model, _, users, items = initialised()
    new_users = sp.csr_matrix(users[[2, 2, 0]].toarray())  # same layout, new rows
    expected = reference_grid(model, new_users, items)
    np.testing.assert_array_equal(
        model.predict([0, 1, 2], [1, 1, 1], user_features=new_users), expected[:, 1]
    )


@needs("predict_velbrik", "top_n")
def test_recommend_ranks_and_excludes():
    model, _x, users, items = initialised(n_users=4, n_items=5)
    expected = reference_grid(model, users, items)
    exclude = sp.csr_matrix(
        ([1.0, 1.0, 1.0, 1.0, 2.0], ([0, 0, 0, 0, 3], [0, 1, 2, 3, 4])), shape=(4, 5)
    )
    got_items, got_scores = model.recommend([3, 0, 1], n=3, exclude=exclude)
    for row, user in enumerate([3, 0, 1]):
        allowed = [i for i in range(5) if exclude[user, i] == 0]
        best = sorted(allowed, key=lambda i: (-expected[user, i], i))[:3]
        best += [-1] * (3 - len(best))
        assert got_items[row].tolist() == best
        np.testing.assert_array_equal(
            got_scores[row][got_items[row] >= 0], expected[user, [b for b in best if b >= 0]]
        )
        assert np.isnan(got_scores[row][got_items[row] < 0]).all()
    # n larger than the catalogue: one column per item, no more
    all_items, all_scores = model.recommend(2, n=7)
    assert all_items.shape == all_scores.shape == (1, 5)
    assert sorted(all_items[0].tolist()) == list(range(5))


def test_representations_are_feature_weighted_sums():
    model, _, users, items = initialised()
    m = ref.model_arrays(model._state.native)
    biases, vectors = model.user_representations()
    expected = ref.representations(
        users, m["user_feature_embeddings"], m["user_feature_biases"], 1.0
    )
    np.testing.assert_allclose(vectors, expected[:, :-1], rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(biases, expected[:, -1], rtol=1e-5, atol=1e-6)
    biases, vectors = model.item_representations(items[:2])
    assert vectors.shape == (2, 3) and biases.shape == (2,)


# -- training -------------------------------------------------------------------------


@needs("predict_ranks", "calculate_auc_from_rank")
@pytest.mark.parametrize("num_threads", [1, 2])
@pytest.mark.parametrize("loss", LOSSES)
def test_training_learns_planted_groups(loss, num_threads):
    x = planted()
    model = Velbrik(n_components=8, loss=loss, learning_rate=0.1, random_state=0)
    model.fit(x, epochs=0)
    before = auc_score(model, x).mean()
    model.fit_partial(x, epochs=20, num_threads=num_threads)
    after = auc_score(model, x).mean()
    assert before < 0.7 < after
    # the items of a user's own half outscore those of the other half
    scores = model.predict(0, np.arange(30))
    assert scores[:15].mean() > scores[15:].mean()


# -- repeatable runs -------------------------------------------------------------------


@pytest.mark.parametrize("loss", LOSSES)
def test_a_seeded_fit_repeats_bit_for_bit(loss):
    """The same data, parameters and random_state give the same model on one
    thread: a second fit, a fit on a fresh thread (whose generators the
    trainers start afresh) and the first fit of a fresh process; another
    random_state gives another model."""
    first = fit_digest(loss, 7)
    assert fit_digest(loss, 7) == first
    assert in_fresh_thread(lambda: fit_digest(loss, 7)) == first
    child = run_python(f"from tests.support import fit_digest; print(fit_digest({loss!r}, 7))")
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip() == first
    assert fit_digest(loss, 8) != first


@needs("fit_bpr")
def test_fit_restarts_and_fit_partial_continues():
    x = planted()
    model = Velbrik(n_components=4, loss="bpr", random_state=5)
    first = model.fit(x, epochs=2).item_feature_embeddings.copy()
    again = model.fit(x, epochs=2).item_feature_embeddings.copy()
    np.testing.assert_array_equal(first, again)  # one thread: deterministic from the seed
    model.fit_partial(x, epochs=1)
    assert not np.array_equal(model.item_feature_embeddings, first)


@needs("fit_bpr")
@pytest.mark.parametrize("random_state", [np.random.RandomState(3), np.random.default_rng(3)])
def test_random_state_objects_are_accepted(random_state):
    model = Velbrik(n_components=4, loss="bpr", random_state=random_state)
    model.fit(planted(), epochs=1)
    assert np.isfinite(model.item_feature_embeddings).all()


@needs("fit_bpr")
def test_bpr_keeps_native_noise_off_stderr(capfd):
    Velbrik(n_components=2, loss="bpr").fit(planted(), epochs=2)
    assert capfd.readouterr().err == ""


@needs("fit_bpr")
def test_sample_weights_steer_training():
    x = planted(n_users=2, n_items=10, per_user=3)
    weights = x.copy()
    weights.data[:] = 1.0
    weights.data[x.indices == x[0].indices[0]] = 0.0  # user 0's first item does not count
    model = Velbrik(n_components=2, loss="bpr", random_state=0)
    model.fit(x, sample_weight=weights, epochs=1)
    assert np.isfinite(model.item_feature_embeddings).all()


@needs("fit_bpr")
def test_divergence_is_reported():
    x = planted()
    weights = x.copy()
    weights.data[:] = 3e38
    with pytest.raises(FloatingPointError, match=r"training diverged.*Lower learning_rate"):
        Velbrik(n_components=4, loss="bpr", learning_rate=1e3).fit(
            x, sample_weight=weights, epochs=3
        )


# -- persistence ----------------------------------------------------------------------


@needs("predict_velbrik")
def test_save_load_round_trip(tmp_path):
    model, _x, _users, _items = initialised(
        loss="bpr", learning_schedule="adadelta", rho=0.9, item_alpha=1e-4, max_sampled=7
    )
    model.metadata = {"titles": np.array(["a", "bb", "ccc", "d", "e"]), "ids": np.arange(5)}
    path = tmp_path / "model.npz"
    model.save(path)
    loaded = Velbrik.load(path)
    assert loaded.get_params() == model.get_params()
    assert loaded.learning_rate is None and loaded.item_alpha == 1e-4
    for name, value in ref.model_arrays(model._state.native).items():
        np.testing.assert_array_equal(getattr(loaded._state.native, name), value, strict=True)
    np.testing.assert_array_equal(
        loaded.predict([1, 2], np.arange(5), grid=True),
        model.predict([1, 2], np.arange(5), grid=True),
    )
    assert loaded.metadata["titles"].tolist() == ["a", "bb", "ccc", "d", "e"]
    np.testing.assert_array_equal(loaded.metadata["ids"], np.arange(5))


@needs("fit_warp", "predict_velbrik")
def test_trained_model_round_trip_and_continue(tmp_path):
    x = planted()
    model = Velbrik(n_components=4, loss="warp", random_state=1).fit(x, epochs=2)
    model.save(tmp_path / "m.npz")
    loaded = Velbrik.load(tmp_path / "m.npz")
    np.testing.assert_array_equal(loaded.predict(3, np.arange(30)), model.predict(3, np.arange(30)))
    loaded.fit_partial(x, epochs=1)  # training goes on from the loaded state
    assert np.isfinite(loaded.item_feature_embeddings).all()


def test_load_refuses_foreign_and_pickled_files(tmp_path):
    np.savez(tmp_path / "other.npz", weights=np.zeros(3))
    with pytest.raises(
        ValueError, match=r"other\.npz is not a valid orvane model file: it has no format entry"
    ):
        Velbrik.load(tmp_path / "other.npz")
    np.savez(
        tmp_path / "pickled.npz",
        format=np.int64(1),
        **{"param/n_components": np.array([{"a": 1}], dtype=object)},
    )
    with pytest.raises(
        ValueError, match="param/n_components holds elements of type object"
    ) as refused:
        Velbrik.load(tmp_path / "pickled.npz")
    assert "allow_pickle" not in str(refused.value)
    np.savez(tmp_path / "partial.npz", format=np.int64(1))
    with pytest.raises(
        ValueError, match="not a valid orvane model file: it has no param/n_components"
    ):
        Velbrik.load(tmp_path / "partial.npz")


def test_save_requires_a_fitted_model_and_plain_metadata(tmp_path):
    with pytest.raises(ValueError, match="not fitted yet"):
        Velbrik().save(tmp_path / "m.npz")
    model, *_ = initialised()
    model.metadata = {"bad": [{"a": 1}]}
    with pytest.raises(TypeError, match="must be numbers or strings"):
        model.save(tmp_path / "m.npz")


def _files(folder):
    return sorted(p.name for p in folder.iterdir())


def test_a_failed_save_keeps_the_previous_file(tmp_path, monkeypatch):
    import errno

    import numpy.lib.format

    model, *_ = initialised()
    path = tmp_path / "model.npz"
    model.save(path)
    good = path.read_bytes()
    write_array = numpy.lib.format.write_array
    written = []

    def disk_fills_up(fh, array, *args, **kwargs):
        if written:
            raise OSError(errno.ENOSPC, "No space left on device")
        written.append(1)
        write_array(fh, array, *args, **kwargs)

    monkeypatch.setattr(numpy.lib.format, "write_array", disk_fills_up)
    with pytest.raises(OSError, match="No space left"):
        model.save(path)
    assert path.read_bytes() == good
    assert _files(tmp_path) == ["model.npz"]  # no temporary file left behind


def test_a_save_killed_midway_keeps_the_previous_file(tmp_path):
    import subprocess
    import sys
    import textwrap

    model, *_ = initialised()
    path = tmp_path / "model.npz"
    model.save(path)
    good = path.read_bytes()
    code = textwrap.dedent(f"""
        import os, signal, sys
        import numpy.lib.format
        from orvane import Velbrik
        model = Velbrik.load({str(path)!r})
        write_array = numpy.lib.format.write_array
        calls = []

        def killed(fh, array, *args, **kwargs):
            calls.append(1)
            if len(calls) == 5:
                os.kill(os.getpid(), signal.SIGKILL)
            write_array(fh, array, *args, **kwargs)

        numpy.lib.format.write_array = killed
        model.save({str(path)!r})
    """)
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert run.returncode == -9, run.stderr
    assert path.read_bytes() == good
    np.testing.assert_array_equal(Velbrik.load(path).predict(0, [1, 2]), model.predict(0, [1, 2]))


# -- a failed call leaves the model as it was -----------------------------------------


def state_of(model):
    """Everything a fitted model predicts from, as bytes."""
    arrays = tuple(model._state.arrays[name].tobytes() for name in sorted(model._state.arrays))
    features = tuple(
        (f.data.tobytes(), f.indices.tobytes(), f.indptr.tobytes(), f.shape)
        for f in (model._state.user_features, model._state.item_features)
    )
    return (
        arrays,
        features,
        model._state.native.item_scale,
        model._state.native.user_scale,
        str(model._state.rng.get_state()),
    )


def diverging(model, x):
    weights = x.copy()
    weights.data[:] = 3e38
    model.learning_rate = 1e3
    return lambda: model.fit_partial(x, sample_weight=weights, epochs=3)


def interrupted(model, x):
    calls = []
    run_epoch = model._run_epoch

    def epoch(*args):
        calls.append(1)
        if len(calls) == 2:
            raise KeyboardInterrupt
        run_epoch(*args)

    model._run_epoch = epoch
    return lambda: model.fit_partial(x, epochs=3)


@needs("fit_bpr")
@pytest.mark.parametrize(
    "failure, error",
    [
        (diverging, FloatingPointError),
        (interrupted, KeyboardInterrupt),
        (lambda m, x: lambda: m.fit_partial(x[:, :5]), ValueError),  # other items: features differ
        (lambda m, x: lambda: m.fit(sp.csr_matrix(x.shape)), ValueError),  # nothing to learn from
        (lambda m, x: lambda: m.fit(x, sample_weight=-x), ValueError),
    ],
    ids=["divergence", "interrupt", "fit_partial input", "fit input", "fit weights"],
)
def test_a_failed_training_call_leaves_the_model_as_it_was(failure, error):
    x = planted()
    model = Velbrik(n_components=4, loss="bpr", random_state=0).fit(x, epochs=2)
    model.metadata = {"kept": np.arange(3)}
    before, scores = state_of(model), model.predict(0, np.arange(30))
    run = failure(model, x)
    with pytest.raises(error):
        run()
    assert state_of(model) == before
    np.testing.assert_array_equal(model.predict(0, np.arange(30)), scores)
    assert model.metadata["kept"].tolist() == [0, 1, 2]


@needs("fit_warp")
@pytest.mark.parametrize("name, value", [("n_components", 8), ("learning_schedule", "adadelta")])
def test_hyperparameters_that_shape_the_state_cannot_change_silently(tmp_path, name, value):
    x = planted()
    model = Velbrik(n_components=4, random_state=0).fit(x)
    before = state_of(model)
    setattr(model, name, value)
    with pytest.raises(ValueError, match=f"{name} was changed .* call fit\\(\\) to train a fresh"):
        model.fit_partial(x)
    with pytest.raises(ValueError, match=f"{name} was changed .* to save it"):
        model.save(tmp_path / "m.npz")
    assert not (tmp_path / "m.npz").exists()
    assert state_of(model) == before
    model.fit(x)  # a fresh fit takes the new value
    assert getattr(model, name) == value
    model.save(tmp_path / "m.npz")
    assert Velbrik.load(tmp_path / "m.npz").get_params()[name] == value


@needs("top_n")
def test_outputs_are_sized_by_the_catalogue_not_by_the_callers_number():
    model, *_ = initialised(n_users=4, n_items=5)
    items, scores = model.recommend([0, 1], n=10**9)  # used to allocate 12 GB
    assert items.shape == scores.shape == (2, 5)


@pytest.mark.parametrize("name", ["n_components", "max_sampled", "k", "n"])
def test_counts_beyond_the_native_range_are_refused(name):
    model = Velbrik(**{name: 2**40, **({"n": 2**40} if name == "k" else {})})
    with pytest.raises(ValueError, match=f"{name} must be an integer <= "):
        model.fit(sp.eye(3, format="csr"))


def test_a_model_larger_than_the_machine_is_refused_before_allocating():
    with pytest.raises(
        MemoryError,
        match=r"n_components=1000000000 would take .* GiB, more than "
        r"the .* GiB of memory of this machine",
    ):
        Velbrik(n_components=10**9).fit(sp.eye(30, format="csr"))


KOS_FIT = """
import hashlib
from tests.support import planted
from orvane import Velbrik
model = Velbrik(n_components=4, loss="warp-kos", k=2, n={n}, random_state=0)
model.fit(planted(), epochs=3)
print(hashlib.sha256(model.item_feature_embeddings.tobytes()).hexdigest())
"""


@needs("fit_warp_kos")
def test_kos_n_beyond_the_widest_row_trains_the_same():
    """n only caps the positives drawn per user: beyond the widest row (6) it
    changes nothing, and must not size a buffer of n entries."""

    def trained(n):  # a fresh process each: the k-OS trainer's generator is process-wide
        run = run_python(KOS_FIT.format(n=n), timeout=120)
        assert run.returncode == 0, run.stderr
        return run.stdout

    assert trained(2**31 - 1) == trained(6)


@pytest.mark.parametrize(
    "spoil, error, message",
    [
        (lambda m: setattr(m, "rho", 5.0), ValueError, "rho must be in"),
        (
            lambda m: m._state.arrays["user_feature_biases"].__setitem__(0, np.nan),
            ValueError,
            "cannot save this model: user_feature_biases holds NaN",
        ),
        (lambda m: setattr(m, "metadata", [1, 2]), TypeError, "metadata must be a dict"),
    ],
)
def test_save_never_writes_a_file_that_load_refuses(tmp_path, spoil, error, message):
    model, *_ = initialised()
    spoil(model)
    with pytest.raises(error, match=message):
        model.save(tmp_path / "m.npz")
    assert list(tmp_path.iterdir()) == []
