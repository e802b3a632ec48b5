"""The data builder, the train/test split and the data set loaders."""

import numpy as np
import pytest
import scipy.sparse as sp

from orvane.data import DatasetBuilder, normalize_rows, random_train_test_split
from orvane.datasets import load_lastfm, load_movielens, synthetic
from tests.support import shared_data

DATA = shared_data()


@pytest.fixture
def builder():
    b = DatasetBuilder()
    b.add_users(["ann", "bob", "cy"])
    b.add_items(["x", "y"])
    b.add_user_features(["young", "old"])
    b.add_item_features(["comedy"])
    return b


# -- builder --------------------------------------------------------------------


def test_builder_indexes_in_order_of_first_appearance(builder):
    builder.add_users(["bob", "dee"])
    assert builder.user_index == {"ann": 0, "bob": 1, "cy": 2, "dee": 3}
    # identity columns first, then the named features
    assert builder.user_feature_index == {"young": 4, "old": 5}
    assert builder.item_feature_index == {"comedy": 2}


def test_interactions_and_weights(builder):
    inter, weights = builder.interactions([("ann", "y", 3.0), ("cy", "x"), ("ann", "y", 5.0)])
    assert inter.dtype == np.float32 and weights.dtype == np.float32
    np.testing.assert_array_equal(inter.toarray(), [[0, 1], [0, 0], [1, 0]])
    # a repeated pair keeps its later weight, a pair without weight gets 1
    np.testing.assert_array_equal(weights.toarray(), [[0, 5], [0, 0], [1, 0]])
    np.testing.assert_array_equal(inter.indices, weights.indices)


def test_user_features_identity_and_normalisation(builder):
    records = [("ann", ["young"]), ("bob", {"old": 3.0, "young": 1.0})]
    feats = builder.user_features(records)
    # named features share 1, the identity weighs 1, rows sum to 1
    expected = [[0.5, 0, 0, 0.5, 0], [0, 0.5, 0, 0.125, 0.375], [0, 0, 1, 0, 0]]
    np.testing.assert_allclose(feats.toarray(), expected, rtol=1e-6)
    heavy = builder.user_features(records, identity_weight=3.0)
    np.testing.assert_allclose(heavy.toarray()[1], [0, 0.75, 0, 0.0625, 0.1875], rtol=1e-6)
    raw = builder.user_features([("bob", {"old": 3.0})], normalize=False, identity_weight=2.0)
    np.testing.assert_array_equal(raw.toarray()[1], [0, 2, 0, 0, 3])


def test_features_without_identity():
    b = DatasetBuilder(user_identity_features=False, item_identity_features=False)
    b.add_items(["x", "y"])
    b.add_item_features(["a", "b"])
    feats = b.item_features([("y", ["b", "a"])])
    np.testing.assert_array_equal(feats.toarray(), [[0, 0], [0.5, 0.5]])
    assert b.item_feature_index == {"a": 0, "b": 1}


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda b: b.interactions([("zed", "x")]), KeyError, "unknown user id 'zed'"),
        (lambda b: b.interactions([("ann", "nope")]), KeyError, "unknown item id 'nope'"),
        (lambda b: b.interactions([("ann",)]), ValueError, "expected \\(user, item\\)"),
        (lambda b: b.interactions([("ann", "x", float("nan"))]), ValueError, "must be finite"),
        (lambda b: b.user_features([("ann", ["tall"])]), KeyError, "unknown user feature name"),
        (lambda b: b.add_users("ann"), TypeError, "not a single string"),
        (
            lambda b: b.item_features(identity_weight=0),
            ValueError,
            "identity_weight must be a positive number",
        ),
    ],
)
def test_builder_errors_say_what_to_fix(builder, call, error, message):
    with pytest.raises(error, match=message):
        call(builder)


@pytest.mark.parametrize(
    "records, error, message",
    [
        (["ab"], TypeError, "record 0 is 'ab', not a \\(user, item\\)"),
        ([("ann", "x"), b"xy"], TypeError, "record 1 is b'xy'"),
        ([7], TypeError, "record 0 is 7"),
        ([("ann", "x", -1.0)], ValueError, "record 0 has weight -1.0; weights must be >= 0"),
    ],
)
def test_ambiguous_records_are_refused(builder, records, error, message):
    builder.add_users(["a"])
    builder.add_items(["b"])
    with pytest.raises(error, match=message):
        builder.interactions(records)


def test_normalize_rows_keeps_the_sign_of_negative_weights():
    rows = sp.csr_matrix(np.array([[-1.0, -3.0], [2.0, -2.0], [1.0, 3.0]]))
    np.testing.assert_array_equal(
        normalize_rows(rows).toarray(), [[-0.25, -0.75], [0.5, -0.5], [0.25, 0.75]]
    )


