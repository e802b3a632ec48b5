"""Property-based fuzzing of every native function: random and often invalid
arguments (wrong kinds, shapes and dtypes, ids out of range, changed row
pointers, mismatched models, NaN and infinite values, aliased buffers).

Whatever the input, the interpreter survives, a call either returns None or
raises one of the binding exceptions, every diagnostic line has the
documented form, and nothing outside the function's outputs changes (nor its
outputs, after a refusal).  The number of examples per test is small by
default and set by ORVANE_FUZZ_EXAMPLES for longer runs (make sanitize).
"""

import copy
import importlib
import os
import pickle
import re

import numpy as np
import pytest
import scipy.sparse as sp
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

from orvane.models.tandrel.CLtowers._native_state import TwoTowerModel, __pyx_unpickle_TwoTowerModel
from orvane.models.velbrik.CLproximity._native_state import CSRMatrix, FastVelbrik
from tests.calls import FUNCTIONS, MODEL_ARRAYS, OUTPUTS, snapshots
from tests.support import LenientRandomState

# The regular suite replays the same few examples on every run, so that it
# cannot fail by chance; ORVANE_FUZZ_EXAMPLES asks for a longer, random search
# (make sanitize uses it).
SEARCH = "ORVANE_FUZZ_EXAMPLES" in os.environ
EXAMPLES = int(os.environ.get("ORVANE_FUZZ_EXAMPLES", "30"))
FUZZ = settings(
    max_examples=EXAMPLES,
    deadline=None,
    suppress_health_check=list(HealthCheck),
    derandomize=not SEARCH,
    database=None,
)

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1
BINDING_ERRORS = (TypeError, ValueError, OverflowError)

# NaN and infinite inputs are wanted here, with NumPy's warnings about them.
pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")

SIGNATURES = {
    "predict_velbrik": [
        "item_features",
        "user_features",
        "user_ids",
        "item_ids",
        "predictions",
        "model",
        "num_threads",
        "cross_join",
        "verbose",
    ],
    "predict_ranks": [
        "item_features",
        "user_features",
        "test_interactions",
        "train_interactions",
        "ranks",
        "model",
        "num_threads",
        "verbose",
    ],
    "fit_warp": [
        "item_features",
        "user_features",
        "interactions",
        "user_ids",
        "item_ids",
        "Y",
        "sample_weight",
        "shuffle_indices",
        "model",
        "learning_rate",
        "item_alpha",
        "user_alpha",
        "num_threads",
        "random_state",
        "verbose",
    ],
    "fit_warp_kos": [
        "item_features",
        "user_features",
        "data",
        "user_ids",
        "shuffle_indices",
        "model",
        "learning_rate",
        "item_alpha",
        "user_alpha",
        "k",
        "n",
        "num_threads",
        "random_state",
        "verbose",
    ],
    "calculate_auc_from_rank": [
        "ranks",
        "num_train_positives",
        "rank_data",
        "auc",
        "num_threads",
        "verbose",
    ],
    "top_n": [
        "item_features",
        "user_features",
        "user_ids",
        "exclude",
        "n",
        "items",
        "scores",
        "model",
        "num_threads",
        "verbose",
    ],
}
SIGNATURES["fit_bpr"] = SIGNATURES["fit_warp"]
MATRICES = {
    "item_features",
    "user_features",
    "interactions",
    "data",
    "test_interactions",
    "train_interactions",
    "ranks",
    "exclude",
}
INT_ARRAYS = {"user_ids", "item_ids", "shuffle_indices", "num_train_positives", "items"}
FLOAT_ARRAYS = {"Y", "sample_weight", "predictions", "ranks", "rank_data", "auc", "scores"}


# ---------------------------------------------------------------------------
# Strategies

special_ints = st.sampled_from([INT32_MIN, -(2**31) + 1, -1, INT32_MAX, 2**31 - 2, 1 << 20])
small_floats = st.sampled_from([0.0, -0.0, 1.0, -1.0, 0.5, 2.0, -3.5, 1e-30, 1e30])
special_floats = st.sampled_from([np.nan, np.inf, -np.inf, 3.4e38, -3.4e38, 1e-45])
any_float = st.one_of(small_floats, st.floats(-4, 4, width=32), special_floats)


