"""A model that knows its raw ids: model.by_id, the model file, pickles, fit from a data set.

The raw ids of the fixture are integers that differ from the positions
(and strings in a second fixture), so that a raw id taken for a position
(or the reverse) gives a wrong answer these tests catch.
"""

import io
import pickle
import zipfile

import numpy as np
import pytest
import scipy.sparse as sp

from orvane import FoldedUsers, Velbrik
from orvane.data import RecData, from_dataframe

pd = pytest.importorskip("pandas")

N_USERS, N_ITEMS = 40, 25


def _interactions(seed=0):
    rng = np.random.default_rng(seed)
    dense = rng.random((N_USERS, N_ITEMS)) < 0.2
    dense[:, 0] = dense[:, 0] | (np.arange(N_USERS) % 3 == 0)
    return sp.csr_matrix(dense.astype(np.float32))


@pytest.fixture(scope="module", params=["int", "str"])
def fitted(request):
    """(data, model): users 1000 + 7u reversed, items 500 - i (or strings)."""
    x = _interactions()
    if request.param == "int":
        users = 1000 + 7 * np.arange(N_USERS)[::-1]
        items = 500 - np.arange(N_ITEMS)
    else:
        users = np.array([f"user_{u}" for u in range(N_USERS)])
        items = np.array([f"artist_{i * 3}" for i in range(N_ITEMS)])
    data = RecData(
        x,
        users,
        items,
        item_names=np.array([f"name {i}" for i in range(N_ITEMS)]),
        item_info={"year": np.arange(N_ITEMS) + 1990},
    )
    model = Velbrik(n_components=6, loss="bpr", random_state=0).fit(data, epochs=3)
    return data, model


def test_the_model_keeps_the_ids_of_its_data(fitted):
    data, model = fitted
    assert model.users_ == data.users and model.items_ == data.items
    assert model.item_names_.tolist() == data.item_names.tolist()
    assert model.item_info_["year"].tolist() == data.item_info["year"].tolist()
    assert (model.known_items_ != (data.interactions != 0)).nnz == 0


def test_recommend_speaks_raw_ids_and_excludes_known_items(fitted):
    data, model = fitted
    raw = [data.users[5], data.users[0], data.users[5]]
    recs = model.by_id.recommend(raw, n=4)
    items, scores = model.recommend([5, 0, 5], n=4, exclude=data.interactions)
    assert recs.user.tolist() == np.repeat(raw, 4).tolist()
    assert recs.item.tolist() == data.items.ids[items.ravel()].tolist()
    np.testing.assert_array_equal(recs.score, scores.ravel())
    assert recs.rank.tolist() == [1, 2, 3, 4] * 3
    # excluded: none of the users' own items; without exclusion they may come back
    own = set(data.items.ids[data.interactions[5].indices].tolist())
    assert not own & set(recs.item[:4].tolist())
    everything = model.by_id.recommend(data.users[5], n=N_ITEMS, exclude_known=False)
    assert own <= set(everything.item.tolist())
    one = model.by_id.recommend(data.users[3], n=2)  # one id, not a list
    assert one.user.tolist() == [data.users[3]] * 2


def test_an_unknown_raw_id_is_a_key_error_and_positions_are_not_raw_ids(fitted):
    data, model = fitted
    unknown = "nobody" if isinstance(data.users[0], int) else 3
    with pytest.raises(KeyError, match="unknown id"):
        model.by_id.recommend([data.users[0], unknown])
    if isinstance(data.users[0], int):
        with pytest.raises(KeyError):
            model.by_id.recommend(0)  # position 0 is no raw id here


def test_recommend_all_is_a_frame_of_raw_ids_with_item_labels(fitted):
    data, model = fitted
    frame = model.by_id.recommend_all(n=3)
    assert isinstance(frame, pd.DataFrame)
    assert list(frame.columns) == ["user", "item", "score", "rank", "name", "year"]
    items, _scores = model.recommend(np.arange(N_USERS), n=3, exclude=data.interactions)
    assert frame["user"].tolist() == np.repeat(data.users.ids, 3).tolist()
    assert frame["item"].tolist() == data.items.ids[items.ravel()].tolist()
    assert frame["name"].tolist() == data.item_names[items.ravel()].tolist()
    assert frame["year"].tolist() == (items.ravel() + 1990).tolist()
    some = model.by_id.recommend_all(n=2, users=[data.users[7]])
    assert some["user"].tolist() == [data.users[7]] * 2


