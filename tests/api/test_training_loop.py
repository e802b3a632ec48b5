"""What fit does around the epochs: validation, early stopping, callbacks, history,
progress, the collapse warning, and the learning-curve figure."""

import sys
import warnings

import numpy as np
import pytest
import scipy.sparse as sp

from orvane import CollapseWarning, Velbrik
from orvane._train.validation import Validation
from orvane.data import random_train_test_split
from orvane.evaluation import evaluate
from tests.support import needs, planted, run_python

pytestmark = needs("fit_warp", "fit_bpr", "predict_ranks", "calculate_auc_from_rank")


@pytest.fixture(scope="module")
def split():
    train, test = random_train_test_split(planted(60, 40, per_user=8), 0.25, random_state=0)
    return train, test


def state_bytes(model):
    return tuple(model._state.arrays[name].tobytes() for name in sorted(model._state.arrays))


def scripted(monkeypatch, values):
    """Validation scores of the leading metric taken in turn from ``values``."""
    sequence = iter(values)
    monkeypatch.setattr(
        Validation,
        "scores",
        lambda self, *args: {name: next(sequence) for name, _, _ in self.metrics},
    )


def test_history_records_every_epoch_and_the_metrics_when_due(split):
    train, test = split
    model = Velbrik(n_components=8, random_state=0)
    model.fit(train, epochs=5, validation=(test, train), metric=["auc", "recall@5"], eval_every=2)
    history = model.history_
    assert [r["epoch"] for r in history] == [1, 2, 3, 4, 5]
    assert all(r["seconds"] > 0 for r in history)
    # every second epoch, and the last
    scored = ["auc", "epoch", "recall@5", "seconds"]
    assert [sorted(r) for r in history] == [
        ["epoch", "seconds"],
        scored,
        ["epoch", "seconds"],
        scored,
        scored,
    ]
    # the metrics are those of orvane.evaluation on the model as it ends
    scores = evaluate(model, test, train, k=5)
    assert history[-1]["auc"] == pytest.approx(np.mean(scores["auc"]))
    assert history[-1]["recall@5"] == pytest.approx(np.mean(scores["recall"]))
    # fit_partial goes on counting, fit starts again, a copy is handed out
    model.fit_partial(train, epochs=2)
    assert [r["epoch"] for r in model.history_][-3:] == [5, 6, 7]
    model.history_.clear()
    assert len(model.history_) == 7
    assert [r["epoch"] for r in model.fit(train, epochs=1).history_] == [1]


@pytest.mark.parametrize("loss, epochs", [("warp", 50), ("bpr", 25), ("warp-kos", 400)])
def test_fit_not_told_the_epochs_trains_its_losss_default_and_fit_partial_one(split, loss, epochs):
    train, _ = split
    model = Velbrik(n_components=4, loss=loss, random_state=0).fit(train)
    assert len(model.history_) == epochs
    told = Velbrik(n_components=4, loss=loss, random_state=0).fit(train, epochs=epochs)
    assert state_bytes(told) == state_bytes(model)
    assert len(model.fit_partial(train).history_) == epochs + 1


@pytest.mark.parametrize(
    "metric, kind", [("precision@3", "precision"), ("reciprocal_rank", "reciprocal_rank")]
)
def test_each_metric_is_that_of_the_evaluation_module(split, metric, kind):
    train, test = split
    model = Velbrik(n_components=8, loss="bpr", random_state=1)
    model.fit(train, epochs=2, validation=(test, None), metric=metric)
    expected = np.mean(evaluate(model, test, None, k=3)[kind])
    assert model.history_[-1][metric] == pytest.approx(expected)


def test_early_stopping_stops_after_patience_and_restores_the_best(split, monkeypatch):
    train, test = split
    scripted(monkeypatch, [0.1, 0.3, 0.2, 0.3, 0.9])
    seen = {}
    model = Velbrik(n_components=8, random_state=0)
    model.fit(
        train,
        epochs=10,
        validation=(test, train),
        patience=2,
        callbacks=[lambda m, epoch, _: seen.__setitem__(epoch, state_bytes(m))],
    )
    # epoch 2 was the best; 3 and 4 did not beat it (equal is no improvement)
    assert [r["precision@10"] for r in model.history_] == [0.1, 0.3, 0.2, 0.3]
    assert state_bytes(model) == seen[2] != seen[4]
    # fit_partial starts its own count, from the restored model
    model.fit_partial(train, epochs=1, validation=(test, train), patience=1)
    assert model.history_[-1] == {**model.history_[-1], "epoch": 5, "precision@10": 0.9}


def test_early_stopping_ends_with_the_best_model_it_saw(split):
    train, test = split
    model = Velbrik(n_components=8, learning_rate=0.3, random_state=0)
    model.fit(train, epochs=15, validation=(test, train), metric="precision@5", patience=3)
    values = [r["precision@5"] for r in model.history_]
    assert np.mean(evaluate(model, test, train, k=5)["precision"]) == pytest.approx(max(values))