@pytest.mark.parametrize("encoding", ["latin-1", "utf-8"])
def test_classic_titles_are_read_in_either_encoding(tmp_path, encoding):
    write_classic(tmp_path)
    text = (tmp_path / "u.item").read_text(encoding="latin-1")
    (tmp_path / "u.item").write_text(text.replace("Film 20", "Misérables, Les"), encoding=encoding)
    assert load_movielens(tmp_path).item_names[1] == "Misérables, Les (1995)"


def test_normalize_rows_leaves_empty_rows():
    out = normalize_rows(sp.csr_matrix(np.array([[2.0, 2.0], [0.0, 0.0]])))
    np.testing.assert_array_equal(out.toarray(), [[0.5, 0.5], [0, 0]])


# -- split ----------------------------------------------------------------------


def test_split_partitions_the_entries():
    x = sp.random(40, 30, density=0.3, format="csr", random_state=1, dtype=np.float32)
    train, test = random_train_test_split(x, 0.25, random_state=7)
    assert train.shape == test.shape == x.shape
    assert test.nnz == int(x.nnz * 0.25)
    assert train.multiply(test).nnz == 0
    np.testing.assert_array_equal((train + test).toarray(), x.toarray())
    again = random_train_test_split(x, 0.25, random_state=np.random.RandomState(7))
    np.testing.assert_array_equal(again[1].toarray(), test.toarray())
    other = random_train_test_split(x, 0.25, random_state=8)[1]
    assert (other != test).nnz > 0


@pytest.mark.parametrize("fraction", [-0.1, 1.5, "half"])
def test_split_refuses_bad_fraction(fraction):
    with pytest.raises(ValueError, match="test_fraction must be a number in \\[0, 1\\]"):
        random_train_test_split(sp.eye(3, format="csr"), fraction)


# -- data sets ------------------------------------------------------------------


def write_classic(directory):
    """A three-user, three-film data set in the classic pipe/tab layout."""
    (directory / "u.data").write_text("1\t10\t5\t1\n1\t20\t3\t2\n2\t20\t4\t3\n3\t30\t4\t4\n")
    genre_flags = {
        "10": "0|0|0|0|0|1|0|0|0|0|0|0|0|0|0|0|0|0|0",
        "20": "0|1|0|0|0|0|0|0|1|0|0|0|0|0|0|0|0|0|0",
        "30": "1|0|0|0|0|0|0|0|0|0|0|0|0|0|0|0|0|0|0",
    }
    (directory / "u.item").write_text(
        "".join(
            f"{i}|Film {i} (1995)|01-Jan-1995||http://x|{flags}\n"
            for i, flags in genre_flags.items()
        ),
        encoding="latin-1",
    )
    (directory / "u.user").write_text(
        "1|24|M|technician|85711\n2|53|F|other|94043\n3|15|M|student|10001\n"
    )


def write_typed(directory):
    """The same data set in the tab-separated typed-header layout."""
    (directory / "ml.inter").write_text(
        "user_id:token\titem_id:token\trating:float\ttimestamp:float\n"
        "1\t10\t5\t1\n1\t20\t3\t2\n2\t20\t4\t3\n3\t30\t4\t4\n"
    )
    (directory / "ml.item").write_text(
        "item_id:token\tmovie_title:token_seq\trelease_year:token\tclass:token_seq\n"
        "10\tFilm 10\t1995\tComedy\n20\tFilm 20\t1995\tAction Drama\n30\tFilm 30\t1995\tunknown\n"
    )
    (directory / "ml.user").write_text(
        "user_id:token\tage:token\tgender:token\toccupation:token\tzip_code:token\n"
        "1\t24\tM\ttechnician\t85711\n2\t53\tF\tother\t94043\n3\t15\tM\tstudent\t10001\n"
    )


@pytest.mark.parametrize("write", [write_classic, write_typed])
def test_load_movielens_layouts(tmp_path, write):
    write(tmp_path)
    data = load_movielens(tmp_path)
    assert data.user_ids.tolist() == ["1", "2", "3"]
    assert data.item_ids.tolist() == ["10", "20", "30"]
    # ratings >= 4 are positives
    np.testing.assert_array_equal(data.interactions.toarray(), [[1, 0, 0], [0, 1, 0], [0, 0, 1]])
    np.testing.assert_array_equal(data.weights.toarray(), [[5, 0, 0], [0, 4, 0], [0, 0, 4]])
    names = data.item_feature_names
    assert names[:3] == ["item:10", "item:20", "item:30"]
    film_20 = {names[c] for c in data.item_features[1].indices}
    assert film_20 == {"item:20", "genre:Action", "genre:Drama"}
    user_3 = {data.user_feature_names[c] for c in data.user_features[2].indices}
    assert user_3 == {"user:3", "age:under 18", "gender:M", "occupation:student"}
    np.testing.assert_allclose(data.item_features.sum(axis=1).A.ravel(), 1.0, rtol=1e-6)
    # the identity carries 0.8 of a row that has metadata, the genres share 0.2
    np.testing.assert_allclose(sorted(data.item_features[1].data), [0.1, 0.1, 0.8], rtol=1e-6)
    assert data.item_names[0].startswith("Film 10")


