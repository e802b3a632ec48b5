"""TwoTowerModel: construction and its checks, attributes and their views,
lifetime of the caller's buffers, reduction, copying and pickling."""

import copy
import pickle
import sys
import weakref

import numpy as np
import pytest

from orvane.models.tandrel.CLtowers import _native_state as towers
from orvane.models.tandrel.CLtowers._native_state import TwoTowerModel

rebuild = getattr(towers, "__pyx_unpickle_TwoTowerModel")

CHECKSUM = 0x37768EF
FIELD_LIST = (
    "embedding_dim, hidden_dim, item_b1, item_b1_momentum, item_b2, item_b2_momentum, item_embeddings, "
    "item_embeddings_momentum, item_w1, item_w1_momentum, item_w2, item_w2_momentum, output_dim, user_b1, "
    "user_b1_momentum, user_b2, user_b2_momentum, user_embeddings, user_embeddings_momentum, user_w1, "
    "user_w1_momentum, user_w2, user_w2_momentum"
)
STATE_ORDER = FIELD_LIST.split(", ")
WIDTHS = ("embedding_dim", "hidden_dim", "output_dim")

# Constructor parameters: the ten user and item arrays, then their momentum buffers.
LAYERS = ("embeddings", "w1", "b1", "w2", "b2")
PARAMS = [f"{side}_{layer}" for side in ("user", "item") for layer in LAYERS] + [
    f"{side}_{layer}_momentum" for side in ("user", "item") for layer in LAYERS
]
MATRICES = {name for name in PARAMS if "_b" not in name}


def shapes(E=4, H=3, O=2, n_users=5, n_items=7):  # noqa: E741 (the output width)
    base = {"embeddings": None, "w1": (E, H), "b1": (H,), "w2": (H, O), "b2": (O,)}
    out = {}
    for name in PARAMS:
        side, layer = name.split("_")[:2]
        out[name] = (
            ((n_users if side == "user" else n_items), E) if layer == "embeddings" else base[layer]
        )
    return out


def make_arrays(seed=0, **dims):
    """Consistent float32 arrays, each with distinct values."""
    rng = np.random.default_rng(seed)
    return {
        name: rng.standard_normal(shape).astype(np.float32)
        for name, shape in shapes(**dims).items()
    }


def arrays_with(dims=None, **replace):
    """Consistent arrays with some replaced: a shape tuple, None or an array."""
    arrays = make_arrays(**(dims or {}))
    for name, value in replace.items():
        arrays[name] = np.zeros(value, np.float32) if isinstance(value, tuple) else value
    return arrays


def args_of(arrays):
    return [arrays[name] for name in PARAMS]


def assert_holds(model, arrays, widths=(4, 3, 2)):
    """Every array attribute views the given array; the widths read back."""
    for name in PARAMS:
        value = getattr(model, name)
        if arrays[name] is None:
            assert value is None, name
        else:
            assert value.base is arrays[name], name
    assert tuple(getattr(model, w) for w in WIDTHS) == widths


@pytest.fixture
def arrays():
    return make_arrays()


@pytest.fixture
def model(arrays):
    return TwoTowerModel(*args_of(arrays))


class Sub(TwoTowerModel):
    pass


# ---------------------------------------------------------------------------
# Construction


def test_constructs_and_reports_widths(arrays, capfd):
    model = TwoTowerModel(*args_of(arrays), verbose=True)
    assert (model.embedding_dim, model.hidden_dim, model.output_dim) == (4, 3, 2)
    assert all(type(getattr(model, w)) is int for w in WIDTHS)
    assert capfd.readouterr().err == (
        "[DEBUG] TwoTowerModel initialized: emb_dim=4 hid_dim=3 out_dim=2 | n_users=5 n_items=7\n"
    )
    TwoTowerModel(*args_of(arrays))
    TwoTowerModel(**arrays, verbose=False)
    assert capfd.readouterr().err == ""


def test_keywords_bind_like_parameters(arrays):
    model = TwoTowerModel(**arrays)
    assert_holds(model, arrays)
    # Any split between positional and keyword arguments.
    first = args_of(arrays)[:7]
    rest = {name: arrays[name] for name in PARAMS[7:]}
    assert_holds(TwoTowerModel(*first, **rest, verbose=True), arrays)


