"""The one table of hyperparameter constraints and the one integer and seed checks."""

import numpy as np
import pytest

from orvane import Velbrik, datasets, evaluation
from orvane._core.checks import check_num_threads, random_state_for
from orvane._core.params import HYPERPARAMETERS, PARAMETER_CONSTRAINTS


def test_every_hyperparameter_has_one_constraint_in_constructor_order():
    assert list(PARAMETER_CONSTRAINTS) == list(HYPERPARAMETERS) == list(Velbrik().get_params())


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: datasets.synthetic(n_users=True), "n_users must be a positive integer"),
        (lambda: datasets.synthetic(n_items=np.int64(0)), "n_items must be a positive integer"),
        (lambda: check_num_threads(True), "num_threads must be a positive integer"),
        (lambda: check_num_threads(2.0), "num_threads must be a positive integer"),
    ],
)
def test_a_bool_or_a_float_is_no_integer_anywhere(call, message):
    with pytest.raises(ValueError, match=message):
        call()


def test_evaluation_refuses_a_bool_k():
    model = Velbrik(n_components=2, loss="bpr", random_state=0)
    data = datasets.synthetic(n_users=6, n_items=5, positives_per_user=2, random_state=0)
    model.fit(data.interactions, epochs=1)
    with pytest.raises(ValueError, match="k must be a positive integer, got True"):
        evaluation.precision_at_k(model, data.interactions, k=True)


@pytest.mark.parametrize("seed", ["seed", -1, 2**32, 1.5, True])
def test_a_bad_seed_gets_the_same_message_everywhere(seed):
    message = "random_state must be None, an int in \\[0, 2\\*\\*32\\)"
    # ValueError as for any invalid parameter, TypeError as before for a
    # wrong type passed to the data functions.
    for error in (ValueError, TypeError):
        with pytest.raises(error, match=message):
            random_state_for(seed)
    with pytest.raises(ValueError, match=message):
        Velbrik(random_state=seed).fit(np.eye(3))
