"""A model attacked through its own surfaces: forged pickles, training re-entered
from a callback or another thread, readers while it trains, and the learned
arrays handed out as properties."""

import pickle
import re
import threading

import numpy as np
import pytest

from orvane import Velbrik, distributed
from tests.support import needs, planted

pytestmark = needs("fit_bpr")


@pytest.fixture(scope="module")
def data():
    return planted()


def fitted(data, **kw):
    return Velbrik(n_components=4, loss="bpr", random_state=3, **kw).fit(data, epochs=2)


# -- unpickling accepts the documented payload only ----------------------------


def with_attributes(state, **changes):
    return {**state, "attributes": {**state["attributes"], **changes}}


class Poisoned:
    """What a forged pickle could slip into the model (an object with NaN parameters)."""


FORGED = {
    "a state in place of the learned one": (
        lambda s: with_attributes(s, _state="x"),
        "its attributes hold '_state'",
    ),
    "the stored state": (
        lambda s: with_attributes(s, _stored_state=Poisoned()),
        "its attributes hold '_stored_state'",
    ),
    "the metadata": (lambda s: with_attributes(s, _metadata={}), "'_metadata'"),
    "a method shadowed": (lambda s: with_attributes(s, predict=len), "'predict'"),
    "a property's name": (lambda s: with_attributes(s, fitted=True), "'fitted'"),
    "a name that is no attribute": (lambda s: with_attributes(s, **{"a b": 1}), "'a b'"),
    "an object as a hyperparameter": (
        lambda s: with_attributes(s, n_components=Poisoned()),
        "must be plain values (numbers, strings, None; a numpy random generator for "
        "random_state), not those of n_components",
    ),
    "a list as a hyperparameter": (
        lambda s: with_attributes(s, rho=[0.5]),
        "not those of rho",
    ),
}


@pytest.mark.parametrize("fitted_model", [False, True], ids=["unfitted", "fitted"])
@pytest.mark.parametrize(("forge", "message"), FORGED.values(), ids=FORGED.keys())
def test_a_forged_pickle_is_refused_and_sets_nothing(data, fitted_model, forge, message):
    model = fitted(data) if fitted_model else Velbrik(n_components=4)
    copy = Velbrik.__new__(Velbrik)
    with pytest.raises(ValueError, match="not a valid pickled Velbrik") as refused:
        copy.__setstate__(forge(model.__getstate__()))
    assert message in str(refused.value)
    assert vars(copy) == {} and not copy.fitted


def test_a_pickle_keeps_the_users_own_public_attributes(data):
    model = fitted(data)
    model.note = "trained on planted data"
    copy = pickle.loads(pickle.dumps(model))
    assert copy.note == model.note
    assert copy.predict(0, np.arange(5)).tobytes() == model.predict(0, np.arange(5)).tobytes()


def test_the_docstring_says_whom_to_trust():
    assert "load pickles only from sources you trust; model files never run code" in " ".join(
        Velbrik.__setstate__.__doc__.lower().split()
    )


# -- one training call at a time -------------------------------------------------

ENTRIES = {
    "fit": lambda model, x: model.fit(x, epochs=1),
    "fit_partial": lambda model, x: model.fit_partial(x),
    "distributed.fit": lambda model, x: distributed.fit(model, x, epochs=1),
}


@pytest.mark.parametrize("outer", ["fit", "fit_partial"])
@pytest.mark.parametrize("inner", ENTRIES.values(), ids=ENTRIES.keys())
def test_training_again_from_a_callback_is_refused(data, outer, inner):
    model = fitted(data)
    before = model.predict(0, np.arange(10))
    calls = []

    def callback(m, epoch, metrics):
        calls.append(epoch)
        inner(m, data)

    with pytest.raises(RuntimeError, match="being trained, from within that call"):
        getattr(model, outer)(data, epochs=2, callbacks=[callback])
    assert calls == [3 if outer == "fit_partial" else 1]
    # The outer call failed as a whole: the model is as it was.
    np.testing.assert_array_equal(model.predict(0, np.arange(10)), before)
    assert len(model.history_) == 2


def wait_in_callback(started, release):
    """A callback that says the epoch is done and waits to be let go (bounded)."""

    def callback(model, epoch, metrics):
        started.set()
        assert release.wait(10)

    return callback


