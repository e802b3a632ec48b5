"""Data that would come out wrong if taken as given: weights that float32 cannot
hold, missing or mixed ids, ids that are not single values, and tables that
do not fit together."""

import numpy as np
import pytest

from orvane import Velbrik
from orvane.data import DatasetBuilder, from_dataframe
from orvane.datasets import load_interactions, load_lastfm, load_movielens, synthetic
from tests.api.test_frames import LIBRARIES, LIBRARY_IDS

pd = pytest.importorskip("pandas")
pa = pytest.importorskip("pyarrow")
pl = pytest.importorskip("polars")

TOO_BIG = "beyond the range of float32"
TO_ZERO = "rounds to 0 in float32"


# -- weights that float32 cannot hold -----------------------------------------------


@pytest.mark.parametrize("make", LIBRARIES, ids=LIBRARY_IDS)
@pytest.mark.parametrize(
    ("weights", "message"),
    [
        ([1.0, 1e39, 2.0], f"interactions row 1 \\(w\\): 1e\\+39 is {TOO_BIG}"),
        ([1.0, 2.0, 1e-50], f"interactions row 2 \\(w\\): 1e-50 {TO_ZERO}"),
        # Rows 0 and 2 are one pair: the sum overflows, each weight alone does not.
        ([3e38, 1.0, 3e38], f"interactions rows 0 and 2 \\(w\\): .* add up to 6e\\+38.*{TOO_BIG}"),
    ],
)
def test_from_dataframe_refuses_weights_float32_loses(make, weights, message):
    table = make({"u": ["a", "b", "a"], "i": [1, 2, 1], "w": weights})
    with pytest.raises(ValueError, match=message):
        from_dataframe(table, "u", "i", "w")


def test_feature_weights_adding_up_beyond_float32_are_refused():
    features = {"i": [1, 1, 1], "feature": ["x", "y", "x"], "s": [3e38, 1.0, 3e38]}
    with pytest.raises(ValueError, match=r"item_features rows 0 and 2 \(s\): .*more than float32"):
        from_dataframe(
            {"u": [1, 2], "i": [1, 1]}, "u", "i", item_features=features, feature_weight_col="s"
        )


def test_weights_that_float32_holds_are_kept():
    # The largest float32, the smallest subnormal and a sum just inside the range.
    top = float(np.finfo(np.float32).max)
    data = from_dataframe(
        {"u": [0, 1, 2, 2], "i": [0, 0, 0, 0], "w": [top, 1e-45, top / 2, top / 2]}, "u", "i", "w"
    )
    assert np.isfinite(data.weights.data).all() and (data.weights.data > 0).all()


def test_builder_refuses_weights_float32_loses():
    builder = DatasetBuilder()
    builder.add_users(["a"])
    builder.add_items(["x"])
    for weight, message in ((1e39, TOO_BIG), (1e-50, TO_ZERO)):
        with pytest.raises(ValueError, match=f"record 0 has weight .*{message}"):
            builder.interactions([("a", "x", weight)])


@pytest.mark.parametrize(
    ("body", "message"),
    [
        ("u,i,w\na,x,1\nb,y,1e39\n", f"f.csv line 3: the weight '1e39' is {TOO_BIG}"),
        ("u,i,w\na,x,1e-50\n", f"f.csv line 2: the weight '1e-50' {TO_ZERO}"),
        ("u,i,w\na,x,3e38\nb,y,1\na,x,3e38\n", f"f.csv: lines 2 and 4: .* 6e\\+38.*{TOO_BIG}"),
    ],
)
def test_load_interactions_names_the_lines(tmp_path, body, message):
    (tmp_path / "f.csv").write_text(body)
    with pytest.raises(ValueError, match=message):
        load_interactions(tmp_path / "f.csv", "u", "i", "w")


@pytest.mark.parametrize(
    ("body", "message"),
    [
        ("1\t2\t1e39\n", f"user_artists.dat line 1: the play count '1e39' is {TOO_BIG}"),
        ("1\t2\t1e-50\n", f"user_artists.dat line 1: the play count '1e-50' {TO_ZERO}"),
        ("1\t2\t3e38\n1\t3\t1\n1\t2\t3e38\n", f"lines 1 and 3: .*6e\\+38.*{TOO_BIG}"),
    ],
)
def test_load_lastfm_names_the_lines(tmp_path, body, message):
    (tmp_path / "user_artists.dat").write_text(body)
    with pytest.raises(ValueError, match=message):
        load_lastfm(tmp_path)


def test_load_movielens_names_the_line(tmp_path):
    (tmp_path / "u.data").write_text("1\t2\t5\t0\n1\t3\t1e39\t0\n")
    with pytest.raises(ValueError, match=f"u.data line 2: the rating '1e39' is {TOO_BIG}"):
        load_movielens(tmp_path)


