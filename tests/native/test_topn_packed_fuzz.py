"""top_n_packed against top_n on arbitrary arguments: the same refusals, the same lists."""

from __future__ import annotations

import numpy as np
import scipy.sparse as sp
from hypothesis import given, settings
from hypothesis import strategies as st

from orvane import Velbrik
from orvane._core.native import call
from orvane.models.velbrik.CLproximity import _topn
from orvane.models.velbrik.CLproximity._native_state import CSRMatrix
from orvane.serve._served import packed_items


@settings(max_examples=60, deadline=None, derandomize=True, database=None)
@given(
    users=st.lists(st.integers(-2, 12), max_size=6),
    n=st.integers(-1, 12),
    rows=st.lists(st.lists(st.integers(-1, 12), max_size=4), min_size=0, max_size=8),
    with_exclude=st.booleans(),
    threads=st.sampled_from([1, 2, 0, 10**6]),
)
def test_fuzz_packed_refuses_and_selects_as_top_n(users, n, rows, with_exclude, threads):
    """Whatever the arguments, top_n_packed refuses what top_n refuses (a ValueError,
    never a crash) and otherwise gives its lists."""
    x = sp.random(10, 11, density=0.3, format="csr", random_state=0, dtype=np.float32)
    model = Velbrik(n_components=5, random_state=0).fit(x, epochs=1)
    state = model._state
    ifeat, ufeat = CSRMatrix(state.item_features), CSRMatrix(state.user_features)
    panels = packed_items(state.native, ifeat, 11, 1)
    exclude = None
    if with_exclude:
        indptr = np.cumsum([0] + [len(r) for r in rows]).astype(np.int32)
        indices = np.array([c for r in rows for c in r], np.int32)
        matrix = sp.csr_matrix((len(rows), 13), dtype=np.float32)
        matrix.data = np.ones(len(indices), np.float32)
        matrix.indices, matrix.indptr = indices, indptr
        try:
            exclude = CSRMatrix(matrix)
        except (ValueError, TypeError):
            return
    outcomes = []
    for name, extra in (("top_n", {}), ("top_n_packed", {"panels": panels})):
        items = np.full(max(len(users) * max(n, 0), 1), -7, np.int32)
        scores = np.zeros(len(items), np.float32)
        try:
            call(
                _topn,
                name,
                item_features=ifeat,
                user_features=ufeat,
                user_ids=np.array(users, np.int32),
                exclude=exclude,
                n=n,
                items=items,
                scores=scores,
                model=state.native,
                num_threads=threads,
                **extra,
            )
            outcomes.append((items.tolist(), scores.tobytes()))
        except ValueError as err:
            outcomes.append(type(err))
    assert outcomes[0] == outcomes[1]