# Each check alone, then the cases where the order decides which one is raised.
SHAPE_CASES = [
    ({"E": 32}, {"user_w1": (16, 3)}, "user_w1.shape[0] (16) != embedding_dim (32)"),
    ({}, {"user_b1": (5,)}, "user_b1.shape[0] (5) != hidden_dim (3)"),
    ({}, {"user_w2": (4, 2)}, "user_w2.shape[0] (4) != hidden_dim (3)"),
    ({}, {"user_b2": (3,)}, "user_b2.shape[0] (3) != output_dim (2)"),
    ({"E": 32}, {"item_embeddings": (7, 8)}, "item_embeddings dim (8) != user embedding_dim (32)"),
    ({}, {"item_w1": (3, 4)}, "item_w1 shape mismatch with model architecture dimensions"),
    ({}, {"item_b1": (2,)}, "item_b1.shape[0] (2) != hidden_dim (3)"),
    ({}, {"item_w2": (2, 3)}, "item_w2 shape mismatch with model architecture dimensions"),
    ({}, {"item_b2": (1,)}, "item_b2.shape[0] (1) != output_dim (2)"),
    (
        {},
        {"user_embeddings_momentum": (4, 4)},
        "user_embeddings_momentum shape does not match user_embeddings",
    ),
    (
        {},
        {"user_embeddings_momentum": (5, 3)},
        "user_embeddings_momentum shape does not match user_embeddings",
    ),
    (
        {},
        {"item_embeddings_momentum": (7, 5)},
        "item_embeddings_momentum shape does not match item_embeddings",
    ),
    ({}, {"user_w1_momentum": (3, 4)}, "user_w1_momentum shape does not match user_w1"),
    ({}, {"user_b1_momentum": (4,)}, "user_b1_momentum shape does not match user_b1"),
    ({}, {"user_w2_momentum": (3, 3)}, "user_w2_momentum shape does not match user_w2"),
    ({}, {"user_b2_momentum": (0,)}, "user_b2_momentum shape does not match user_b2"),
    ({}, {"item_w1_momentum": (4, 2)}, "item_w1_momentum shape does not match item_w1"),
    ({}, {"item_b1_momentum": (1,)}, "item_b1_momentum shape does not match item_b1"),
    ({}, {"item_w2_momentum": (2, 2)}, "item_w2_momentum shape does not match item_w2"),
    ({}, {"item_b2_momentum": (3,)}, "item_b2_momentum shape does not match item_b2"),
    # Order: the item embedding buffer before the user layer buffers, every
    # architecture check before any momentum check, the user tower first.
    (
        {},
        {"user_w1_momentum": (3, 4), "item_embeddings_momentum": (6, 4)},
        "item_embeddings_momentum shape does not match item_embeddings",
    ),
    ({}, {"user_b2": (5,), "user_w1_momentum": (1, 1)}, "user_b2.shape[0] (5) != output_dim (2)"),
    ({}, {"item_w2": (2, 2), "user_b1": (9,)}, "user_b1.shape[0] (9) != hidden_dim (3)"),
    ({}, {"item_b2_momentum": (9,), "item_b2": (8,)}, "item_b2.shape[0] (8) != output_dim (2)"),
    # None counts as zero extents; the widths come from the user tower.
    ({"E": 32}, {"user_w1": None}, "user_w1.shape[0] (0) != embedding_dim (32)"),
    ({}, {"user_embeddings": None}, "user_w1.shape[0] (4) != embedding_dim (0)"),
    ({}, {"item_b1_momentum": None}, "item_b1_momentum shape does not match item_b1"),
]


@pytest.mark.parametrize("dims, replace, message", SHAPE_CASES)
def test_shape_checks_in_order(dims, replace, message):
    with pytest.raises(ValueError) as err:  # noqa: PT011 (the whole message is compared below)
        TwoTowerModel(*args_of(arrays_with(dims, **replace)))
    assert str(err.value) == message


@pytest.mark.parametrize("name", ["user_embeddings", "user_b1", "item_w2", "item_b2_momentum"])
def test_conversion_errors_come_before_shape_checks(name):
    arrays = arrays_with(user_w1=(1, 1))  # a shape error as well
    arrays[name] = np.zeros(arrays[name].shape, np.float64)
    with pytest.raises(
        ValueError, match=r"^Buffer dtype mismatch, expected 'flt' but got 'double'$"
    ):
        TwoTowerModel(*args_of(arrays))


