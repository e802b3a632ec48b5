"""Data sets from data frames (pandas, Polars, PyArrow, dicts), the raw-id
mapping they carry, and recommendations by raw id."""

import numpy as np
import pytest
import scipy.sparse as sp

from orvane import Velbrik
from orvane.data import DatasetBuilder, IdMap, RecData, Recommendations, from_dataframe

PLAYS = {
    "user": ["ann", "bob", "ann", "cy", "bob", "ann"],
    "artist": [7, 7, 9, 3, 7, 7],
    "plays": [3.0, 1.0, 5.0, 2.0, 4.0, 0.5],
}
ARTIST_TAGS = {
    "artist": [9, 7, 11, 9],
    "feature": ["rock", "pop", "rock", "live"],
    "strength": [1.0, 2.0, 1.0, 3.0],
}


def as_dicts(columns):
    return columns


def as_pandas(columns):
    pd = pytest.importorskip("pandas")
    return pd.DataFrame(columns)


def as_polars(columns):
    pl = pytest.importorskip("polars")
    return pl.DataFrame(columns)


def as_arrow(columns):
    pa = pytest.importorskip("pyarrow")
    return pa.table(columns)


LIBRARIES = [as_dicts, as_pandas, as_polars, as_arrow]
LIBRARY_IDS = ["dict", "pandas", "polars", "pyarrow"]


def reference(users, items, weights, duplicates):
    """The matrices, with ids numbered by first appearance, in plain Python."""
    user_ids = list(dict.fromkeys(users))
    item_ids = list(dict.fromkeys(items))
    dense = np.zeros((len(user_ids), len(item_ids)))
    seen = np.zeros(dense.shape, bool)
    for u, i, w in zip(users, items, weights, strict=True):
        r, c = user_ids.index(u), item_ids.index(i)
        dense[r, c] = dense[r, c] + w if duplicates == "sum" else w
        seen[r, c] = True
    return user_ids, item_ids, dense, seen


@pytest.mark.parametrize("make", LIBRARIES, ids=LIBRARY_IDS)
@pytest.mark.parametrize("duplicates", ["sum", "last"])
def test_interactions_and_ids_match_a_plain_reference(make, duplicates):
    data = from_dataframe(make(PLAYS), "user", "artist", "plays", duplicates=duplicates)
    user_ids, item_ids, dense, seen = reference(
        PLAYS["user"], PLAYS["artist"], PLAYS["plays"], duplicates
    )
    assert data.users.ids.tolist() == user_ids and data.items.ids.tolist() == item_ids
    assert data.weights.dtype == data.interactions.dtype == np.float32
    np.testing.assert_array_equal(data.weights.toarray(), dense.astype(np.float32))
    np.testing.assert_array_equal(data.interactions.toarray(), seen.astype(np.float32))
    assert data.user_features is None and data.item_features is None
    assert data.users.position("cy") == 2 and data.items[2] == 3


@pytest.mark.parametrize("make", LIBRARIES, ids=LIBRARY_IDS)
def test_feature_tables_build_the_feature_matrices(make):
    data = from_dataframe(
        make(PLAYS),
        "user",
        "artist",
        item_features=make(ARTIST_TAGS),
        feature_weight_col="strength",
        identity_weight=3.0,
    )
    # Artist 11 has tags but no plays: it is an item without interactions.
    assert data.items.ids.tolist() == [7, 9, 3, 11]
    assert data.interactions.shape == (3, 4) and data.interactions[:, 3].nnz == 0
    assert data.item_feature_names == [
        "item:7",
        "item:9",
        "item:3",
        "item:11",
        "rock",
        "pop",
        "live",
    ]
    # Named features of a row sum to 1, then the identity weighs 3 times all of them.
    expected = np.array(
        [
            [3, 0, 0, 0, 0, 1, 0],
            [0, 3, 0, 0, 1 / 4, 0, 3 / 4],
            [0, 0, 1, 0, 0, 0, 0],
            [0, 0, 0, 3, 1, 0, 0],
        ]
    )
    expected /= expected.sum(axis=1, keepdims=True)
    np.testing.assert_allclose(data.item_features.toarray(), expected, rtol=1e-6)
    assert data.weights is None and data.user_features is None