def test_callbacks_see_the_model_in_training_and_can_stop_it(split):
    train, test = split
    calls = []

    def log(model, epoch, metrics):
        calls.append((epoch, metrics, model.fitted, model.predict(0, [1, 2]).shape))

    model = Velbrik(n_components=8, random_state=0)
    model.fit(
        train,
        epochs=10,
        validation=(test, train),
        eval_every=2,
        callbacks=[log, lambda m, epoch, metrics: np.bool_(epoch == 3)],
    )
    assert [c[0] for c in calls] == [1, 2, 3]
    assert calls[0][1] == {} and set(calls[1][1]) == {"precision@10"}
    assert all(c[2] and c[3] == (2,) for c in calls)
    assert len(model.history_) == 3
    # only True stops: other return values are ignored
    model.fit(train, epochs=3, callbacks=[lambda *a: 1, lambda *a: "stop", lambda *a: [True]])
    assert len(model.history_) == 3


@pytest.mark.parametrize("fitted", [False, True], ids=["fresh", "fitted"])
def test_a_failing_callback_leaves_the_model_as_it_was(split, fitted):
    train, test = split
    model = Velbrik(n_components=8, random_state=0)
    if fitted:
        model.fit(train, epochs=2)
        before, history = state_bytes(model), model.history_

    calls = []

    def fail(model, epoch, metrics):
        calls.append(epoch)
        if len(calls) == 2:
            raise RuntimeError("callback failed")

    with pytest.raises(RuntimeError, match="callback failed"):
        model.fit_partial(train, epochs=3, validation=(test, train), patience=1, callbacks=[fail])
    assert model.fitted is fitted
    if fitted:
        assert state_bytes(model) == before and model.history_ == history


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        (dict(validation="test"), TypeError, "validation must be a pair"),
        (dict(validation=(1, 2, 3)), TypeError, "validation must be a pair"),
        (dict(validation=(np.ones((60, 40)), None)), TypeError, "must be a SciPy sparse matrix"),
        (dict(validation=(sp.eye(60, 41, format="csr"), None)), ValueError, r"shape \(60, 41\)"),
        (dict(validation=(sp.csr_matrix((60, 40)), None)), ValueError, "no positive entry"),
        (
            dict(validation=(sp.eye(60, 40, format="csr"), sp.eye(59, 40))),
            ValueError,
            "train_interactions has shape",
        ),
        (dict(metric="ndcg@10"), ValueError, "metric must be 'auc', 'precision@k'"),
        (dict(metric="precision@0"), ValueError, "metric must be"),
        (dict(metric=["auc", "auc"]), ValueError, "repeat a name"),
        (dict(metric=[]), ValueError, "metric must be a name or a sequence"),
        (dict(validation=None, metric="ndcg"), ValueError, "metric must be"),
        (dict(eval_every=0), ValueError, "eval_every must be an integer >= 1"),
        (dict(patience=0), ValueError, "patience must be an integer >= 1"),
        (dict(validation=None, patience=2), ValueError, "patience needs validation data"),
        (dict(callbacks=print), TypeError, "callbacks must be a sequence of callables"),
        (dict(callbacks=[1]), TypeError, "callbacks must be a sequence of callables"),
    ],
)
def test_refused_before_anything_is_trained(split, kwargs, error, message):
    train, _ = split
    model = Velbrik(n_components=8, random_state=0).fit(train, epochs=1)
    before = state_bytes(model)
    arguments = {"validation": (sp.eye(60, 40, format="csr"), None), **kwargs}
    for call in (model.fit_partial, model.fit):
        with pytest.raises(error, match=message):
            call(train, epochs=2, **arguments)
        assert state_bytes(model) == before and len(model.history_) == 1


def test_verbose_shows_a_bar_or_lines_without_tqdm(split, capsys, monkeypatch):
    pytest.importorskip("tqdm")
    train, test = split
    Velbrik(n_components=8).fit(train, epochs=2, validation=(test, train), verbose=True)
    assert "2/2" in capsys.readouterr().err
    monkeypatch.setitem(sys.modules, "tqdm.auto", None)  # as if tqdm were not installed
    Velbrik(n_components=8).fit(train, epochs=2, validation=(test, train), verbose=True)
    lines = capsys.readouterr().err.splitlines()
    assert [line.split()[:2] for line in lines] == [["epoch", "1"], ["epoch", "2"]]
    assert all("precision@10" in line for line in lines)


# -- collapse ---------------------------------------------------------------------------


def test_a_runaway_run_is_warned_about_once_with_cause_and_fix():
    x = planted(40, 30)
    with pytest.warns(CollapseWarning) as caught:
        Velbrik(n_components=8, learning_rate=2.0, random_state=0).fit(x, epochs=3)
    assert len(caught) == 1
    message = str(caught[0].message)
    assert "after epoch 1 the longest item representation has norm" in message
    assert "Lower learning_rate (default 0.025 for this loss)" in message
    assert caught[0].filename == __file__  # points at the caller's fit


