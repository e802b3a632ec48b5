"""recommend and recommend_all: the top-n lists against a NumPy reference,
the batch forms against recommend, and exclusion matrices read row by row."""

import sys

import numpy as np
import pytest
import scipy.sparse as sp

from tests.support import initialised, needs, reference_grid

pytestmark = needs("top_n")


def reference_lists(model, users, items, user_ids, exclude, n):
    """(-score, item id) order over the items outside each user's exclusion row."""
    scores = reference_grid(model, users, items)
    known = sp.csr_matrix(exclude)
    known.sum_duplicates()
    lists = []
    for u in user_ids:
        row = known[u].toarray().ravel() if exclude is not None else np.zeros(scores.shape[1])
        ids = np.flatnonzero(row == 0)
        lists.append(ids[np.lexsort((ids, -scores[u, ids]))][:n].tolist())
    return lists


@pytest.fixture(scope="module")
def model():
    return initialised(n_users=30, n_items=70, n_components=5, seed=3)


def shuffled_rows(x):
    """x with every row's entries in reverse order and its first entry doubled
    (two halves of its value), a CSR matrix SciPy does not sort or sum."""
    x = sp.csr_matrix(x)
    data, indices, indptr = [], [], [0]
    for r in range(x.shape[0]):
        cols = x.indices[x.indptr[r] : x.indptr[r + 1]][::-1].tolist()
        vals = x.data[x.indptr[r] : x.indptr[r + 1]][::-1].tolist()
        if cols:
            cols, vals = [cols[0], *cols], [vals[0] / 2, vals[0] / 2, *vals[1:]]
        data += vals
        indices += cols
        indptr.append(len(indices))
    return sp.csr_matrix((data, indices, indptr), shape=x.shape)


def test_lists_match_the_reference_whatever_the_form_of_exclude(model):
    m, x, users, items = model
    user_ids = [4, 0, 29, 4, 17]
    expected = reference_lists(m, users, items, user_ids, x, 8)
    for exclude in (x, shuffled_rows(x), x.tocoo(), x.tocsc(), x.tolil(), sp.csr_array(x)):
        got, scores = m.recommend(user_ids, n=8, exclude=exclude, num_threads=2)
        assert got.tolist() == expected
        np.testing.assert_array_equal(
            scores, m.predict(np.repeat(user_ids, 8), got.ravel()).reshape(5, 8)
        )


def test_exclude_is_read_as_it_is_at_each_call(model):
    m, x, *_ = model
    exclude = x.copy()
    first = m.recommend(2, n=70, exclude=exclude)[0][0]
    held = first[first >= 0]
    row = exclude.indices[exclude.indptr[2] : exclude.indptr[3]]
    # An entry set to zero no longer excludes its item; one added to the
    # values of the row does.
    exclude.data[exclude.indptr[2]] = 0.0
    again = m.recommend(2, n=70, exclude=exclude)[0][0]
    assert row[0] in again and row[0] not in held
    exclude.data[exclude.indptr[2]] = 5.0
    assert m.recommend(2, n=70, exclude=exclude)[0][0].tolist() == first.tolist()


def test_values_are_checked_in_the_rows_read(model):
    m, x, *_ = model
    exclude = x.copy()
    exclude.data[exclude.indptr[6]] = np.nan
    with pytest.raises(ValueError, match="exclude holds 1 NaN or infinite value"):
        m.recommend([1, 6], exclude=exclude)
    assert (m.recommend([1, 7], exclude=exclude)[0] == m.recommend([1, 7], exclude=x)[0]).all()


def test_duplicates_that_cancel_do_not_exclude(model):
    m, *_ = model
    exclude = sp.csr_matrix(
        (np.array([1.0, -1.0, 1.0], np.float32), np.array([3, 3, 5]), np.array([0] + [3] * 30)),
        shape=(30, 70),
    )
    got = m.recommend(0, n=70, exclude=exclude)[0][0]
    assert 3 in got and 5 not in got and (got == -1).sum() == 1


@pytest.mark.parametrize("user_ids", [None, [7, 2, 7, 29]])
def test_batch_ranks_and_frame_hold_the_lists_of_recommend(model, user_ids):
    m, x, *_ = model
    asked = sorted(set(range(30) if user_ids is None else user_ids))
    # User 5 has every item excluded: no entry at all.
    exclude = x.tolil()
    exclude[5, :] = 1.0
    exclude = exclude.tocsr()
    if user_ids is not None:
        asked = [*asked, 5]
        user_ids = [*user_ids, 5]
    lists, scores = m.recommend(asked, n=6, exclude=exclude)
    ranks = m.recommend_all(n=6, exclude=exclude, user_ids=user_ids, num_threads=2)
    assert ranks.shape == (30, 70) and ranks.dtype == np.int32 and ranks.has_sorted_indices
    for u in range(30):
        row = ranks.getrow(u)
        if u not in asked:
            assert row.nnz == 0
            continue
        picked = lists[asked.index(u)]
        picked = picked[picked >= 0]
        assert sorted(zip(row.data, row.indices, strict=True)) == list(
            zip(range(1, len(picked) + 1), picked, strict=True)
        )
    assert ranks.getrow(5).nnz == 0
    pd = pytest.importorskip("pandas")
    frame = m.recommend_all(n=6, exclude=exclude, user_ids=user_ids, as_frame=True)
    assert list(frame.columns) == ["user", "item", "score", "rank"]
    valid = lists >= 0
    expected = pd.DataFrame(
        {
            "user": np.repeat(asked, valid.sum(axis=1)),
            "item": lists[valid],
            "score": scores[valid],
            "rank": np.tile(np.arange(1, 7, dtype=np.int32), len(asked))[valid.ravel()],
        }
    )
    pd.testing.assert_frame_equal(frame, expected)


def test_frame_without_pandas_says_how_to_get_it(model, monkeypatch):
    m, *_ = model
    monkeypatch.setitem(sys.modules, "pandas", None)
    with pytest.raises(ImportError, match="as_frame=True needs pandas"):
        m.recommend_all(n=2, as_frame=True)
    assert m.recommend_all(n=2).nnz == 60


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        (dict(exclude=sp.eye(30, 69, format="csr")), ValueError, r"exclude has shape \(30, 69\)"),
        (dict(exclude=np.zeros((30, 70))), TypeError, "exclude must be a SciPy sparse matrix"),
        (dict(user_ids=[30]), ValueError, "user_ids holds 30, outside the valid range 0..29"),
        (dict(n=0), ValueError, "n must be an integer >= 1"),
        (dict(num_threads=0), ValueError, "num_threads must be a positive integer"),
    ],
)
def test_batch_refusals(model, kwargs, error, message):
    m, *_ = model
    with pytest.raises(error, match=message):
        m.recommend_all(**kwargs)