BIND_CASES = [
    (
        lambda a: (args_of(a)[:19], {}),
        TypeError,
        "__init__() takes at least 20 positional arguments (19 given)",
    ),
    (
        lambda a: ([*args_of(a), True, 1], {}),
        TypeError,
        "__init__() takes at most 21 positional arguments (22 given)",
    ),
    (
        lambda a: ([*args_of(a), True], {"verbose": True}),
        TypeError,
        "__init__() got multiple values for keyword argument 'verbose'",
    ),
    (
        lambda a: (args_of(a), {"verbos": True}),
        TypeError,
        "__init__() got an unexpected keyword argument 'verbos'",
    ),
    (
        lambda a: ([*args_of(a)[:1], a["user_b1"], *args_of(a)[2:]], {}),
        ValueError,
        "Buffer has wrong number of dimensions (expected 2, got 1)",
    ),
    (
        lambda a: ([*args_of(a)[:2], a["user_w1"], *args_of(a)[3:]], {}),
        ValueError,
        "Buffer has wrong number of dimensions (expected 1, got 2)",
    ),
    (
        lambda a: ([*args_of(a)[:2], np.zeros(3, np.int32), *args_of(a)[3:]], {}),
        ValueError,
        "Buffer dtype mismatch, expected 'flt' but got 'int'",
    ),
]


@pytest.mark.parametrize("call, exc, message", BIND_CASES)
def test_binding_errors(arrays, call, exc, message):
    args, kwargs = call(arrays)
    with pytest.raises(exc) as err:
        TwoTowerModel(*args, **kwargs)
    assert str(err.value) == message


@pytest.mark.parametrize(
    "bad, message",
    [("read-only", "buffer source array is read-only"), ("strided", "not C-contiguous")],
)
def test_refuses_read_only_and_strided_arrays(arrays, bad, message):
    if bad == "read-only":
        arrays["item_b1"].flags.writeable = False
    else:
        arrays["item_b1"] = np.zeros(6, np.float32)[::2]
    with pytest.raises(ValueError, match=message):
        TwoTowerModel(*args_of(arrays))


@pytest.mark.parametrize(
    "dims",
    [
        dict(E=0, H=0, O=0, n_users=0, n_items=0),
        dict(E=0, H=0, O=0),
        dict(E=3, H=0, O=0, n_users=0, n_items=2),
    ],
)
def test_zero_extents_construct(dims):
    arrays = make_arrays(**dims)
    model = TwoTowerModel(*args_of(arrays))
    assert_holds(model, arrays, (dims["E"], dims["H"], dims["O"]))


def test_all_none_constructs_with_zero_widths():
    model = TwoTowerModel(*[None] * 20)
    assert_holds(model, dict.fromkeys(PARAMS), (0, 0, 0))


def test_reinit_replaces_all_views_and_widths(model, arrays):
    other = make_arrays(seed=1, E=2, H=5, O=1, n_users=3, n_items=4)
    model.__init__(*args_of(other))
    assert_holds(model, other, (2, 5, 1))
    model.__init__(*[None] * 20)
    assert_holds(model, dict.fromkeys(PARAMS), (0, 0, 0))


@pytest.mark.parametrize("failure", ["shape", "conversion", "count", "last momentum check"])
def test_failed_reinit_leaves_instance_unchanged(model, arrays, failure):
    other = make_arrays(seed=1, E=2, H=5, O=1)
    args = args_of(other)
    if failure == "shape":
        args[PARAMS.index("item_w1")] = np.zeros((5, 2), np.float32)
    elif failure == "conversion":
        args[-1] = np.zeros(1, np.float64)
    elif failure == "count":
        args = args[:-1]
    else:
        args[-1] = np.zeros(2, np.float32)
    with pytest.raises((ValueError, TypeError)):
        model.__init__(*args)
    assert_holds(model, arrays)


# ---------------------------------------------------------------------------
# Attributes and views