def ids(draw, length, bound):
    """Ids below `bound` (most arrays), or anything."""
    values = st.integers(0, max(bound - 1, 0)) if bound > 0 else st.integers(-2, 2)
    if draw(st.integers(0, 3)) == 0:
        values = st.one_of(values, st.integers(-3, bound + 3), special_ints)
    return np.array(draw(st.lists(values, min_size=length, max_size=length)), np.int32)


def floats(draw, length, fill=None):
    if fill is not None and draw(st.booleans()):
        return np.full(length, fill, np.float32)
    return np.array(draw(st.lists(any_float, min_size=length, max_size=length)), np.float32)


def matrix(draw, rows, cols, sorted_rows=True, max_per_row=3):
    indptr, indices, values = [0], [], []
    for _ in range(rows):
        k = draw(st.integers(0, max_per_row)) if cols > 0 else 0
        row = draw(st.lists(st.integers(0, cols - 1), min_size=k, max_size=k)) if k else []
        indices += sorted(set(row)) if sorted_rows else row
        indptr.append(len(indices))
    values = floats(draw, len(indices), 1.0)
    return CSRMatrix(
        sp.csr_matrix(
            (values, np.array(indices, np.int32), np.array(indptr, np.int32)), shape=(rows, cols)
        )
    )


def model(draw, n_item, n_user, n_components):
    def side(rows):
        emb = floats(draw, rows * n_components).reshape(rows, n_components)
        grad = np.abs(floats(draw, rows * n_components, 1.0)).reshape(rows, n_components)
        step = np.abs(floats(draw, rows * n_components, 0.0)).reshape(rows, n_components)
        return [
            emb,
            grad,
            step,
            floats(draw, rows),
            np.abs(floats(draw, rows, 1.0)),
            np.abs(floats(draw, rows, 0.0)),
        ]

    m = FastVelbrik(
        *side(n_item),
        *side(n_user),
        n_components,
        draw(st.booleans()),
        draw(st.sampled_from([0.05, 0.0, -1.0, np.nan])),
        draw(st.sampled_from([0.95, 0.0, 1.0, 2.0])),
        draw(st.sampled_from([1e-6, 0.0, -1.0])),
        draw(st.integers(-2, 12)),
    )
    m.item_scale = draw(st.sampled_from([1.0, 1.0, 2.0, 0.0, np.nan, np.inf, 1e7]))
    m.user_scale = draw(st.sampled_from([1.0, 1.0, 0.5, -1.0, np.nan]))
    return m


class SubCSR(CSRMatrix):
    pass


class SubModel(FastVelbrik):
    pass


def corrupt(draw, kw):
    """Applies a few random changes of the kinds a caller can get wrong."""
    for _ in range(draw(st.integers(0, 3))):
        name = draw(st.sampled_from(sorted(kw)))
        value = kw[name]
        kind = draw(st.integers(0, 9))
        if isinstance(value, CSRMatrix) and value.nnz + value.rows > 0:
            if kind < 4 and value.rows:  # move a row pointer (the matrix keeps the caller's arrays)
                value.indptr[draw(st.integers(0, value.rows))] = draw(
                    st.one_of(st.integers(-3, value.nnz + 3), special_ints)
                )
            elif kind < 7 and value.nnz:  # move a stored column
                value.indices[draw(st.integers(0, value.nnz - 1))] = draw(
                    st.one_of(st.integers(-3, 20), special_ints)
                )
            elif kind == 7:
                kw[name] = CSRMatrix.__new__(draw(st.sampled_from([CSRMatrix, SubCSR])))
        elif isinstance(value, FastVelbrik):
            if kind < 6:
                value.n_components = draw(st.one_of(st.integers(-3, 6), special_ints))
            elif kind < 8:
                m = FastVelbrik.__new__(draw(st.sampled_from([FastVelbrik, SubModel])))
                m.n_components, m.max_sampled = draw(st.integers(-1, 3)), 3
                kw[name] = m
        elif isinstance(value, np.ndarray):
            if kind < 4:  # another length
                n = draw(st.integers(0, len(value) + 3))
                kw[name] = np.resize(value, n) if n else value[:0].copy()
            elif kind < 6 and value.dtype == np.int32 and value.flags.writeable:
                value[...] = ids(draw, len(value), 10)
            elif kind == 6:  # binding refuses these
                kw[name] = draw(
                    st.sampled_from(
                        [
                            value.astype(np.float64),
                            value.astype(np.int64),
                            value.astype(np.uint32),
                            value.reshape(1, -1),
                            value[::2] if len(value) > 2 else None,
                            None,
                            list(value),
                        ]
                    )
                )
            elif kind == 7:
                readonly = value.copy()
                readonly.flags.writeable = False
                kw[name] = readonly
            elif kind == 8 and len(value):  # share memory with another array argument
                others = [
                    k
                    for k, v in kw.items()
                    if k != name
                    and isinstance(v, np.ndarray)
                    and len(v)
                    and v.flags.c_contiguous  # a strided view cannot be reinterpreted
                ]
                if others:
                    other = kw[draw(st.sampled_from(others))]
                    # Reinterpreted only between elements of one size (a float64
                    # view of an odd number of float32 is not an array).
                    kw[name] = (
                        other.view(value.dtype)[: len(value)]
                        if other.dtype.itemsize == value.dtype.itemsize
                        else value
                    )
        elif name == "num_threads":
            kw[name] = draw(st.one_of(st.integers(-2, 3), st.sampled_from([2**40, "2", 2.9])))
        elif name in ("k", "n"):
            kw[name] = draw(st.one_of(st.integers(-2, 5), special_ints))
        elif name == "random_state" and kind < 3:
            kw[name] = LenientRandomState()
    return kw


