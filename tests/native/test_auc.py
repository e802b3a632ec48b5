"""calculate_auc_from_rank: worked examples, diagnostics, thread independence
and an exact float32 reference on random rank rows."""

import numpy as np
import pytest
import scipy.sparse as sp

from orvane.models.velbrik.CLproximity._native_auc import calculate_auc_from_rank
from orvane.models.velbrik.CLproximity._native_state import CSRMatrix

f32 = np.float32


def rank_matrix(rows, cols):
    """A CSRMatrix whose row u holds the ranks rows[u]; returns it with its
    value array (the rank data, shared with the matrix)."""
    indptr = np.cumsum([0] + [len(r) for r in rows]).astype(np.int32)
    indices = np.concatenate([np.arange(len(r)) for r in rows] + [np.zeros(0)]).astype(np.int32)
    data = np.array([x for r in rows for x in r], np.float32)
    m = CSRMatrix(sp.csr_matrix((data, indices, indptr), shape=(len(rows), cols)))
    return m, m.values


def reference_auc(rows, cols, num_train_positives):
    """The per-user computation in float32 scalars: sort, subtract the
    position of the last entry of the run of equal ranks (the position itself
    for a rank without equals), clamp at zero, accumulate, divide.  Returns
    (auc, rows as left)."""
    aucs, out_rows = [], []
    for row, ntp in zip(rows, num_train_positives, strict=True):
        row = np.array(row, np.float32)
        num_negatives = cols - int(ntp) - len(row)
        if len(row) == 0 or num_negatives <= 0:
            aucs.append(f32(0.5))
            out_rows.append(row)
            continue
        row = np.sort(row)
        s = f32(0.0)
        for i, r in enumerate(row):
            last = i
            while last + 1 < len(row) and row[last + 1] == r:
                last += 1
            rank = f32(r - f32(last))
            if f32(0.0) > rank:
                rank = f32(0.0)
            s = f32(f32(f32(1.0) - f32(rank / f32(num_negatives))) + s)
        aucs.append(f32(s / f32(len(row))))
        out_rows.append(row)
    return np.array(aucs, np.float32), out_rows


def float32_mean(contributions):
    """The mean of per-positive contributions as the function forms it:
    s = contribution + s in float32, divided by the count in float32."""
    s = f32(0.0)
    for c in contributions:
        s = f32(f32(c) + s)
    return f32(s / f32(len(contributions)))


def run(rows, cols, num_train_positives=None, num_threads=1, verbose=False):
    m, data = rank_matrix(rows, cols)
    ntp = (
        np.zeros(len(rows), np.int32)
        if num_train_positives is None
        else np.array(num_train_positives, np.int32)
    )
    auc = np.full(len(rows), -1.0, np.float32)
    assert calculate_auc_from_rank(m, ntp, data, auc, num_threads, verbose) is None
    return auc, data


@pytest.mark.parametrize(
    "rows, cols, ntp, auc, data",
    [
        # Two positives, four items, no train positives: two negatives.
        ([[0, 3]], 4, [0], [0.5], [0, 3]),
        ([[1, 0]], 4, [0], [1.0], [0, 1]),
        # A rank below its position contributes 1, not more.
        ([[0, 0]], 4, [0], [1.0], [0, 0]),
        ([[0, 5]], 6, [0], [0.5], [0, 5]),
        # Tied positives count one another: each loses the position of the last
        # of its run, so what remains is the negatives scored at least as high.
        ([[9, 9, 9]], 10, [0], [0.0], [9, 9, 9]),
        ([[1, 1]], 7, [0], [1.0], [1, 1]),
        ([[4, 1, 1]], 8, [0], [float32_mean([1, 1, f32(1) - f32(2) / f32(5)])], [1, 1, 4]),
        ([[3, 3, 1, 6, 6, 6]], 10, [0], [0.75], [1, 3, 3, 6, 6, 6]),
        # No positives, or no negatives: 0.5 and the row keeps its order.
        ([[]], 4, [0], [0.5], []),
        ([[3, 1]], 4, [2], [0.5], [3, 1]),
        ([[3, 1]], 4, [5], [0.5], [3, 1]),
        # Train positives shrink the negatives: 3 - 1 - 1 = 1 negative.
        ([[1]], 3, [1], [0.0], [1]),
        # Several users, rows sorted independently.
        ([[2, 0], [], [3, 1]], 6, [0, 0, 0], [0.875, 0.5, 0.625], [0, 2, 1, 3]),
    ],
)
def test_worked_examples(rows, cols, ntp, auc, data):
    got_auc, got_data = run(rows, cols, ntp)
    np.testing.assert_array_equal(got_auc, np.array(auc, np.float32))
    np.testing.assert_array_equal(got_data, np.array(data, np.float32))


def test_nan_rank_gives_nan_auc():
    auc, _ = run([[np.nan, 1.0], [0.0, 1.0]], 5)
    assert np.isnan(auc[0])
    assert auc[1] == 1.0