def test_docstrings():
    doc = TwoTowerModel.__doc__.split("\n")
    assert doc[0] == (
        "TwoTowerModel("
        + ", ".join(
            f"{'flt[:, ::1]' if name in MATRICES else 'flt[::1]'} {name}" for name in PARAMS
        )
        + ", bool verbose=False)"
    )
    assert doc[1] == "" and len(doc) == 4
    for name in PARAMS:
        kind = "flt[:, ::1]" if name in MATRICES else "flt[::1]"
        assert getattr(TwoTowerModel, name).__doc__ == f"{name}: '{kind}'"
    for name in WIDTHS:
        assert getattr(TwoTowerModel, name).__doc__ == f"{name}: 'int'"
    assert TwoTowerModel.__reduce_cython__.__doc__ == "TwoTowerModel.__reduce_cython__(self)"
    assert (
        TwoTowerModel.__setstate_cython__.__doc__
        == "TwoTowerModel.__setstate_cython__(self, __pyx_state)"
    )
    assert (
        rebuild.__doc__
        == "__pyx_unpickle_TwoTowerModel(__pyx_type, long __pyx_checksum, tuple __pyx_state)"
    )
    assert rebuild.__module__ == towers.__name__ == TwoTowerModel.__module__


def test_type_is_plain_and_subclassable(model, arrays):
    assert TwoTowerModel.__bases__ == (object,)
    with pytest.raises(AttributeError):
        model.extra = 1
    sub = Sub(*args_of(arrays))
    sub.extra = 1
    assert isinstance(sub, TwoTowerModel)
    assert_holds(sub, arrays)


def test_views_share_memory(model, arrays):
    view = model.user_embeddings
    assert view is not model.user_embeddings  # a new view object per read
    assert view.shape == (5, 4) and view.ndim == 2 and view.base is arrays["user_embeddings"]
    assert model.user_b1.shape == (3,) and model.user_b1.ndim == 1

    arrays["user_embeddings"][1, 2] = 7.5
    assert view[1, 2] == 7.5 and type(view[1, 2]) is float
    view[-1, -1] = 0.1
    assert arrays["user_embeddings"][4, 3] == np.float32(0.1)
    view[0, 0] = 3  # converted to float
    assert arrays["user_embeddings"][0, 0] == 3.0

    # Written by the caller, seen through the attribute (and the other way round).
    arrays["user_b1"][:] = [1, 2, 3]
    assert list(model.user_b1) == [1.0, 2.0, 3.0]
    wrapped = np.asarray(model.item_w2)
    assert wrapped.dtype == np.float32 and wrapped.shape == (3, 2) and wrapped.flags.writeable
    assert np.shares_memory(wrapped, arrays["item_w2"])
    wrapped[2, 1] = -4.0
    assert arrays["item_w2"][2, 1] == -4.0

    row = view[2]  # one index into a matrix: the row, still shared
    assert row.shape == (4,) and row.base is arrays["user_embeddings"]
    row[1] = 9.0
    assert arrays["user_embeddings"][2, 1] == 9.0
    assert len(view) == 5 and len(list(view)) == 5


@pytest.mark.parametrize(
    "key, value, exc",
    [
        ((5, 0), None, IndexError),
        ((0, -5), None, IndexError),
        ((0,), None, IndexError),
        ((0, 1.0), None, TypeError),
        (slice(0, 2), None, TypeError),
        ((0, 0), "x", TypeError),
        (0, 1.0, TypeError),
    ],
)
def test_view_index_errors(model, key, value, exc):
    view = model.user_embeddings
    if value is None:
        with pytest.raises(exc):
            view[key]
    else:
        with pytest.raises(exc):
            view[key] = value


def test_array_attribute_assignment(model, arrays):
    seven = np.zeros(7, np.float32)
    model.user_b1 = seven  # no check against the other fields
    assert model.user_b1.base is seven and model.hidden_dim == 3
    model.user_w1 = None
    assert model.user_w1 is None
    assert model.__reduce__()[1][2][19] is None
    model.user_w1 = model.item_w1  # a view is an exporter like any other
    assert np.shares_memory(np.asarray(model.user_w1), arrays["item_w1"])