@pytest.mark.parametrize("inner", ENTRIES.values(), ids=ENTRIES.keys())
def test_training_from_another_thread_meanwhile_is_refused(data, inner):
    model = fitted(data)
    started, release = threading.Event(), threading.Event()
    trainer = threading.Thread(
        target=model.fit,
        args=(data,),
        kwargs={"epochs": 1, "callbacks": [wait_in_callback(started, release)]},
    )
    trainer.start()
    try:
        assert started.wait(10)
        with pytest.raises(RuntimeError, match="from another thread while it trains"):
            inner(model, data)
    finally:
        release.set()
        trainer.join(10)
    model.fit_partial(data)  # free again once the call is over


def test_readers_keep_the_old_parameters_until_fit_swaps_them_in(data):
    model = fitted(data)
    users, items = np.arange(5), np.arange(30)
    old = model.predict(users, items, grid=True)
    old_items, _ = model.recommend(users, n=5)
    old_metadata = model.metadata = {"version": np.array([1])}
    seen_by_callback = []
    started, release = threading.Event(), threading.Event()

    def callback(m, epoch, metrics):
        # The training thread sees the model as trained so far, without metadata.
        seen_by_callback.append((m.fitted, dict(m.metadata), len(m.history_)))
        started.set()
        assert release.wait(10)

    trainer = threading.Thread(
        target=model.fit,
        args=(data,),
        kwargs={"epochs": 1, "callbacks": [callback], "num_threads": 1},
    )
    model.set_params(random_state=11)
    trainer.start()
    try:
        assert started.wait(10)
        assert model.fitted
        np.testing.assert_array_equal(model.predict(users, items, grid=True), old)
        np.testing.assert_array_equal(model.recommend(users, n=5)[0], old_items)
        assert model.metadata is old_metadata and len(model.history_) == 2
    finally:
        release.set()
        trainer.join(10)
    assert seen_by_callback == [(True, {}, 1)]
    assert len(model.history_) == 1 and model.metadata == {}
    assert not np.array_equal(model.predict(users, items, grid=True), old)


def test_a_failed_fit_leaves_readers_and_the_model_as_they_were(data):
    model = fitted(data)
    before = model.predict(0, np.arange(10))

    def fail(m, epoch, metrics):
        raise KeyError("stop")

    with pytest.raises(KeyError):
        model.fit(data, epochs=1, callbacks=[fail])
    np.testing.assert_array_equal(model.predict(0, np.arange(10)), before)
    unfitted = Velbrik(n_components=4, loss="bpr")
    with pytest.raises(KeyError):
        unfitted.fit_partial(data, callbacks=[fail])
    assert not unfitted.fitted


# -- the learned arrays are read-only ---------------------------------------------

ARRAYS = [
    "item_feature_embeddings",
    "item_feature_biases",
    "user_feature_embeddings",
    "user_feature_biases",
]


@pytest.mark.parametrize("scaled", [False, True], ids=["scale 1", "scaled"])
@pytest.mark.parametrize("name", ARRAYS)
def test_learned_arrays_are_read_only(data, name, scaled):
    model = fitted(data, item_alpha=0.05 * scaled, user_alpha=0.05 * scaled)
    before = model.predict(0, np.arange(10))
    array = getattr(model, name)
    with pytest.raises(ValueError, match="read-only"):
        array[...] = 1.0
    with pytest.raises(ValueError, match="cannot set WRITEABLE"):
        array.flags.writeable = True
    np.testing.assert_array_equal(model.predict(0, np.arange(10)), before)


@pytest.mark.parametrize("name", ["item_features_", "user_features_"])
def test_feature_matrices_are_read_only(data, name):
    model = fitted(data)
    before = model.predict(0, np.arange(10))
    matrix = getattr(model, name)
    for part in ("data", "indices", "indptr"):
        with pytest.raises(ValueError, match="read-only"):
            getattr(matrix, part)[0] = 2
    assert (matrix @ np.ones(matrix.shape[1])).shape == (matrix.shape[0],)
    np.testing.assert_array_equal(model.predict(0, np.arange(10)), before)


# -- messages of a fitted model ---------------------------------------------------


@pytest.mark.parametrize(
    "call",
    [
        lambda m, x: m.recommend(0, exclude=x),
        lambda m, x: m.rank_positives(x),
        lambda m, x: m.rank_positives(planted(), x),
    ],
    ids=["recommend exclude", "rank_positives test", "rank_positives train"],
)
def test_a_fitted_models_errors_do_not_ask_to_fit_it(data, call):
    model = fitted(data)
    bad = data.copy().astype(np.float64)
    bad.data[0] = np.nan
    with pytest.raises(ValueError, match="NaN or infinite") as refused:
        call(model, bad)
    assert "fitting" not in str(refused.value)