def test_recommend_all_answers_in_polars_for_polars_data():
    pl = pytest.importorskip("polars")
    table = pl.DataFrame({"user": [5, 6, 5, 7], "item": [30, 30, 31, 32]})
    model = Velbrik(n_components=4, random_state=0).fit(from_dataframe(table, "user", "item"))
    frame = model.by_id.recommend_all(n=2)
    assert isinstance(frame, pl.DataFrame)
    assert set(frame["user"].to_list()) == {5, 6, 7}
    assert set(frame["item"].to_list()) <= {30, 31, 32}


def test_similar_items_and_users_speak_raw_ids(fitted):
    data, model = fitted
    for side, ids in (("item", data.items), ("user", data.users)):
        found = getattr(model.by_id, f"similar_{side}s")([ids[4], ids[1]], n=3)
        positions, cosines = getattr(model, f"similar_{side}s")([4, 1], n=3)
        assert found.query.tolist() == [ids[4]] * 3 + [ids[1]] * 3
        assert found.neighbour.tolist() == ids.ids[positions.ravel()].tolist()
        np.testing.assert_array_equal(found.cosine, cosines.ravel())
        assert found.rank.tolist() == [1, 2, 3] * 2


def test_fold_in_from_raw_item_ids(fitted):
    data, model = fitted
    lists = [[data.items[3], data.items[8], data.items[3]], [data.items[0]]]
    folded = model.by_id.fold_in(lists, epochs=5)
    matrix = sp.csr_matrix(([1.0, 1.0, 1.0], ([0, 0, 1], [3, 8, 0])), shape=(2, N_ITEMS))
    np.testing.assert_array_equal(folded.embeddings, model.fold_in(matrix, epochs=5).embeddings)
    recs = model.by_id.recommend(folded, n=N_ITEMS)
    assert set(recs.user.tolist()) == {0, 1}
    assert not {data.items[3], data.items[8]} & set(recs.item[recs.user == 0].tolist())
    with pytest.raises(TypeError, match="one list per new user"):
        model.by_id.fold_in([data.items[3], data.items[8]])
    with pytest.raises(KeyError):
        model.by_id.fold_in([["no such item"]])


def test_an_item_index_gives_raw_ids(fitted):
    pytest.importorskip("faiss")
    data, model = fitted
    index = model.item_index("flat")
    raw = [data.users[2], data.users[9]]
    exact = model.by_id.recommend(raw, n=5)
    indexed = model.by_id.recommend(raw, n=5, index=index)
    assert indexed.item.tolist() == exact.item.tolist()
    frame = model.by_id.recommend_all(n=5, users=raw, index=index)
    assert frame["item"].tolist() == exact.item.tolist()


def test_save_and_load_keep_the_ids(fitted, tmp_path):
    data, model = fitted
    path = tmp_path / "model.npz"
    model.save(path)
    loaded = Velbrik.load(path)
    assert loaded.users_ == data.users and loaded.items_ == data.items
    assert loaded.item_names_.tolist() == data.item_names.tolist()
    assert loaded.item_info_["year"].tolist() == data.item_info["year"].tolist()
    raw = [data.users[1], data.users[30]]
    a, b = model.by_id.recommend(raw), loaded.by_id.recommend(raw)
    assert a.item.tolist() == b.item.tolist() and a.user.tolist() == b.user.tolist()
    copied = pickle.loads(pickle.dumps(model))
    assert copied.by_id.recommend(raw).item.tolist() == a.item.tolist()


def test_a_matrix_fit_has_positions_for_ids(tmp_path):
    x = _interactions()
    model = Velbrik(n_components=4, random_state=0).fit(x, epochs=2)
    recs = model.by_id.recommend([3], n=4)
    items, _ = model.recommend([3], n=4, exclude=x)
    assert recs.item.tolist() == items.ravel().tolist()
    model.save(tmp_path / "m.npz")
    assert Velbrik.load(tmp_path / "m.npz").by_id.recommend([3], n=4).item.tolist() == (
        recs.item.tolist()
    )


def test_fit_partial_keeps_ids_for_the_same_shape_only(fitted):
    data, model = fitted
    model = pickle.loads(pickle.dumps(model))
    model.fit_partial(data.interactions)
    assert model.users_ == data.users
    model.fit_partial(data.interactions[:10], sp.identity(N_USERS, format="csr")[:10])
    assert model.users_.ids.tolist() == list(range(10))


