"""The one table of the twelve state arrays agrees with the native model's constructor."""

import re

from orvane._core.state import ARRAYS, STATE_ARRAYS, state_arrays
from orvane.models.velbrik.CLproximity._native_state import FastVelbrik


def test_the_table_is_the_native_constructors_arrays_in_order_and_layout():
    signature = FastVelbrik.__doc__.splitlines()[0]
    arrays = re.findall(r"flt\[([^\]]*)\] (\w+)", signature)
    assert [name for _, name in arrays] == list(STATE_ARRAYS)
    for layout, name in arrays:
        assert ARRAYS[name].shape(7, 3) == ((7, 3) if layout == ":, ::1" else (7,))


def test_each_accumulator_has_the_shape_of_its_parameter():
    for spec in state_arrays(accumulator=True):
        parameter = ARRAYS[spec.parameter]
        assert (parameter.side, parameter.vectors, parameter.kind) == (
            spec.side,
            spec.vectors,
            "params",
        )
    assert len(state_arrays("item")) == len(state_arrays("user")) == 6