@pytest.mark.parametrize("n", [5, 300])
def test_rows_with_nan_sort_numbers_first(n):
    # Rows with a NaN are sorted by the C library's qsort, which needs a
    # consistent order: the numbers ascending, then the NaNs.
    rng = np.random.default_rng(n)
    row = rng.integers(0, 50, n).astype(np.float32)
    row[rng.choice(n, n // 5 + 1, replace=False)] = np.nan
    auc, data = run([row.tolist(), [1.0, 0.0]], 2 * n)
    numbers = np.sort(row[~np.isnan(row)])
    np.testing.assert_array_equal(data[: len(numbers)], numbers)
    assert np.isnan(data[len(numbers) : n]).all()
    assert np.isnan(auc[0]) and auc[1] == 1.0


def test_no_rows(capfd):
    m, data = rank_matrix([], 4)
    auc = np.full(3, 7.0, np.float32)
    calculate_auc_from_rank(m, np.zeros(0, np.int32), data, auc, 2, True)
    assert capfd.readouterr().err == (
        "[DEBUG] calculate_auc_from_rank: n_users = 0 | num_threads = 2\n"
        "[DEBUG] calculate_auc_from_rank: done\n"
    )
    np.testing.assert_array_equal(auc, np.full(3, 7.0, np.float32))


@pytest.mark.parametrize("verbose", [False, True])
def test_debug_lines(capfd, verbose):
    run([[0, 3], [1]], 4, num_threads=4, verbose=verbose)
    expected = (
        (
            "[DEBUG] calculate_auc_from_rank: n_users = 2 | num_threads = 4\n"
            "[DEBUG] calculate_auc_from_rank: done\n"
        )
        if verbose
        else ""
    )
    assert capfd.readouterr().err == expected


@pytest.mark.parametrize(
    "n_ntp, n_data, n_auc, num_threads, message",
    [
        (2, 3, 2, -1, "num_threads must be >= 0 (got -1)"),
        (1, 3, 2, 1, "num_train_positives has length 1, needs at least 2 (rows of ranks)"),
        (2, 3, 1, 1, "auc has length 1, needs at least 2 (rows of ranks)"),
        (2, 2, 2, 1, "rank_data has length 2, needs at least 3 (entries of ranks)"),
    ],
)
def test_rejected_inputs_write_nothing(capfd, n_ntp, n_data, n_auc, num_threads, message):
    m, data = rank_matrix([[2, 0], [1]], 4)
    rank_data = data if n_data == 3 else data[:n_data].copy()
    auc = np.full(n_auc, 7.0, np.float32)
    calculate_auc_from_rank(m, np.zeros(n_ntp, np.int32), rank_data, auc, num_threads)
    assert capfd.readouterr().err == f"[ERROR] calculate_auc_from_rank: {message}\n"
    assert np.all(auc == 7.0)
    np.testing.assert_array_equal(data, np.array([2, 0, 1], np.float32))


def test_binding():
    m, data = rank_matrix([[1, 0]], 4)
    doc = calculate_auc_from_rank.__doc__
    assert doc.startswith(
        "calculate_auc_from_rank(CSRMatrix ranks, int[::1] num_train_positives, flt[::1] rank_data, flt[::1] auc, "
        "int num_threads, bool verbose=False)\n\n"
        "Convert per-user item ranks (from predict_ranks) to ROC-AUC scores.\n"
        "For each user the AUC is the probability that a randomly chosen\n"
        "positive example is ranked above a randomly chosen negative.\n"
        "A perfect model scores 1.0; random scoring gives 0.5.\n"
    )
    for phrase in [
        "(excluded from the negative count)",
        "(modified in-place: sorted per-user row)",
        "int >= 1",
    ]:
        assert phrase in doc
    auc = np.zeros(1, np.float32)
    calculate_auc_from_rank(
        ranks=m,
        num_train_positives=np.zeros(1, np.int32),
        rank_data=data,
        auc=auc,
        num_threads=1,
        verbose=False,
    )
    assert auc[0] == 1.0
    with pytest.raises(
        TypeError,
        match=r"Argument 'ranks' has incorrect type \(expected "
        r"orvane\.models\.velbrik\.CLproximity\._native_state\.CSRMatrix, got list\)",
    ):
        calculate_auc_from_rank([1.0], np.zeros(1, np.int32), data, auc, 1)
    with pytest.raises(ValueError, match="expected 'int' but got 'unsigned int'"):
        calculate_auc_from_rank(m, np.zeros(1, np.uint32), data, auc, 1)


def random_rows(rng, n_users, cols):
    """Rows of integer ranks with ties and ranks below their position, some
    users without entries, train counts that sometimes leave no negatives."""
    rows, ntp = [], []
    for _ in range(n_users):
        k = int(rng.integers(0, 9))
        rows.append(rng.integers(0, cols // 2, size=k).astype(np.float32).tolist())
        ntp.append(int(rng.integers(0, cols - k + 2)))
    return rows, np.array(ntp, np.int32)


@pytest.mark.parametrize("seed", [0, 1])
def test_against_reference_and_thread_counts(seed):
    rng = np.random.default_rng(seed)
    cols = 40
    rows, ntp = random_rows(rng, 101, cols)
    expected_auc, expected_rows = reference_auc(rows, cols, ntp)
    expected_data = np.concatenate(expected_rows).astype(np.float32)
    for num_threads in (0, 1, 2, 4):
        auc, data = run(rows, cols, ntp, num_threads)
        np.testing.assert_array_equal(auc, expected_auc, strict=True)
        np.testing.assert_array_equal(data, expected_data)