@st.composite
def velbrik_call(draw, fn):
    n_items, n_users = draw(st.integers(0, 6)), draw(st.integers(0, 6))
    n_components = draw(st.integers(0, 3))
    n_item_features, n_user_features = draw(st.integers(0, 8)), draw(st.integers(0, 8))
    item_features = matrix(draw, n_items, n_item_features)
    user_features = matrix(draw, n_users, n_user_features)
    m = model(draw, n_item_features, n_user_features, n_components)
    interactions = matrix(draw, n_users, n_items, sorted_rows=draw(st.booleans()), max_per_row=4)
    threads = draw(st.integers(0, 3))
    verbose = draw(st.booleans())
    if fn == "predict_velbrik":
        cross = draw(st.booleans())
        n_u, n_i = (
            (draw(st.integers(0, n_users)), draw(st.integers(0, n_items)))
            if cross
            else (None, None)
        )
        n = draw(st.integers(0, 8))
        kw = dict(
            item_features=item_features,
            user_features=user_features,
            user_ids=ids(draw, n_u if cross else n, n_users),
            item_ids=ids(draw, n_i if cross else n, n_items),
            predictions=floats(draw, n_u * n_i if cross else n, 7.0),
            model=m,
            num_threads=threads,
            cross_join=cross,
            verbose=verbose,
        )
    elif fn == "predict_ranks":
        test = matrix(draw, n_users, n_items, max_per_row=3)
        kw = dict(
            item_features=item_features,
            user_features=user_features,
            test_interactions=test,
            train_interactions=interactions,
            ranks=floats(draw, test.nnz, 0.0),
            model=m,
            num_threads=threads,
            verbose=verbose,
        )
    elif fn in ("fit_warp", "fit_bpr"):
        n = draw(st.integers(0, 10))
        kw = dict(
            item_features=item_features,
            user_features=user_features,
            interactions=interactions,
            user_ids=ids(draw, n, n_users),
            item_ids=ids(draw, n, n_items),
            Y=floats(draw, n, 1.0),
            sample_weight=floats(draw, n, 1.0),
            shuffle_indices=ids(draw, n, n),
            model=m,
            learning_rate=0.05,
            item_alpha=draw(any_float),
            user_alpha=draw(any_float),
            num_threads=threads,
            random_state=np.random.RandomState(draw(st.integers(0, 2**32 - 1))),
            verbose=verbose,
        )
    elif fn == "fit_warp_kos":
        n = draw(st.integers(0, 8))
        kw = dict(
            item_features=item_features,
            user_features=user_features,
            data=interactions,
            user_ids=ids(draw, n, n_users),
            shuffle_indices=ids(draw, n, n),
            model=m,
            learning_rate=0.05,
            item_alpha=draw(any_float),
            user_alpha=draw(any_float),
            k=draw(st.integers(1, 4)),
            n=draw(st.integers(1, 5)),
            num_threads=threads,
            random_state=np.random.RandomState(draw(st.integers(0, 2**32 - 1))),
            verbose=verbose,
        )
    elif fn == "top_n":
        count, n = draw(st.integers(0, 8)), draw(st.integers(0, 5))
        exclude = matrix(draw, count, n_items, sorted_rows=draw(st.booleans()), max_per_row=4)
        kw = dict(
            item_features=item_features,
            user_features=user_features,
            user_ids=ids(draw, count, n_users),
            exclude=exclude if draw(st.booleans()) else None,
            n=n,
            items=ids(draw, count * n, 3),
            scores=floats(draw, count * n, 7.0),
            model=m,
            num_threads=threads,
            verbose=verbose,
        )
    else:
        ranks = matrix(draw, n_users, n_items, max_per_row=4)
        kw = dict(
            ranks=ranks,
            num_train_positives=ids(draw, n_users, 4),
            rank_data=floats(draw, ranks.nnz),
            auc=floats(draw, n_users, 7.0),
            num_threads=threads,
            verbose=verbose,
        )
    return corrupt(draw, kw)