@pytest.mark.parametrize(
    "value, message",
    [
        (np.zeros((3, 1), np.float32), "Buffer has wrong number of dimensions (expected 1, got 2)"),
        (np.zeros(3, np.float64), "Buffer dtype mismatch, expected 'flt' but got 'double'"),
        (np.zeros(6, np.float32)[::2], None),
        ([1.0, 2.0, 3.0], None),
    ],
)
def test_failed_assignment_keeps_the_old_view(model, arrays, value, message):
    with pytest.raises((ValueError, TypeError)) as err:
        model.user_b1 = value
    if message is not None:
        assert str(err.value) == message
    assert model.user_b1.base is arrays["user_b1"]


@pytest.mark.parametrize("value, expected", [(2.9, 2), (-7, -7), (True, 1), (2**31 - 1, 2**31 - 1)])
def test_width_assignment(model, value, expected):
    model.hidden_dim = value
    assert model.hidden_dim == expected
    assert model.user_b1.shape == (3,)


@pytest.mark.parametrize(
    "value, exc, message",
    [
        ("2", TypeError, "an integer is required"),
        (2**40, OverflowError, None),
        (None, TypeError, None),
    ],
)
def test_width_assignment_refused(model, value, exc, message):
    with pytest.raises(exc) as err:
        model.output_dim = value
    if message is not None:
        assert str(err.value) == message
    assert model.output_dim == 2


@pytest.mark.parametrize("name", ["user_w1", "item_b2_momentum", "embedding_dim", "output_dim"])
def test_deletion_refused(model, name):
    with pytest.raises(NotImplementedError, match=r"^__del__$"):
        delattr(model, name)
    assert getattr(model, name) is not None


def test_unconstructed_instance_reads_none_and_reduces():
    blank = TwoTowerModel.__new__(TwoTowerModel)
    assert_holds(blank, dict.fromkeys(PARAMS), (0, 0, 0))
    _func, (cls, checksum, state) = blank.__reduce__()
    assert cls is TwoTowerModel and checksum == CHECKSUM
    assert state == tuple(0 if name in WIDTHS else None for name in STATE_ORDER)
    assert_holds(copy.copy(blank), dict.fromkeys(PARAMS), (0, 0, 0))


# ---------------------------------------------------------------------------
# Buffer lifetime


def test_views_keep_buffers_alive_and_release_frees_them(arrays):
    b1 = arrays["user_b1"]
    base = sys.getrefcount(b1)
    model = TwoTowerModel(*args_of(arrays))
    assert sys.getrefcount(b1) == base + 1
    view = model.user_b1
    assert sys.getrefcount(b1) == base + 1  # the view shares the instance's hold
    del model
    assert sys.getrefcount(b1) == base + 1  # now held by the view alone
    del view
    assert sys.getrefcount(b1) == base

    # The caller may drop its array: the instance, then a view, keep it alive.
    model = TwoTowerModel(*args_of(arrays))
    gone = weakref.ref(arrays["item_w1"])
    arrays.clear()
    assert gone() is not None
    view = model.item_w1
    del model
    view[0, 0] = 1.5
    assert gone() is not None and gone()[0, 0] == 1.5
    del view
    assert gone() is None


def test_replacing_fields_releases_old_buffers(arrays):
    def counts():
        return {name: sys.getrefcount(arrays[name]) for name in PARAMS}

    before = counts()
    model = TwoTowerModel(*args_of(arrays))
    assert counts() == {name: n + 1 for name, n in before.items()}
    model.user_w2 = None
    assert counts()["user_w2"] == before["user_w2"]
    model.__init__(*args_of(make_arrays(seed=2)))
    assert counts() == before


# ---------------------------------------------------------------------------
# Reduction, rebuild, copy and pickle


def test_reduce_of_plain_instance(model, arrays):
    assert TwoTowerModel.__dict__["__reduce__"] is TwoTowerModel.__dict__["__reduce_cython__"]
    assert TwoTowerModel.__dict__["__setstate__"] is TwoTowerModel.__dict__["__setstate_cython__"]
    reduced = model.__reduce__()
    assert len(reduced) == 2
    func, (cls, checksum, state) = reduced
    assert func is rebuild and cls is TwoTowerModel and checksum == CHECKSUM
    assert len(state) == 23
    for name, item in zip(STATE_ORDER, state, strict=True):
        if name in WIDTHS:
            assert item == getattr(model, name) and type(item) is int
        else:
            assert item.base is arrays[name]
    assert model.__reduce_cython__()[1][:2] == reduced[1][:2]


