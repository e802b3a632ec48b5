"""RecData.encode (new tables against a data set) and the time splits, on ML-100K's times."""

import numpy as np
import pytest
import scipy.sparse as sp

from orvane.data import from_dataframe, leave_last_out, time_split
from tests.support import shared_data

pd = pytest.importorskip("pandas")


@pytest.fixture(scope="module")
def ratings():
    path = shared_data() / "ml-100k" / "ml-100k.inter"
    if not path.exists():
        pytest.skip("MovieLens 100K is not in ../shared/data")
    table = pd.read_csv(path, sep="\t")
    table.columns = [name.split(":")[0] for name in table.columns]
    return table


@pytest.fixture(scope="module")
def data(ratings):
    return from_dataframe(ratings, "user_id", "item_id", "rating", time_col="timestamp")


def test_timestamps_follow_the_interactions(data, ratings):
    assert data.timestamps.dtype == np.float64
    assert np.array_equal(data.timestamps.indptr, data.interactions.indptr)
    assert np.array_equal(data.timestamps.indices, data.interactions.indices)
    row = ratings.iloc[123]
    u, i = data.users.position(int(row.user_id)), data.items.position(int(row.item_id))
    assert data.timestamps[u, i] == row.timestamp


def test_leave_last_out_holds_out_each_users_latest(data, ratings):
    train, test = leave_last_out(data.interactions, data.timestamps)
    assert train.nnz + test.nnz == data.interactions.nnz
    assert (train.multiply(test)).nnz == 0
    # Reference: each user's latest rating by pandas (ties: the highest item position).
    frame = ratings.assign(
        u=data.users.positions(ratings.user_id), i=data.items.positions(ratings.item_id)
    ).sort_values(["u", "timestamp", "i"])
    last = frame.groupby("u").tail(1)
    expected = sp.csr_matrix((np.ones(len(last), np.float32), (last.u, last.i)), shape=data.shape)
    assert (test != expected).nnz == 0
    _train2, test2 = leave_last_out(data.interactions, data.timestamps, n=2)
    assert np.all(np.diff(test2.indptr) == 2)  # every ML-100K user has 20 ratings or more


def test_time_split_holds_out_everything_from_a_time_on(data):
    times = data.timestamps.data
    train, test = time_split(data.interactions, data.timestamps, test_fraction=0.2)
    at = np.sort(times)[int(len(times) * 0.8)]
    assert test.nnz == int((times >= at).sum()) and train.nnz == int((times < at).sum())
    cut = float(np.median(times))
    train, test = time_split(data.interactions, data.timestamps, at=cut)
    late = data.timestamps.copy()
    late.data = (late.data >= cut).astype(np.float64)
    late.eliminate_zeros()
    assert (test != (late != 0)).nnz == 0
    with pytest.raises(ValueError, match="entries of interactions"):
        time_split(data.interactions[:, :-1], data.timestamps)


def test_encode_aligns_a_table_and_states_what_it_dropped():
    data = from_dataframe({"u": ["a", "b", "c"], "i": [10, 20, 30]}, "u", "i")
    table = {"u": ["c", "a", "zed", "a", "a"], "i": [10, 30, 10, 99, 30], "w": [1, 2, 3, 4, 5]}
    matrix, dropped = data.encode(table, "u", "i")
    assert dropped == 2
    assert matrix.toarray().tolist() == [[0, 0, 1], [0, 0, 0], [1, 0, 0]]
    weighted, _ = data.encode(table, "u", "i", "w")
    assert weighted[0, 2] == 7.0  # a repeated pair sums its weights
    with pytest.raises(KeyError, match="row 2 of the table has user 'zed'"):
        data.encode(table, "u", "i", unknown="raise")
    with pytest.raises(ValueError, match="unknown must be"):
        data.encode(table, "u", "i", unknown="keep")


def test_encode_of_a_polars_table():
    pl = pytest.importorskip("polars")
    data = from_dataframe(pl.DataFrame({"u": [5, 6], "i": ["x", "y"]}), "u", "i")
    matrix, dropped = data.encode(pl.DataFrame({"u": [6, 5], "i": ["x", "x"]}), "u", "i")
    assert matrix.toarray().tolist() == [[1, 0], [1, 0]] and dropped == 0


def test_item_info_is_aligned_to_the_items():
    plays = {"user": [1, 1, 2], "item": ["b", "a", "c"]}
    info = pd.DataFrame({"item": ["a", "b", "z"], "title": ["A", "B", "Z"], "year": [1, 2, 3]})
    data = from_dataframe(plays, "user", "item", item_info=info, item_name_col="title")
    assert data.items.ids.tolist() == ["b", "a", "c"]
    assert data.item_names.tolist() == ["B", "A", ""]
    assert np.isnan(data.item_info["year"][2]) and data.item_info["year"][:2].tolist() == [2, 1]
    with pytest.raises(ValueError, match="more than once"):
        from_dataframe(plays, "user", "item", item_info=pd.concat([info, info]))