def buffers(value):
    """The arrays a value lets a call reach."""
    if isinstance(value, np.ndarray):
        return [value]
    if isinstance(value, CSRMatrix):
        return [a for a in (value.indices, value.indptr, value.values) if a is not None]
    if isinstance(value, FastVelbrik):
        return [a for a in (getattr(value, n) for n in MODEL_ARRAYS) if a is not None]
    return []


def diagnostic_lines(err, fn):
    lines = err.splitlines()
    pattern = re.compile(rf"\[(DEBUG|WARN|ERROR)\] {fn}: \S.*")
    for line in lines:
        assert pattern.fullmatch(line), line
    return lines


def check_call(fn, kw, capfd, positional):
    capfd.readouterr()
    module = importlib.import_module(FUNCTIONS[fn].__module__)
    module._take_failure()
    before = snapshots(kw)
    outputs = OUTPUTS[fn]
    try:
        if positional:
            result = FUNCTIONS[fn](*(kw[p] for p in SIGNATURES[fn]))
        else:
            result = FUNCTIONS[fn](**kw)
    except BINDING_ERRORS:
        raised = True
    else:
        assert result is None
        raised = False
    lines = diagnostic_lines(capfd.readouterr().err, fn)
    after = snapshots(kw)
    written = [b for name in outputs for b in buffers(kw[name])]
    for name in kw:
        # An input that shares memory with an output changes with it.
        if name not in outputs and not any(
            np.shares_memory(b, w) for b in buffers(kw[name]) for w in written
        ):
            assert after[name] == before[name], name
    refused = raised or any(
        line.startswith(("[WARN]", "[ERROR]")) and "malloc failed" not in line for line in lines
    )
    if refused:
        assert after == before
    # The failure record agrees with the lines: the first "[ERROR]" line, as
    # a refused input, or as missing memory when some work was lost.
    failure = module._take_failure()
    errors = [line.removeprefix("[ERROR] ") for line in lines if line.startswith("[ERROR] ")]
    if raised or not errors:
        assert failure is None
    elif "malloc failed" in errors[0]:
        assert failure in (None, ("memory", errors[0]))
    else:
        assert failure == ("input", errors[0])
    return raised, lines


@pytest.mark.parametrize("fn", sorted(FUNCTIONS))
@FUZZ
@given(data=st.data())
def test_any_arguments(capfd, fn, data):
    kw = data.draw(velbrik_call(fn))
    raised, lines = check_call(fn, kw, capfd, positional=data.draw(st.booleans()))
    event("raised" if raised else next((line[:50] for line in lines if line[1] in "WE"), "ran"))


# ---------------------------------------------------------------------------
# TwoTowerModel

TOWER_PARAMS = [
    "user_embeddings",
    "user_w1",
    "user_b1",
    "user_w2",
    "user_b2",
    "item_embeddings",
    "item_w1",
    "item_b1",
    "item_w2",
    "item_b2",
    "user_embeddings_momentum",
    "user_w1_momentum",
    "user_b1_momentum",
    "user_w2_momentum",
    "user_b2_momentum",
    "item_embeddings_momentum",
    "item_w1_momentum",
    "item_b1_momentum",
    "item_w2_momentum",
    "item_b2_momentum",
]
STATE_FIELDS = [
    "embedding_dim",
    "hidden_dim",
    "item_b1",
    "item_b1_momentum",
    "item_b2",
    "item_b2_momentum",
    "item_embeddings",
    "item_embeddings_momentum",
    "item_w1",
    "item_w1_momentum",
    "item_w2",
    "item_w2_momentum",
    "output_dim",
    "user_b1",
    "user_b1_momentum",
    "user_b2",
    "user_b2_momentum",
    "user_embeddings",
    "user_embeddings_momentum",
    "user_w1",
    "user_w1_momentum",
    "user_w2",
    "user_w2_momentum",
]


