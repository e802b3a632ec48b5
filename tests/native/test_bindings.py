"""Argument binding, conversion and buffer acceptance, shared by every native
function; exercised through predict_velbrik and the kernel-home modules."""

import importlib
import sys

import numpy as np
import pytest
import scipy.sparse as sp

from orvane.models.velbrik.CLproximity import _native_scoring
from orvane.models.velbrik.CLproximity._native_state import CSRMatrix

predict_velbrik = _native_scoring.predict_velbrik

QUAL = "orvane.models.velbrik.CLproximity"


@pytest.fixture
def call(problem):
    """Positional arguments of a valid pairwise predict_velbrik call."""
    ids = np.zeros(3, np.int32)
    return [
        problem.item_features,
        problem.user_features,
        ids,
        ids.copy(),
        np.zeros(3, np.float32),
        problem.model,
        1,
    ]


def raises(exc, match, fn, *args, **kwargs):
    with pytest.raises(exc) as info:
        fn(*args, **kwargs)
    assert str(info.value) == match
    return info


# ---------------------------------------------------------------------------
# Counting and keywords


def test_positional_count(call):
    raises(
        TypeError,
        "predict_velbrik() takes at least 7 positional arguments (6 given)",
        predict_velbrik,
        *call[:6],
    )
    raises(
        TypeError,
        "predict_velbrik() takes at most 9 positional arguments (10 given)",
        predict_velbrik,
        *call,
        False,
        False,
        0,
    )
    raises(
        TypeError,
        "predict_velbrik() takes at least 7 positional arguments (0 given)",
        predict_velbrik,
    )


def test_keyword_binding(call, capfd):
    names = [
        "item_features",
        "user_features",
        "user_ids",
        "item_ids",
        "predictions",
        "model",
        "num_threads",
    ]
    predict_velbrik(**dict(zip(names, call, strict=True)), cross_join=False, verbose=True)
    predict_velbrik(*call[:3], **dict(zip(names[3:], call[3:], strict=True)))
    assert (
        "[DEBUG] predict_velbrik: n_examples=3 num_threads=1 cross_join=0\n"
        in capfd.readouterr().err
    )


@pytest.mark.parametrize(
    "args_n, kwargs, message",
    [
        (7, {"verbos": True}, "predict_velbrik() got an unexpected keyword argument 'verbos'"),
        (
            9,
            {"verbose": True},
            "predict_velbrik() got multiple values for keyword argument 'verbose'",
        ),
        (2, {"item_ids": 0}, "predict_velbrik() takes at least 7 positional arguments (2 given)"),
        (
            3,
            {"item_ids": 0, "model": 0},
            "predict_velbrik() takes at least 7 positional arguments (4 given)",
        ),
        (
            10,
            {"verbose": True},
            "predict_velbrik() takes at most 9 positional arguments (10 given)",
        ),
    ],
)
def test_keyword_errors(call, args_n, kwargs, message):
    args = ([*call, False, False, 0])[:args_n]
    raises(TypeError, message, predict_velbrik, *args, **kwargs)


def test_non_string_keywords_refused(call):
    # CPython itself refuses non-string keywords at the call site.
    with pytest.raises(TypeError, match="keywords must be strings"):
        predict_velbrik(*call, **{1: 2})


# ---------------------------------------------------------------------------
# Buffers


def ro(a):
    a = a.copy()
    a.flags.writeable = False
    return a