def test_the_norm_check_measures_the_rows_a_bound_cannot_clear():
    """Rows of several features are bounded by the triangle inequality and
    measured exactly only when the bound reaches the limit: two features that
    cancel have a large bound and a zero representation."""
    from orvane._train.collapse import NORM_LIMIT, longest_representation

    rng = np.random.default_rng(3)
    items = sp.csr_matrix(
        np.array([[1, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0.5, -2.0], [0, 0, 0, 0]], np.float32)
    )  # row 0: features 0 and 1, which cancel; row 2: a weighted sum; row 3: none
    model = Velbrik(n_components=6).fit(
        sp.csr_matrix(np.ones((2, 4), np.float32)), item_features=items, epochs=0
    )
    state = model._state
    emb = state.arrays["item_feature_embeddings"]
    v = rng.normal(size=6).astype(np.float32)
    emb[0], emb[1] = 80 * v / np.linalg.norm(v), -80 * v / np.linalg.norm(v)
    emb[2], emb[3] = rng.normal(size=(2, 6)).astype(np.float32)
    state.native.item_scale = 1.25

    def reference():
        reprs = (items.toarray().astype(np.float64) * 1.25) @ emb.astype(np.float64)
        return np.linalg.norm(reprs, axis=1).max()

    assert longest_representation(state, "item") <= NORM_LIMIT  # row 0's bound is 200
    assert reference() < 10
    emb[3] *= 200  # row 2 now runs away
    assert reference() > NORM_LIMIT
    assert longest_representation(state, "item") == pytest.approx(reference(), rel=1e-6)


def test_a_metric_that_falls_back_to_chance_is_warned_about(split, monkeypatch):
    train, test = split
    # precision@10 of a random ranking: each user's test positives over its eligible items
    chance = Validation(test, train, (("precision@10", "precision", 10),)).chance_levels()
    assert chance["precision@10"] == pytest.approx(2 / 34, rel=0.1)  # 2 of 40 - 6 items
    scripted(monkeypatch, [0.9, 0.5, 1.05 * chance["precision@10"]])
    with pytest.warns(CollapseWarning, match=r"after epoch 3 validation precision@10 has fallen"):
        Velbrik(n_components=8).fit(train, epochs=3, validation=(test, train))


def test_healthy_and_merely_slow_runs_are_not_warned_about(split, monkeypatch):
    train, test = split
    with warnings.catch_warnings():
        warnings.simplefilter("error", CollapseWarning)
        for lr in (0.05, 1e-6):  # learns; does not learn at all (at chance from the start)
            Velbrik(n_components=8, learning_rate=lr, random_state=0).fit(
                train, epochs=5, validation=(test, train)
            )


def test_chance_levels_match_random_rankings(split):
    train, test = split
    validation = Validation(
        test,
        train,
        (
            ("auc", "auc", None),
            ("recall@5", "recall", 5),
            ("reciprocal_rank", "reciprocal_rank", None),
        ),
    )
    levels = validation.chance_levels()
    rng = np.random.default_rng(0)
    model = Velbrik(n_components=4).fit(train, epochs=0)
    runs = []
    for _ in range(300):  # random scores: random item biases and no latent part
        model._state.arrays["item_feature_biases"][:] = rng.random(40)
        model._state.arrays["item_feature_embeddings"][:] = 0
        scores = evaluate(model, test, train, k=5)
        runs.append([np.mean(scores[k]) for k in ("auc", "recall", "reciprocal_rank")])
    assert np.mean(runs, axis=0) == pytest.approx(list(levels.values()), rel=0.02)


# -- learning curves --------------------------------------------------------------------


def test_learning_curve_draws_a_panel_per_metric_with_train_beside_validation():
    pytest.importorskip("matplotlib")
    from orvane.plot import learning_curve

    history = [
        {"epoch": 1, "seconds": 0.1},
        {"epoch": 2, "seconds": 0.1, "auc": 0.8, "train auc": 0.9, "precision@5": 0.2},
        {"epoch": 3, "seconds": 0.1, "auc": 0.85, "train auc": 0.95, "precision@5": 0.25},
    ]
    figure = learning_curve(history, title="run")
    assert [axis.get_ylabel() for axis in figure.axes] == ["auc", "precision@5"]
    auc_lines = {line.get_label(): line.get_xydata().tolist() for line in figure.axes[0].lines}
    assert auc_lines == {"train": [[2, 0.9], [3, 0.95]], "validation": [[2, 0.8], [3, 0.85]]}
    assert figure._suptitle.get_text() == "run"
    with pytest.raises(ValueError, match="holds no metric to plot"):
        learning_curve(history[:1])


def test_learning_curve_leaves_matplotlib_global_state_alone():
    pytest.importorskip("matplotlib")
    run = run_python(
        """
        import io, sys
        from orvane.plot import learning_curve
        figure = learning_curve([{"epoch": 1, "seconds": 0.0, "auc": 0.5}])
        figure.savefig(io.BytesIO(), format="png")
        print("matplotlib.pyplot" in sys.modules)  # pyplot would choose a backend
        """
    )
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["False"]