def test_the_libraries_agree_on_features_of_both_sides():
    pytest.importorskip("pandas")
    pytest.importorskip("polars")
    pytest.importorskip("pyarrow")
    user_tags = {"user": ["dee", "ann"], "feature": ["young", "old"]}
    results = [
        from_dataframe(
            make(PLAYS),
            "user",
            "artist",
            "plays",
            user_features=make(user_tags),
            item_features=make(ARTIST_TAGS),
        )
        for make in LIBRARIES
    ]
    first = results[0]
    assert first.users.ids.tolist() == ["ann", "bob", "cy", "dee"]
    for other in results[1:]:
        assert other.users == first.users and other.items == first.items
        assert other.user_feature_names == first.user_feature_names
        for name in ("interactions", "weights", "user_features", "item_features"):
            a, b = getattr(other, name), getattr(first, name)
            assert (a != b).nnz == 0 and a.dtype == b.dtype


@pytest.mark.parametrize("make", LIBRARIES, ids=LIBRARY_IDS)
@pytest.mark.parametrize(
    "change, error, message",
    [
        (
            dict(user=["ann", None, "cy", "cy", "bob", "ann"]),
            ValueError,
            "missing values in column 'user' of interactions \\(row 1\\)",
        ),
        (
            dict(artist=[7.0, np.nan, 9.0, 3.0, 7.0, 7.0]),
            ValueError,
            "missing values in column 'artist' of interactions \\(row 1\\)",
        ),
        (
            dict(plays=[3.0, 1.0, -5.0, 2.0, 4.0, 0.5]),
            ValueError,
            "interactions row 2 has plays -5.0; weights must be finite and >= 0",
        ),
        (
            dict(plays=[3.0, np.inf, 5.0, 2.0, 4.0, 0.5]),
            ValueError,
            "interactions row 1 has plays inf",
        ),
    ],
)
def test_missing_ids_and_bad_weights_are_refused(make, change, error, message):
    with pytest.raises(error, match=message):
        from_dataframe(make({**PLAYS, **change}), "user", "artist", "plays")


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (
            dict(user_col="name"),
            "interactions has no column 'name'; its columns are user, artist, plays",
        ),
        (dict(weight_col="count"), "interactions has no column 'count'"),
        (dict(item_features={"id": [7], "feature": ["x"]}), "item_features has no column 'artist'"),
        (
            dict(item_features={"artist": [7], "tag": ["x"]}),
            "item_features has no column 'feature'",
        ),
        (dict(duplicates="max"), "duplicates must be 'sum' or 'last'"),
        (dict(identity_weight=0), "identity_weight must be a positive number"),
    ],
)
def test_wrong_arguments_are_refused(kwargs, message):
    args = {"user_col": "user", "item_col": "artist", "weight_col": "plays", **kwargs}
    with pytest.raises(ValueError, match=message):
        from_dataframe(PLAYS, **args)


def test_ids_that_cannot_be_compared_are_refused():
    with pytest.raises(ValueError, match="mixes ids of different kinds"):
        from_dataframe({"u": np.array(["a", 1], dtype=object), "i": [1, 2]}, "u", "i")


# -- the mapping ----------------------------------------------------------------------


def test_id_map_goes_both_ways():
    ids = IdMap(["7", 7, "x"])  # a string and an int that look alike stay apart
    assert ids.ids.dtype == object and len(ids) == 3
    assert ids.position(7) == 1 and ids.position("7") == 0 and ids[2] == "x"
    assert ids.positions(np.array(["x", "7"], dtype=object)).tolist() == [2, 0]
    assert ids.positions("x").tolist() == [2]
    assert np.int64(7) in ids and [7] not in ids and 8 not in ids
    numbers = IdMap(np.array([10, 20, 30]))
    assert numbers.position(np.int32(20)) == 1 and numbers[0] == 10 and type(numbers[0]) is int
    with pytest.raises(
        KeyError, match="unknown id '20' \\(the ids are of type int, this is a str\\)"
    ):
        numbers.position("20")
    with pytest.raises(KeyError, match="unknown id 40"):
        numbers.positions([10, 40])
    with pytest.raises(ValueError, match="ids must be unique; 'a' appears more than once"):
        IdMap(["a", "b", "a"])
    assert not numbers.ids.flags.writeable