@pytest.mark.parametrize(
    "position, value, exc, message",
    [
        (
            2,
            np.zeros(3, np.float64),
            ValueError,
            "Buffer dtype mismatch, expected 'int' but got 'double'",
        ),
        (
            2,
            np.zeros(3, np.int64),
            ValueError,
            "Buffer dtype mismatch, expected 'int' but got 'long'",
        ),
        (
            2,
            np.zeros(3, np.uint32),
            ValueError,
            "Buffer dtype mismatch, expected 'int' but got 'unsigned int'",
        ),
        (
            2,
            np.zeros(3, np.int16),
            ValueError,
            "Buffer dtype mismatch, expected 'int' but got 'short'",
        ),
        (
            2,
            np.zeros(3, np.bool_),
            ValueError,
            "Buffer dtype mismatch, expected 'int' but got 'bool'",
        ),
        (
            2,
            np.zeros(3, np.uint8),
            ValueError,
            "Buffer dtype mismatch, expected 'int' but got 'unsigned char'",
        ),
        (
            2,
            np.zeros(3, np.int8),
            ValueError,
            "Buffer dtype mismatch, expected 'int' but got 'signed char'",
        ),
        (
            2,
            np.zeros(3, np.longlong),
            ValueError,
            "Buffer dtype mismatch, expected 'int' but got 'long long'",
        ),
        (
            4,
            np.zeros(3, np.float64),
            ValueError,
            "Buffer dtype mismatch, expected 'flt' but got 'double'",
        ),
        (
            4,
            np.zeros(3, np.int32),
            ValueError,
            "Buffer dtype mismatch, expected 'flt' but got 'int'",
        ),
        (
            4,
            np.zeros(3, np.complex64),
            ValueError,
            "Buffer dtype mismatch, expected 'flt' but got 'complex float'",
        ),
        (
            4,
            np.zeros(3, np.complex128),
            ValueError,
            "Buffer dtype mismatch, expected 'flt' but got 'complex double'",
        ),
        (
            4,
            np.zeros(3, np.longdouble),
            ValueError,
            "Buffer dtype mismatch, expected 'flt' but got 'long double'",
        ),
        (
            4,
            np.zeros(3, np.float16),
            ValueError,
            "Buffer dtype mismatch, expected 'flt' but got unparsable format string",
        ),
        (
            4,
            np.zeros(3, np.dtype([("x", np.float32)])),
            ValueError,
            "Buffer dtype mismatch, expected 'flt' but got a struct",
        ),
        (
            4,
            np.zeros(3, np.dtype(">f4")),
            ValueError,
            "Big-endian buffer not supported on little-endian compiler",
        ),
        (
            4,
            np.zeros((3, 1), np.float32),
            ValueError,
            "Buffer has wrong number of dimensions (expected 1, got 2)",
        ),
        (
            4,
            np.zeros((), np.float32),
            ValueError,
            "Buffer has wrong number of dimensions (expected 1, got 0)",
        ),
        (
            2,
            np.zeros((1, 3), np.int32),
            ValueError,
            "Buffer has wrong number of dimensions (expected 1, got 2)",
        ),
    ],
)
def test_buffer_messages(call, position, value, exc, message):
    call[position] = value
    raises(exc, message, predict_velbrik, *call)


@pytest.mark.parametrize(
    "position, value, exc",
    [
        (4, ro(np.zeros(3, np.float32)), ValueError),  # read-only output
        (2, ro(np.zeros(3, np.int32)), ValueError),  # read-only input too
        (4, np.zeros(6, np.float32)[::2], ValueError),  # strided
        (4, [0.0, 0.0, 0.0], TypeError),  # no buffer interface
        (2, b"abcd", BufferError),  # bytes: read-only exporter
    ],
)
def test_buffers_refused_by_exporter(call, position, value, exc):
    call[position] = value
    with pytest.raises(exc):
        predict_velbrik(*call)


def test_little_endian_and_empty_buffers_accepted(call, capfd):
    call[2] = np.zeros(3, np.dtype("<i4"))
    call[3] = np.zeros(3, np.dtype("=i4"))
    predict_velbrik(*call)
    call[2] = np.zeros(0, np.int32)[::-1]
    call[3] = np.zeros(0, np.int32)
    call[4] = np.zeros(0, np.float32)
    predict_velbrik(*call)
    assert capfd.readouterr().err == "[WARN] predict_velbrik: no_examples=0, nothing to score\n"


def test_memoryview_exporter_accepted(call):
    ids = memoryview(np.zeros(3, np.int32))
    call[2] = ids
    predict_velbrik(*call)


# ---------------------------------------------------------------------------
# Scalars, None and typed objects


class Truthless:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


@pytest.mark.parametrize(
    "threads, exc, message",
    [
        ("2", TypeError, "an integer is required"),
        (2**40, OverflowError, "value too large to convert to int"),
        (-(2**31) - 1, OverflowError, "value too large to convert to int"),
        (None, TypeError, "an integer is required"),
        (1j, TypeError, "an integer is required"),
    ],
)
def test_int_conversion_errors(call, threads, exc, message):
    call[6] = threads
    raises(exc, message, predict_velbrik, *call)


@pytest.mark.parametrize("threads", [2.9, True, np.int64(2), 1.0])
def test_int_conversion_accepts(call, threads, capfd):
    call[6] = threads
    predict_velbrik(*call, verbose=True)
    expected = int(threads)
    assert f"num_threads={expected} " in capfd.readouterr().err