def test_ids_that_cannot_be_saved_are_refused_before_writing(tmp_path):
    x = _interactions()[:3, :2]
    data = RecData(x, [1, "one", 2.5], ["a", "b"])
    model = Velbrik(n_components=4, random_state=0).fit(data, epochs=1)
    with pytest.raises(TypeError, match="mixes"):
        model.save(tmp_path / "m.npz")
    assert not list(tmp_path.iterdir())


def _rewritten(path, **members):
    """The model file with members replaced (None removes one)."""
    with zipfile.ZipFile(path) as archive:
        contents = {
            name[: -len(".npy")]: np.load(io.BytesIO(archive.read(name)), allow_pickle=False)
            for name in archive.namelist()
        }
    for name, value in members.items():
        name = name.replace("__", "/")
        if value is None:
            contents.pop(name)
        else:
            contents[name] = value
    out = path.with_name("forged.npz")
    np.savez(out, **contents)
    return out


@pytest.mark.parametrize(
    "members, problem",
    [
        ({"ids__users": np.array(["a"] * N_USERS)}, "ids are invalid"),
        ({"ids__users": np.arange(3)}, "ids/users"),
        ({"ids__items": np.full(N_ITEMS, np.nan)}, "NaN"),
        ({"ids__known__indices": np.full(10, 99, np.int32)}, "known"),
        ({"ids__item_names": np.arange(N_ITEMS)}, "item_names"),
        ({"ids__frame": np.array("pickle")}, "frame"),
        ({"ids__users": np.array([object()] * N_USERS)}, ""),
    ],
)
def test_a_forged_file_is_refused(members, problem, tmp_path):
    model = Velbrik(n_components=4, random_state=0).fit(
        RecData(_interactions(), np.arange(N_USERS) + 5, np.arange(N_ITEMS) * 2), epochs=1
    )
    model.save(tmp_path / "m.npz")
    try:
        forged = _rewritten(tmp_path / "m.npz", **members)
    except ValueError:  # numpy itself refuses to write objects without pickle
        pytest.skip("numpy cannot write this member without pickle")
    with pytest.raises(ValueError, match="not a valid orvane model file.*" + problem):
        Velbrik.load(forged)


def test_a_file_without_ids_loads_with_positions_only(tmp_path):
    model = Velbrik(n_components=4, random_state=0).fit(_interactions(), epochs=1)
    model.save(tmp_path / "m.npz")
    old = _rewritten(tmp_path / "m.npz", ids__known__indptr=None, ids__known__indices=None)
    loaded = Velbrik.load(old)
    assert loaded.recommend(0)[0].shape == (1, 10)
    with pytest.raises(ValueError, match="earlier version"):
        loaded.by_id.recommend(0)


def test_folded_users_are_bound_to_their_model():
    x = _interactions()
    model = Velbrik(n_components=4, random_state=0).fit(x, epochs=2)
    folded = model.fold_in(x[:2])
    other = Velbrik(n_components=4, random_state=0).fit(x[:, :20], epochs=2)
    with pytest.raises(ValueError, match="model of 25 items"):
        other.recommend(folded)
    same_size = Velbrik(n_components=4, random_state=1).fit(x, epochs=2)
    with pytest.raises(ValueError, match="another model"):
        same_size.predict(folded, [0, 1])
    copy = pickle.loads(pickle.dumps(model))  # the same parameters: accepted
    assert copy.recommend(folded[1:])[0].shape == (1, 10)
    model.fit_partial(x)
    with pytest.raises(ValueError, match="another model"):
        model.recommend(folded)
    free = FoldedUsers(folded.biases, folded.embeddings)  # bound to no model
    assert other.recommend(free)[0].shape == (2, 10)


def test_errors_point_to_the_raw_id_path_and_from_dataframe(fitted):
    _data, model = fitted
    with pytest.raises(TypeError, match=r"model\.by_id\.recommend"):
        model.recommend(["user_2"])
    with pytest.raises(TypeError, match="from_dataframe"):
        Velbrik().fit(pd.DataFrame({"user": [1], "item": [2]}))


def test_a_wide_feature_table_is_told_how_to_become_long():
    plays = pd.DataFrame({"user": [1, 2], "item": ["a", "b"]})
    wide = pd.DataFrame({"item": ["a", "b"], "genre": ["rock", "pop"]})
    with pytest.raises(ValueError, match=r"table\.melt\(id_vars='item', value_name='feature'\)"):
        from_dataframe(plays, "user", "item", item_features=wide)
    long = wide.melt(id_vars="item", value_name="feature")
    data = from_dataframe(plays, "user", "item", item_features=long)
    assert data.item_feature_names[2:] == ["rock", "pop"]