# -- ids --------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("ids", "rows"),
    [
        (np.array([1.0, np.nan, np.nan], dtype=object), "rows 1 and 2"),  # one NaN object twice
        (np.array([1.0, float("nan"), float("nan")], dtype=object), "rows 1 and 2"),
        ([1.0, float("nan"), 2.0], "row 1"),
        (np.array(["a", None, "b"], dtype=object), "row 1"),
        (np.array(["a", "b", pd.NA], dtype=object), "row 2"),
        (np.array(["a", pd.NaT, "b"], dtype=object), "row 1"),
        (np.array(["2024-01-01", "NaT", "2024-01-02"], dtype="datetime64[D]"), "row 1"),
        (pd.Series([1.0, np.nan, np.nan], dtype=object), "rows 1 and 2"),
        (pd.array([1, None, 3], dtype="Int64"), "row 1"),
        (pl.Series([1.0, float("nan"), 3.0]), "row 1"),
        (pl.Series(["a", None, "c"]), "row 1"),
        (pa.array([1.0, float("nan"), 3.0]), "row 1"),
        (pa.array(["a", "b", None]), "row 2"),
    ],
)
def test_missing_ids_of_any_form_get_one_error(ids, rows):
    table = {"user": ids, "item": np.arange(3)}
    with pytest.raises(
        ValueError, match=f"missing values in column 'user' of interactions \\({rows}\\)"
    ):
        from_dataframe(table, "user", "item")


@pytest.mark.parametrize(
    "ids",
    [
        [1, 1.0, True],
        np.array([1, 1.0, True], dtype=object),
        pd.Series([1, 1.0, True], dtype=object),
        pd.Series(["1", 1, "2"], dtype=object),
    ],
)
def test_ids_of_mixed_kinds_are_refused(ids):
    # 1, 1.0 and True are equal in Python: taken as they are, they are one user.
    with pytest.raises(ValueError, match="'user' of interactions mixes ids of different kinds"):
        from_dataframe({"user": ids, "item": [1, 2, 3]}, "user", "item")


@pytest.mark.parametrize(
    ("ids", "what"),
    [
        ([[1], [2]], "a list at row 0"),
        (pd.Series([[1], [2]]), "a list at row 0"),
        (pd.Series([1, {"a": 1}], dtype=object), "a dict at row 1"),
        (pa.array([{"a": 1}, {"a": 2}]), "values of type struct<a: int64>"),
        (pl.Series([[1], [2]]), "values of type List\\(Int64\\)"),
        (pl.Series([{"a": 1}, {"a": 2}]), "values of type Struct.*"),
    ],
)
def test_ids_that_are_not_single_values_get_one_error(ids, what):
    with pytest.raises(ValueError, match=f"column 'user' of interactions holds {what}; ids must"):
        from_dataframe({"user": ids, "item": [1, 2]}, "user", "item")


@pytest.mark.parametrize(
    "make", [dict, pd.DataFrame, pl.DataFrame], ids=["dict", "pandas", "polars"]
)
def test_integral_float_ids_of_a_feature_table_keep_integer_ids(make):
    features = make({"u": [2.0, 3.0], "feature": ["x", "y"]})
    data = from_dataframe(make({"u": [1, 2], "i": [5, 6]}), "u", "i", user_features=features)
    assert data.users.ids.tolist() == [1, 2, 3] and data.users.ids.dtype.kind == "i"
    assert data.user_feature_names[:3] == ["user:1", "user:2", "user:3"]


@pytest.mark.parametrize(("feature_ids", "kind"), [([2.5, 3.0], "float"), (["2", "3"], "str")])
def test_feature_table_ids_of_another_kind_are_refused(feature_ids, kind):
    features = pd.DataFrame({"u": feature_ids, "feature": ["x", "y"]})
    with pytest.raises(ValueError, match=f"ids of user_features are of kind {kind} where .* int"):
        from_dataframe(pd.DataFrame({"u": [1, 2], "i": [5, 6]}), "u", "i", user_features=features)


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        (
            dict(interactions={"u": [1, 2, 3], "i": [1, 2]}),
            "columns of interactions differ in length \\('u' 3, 'i' 2\\)",
        ),
        (
            dict(interactions={"u": [1, 2], "i": [1, 2], "w": [1.0]}, weight_col="w"),
            "weight column 'w' of interactions holds 1 values for 2 rows",
        ),
        (
            dict(interactions={"u": [1], "i": [1]}, user_features={"u": [1, 2], "feature": ["x"]}),
            "columns of user_features differ in length",
        ),
    ],
)
def test_columns_of_different_lengths_are_refused(kwargs, message):
    with pytest.raises(ValueError, match=message):
        from_dataframe(user_col="u", item_col="i", **kwargs)


def test_unused_dictionary_entries_are_not_users():
    users = pa.DictionaryArray.from_arrays(pa.array([0, 1, 0]), pa.array(["a", "b", "unused"]))
    data = from_dataframe(pa.table({"u": users, "i": [1, 2, 3]}), "u", "i")
    assert data.users.ids.tolist() == ["a", "b"]
    assert data.interactions.shape == (2, 3)


# -- a model of other data --------------------------------------------------------


@pytest.mark.parametrize(("n_users", "n_items"), [(30, 25), (30, 10), (40, 20)])
def test_recdata_recommend_refuses_a_model_of_other_data(n_users, n_items):
    data = synthetic(n_users=30, n_items=20, positives_per_user=4, random_state=0)
    other = synthetic(n_users=n_users, n_items=n_items, positives_per_user=4, random_state=0)
    model = Velbrik(n_components=4, random_state=0).fit(other.interactions, epochs=1)
    with pytest.raises(ValueError, match=f"model scores {n_users} users and {n_items} items"):
        data.recommend(model, [0, 1], n=3)