def test_load_movielens_reports_missing_files(tmp_path):
    with pytest.raises(FileNotFoundError, match="no MovieLens files"):
        load_movielens(tmp_path)
    with pytest.raises(FileNotFoundError, match="is not a directory"):
        load_movielens(tmp_path / "absent")


@pytest.mark.skipif(not (DATA / "ml-100k").is_dir(), reason="shared MovieLens data not present")
def test_load_movielens_100k():
    data = load_movielens(DATA / "ml-100k")
    assert data.shape == (943, 1682)
    assert data.interactions.nnz == 55375  # ratings of 4 and 5
    assert data.item_features.shape == (1682, 1682 + 19)
    assert data.user_features.shape == (943, 943 + 7 + 2 + 21)


def test_synthetic_is_seeded_and_planted():
    a = synthetic(n_users=60, n_items=50, positives_per_user=5, random_state=3)
    b = synthetic(n_users=60, n_items=50, positives_per_user=5, random_state=3)
    assert (a.interactions != b.interactions).nnz == 0
    np.testing.assert_array_equal(a.interactions.sum(axis=1).A.ravel(), 5)
    assert a.user_features.shape == (60, 60 + 24) and a.item_features.shape == (50, 50 + 32)
    # users that share metadata features share more items than users that do not
    meta = a.user_features[:, 60:].toarray() > 0
    overlap = (a.interactions @ a.interactions.T).toarray()
    shared = (meta.astype(int) @ meta.T.astype(int)) > 0
    off_diagonal = ~np.eye(60, dtype=bool)
    assert overlap[shared & off_diagonal].mean() > overlap[~shared & off_diagonal].mean()


def test_synthetic_larger_than_the_machine_is_refused():
    with pytest.raises(MemoryError, match=r"this synthetic data set would take .* GiB"):
        synthetic(n_factors=10**10)


def write_lastfm(directory, header=True):
    lines = ["2\t51\t13883", "2\t52\t11690", "3\t51\t5", "10\t7\t0", "3\t51\t2"]
    head = ["userID\tartistID\tweight"] if header else []
    (directory / "user_artists.dat").write_bytes("\r\n".join(head + lines).encode() + b"\r\n")


@pytest.mark.parametrize("header", [True, False])
def test_load_lastfm_layout(tmp_path, header):
    write_lastfm(tmp_path, header)
    (tmp_path / "artists.dat").write_text("id\tname\turl\tpictureURL\n51\tBand\thttp://x\t\n")
    data = load_lastfm(tmp_path)
    # Numeric order; user 10 listened 0 times, so is a user without positives.
    assert data.users.ids.tolist() == ["2", "3", "10"]
    assert data.items.ids.tolist() == ["7", "51", "52"]
    np.testing.assert_array_equal(
        data.weights.toarray(),
        [[0, 13883, 11690], [0, 7, 0], [0, 0, 0]],  # 5 + 2 plays add up
    )
    np.testing.assert_array_equal(data.interactions.toarray(), data.weights.toarray() > 0)
    assert data.item_names.tolist() == ["7", "Band", "52"]
    assert data.user_features is None and data.item_features is None


@pytest.mark.parametrize(
    "line, message",
    [
        ("2\t51", "line 2: 2 field\\(s\\) where user_artists.dat"),
        ("2\t51\t-3", "line 2: the play count '-3' is negative"),
        ("2\t51\tmany", "line 2: the play count 'many' is not a finite number"),
    ],
)
def test_load_lastfm_reports_bad_lines(tmp_path, line, message):
    (tmp_path / "user_artists.dat").write_text(f"2\t50\t1\n{line}\n")
    with pytest.raises(ValueError, match=message):
        load_lastfm(tmp_path)
    with pytest.raises(FileNotFoundError, match=r"user_artists\.dat does not exist"):
        load_lastfm(tmp_path / "absent")


@pytest.mark.skipif(not (DATA / "lastfm-2k").is_dir(), reason="shared Last.fm data not present")
def test_load_lastfm_2k():
    data = load_lastfm(DATA / "lastfm-2k")
    assert data.shape == (1892, 17632)
    assert data.interactions.nnz == 92834
    assert data.weights[data.users.position("2"), data.items.position("51")] == 13883
