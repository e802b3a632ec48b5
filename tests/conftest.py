"""Shared fixtures: a small hybrid problem with features, weights and a model."""

import pytest

from tests.problems import make_problem


@pytest.fixture
def problem():
    return make_problem()
