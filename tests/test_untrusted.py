"""Inputs from outside: sparse matrices whose arrays do not describe a
matrix, and model files that no trained model wrote.  Each is refused with a
message before SciPy, NumPy or the native core reads it; the risky calls run
in a child process, so that a crash fails the test rather than the run."""

import os
import subprocess
import sys
import textwrap

import pytest

HERE = os.path.dirname(__file__)


def child(*parts, timeout=300):
    """Run the code of the (each dedented) parts in a child Python process."""
    code = "".join(textwrap.dedent(part) for part in parts)
    return subprocess.run([sys.executable, "-c", f"import sys; sys.path.insert(0, {HERE!r})\n"
                           + code], capture_output=True, text=True, timeout=timeout)


# -- sparse structure -----------------------------------------------------------------

# Each builds a 12 x 10 matrix (the shape of the interactions) that is
# broken in one way; ``shape`` is the shape wanted at the entry point.
BROKEN = """
    import numpy as np, scipy.sparse as sp

    def good(shape):
        m = sp.random(*shape, density=0.4, format="csr", random_state=1, dtype=np.float32)
        m.data[:] = 1.0
        return m

    def decreasing(shape):
        m = good(shape)
        m.indptr[2], m.indptr[3] = m.indptr[3], m.indptr[2] - 1
        return m

    def column_out_of_range(shape):
        m = good(shape)
        m.indices[0] = 10**6
        return m

    def negative_column(shape):
        m = good(shape)
        m.indices[-1] = -3
        return m

    def short_pointers(shape):
        m = good(shape)
        m.indptr = m.indptr[:-2]
        return m

    def pointer_past_the_end(shape):
        m = good(shape)
        m.indptr[-1] += 1000
        return m

    def short_data(shape):
        m = good(shape)
        m.data = m.data[:-1]
        return m

    def coo_out_of_range(shape):
        m = good(shape).tocoo()
        m.row[0] = 10**6
        return m

    def csc_decreasing(shape):
        m = good(shape).tocsc()
        m.indptr[1] = m.indptr[-1]
        return m

    BROKEN = [decreasing, column_out_of_range, negative_column, short_pointers,
              pointer_past_the_end, short_data, coo_out_of_range, csc_decreasing]
"""

ENTRY_POINTS = {
    "fit": "Velbrik(n_components=2).fit(bad((12, 10)))",
    "sample_weight": "Velbrik(n_components=2).fit(x, sample_weight=bad((12, 10)))",
    "user_features": "Velbrik(n_components=2).fit(x, user_features=bad((12, 10)))",
    "item_features": "Velbrik(n_components=2).fit(x, item_features=bad((10, 12)))",
    "fit_partial": "fitted.fit_partial(bad((12, 10)))",
    "predict features": "fitted.predict(0, [1], item_features=bad((10, 10)))",
    "exclude": "fitted.recommend([0], exclude=bad((12, 10)))",
    "predict_rank test": "fitted.predict_rank(bad((12, 10)))",
    "predict_rank train": "fitted.predict_rank(x, bad((12, 10)))",
    "auc_score": "auc_score(fitted, x, bad((12, 10)))",
    "representations": "fitted.user_representations(bad((12, 12)))",
    "split": "random_train_test_split(bad((12, 10)), 0.5)",
    "normalize_rows": "normalize_rows(bad((12, 10)))",
}


@pytest.mark.parametrize("call", ENTRY_POINTS.values(), ids=ENTRY_POINTS.keys())
def test_broken_sparse_structure_is_refused(call):
    run = child(BROKEN, f"""
        from orvane import Velbrik
        from orvane.data import normalize_rows, random_train_test_split
        from orvane.evaluation import auc_score
        x = good((12, 10))
        fitted = Velbrik(n_components=2, random_state=0).fit(x)
        for make in BROKEN:
            bad = make
            try:
                {call}
                print(make.__name__, "accepted")
            except ValueError as err:
                print(make.__name__, "refused:", err)
    """)
    assert run.returncode == 0, run.stderr[-3000:]
    lines = run.stdout.splitlines()
    assert len(lines) == 8, run.stdout
    for line in lines:
        assert "refused:" in line and "is not a well-formed sparse matrix" in line, line
