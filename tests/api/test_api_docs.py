"""The examples in the docstrings of the user-facing modules run as written."""

import doctest
import importlib
import importlib.util

import pytest

from tests.support import needs

MODULES = [
    "orvane.velbrik",
    "orvane.data",
    "orvane._ingest.weighting",
    "orvane._ingest.dataset",
    "orvane.evaluation",
    "orvane.datasets",
    pytest.param(
        "orvane.plot",
        marks=pytest.mark.skipif(
            importlib.util.find_spec("matplotlib") is None, reason="needs matplotlib"
        ),
    ),
]


@needs("fit_warp", "predict_velbrik", "predict_ranks", "calculate_auc_from_rank")
@pytest.mark.parametrize("name", MODULES)
def test_docstring_examples(name):
    result = doctest.testmod(importlib.import_module(name), optionflags=doctest.ELLIPSIS)
    assert result.failed == 0
    assert result.attempted > 0