def test_reduce_looks_up_the_rebuild_function_each_time(model, monkeypatch):
    def replacement(*args):
        return rebuild(*args)

    monkeypatch.setattr(towers, "__pyx_unpickle_TwoTowerModel", replacement)
    assert model.__reduce__()[0] is replacement
    monkeypatch.delattr(towers, "__pyx_unpickle_TwoTowerModel")
    with pytest.raises(NameError):
        model.__reduce__()


@pytest.mark.parametrize("extra", [{"tag": "x"}, {}])
def test_reduce_of_subclass_with_attributes(arrays, extra):
    sub = Sub(*args_of(arrays))
    sub.__dict__.update(extra)
    reduced = sub.__reduce__()
    if extra:
        func, (cls, checksum, none), state = reduced
        assert none is None and len(state) == 24 and state[23] == extra
    else:
        func, (cls, checksum, state) = reduced
        assert len(state) == 23
    assert func is rebuild and cls is Sub and checksum == CHECKSUM


@pytest.mark.parametrize("checksum", [0x37768EF, 0x5C4A186, 0x325514])
def test_rebuild_accepts_each_checksum(model, arrays, checksum):
    state = model.__reduce__()[1][2]
    again = rebuild(TwoTowerModel, checksum, state)
    assert type(again) is TwoTowerModel
    assert (again.embedding_dim, again.hidden_dim, again.output_dim) == (4, 3, 2)
    for name in PARAMS:
        assert np.shares_memory(np.asarray(getattr(again, name)), arrays[name])


@pytest.mark.parametrize(
    "checksum, shown", [(0x1234, "0x1234"), (-5, "0x-5"), (2**40, "0x10000000000")]
)
def test_rebuild_refuses_other_checksums(checksum, shown):
    with pytest.raises(pickle.PickleError) as err:
        rebuild(TwoTowerModel, checksum, None)
    assert str(err.value) == (
        f"Incompatible checksums ({shown} vs (0x37768ef, 0x5c4a186, 0x325514) = ({FIELD_LIST}))"
    )


def test_rebuild_from_caller_state_and_none():
    arrays = make_arrays(seed=3)
    state = tuple(
        {"embedding_dim": 4, "hidden_dim": 3, "output_dim": 2}.get(n, arrays.get(n))
        for n in STATE_ORDER
    )
    model = rebuild(Sub, CHECKSUM, state)
    assert type(model) is Sub
    assert_holds(model, arrays)
    blank = rebuild(TwoTowerModel, CHECKSUM, None)
    assert_holds(blank, dict.fromkeys(PARAMS), (0, 0, 0))
    target = TwoTowerModel.__new__(TwoTowerModel)
    assert target.__setstate__(state) is None
    assert_holds(target, arrays)


REBUILD_ERRORS = [
    (
        (TwoTowerModel, CHECKSUM),
        {},
        TypeError,
        "__pyx_unpickle_TwoTowerModel() takes exactly 3 positional arguments (2 given)",
    ),
    (
        (TwoTowerModel, CHECKSUM, None, None),
        {},
        TypeError,
        "__pyx_unpickle_TwoTowerModel() takes exactly 3 positional arguments (4 given)",
    ),
    (
        (TwoTowerModel, CHECKSUM, []),
        {},
        TypeError,
        "Argument '__pyx_state' has incorrect type (expected tuple, got list)",
    ),
    ((TwoTowerModel, "1", ()), {}, TypeError, "an integer is required"),
    ((int, CHECKSUM, None), {}, TypeError, None),
    (((TwoTowerModel,), CHECKSUM, None), {}, TypeError, None),
    ((), {"__pyx_type": TwoTowerModel, "__pyx_checksum": CHECKSUM, "state": None}, TypeError, None),
    ((TwoTowerModel, CHECKSUM, (1, 2)), {}, ValueError, None),
]


@pytest.mark.parametrize("args, kwargs, exc, message", REBUILD_ERRORS)
def test_rebuild_argument_errors(args, kwargs, exc, message):
    with pytest.raises(exc) as err:
        rebuild(*args, **kwargs)
    if message is not None:
        assert str(err.value) == message