def test_rec_data_checks_its_parts():
    x = sp.csr_matrix(np.eye(2, 3, dtype=np.float32))
    with pytest.raises(ValueError, match="items has 2 ids for the 3 columns of interactions"):
        RecData(x, users=["a", "b"], items=["p", "q"])
    with pytest.raises(ValueError, match="user_features has 3 rows, not 2"):
        RecData(x, ["a", "b"], ["p", "q", "r"], user_features=sp.identity(3, format="csr"))
    data = RecData(x, ["a", "b"], ["p", "q", "r"])
    assert isinstance(data.users, IdMap) and data.user_ids.tolist() == ["a", "b"]


def test_builder_gives_the_same_kind_of_data_set():
    b = DatasetBuilder()
    b.add_users(["ann", "bob"])
    b.add_items([10, 20, 30])
    b.add_item_features(["rock"])
    x, w = b.interactions([("ann", 20, 2.0), ("bob", 10)])
    data = b.dataset(x, w, item_features=b.item_features([(30, ["rock"])]))
    assert data.users.position("bob") == 1 and data.items[1] == 20
    assert data.item_feature_names == ["item:10", "item:20", "item:30", "rock"]
    assert data.user_feature_names == []


# -- recommendations by raw id ----------------------------------------------------------


@pytest.fixture(scope="module")
def listened():
    """A model fitted on two groups of listeners with disjoint tastes."""
    rng = np.random.default_rng(0)
    users, artists = [], []
    for u in range(40):
        group = u % 2
        for a in rng.choice(15, size=6, replace=False):
            users.append(f"user-{u}")
            artists.append(100 + 15 * group + int(a))
    data = from_dataframe({"user": users, "artist": artists}, "user", "artist")
    model = Velbrik(n_components=8, loss="bpr", random_state=0).fit(data.interactions, epochs=30)
    return data, model


def test_recommend_by_raw_id_gives_raw_ids_of_the_users_group(listened):
    data, model = listened
    recs = data.recommend(model, ["user-4", "user-7"], n=3, exclude=data.interactions)
    assert isinstance(recs, Recommendations)
    assert recs.user.tolist() == ["user-4"] * 3 + ["user-7"] * 3
    assert recs.rank.tolist() == [1, 2, 3] * 2
    assert all(100 <= a < 115 for a in recs.item[:3]) and all(115 <= a < 130 for a in recs.item[3:])
    # The same as asking the model by row and mapping the columns back.
    rows = data.users.positions(["user-4", "user-7"])
    items, scores = model.recommend(rows, n=3, exclude=data.interactions)
    assert recs.item.tolist() == data.items.ids[items.ravel()].tolist()
    np.testing.assert_array_equal(recs.score, scores.ravel())
    seen = set(data.items.ids[data.interactions[rows[0]].indices].tolist())
    assert not seen & set(recs.item[:3].tolist())


def test_recommend_leaves_out_empty_slots_and_refuses_unknown_users(listened):
    data, model = listened
    exclude = sp.csr_matrix(np.ones(data.shape, np.float32))
    exclude[data.users.position("user-1"), :3] = 0  # three items left for one user
    exclude.eliminate_zeros()
    recs = data.recommend(model, ["user-0", "user-1"], n=5, exclude=exclude)
    assert recs.user.tolist() == ["user-1"] * 3 and recs.rank.tolist() == [1, 2, 3]
    with pytest.raises(KeyError, match="unknown id 'user-99'"):
        data.recommend(model, ["user-1", "user-99"])


def test_recommend_as_a_data_frame(listened):
    pd = pytest.importorskip("pandas")
    data, model = listened
    frame = data.recommend(model, "user-2", n=4, as_frame=True)
    assert isinstance(frame, pd.DataFrame)
    assert list(frame.columns) == ["user", "item", "score", "rank"]
    assert frame["user"].tolist() == ["user-2"] * 4 and frame["rank"].tolist() == [1, 2, 3, 4]
    assert frame["score"].is_monotonic_decreasing
