"""Pickling and copying a Velbrik: bit-for-bit round trips, a payload with no
code but the class, the state checked on unpickling as a model file is."""

import copy
import io
import pickle
import pickletools

import numpy as np
import pytest

from orvane import Velbrik
from orvane._io.npz import NpzReader
from tests import reference as ref
from tests.support import needs, planted


def fitted(loss="bpr", **kw):
    """A model after two epochs on planted data (scales away from 1), with metadata."""
    model = Velbrik(n_components=4, loss=loss, item_alpha=0.05, user_alpha=0.05, **kw)
    model.fit(planted(), epochs=2)
    model.metadata = {"ids": np.arange(40), "names": np.array(["a", "bb"])}
    return model


def assert_same_model(copied, model):
    """Hyperparameters, every native array and scalar, features and metadata, bit for bit."""
    assert type(copied) is type(model)
    params = model.get_params()
    if isinstance(params["random_state"], np.random.RandomState):
        state = params.pop("random_state").get_state()
        copied_state = copied.get_params()["random_state"].get_state()
        assert copied_state[0] == state[0] and np.array_equal(copied_state[1], state[1])
        assert copied_state[2:] == state[2:]
        assert {k: v for k, v in copied.get_params().items() if k != "random_state"} == params
    else:
        assert copied.get_params() == params
    assert copied.fitted == model.fitted
    assert set(copied.metadata) == set(model.metadata)
    for key, value in model.metadata.items():
        np.testing.assert_array_equal(copied.metadata[key], value, strict=True)
    if not model.fitted:
        return
    for name, value in ref.model_arrays(model._state.native).items():  # arrays and scalars
        copied_value = np.asarray(getattr(copied._state.native, name))
        assert copied_value.tobytes() == np.asarray(value).tobytes(), name
    # The history, but for the seconds each epoch took.
    timeless = [
        [{k: v for k, v in r.items() if k != "seconds"} for r in m.history_]
        for m in (copied, model)
    ]
    assert timeless[0] == timeless[1]
    for side in ("user_features_", "item_features_"):
        a, b = getattr(copied, side), getattr(model, side)
        assert a.shape == b.shape
        for part in ("data", "indices", "indptr"):
            np.testing.assert_array_equal(getattr(a, part), getattr(b, part), strict=True)


ROUND_TRIPS = {
    **{
        f"pickle protocol {p}": lambda m, p=p: pickle.loads(pickle.dumps(m, protocol=p))
        for p in range(2, pickle.HIGHEST_PROTOCOL + 1)
    },
    "deepcopy": copy.deepcopy,
    "copy": copy.copy,
}


@needs("fit_bpr")
@pytest.mark.parametrize("round_trip", ROUND_TRIPS.values(), ids=ROUND_TRIPS.keys())
@pytest.mark.parametrize(
    "make",
    [
        lambda: Velbrik(n_components=3, loss="warp-kos", k=2, random_state=7),
        lambda: Velbrik(n_components=-1, rho="not checked until fit"),
        lambda: fitted(random_state=4),
        lambda: fitted(random_state=np.random.RandomState(5), learning_schedule="adadelta"),
    ],
    ids=["unfitted", "unfitted, invalid", "fitted", "fitted, RandomState"],
)
def test_round_trips_bit_for_bit(make, round_trip):
    model = make()
    copied = round_trip(model)
    assert copied is not model
    assert_same_model(copied, model)
    if model.fitted:
        assert copied.history_ == model.history_ and len(model.history_) == 2
        assert copied._state.native is not model._state.native
        users = np.arange(40)
        np.testing.assert_array_equal(
            copied.predict(users, np.arange(30), grid=True),
            model.predict(users, np.arange(30), grid=True),
        )


def test_unfitted_metadata_travel_too():
    model = Velbrik()
    model.metadata = {"note": np.array(["kept"])}
    assert pickle.loads(pickle.dumps(model)).metadata["note"].tolist() == ["kept"]


@needs("fit_bpr")
def test_the_payload_holds_no_code_but_the_class():
    payload = pickle.dumps(fitted(random_state=4), protocol=4)
    globals_ = [
        (op.name, arg)
        for op, arg, _ in pickletools.genops(payload)
        if op.name in ("GLOBAL", "STACK_GLOBAL", "INST")
    ]
    strings = [arg for op, arg, _ in pickletools.genops(payload) if op.name.endswith("UNICODE")]
    assert globals_ == [("STACK_GLOBAL", None)]
    assert strings[:2] == ["orvane.velbrik", "Velbrik"]


