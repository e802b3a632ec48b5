"""Import behaviour of the native modules, each case in a fresh interpreter.

A stand-in placed under the types module's name before a consumer is imported
produces each failure of the shared-type binding."""

import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

QUAL = "orvane.models.velbrik.CLproximity"
STATE = f"{QUAL}._native_state"
CONSUMERS = [
    "_native_scoring",
    "_native_warp",
    "_native_bpr",
    "_native_kos",
    "_native_auc",
    "_native_shrink",
    "_native_step",
    "_native_embed",
    "_team_warp",
]

PRELUDE = f"""
import importlib, sys, types, warnings
import {STATE} as real
def stand_in(**attrs):
    mod = types.ModuleType("{STATE}")
    mod.__dict__.update(attrs)
    sys.modules["{STATE}"] = mod
def attempt(name):
    try:
        importlib.import_module("{QUAL}." + name)
    except BaseException as e:
        print(type(e).__name__ + ": " + str(e))
        print("left behind:", "{QUAL}." + name in sys.modules)
    else:
        print("imported")
"""


def run(code):
    proc = subprocess.run(
        [sys.executable, "-c", PRELUDE + textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def test_all_modules_import_cleanly():
    out = run(f"""
        import {QUAL}._native_scoring, orvane.models.tandrel.CLtowers._native_state as t
        for name in {CONSUMERS!r}:
            attempt(name)
    """)
    assert out.split() == ["imported"] * len(CONSUMERS)


@pytest.mark.parametrize("module", ["_native_scoring", "_native_shrink"])
@pytest.mark.parametrize(
    "setup, expected",
    [
        (
            "sys.modules['{STATE}'] = None",
            "ModuleNotFoundError: import of {STATE} halted; None in sys.modules",
        ),
        (
            "stand_in(FastVelbrik=real.FastVelbrik)",
            "AttributeError: module '{STATE}' has no attribute 'CSRMatrix'",
        ),
        (
            "stand_in(CSRMatrix=real.CSRMatrix)",
            "AttributeError: module '{STATE}' has no attribute 'FastVelbrik'",
        ),
        (
            "stand_in(CSRMatrix=42, FastVelbrik=real.FastVelbrik)",
            "TypeError: {STATE}.CSRMatrix is not a type object",
        ),
        (
            "stand_in(CSRMatrix=real.CSRMatrix, FastVelbrik='x')",
            "TypeError: {STATE}.FastVelbrik is not a type object",
        ),
        (
            "stand_in(CSRMatrix=type('CSRMatrix', (), {{}}), FastVelbrik=real.FastVelbrik)",
            "ValueError: {STATE}.CSRMatrix size changed, may indicate binary incompatibility. "
            "Expected {csr} from C header, got {plain} from PyObject",
        ),
        (
            "stand_in(CSRMatrix=real.CSRMatrix, FastVelbrik=type('F', (), {{}}))",
            "ValueError: {STATE}.FastVelbrik size changed, may indicate binary incompatibility. "
            "Expected {fv} from C header, got {plain} from PyObject",
        ),
        # Large enough, but publishes no row operations.
        (
            "stand_in(CSRMatrix=type('C', (real.FastVelbrik,), {{}}), FastVelbrik=real.FastVelbrik)",
            "ImportError: {STATE}.CSRMatrix publishes no table of row operations",
        ),
    ],
)
def test_shared_type_failures(module, setup, expected):
    out = run(f"""
        csr, fv = real.CSRMatrix.__basicsize__, real.FastVelbrik.__basicsize__
        print(csr, fv, type("Plain", (), {{}}).__basicsize__)  # the size varies by version
        {setup.format(STATE=STATE)}
        attempt("{module}")
        # With the real types module back, the import succeeds afresh.
        sys.modules["{STATE}"] = real
        attempt("{module}")
    """).splitlines()
    csr, fv, plain = out[0].split()
    assert out[1] == expected.format(STATE=STATE, csr=csr, fv=fv, plain=plain)
    assert out[2:] == ["left behind: False", "imported"]


def test_larger_types_warn_and_import():
    out = run("""
        class CSRMatrix(real.CSRMatrix):
            __slots__ = ("extra",)
        stand_in(CSRMatrix=CSRMatrix, FastVelbrik=real.FastVelbrik)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            attempt("_native_step")
        for w in caught:
            print(w.category.__name__, w.message)
        print(real.CSRMatrix.__basicsize__, CSRMatrix.__basicsize__)
    """).splitlines()
    expected_size, actual_size = out[-1].split()
    assert out[0] == "imported"
    assert out[1] == (
        f"RuntimeWarning {STATE}.CSRMatrix size changed, may indicate binary incompatibility. "
        f"Expected {expected_size} from C header, got {actual_size} from PyObject"
    )


def test_larger_type_warning_as_error_fails_import():
    out = run("""
        class CSRMatrix(real.CSRMatrix):
            __slots__ = ("extra",)
        stand_in(CSRMatrix=CSRMatrix, FastVelbrik=real.FastVelbrik)
        warnings.simplefilter("error")
        attempt("_native_embed")
    """).splitlines()
    assert out[0].startswith("RuntimeWarning: ") and out[1] == "left behind: False"


def test_module_attributes_and_reimport():
    out = run(f"""
        import {QUAL}._native_scoring as m
        print(m.__name__, m.__package__, m.__file__.endswith(".so"), m.__spec__.name == m.__name__)
        print(m.predict_velbrik.__module__)
        del sys.modules[m.__name__]
        import {QUAL}._native_scoring as again
        print(again is m)
    """).splitlines()
    assert out == [f"{QUAL}._native_scoring {QUAL} True True", f"{QUAL}._native_scoring", "True"]


def test_second_interpreter_refused():
    out = run(f"""
        import {QUAL}._native_shrink
        try:
            import _interpreters  # 3.13
        except ImportError:  # 3.10 to 3.12: a failure in the interpreter raises here
            import _xxsubinterpreters as _interpreters
            interp = _interpreters.create(isolated=False)  # shares the main one's settings
            try:
                _interpreters.run_string(interp, "import {QUAL}._native_shrink")
            except _interpreters.RunFailedError as err:
                print(str(err).replace("<class 'ImportError'>", "ImportError"))
        else:
            interp = _interpreters.create("legacy")
            err = _interpreters.run_string(interp, "import {QUAL}._native_shrink")
            print(f"{{err.type.__name__}}: {{err.msg}}" if err else None)
    """).splitlines()
    assert out == [
        "ImportError: Interpreter change detected - this module can only be loaded into one "
        "interpreter per process."
    ]


def _build_for_older_python():
    """A ``_native_shrink`` built for an older Python than this one (by make
    test-all-pythons under build/pyX.Y), or None."""
    checkout = Path(__file__).resolve().parents[2]
    for path in sorted(checkout.glob("build/py3.*/cmake/**/_native_shrink.cpython-3*.so")):
        minor = int(path.name.split("cpython-3")[1].split("-")[0])
        if minor < sys.version_info.minor:
            return path, minor
    return None


def test_module_built_for_another_python_warns():
    found = _build_for_older_python()
    if found is None:
        pytest.skip("no build for an older Python under build/ (make test-all-pythons makes them)")
    path, minor = found
    # Warnings as errors: the import stops at the check, before the module's
    # own set-up runs on an interpreter it was not built for.
    out = run(f"""
        import importlib.machinery, importlib.util
        warnings.simplefilter("error")
        name = "{QUAL}._native_shrink"
        loader = importlib.machinery.ExtensionFileLoader(name, {str(path)!r})
        spec = importlib.util.spec_from_file_location(name, {str(path)!r}, loader=loader)
        try:
            loader.exec_module(importlib.util.module_from_spec(spec))
        except RuntimeWarning as err:
            print(err)
    """).splitlines()
    running = f"{sys.version_info.major}.{sys.version_info.minor}"
    assert out == [
        f"compile time Python version 3.{minor} of module '{QUAL}._native_shrink' "
        f"does not match runtime version {running}"
    ]