def test_rebuild_by_keyword():
    model = rebuild(__pyx_type=TwoTowerModel, __pyx_checksum=CHECKSUM, __pyx_state=None)
    assert type(model) is TwoTowerModel


@pytest.mark.parametrize(
    "method", ["__setstate__", "__setstate_cython__", "__reduce__", "__reduce_cython__"]
)
def test_method_argument_counts_name_the_method(model, method):
    own = method if method.endswith("cython__") else method[:-2] + "_cython__"
    n, given = (1, 2) if "setstate" in own else (0, 1)
    with pytest.raises(TypeError) as err:
        getattr(model, method)(*[()] * given)
    assert (
        str(err.value)
        == f"{own}() takes exactly {n} positional argument{'' if n == 1 else 's'} ({given} given)"
    )


@pytest.mark.parametrize(
    "state, exc, message",
    [
        (None, TypeError, None),
        ([0] * 23, TypeError, "Expected tuple, got list"),
        ((0,) * 22, ValueError, None),
    ],
)
def test_setstate_refuses_non_tuples_and_short_states(model, arrays, state, exc, message):
    with pytest.raises(exc) as err:
        model.__setstate__(state)
    if message is not None:
        assert str(err.value) == message
    assert_holds(model, arrays)


def test_state_item_failure_keeps_earlier_assignments(model, arrays):
    new = make_arrays(seed=4, E=4, H=3, O=2)
    widths = {"embedding_dim": 40, "hidden_dim": 30, "output_dim": 20}
    state = [widths.get(n, new.get(n)) for n in STATE_ORDER]
    state[7] = np.zeros((7, 4), np.float64)  # item_embeddings_momentum
    with pytest.raises(
        ValueError, match=r"^Buffer dtype mismatch, expected 'flt' but got 'double'$"
    ):
        model.__setstate__(tuple(state))
    assert (model.embedding_dim, model.hidden_dim, model.output_dim) == (40, 30, 2)
    for i, name in enumerate(STATE_ORDER):
        if name not in WIDTHS:
            assert getattr(model, name).base is (new if i < 7 else arrays)[name], name


def test_dictionary_in_state_needs_an_attribute_dictionary(model, arrays):
    new = make_arrays(seed=5)
    state = tuple(
        {"embedding_dim": 4, "hidden_dim": 3, "output_dim": 2}.get(n, new.get(n))
        for n in STATE_ORDER
    )
    model.__setstate__((*state, {}))  # an empty dictionary is not applied
    with pytest.raises(AttributeError):
        model.__setstate__((*state, {"tag": 1}))
    assert_holds(model, new)  # the fields were assigned first
    sub = Sub.__new__(Sub)
    sub.__setstate__((*state, {"tag": 1}))
    assert sub.tag == 1


@pytest.mark.parametrize("cls", [TwoTowerModel, Sub])
def test_copy_shares_memory(arrays, cls):
    original = cls(*args_of(arrays))
    if cls is Sub:
        original.tag = "kept"
    clone = copy.copy(original)
    assert type(clone) is cls and clone is not original
    assert (clone.embedding_dim, clone.hidden_dim, clone.output_dim) == (4, 3, 2)
    clone.user_b1[1] = 42.0
    assert original.user_b1[1] == 42.0 and arrays["user_b1"][1] == 42.0
    if cls is Sub:
        assert clone.tag == "kept"


def test_pickling_refused_while_arrays_are_held(model):
    with pytest.raises(TypeError):
        pickle.dumps(model)
    with pytest.raises(TypeError):
        copy.deepcopy(model)
    with pytest.raises(TypeError):
        pickle.dumps(model.user_b1)


@pytest.mark.parametrize("protocol", [0, pickle.HIGHEST_PROTOCOL])
def test_pickle_round_trip_without_arrays(protocol):
    model = TwoTowerModel(*[None] * 20)
    model.embedding_dim, model.hidden_dim, model.output_dim = 8, -1, 3
    again = pickle.loads(pickle.dumps(model, protocol))
    assert type(again) is TwoTowerModel
    assert_holds(again, dict.fromkeys(PARAMS), (8, -1, 3))