@pytest.mark.parametrize(
    "flag, expected", [([], 0), ("x", 1), (None, 0), (0.0, 0), (np.array([1]), 1)]
)
def test_bool_conversion(call, flag, expected, capfd):
    call[2] = np.zeros(2, np.int32)  # unequal lengths: cross_join decides the message
    call[4] = np.zeros(6, np.float32)
    predict_velbrik(*call, cross_join=flag, verbose=True)
    assert f"cross_join={expected}\n" in capfd.readouterr().err


def test_bool_conversion_error_propagates(call):
    with pytest.raises(ZeroDivisionError, match="no truth"):
        predict_velbrik(*call, verbose=Truthless())


@pytest.mark.parametrize(
    "position, name", [(0, "item_features"), (2, "user_ids"), (4, "predictions"), (5, "model")]
)
def test_none_refused(call, position, name):
    call[position] = None
    raises(TypeError, f"Argument '{name}' must not be None", predict_velbrik, *call)


def test_wrong_typed_object(call):
    call[1] = []
    raises(
        TypeError,
        "Argument 'user_features' has incorrect type (expected "
        f"{QUAL}._native_state.CSRMatrix, got list)",
        predict_velbrik,
        *call,
    )
    call[1] = call[0]
    call[5] = call[0]
    raises(
        TypeError,
        "Argument 'model' has incorrect type (expected "
        f"{QUAL}._native_state.FastVelbrik, got {QUAL}._native_state.CSRMatrix)",
        predict_velbrik,
        *call,
    )


def test_conversions_come_before_type_tests(call):
    call[0] = "not a matrix"
    call[4] = np.zeros(3, np.float64)
    raises(
        ValueError, "Buffer dtype mismatch, expected 'flt' but got 'double'", predict_velbrik, *call
    )
    call[4] = np.zeros(3, np.float32)
    call[6] = "x"
    raises(TypeError, "an integer is required", predict_velbrik, *call)


def test_subclass_of_shared_type_accepted(problem, call):
    class MyCSR(CSRMatrix):
        pass

    call[0] = MyCSR(problem.item_sp)
    predict_velbrik(*call)


def test_binding_errors_leave_output_untouched(call):
    call[4] = np.full(3, 7.0, np.float32)
    with pytest.raises(TypeError):
        predict_velbrik(*call[:4], call[4], "model", 1)
    np.testing.assert_array_equal(call[4], 7.0)


# ---------------------------------------------------------------------------
# Metadata and modules


def test_function_metadata():
    assert predict_velbrik.__name__ == "predict_velbrik"
    assert predict_velbrik.__module__ == f"{QUAL}._native_scoring"
    first, blank, *_ = predict_velbrik.__doc__.splitlines()
    assert first == (
        "predict_velbrik(CSRMatrix item_features, CSRMatrix user_features, int[::1] user_ids, "
        "int[::1] item_ids, flt[::1] predictions, FastVelbrik model, int num_threads, "
        "bool cross_join=False, bool verbose=False)"
    )
    assert blank == ""


@pytest.mark.parametrize("name", ["_native_shrink", "_native_step", "_native_embed"])
def test_kernel_home_modules(name):
    mod = importlib.import_module(f"{QUAL}.{name}")
    assert [n for n in dir(mod) if not n.startswith("_")] == []
    assert mod.__name__ == f"{QUAL}.{name}"
    assert mod.__doc__ is None
    # Removing it from the registry and importing again gives the same object.
    del sys.modules[mod.__name__]
    assert importlib.import_module(f"{QUAL}.{name}") is mod


def test_reimport_returns_same_module():
    mod = _native_scoring
    del sys.modules[mod.__name__]
    try:
        again = importlib.import_module(mod.__name__)
        assert again is mod
        assert again.predict_velbrik is predict_velbrik
    finally:
        sys.modules[mod.__name__] = mod


def test_csrmatrix_validates_structure():
    m = sp.csr_matrix(
        (np.ones(2, np.float32), np.array([0, 1], np.int32), np.array([0, 1, 2], np.int32)),
        shape=(2, 2),
    )
    good = CSRMatrix(m)
    assert (good.rows, good.cols, good.nnz) == (2, 2, 2)
    assert np.shares_memory(good.values, m.data)
    m.indices[1] = 5
    with pytest.raises(ValueError, match="column index 5"):
        CSRMatrix(m)
    with pytest.raises(TypeError, match="SciPy sparse"):
        CSRMatrix([[1, 2]])
    coo = sp.coo_matrix(np.eye(3))
    converted = CSRMatrix(coo)
    assert converted.values.dtype == np.float32 and converted.nnz == 3