@needs("fit_bpr")
def test_the_learned_state_travels_as_the_content_save_writes(tmp_path):
    model = fitted(random_state=4)
    model.save(tmp_path / "model.npz")
    in_memory = model.__getstate__()["model"]
    with NpzReader(tmp_path / "model.npz") as saved, NpzReader(in_memory) as pickled:
        members = saved.keys()
        assert pickled.keys() == members
        for key in members:
            expected = saved.array(key, "biufUS")
            np.testing.assert_array_equal(pickled.array(key, "biufUS"), expected, strict=True)


@needs("fit_bpr")
@pytest.mark.parametrize(
    "random_state", [11, np.random.RandomState(12)], ids=["int", "RandomState"]
)
def test_a_copy_trains_on_as_the_original(random_state):
    # BPR on one thread depends only on the random stream, which the copy carries.
    model = fitted(random_state=random_state)
    copied = copy.deepcopy(model)
    x = planted()
    model.fit_partial(x, epochs=2)
    copied.fit_partial(x, epochs=2)
    assert_same_model(copied, model)
    if isinstance(random_state, np.random.RandomState):
        assert copied._state.rng is copied.random_state  # still one stream, as in the original


@needs("fit_bpr")
def test_a_model_whose_hyperparameters_changed_after_fit_copies_as_it_is(tmp_path):
    model = fitted(random_state=4).set_params(n_components=8, rho=3.0)
    copied = pickle.loads(pickle.dumps(model))
    assert_same_model(copied, model)
    # The copy refuses what the original refuses, and trains once set back.
    with pytest.raises(ValueError, match=r"rho must be in \(0, 1\), got 3\.0"):
        copied.save(tmp_path / "m.npz")
    with pytest.raises(ValueError, match="n_components was changed from 4 to 8"):
        copied.set_params(rho=0.95).save(tmp_path / "m.npz")
    copied.set_params(n_components=4).fit_partial(planted())


def _spoiled_archive(data, member, value):
    """The archive ``data`` with one member replaced."""
    contents = dict(np.load(io.BytesIO(data)))
    contents[member] = value
    out = io.BytesIO()
    np.savez(out, **contents)
    return out.getvalue()


@needs("fit_bpr")
@pytest.mark.parametrize(
    "spoil, message",
    [
        (
            lambda s: [],
            "its state must be a dict with the keys attributes, model, metadata, rng, history",
        ),
        (lambda s: {**s, "extra": 1}, "its state must be a dict"),
        (lambda s: {**s, "attributes": {1: 2}}, "its attributes must be a dict with str keys"),
        (
            lambda s: {**s, "attributes": {k: v for k, v in s["attributes"].items() if k != "rho"}},
            "it has no rho",
        ),
        (lambda s: {**s, "model": "text"}, "its model must be bytes or None"),
        (
            lambda s: {**s, "model": s["model"][:-100]},
            "the pickled Velbrik is not a valid orvane model file: it is not a NumPy .npz archive",
        ),
        (
            lambda s: {
                **s,
                "model": _spoiled_archive(
                    s["model"], "state/item_feature_biases", np.full(30, np.nan, np.float32)
                ),
            },
            "item_feature_biases holds NaN or infinite values",
        ),
        (
            lambda s: {
                **s,
                "model": _spoiled_archive(s["model"], "state/user_scale", np.float64(-1.0)),
            },
            "user_scale is -1.0",
        ),
        (lambda s: {**s, "metadata": b"x"}, "a fitted model keeps its metadata in its model"),
        (lambda s: {**s, "rng": ("MT19937", b"\0" * 10, 0, 0, 0.0)}, "not the state of a numpy"),
        (
            lambda s: {**s, "rng": (*s["rng"][:2], 625, 0, 0.0)},
            "not the state of a numpy RandomState",
        ),
        (lambda s: {**s, "rng": "random_state"}, "which is no RandomState"),
        (lambda s: {**s, "model": None}, "an unfitted model has no training stream or history"),
        (lambda s: {**s, "history": [{"epoch": "one"}]}, "its history must be a list of records"),
    ],
)
def test_unpickling_refuses_a_state_no_model_has(spoil, message):
    state = fitted(random_state=4).__getstate__()
    model = Velbrik.__new__(Velbrik)
    with pytest.raises(ValueError, match="not a valid") as refused:
        model.__setstate__(spoil(state))
    assert message in str(refused.value)
    assert not model.fitted and vars(model) == {}  # nothing was set


@needs("fit_bpr")
def test_joblib_round_trip(tmp_path):
    joblib = pytest.importorskip("joblib")
    model = fitted(random_state=4)
    joblib.dump(model, tmp_path / "model.joblib")
    assert_same_model(joblib.load(tmp_path / "model.joblib"), model)