def tower_shape(name, dims):
    n_users, n_items, e, h, o = dims
    base = name.removesuffix("_momentum").split("_", 1)[1]
    rows = n_users if name.startswith("user") else n_items
    return {"embeddings": (rows, e), "w1": (e, h), "b1": (h,), "w2": (h, o), "b2": (o,)}[base]


@st.composite
def tower_value(draw, shape):
    kind = draw(st.integers(0, 12))
    if kind == 0:
        return None
    if kind == 1:
        shape = tuple(max(0, s + draw(st.integers(-1, 1))) for s in shape)
    if kind == 2:
        return np.zeros(shape, draw(st.sampled_from([np.float64, np.int32, np.uint8])))
    if kind == 3:
        return (
            np.zeros((*shape, 1), np.float32) if len(shape) == 1 else np.zeros(shape[0], np.float32)
        )
    if kind == 4:
        return draw(st.sampled_from([[1.0, 2.0], "abc", 3, object()]))
    return np.full(shape, draw(any_float), np.float32)


def tower_arrays(draw):
    dims = tuple(draw(st.integers(0, 3)) for _ in range(5))
    return [draw(tower_value(tower_shape(name, dims))) for name in TOWER_PARAMS]


@FUZZ
@given(data=st.data())
def test_tower_model_survives_anything(capfd, data):
    draw = data.draw
    model = TwoTowerModel.__new__(TwoTowerModel)
    for _ in range(draw(st.integers(1, 4))):
        op = draw(st.integers(0, 6))
        try:
            if op == 0:
                model.__init__(*tower_arrays(draw), verbose=draw(st.booleans()))
            elif op == 1:
                setattr(model, draw(st.sampled_from(TOWER_PARAMS)), draw(tower_value((2, 2))))
            elif op == 2:
                setattr(
                    model,
                    draw(st.sampled_from(["embedding_dim", "hidden_dim", "output_dim"])),
                    draw(st.one_of(st.integers(-3, 3), special_ints, st.just(2**40), st.just("x"))),
                )
            elif op == 3:
                state = list(model.__reduce__()[1][2] if len(model.__reduce__()) == 2 else [])
                state += [draw(tower_value((1, 1))) for _ in range(draw(st.integers(0, 3)))]
                model.__setstate__(tuple(state[: draw(st.integers(0, 25))]))
            elif op == 4:
                state = tuple(
                    draw(st.one_of(st.integers(-2, 2), tower_value((1, 2)))) for _ in STATE_FIELDS
                )
                checksum = draw(
                    st.sampled_from([0x37768EF, 0x5C4A186, 0x325514, 0x1234, -1, 2**70])
                )
                model = __pyx_unpickle_TwoTowerModel(
                    TwoTowerModel, checksum, draw(st.sampled_from([state, None]))
                )
            elif op == 5:
                copy.copy(model)
                pickle.loads(pickle.dumps(model))
            else:
                delattr(model, draw(st.sampled_from([*TOWER_PARAMS, "embedding_dim"])))
        except (
            TypeError,
            ValueError,
            OverflowError,
            AttributeError,
            NotImplementedError,
            pickle.PickleError,
        ):
            pass
        for name in [*TOWER_PARAMS, "embedding_dim", "hidden_dim", "output_dim"]:
            try:
                value = getattr(model, name)
            except AttributeError:
                continue
            if value is not None and not isinstance(value, int):
                arr = np.asarray(value)
                assert arr.dtype == np.float32 and arr.flags.c_contiguous
                arr.sum()  # every element readable
    err = capfd.readouterr().err
    assert all(
        line.startswith("[DEBUG] TwoTowerModel initialized: ") for line in err.splitlines()
    ), err


# ---------------------------------------------------------------------------
# Model arrays are the caller's: a model may be shared between calls


def test_model_arrays_stay_the_callers():
    # The fuzzer changes models in place; the arrays a FastVelbrik returns are
    # the very arrays it was built from.
    arrays = [np.zeros((2, 1), np.float32)] * 3 + [np.zeros(2, np.float32)] * 3
    m = FastVelbrik(*arrays, *arrays, 1, False, 0.1, 0.9, 1e-6, 3)
    assert all(getattr(m, a) is arrays[k % 6] for k, a in enumerate(MODEL_ARRAYS))