# -- item indexes: bounded graphs, forged pickles ----------------------------------


def needs_faiss():
    return pytest.importorskip("faiss", reason="item indexes need faiss")


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        ({"m": 100_000}, "m must be an integer <= 1024"),
        ({"ef_construction": 10**9}, "ef_construction must be an integer <= 65536"),
        ({"ef_search": 2**40}, "ef_search must be an integer <= 65536"),
    ],
)
def test_graph_parameters_are_bounded_before_anything_is_built(data, kwargs, message):
    needs_faiss()
    with pytest.raises(ValueError, match=message):
        fitted(data).item_index("hnsw", **kwargs)


def test_an_index_larger_than_the_memory_is_refused_before_it_is_built(data, monkeypatch):
    needs_faiss()
    model = fitted(data)
    monkeypatch.setattr("orvane._core.checks.physical_memory", lambda: 30 * (2 * 4 * 5 + 4 * 66))
    model.item_index("hnsw", m=8)  # within the memory
    with pytest.raises(MemoryError, match=r"an item index of 30 items with m=1024 would take"):
        model.item_index("hnsw", m=1024)
    monkeypatch.setattr("orvane._core.checks.physical_memory", lambda: 100)
    with pytest.raises(MemoryError, match="index fewer items"):
        model.item_index("flat")


def test_ef_search_set_on_an_index_is_bounded(data):
    needs_faiss()
    index = fitted(data).item_index("hnsw")
    with pytest.raises(ValueError, match="ef_search must be an integer <= 65536"):
        index.ef_search = 10**7
    assert index.ef_search == 128


def forged_graph(index, faiss):
    """The index's faiss bytes with one link pointing past the last item."""
    copy = faiss.deserialize_index(faiss.serialize_index(index.faiss_index))
    links = faiss.vector_to_array(copy.hnsw.neighbors)
    links[0] = 10**6
    faiss.copy_array_to_vector(links, copy.hnsw.neighbors)
    return faiss.serialize_index(copy).tobytes()


def forged_size(index, faiss):
    copy = faiss.deserialize_index(faiss.serialize_index(index.faiss_index))
    copy.ntotal = 10**6  # more vectors claimed than held
    return faiss.serialize_index(copy).tobytes()


INDEX_FORGERIES = {
    "not a dict": (lambda s, i, f: [], "its state must be a dict with the keys"),
    "an extra key": (lambda s, i, f: {**s, "x": 1}, "its state must be a dict"),
    "a wrong type": (lambda s, i, f: {**s, "n_items": "30"}, "n_items must be of type"),
    "a wrong kind": (lambda s, i, f: {**s, "kind": "ivf"}, "out of range"),
    "no ef_search": (lambda s, i, f: {**s, "_ef_search": 0}, "out of range"),
    "a NaN norm": (lambda s, i, f: {**s, "_longest": float("nan")}, "out of range"),
    "truncated": (
        lambda s, i, f: {**s, "faiss_index": s["faiss_index"][:-9]},
        "its faiss index cannot be read",
    ),
    "garbage": (lambda s, i, f: {**s, "faiss_index": b"\0" * 64}, "cannot be read"),
    "other sizes": (lambda s, i, f: {**s, "n_items": 7}, "not 7 of 5"),
    "other components": (lambda s, i, f: {**s, "n_components": 9}, "not 30 of 10"),
    "another kind of index": (lambda s, i, f: {**s, "kind": "flat"}, "not the IndexFlatIP"),
    "a link past the end": (
        lambda s, i, f: {**s, "faiss_index": forged_graph(i, f)},
        "(a graph that is not well formed|out of range)",
    ),
    "more vectors claimed than held": (
        lambda s, i, f: {**s, "faiss_index": forged_size(i, f)},
        "",
    ),
}


@pytest.mark.parametrize(("forge", "message"), INDEX_FORGERIES.values(), ids=INDEX_FORGERIES.keys())
def test_a_forged_index_pickle_is_one_clear_error(data, forge, message):
    faiss = needs_faiss()
    index = fitted(data).item_index("hnsw", m=4)
    copy = type(index).__new__(type(index))
    with pytest.raises(ValueError, match="not a valid pickled ItemIndex") as refused:
        copy.__setstate__(forge(index.__getstate__(), index, faiss))
    assert re.search(message, str(refused.value))
    assert vars(copy) == {}
