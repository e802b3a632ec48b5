"""top_n over a catalogue packed once: the lists and scores of top_n, bit for bit."""

from __future__ import annotations

import numpy as np
import pytest
import scipy.sparse as sp

from orvane import Velbrik
from orvane._core.native import call
from orvane.models.velbrik.CLproximity import _topn
from orvane.models.velbrik.CLproximity._native_state import CSRMatrix
from orvane.serve._served import packed_items


def packed_top_n(model, users, n, exclude=None, threads=1, item_features=None):
    state = model._state
    ifeat = state.item_features if item_features is None else item_features
    panels = packed_items(state.native, CSRMatrix(ifeat), ifeat.shape[0], threads)
    width = min(n, ifeat.shape[0])
    items = np.full(len(users) * width, -1, np.int32)
    scores = np.full(len(users) * width, np.nan, np.float32)
    call(
        _topn,
        "top_n_packed",
        panels=panels,
        item_features=CSRMatrix(ifeat),
        user_features=CSRMatrix(state.user_features),
        user_ids=np.asarray(users, np.int32),
        exclude=None if exclude is None else CSRMatrix(exclude[users]),
        n=width,
        items=items,
        scores=scores,
        model=state.native,
        num_threads=threads,
    )
    return items.reshape(len(users), width), scores.reshape(len(users), width)


@pytest.mark.parametrize(
    "n_items, n, threads, hybrid, excluded",
    [
        (37, 5, 1, False, False),
        (37, 5, 2, True, True),
        (200, 40, 2, True, True),
        (9, 20, 1, False, True),  # more slots than items: -1 and NaN after the picks
    ],
)
def test_packed_lists_are_those_of_recommend(n_items, n, threads, hybrid, excluded):
    x = sp.random(30, n_items, density=0.3, format="csr", random_state=n_items, dtype=np.float32)
    ifeat = None
    if hybrid:
        ifeat = sp.hstack(
            [sp.identity(n_items), sp.random(n_items, 6, density=0.4, random_state=1)]
        )
        ifeat = ifeat.tocsr().astype(np.float32)
    model = Velbrik(n_components=12, random_state=0).fit(x, item_features=ifeat, epochs=2)
    users = np.array([0, 3, 3, 29, 11], np.int32)
    exclude = x if excluded else None
    expected = model.recommend(users, n=n, exclude=exclude)
    items, scores = packed_top_n(model, users, n, exclude, threads)
    np.testing.assert_array_equal(items, expected[0])
    np.testing.assert_array_equal(scores, expected[1])  # NaN in the same slots


def test_panels_of_another_length_are_refused():
    x = sp.random(10, 12, density=0.3, format="csr", random_state=0, dtype=np.float32)
    model = Velbrik(n_components=4, random_state=0).fit(x, epochs=1)
    state = model._state
    with pytest.raises(ValueError, match="panels has length"):
        call(
            _topn,
            "pack_items",
            item_features=CSRMatrix(state.item_features),
            model=state.native,
            panels=np.empty(7, np.float32),
            num_threads=1,
        )
