"""The committed type stubs of the native modules are those their signature
tables give (tools/native_stubs.py), so mypy checks the calls against the
signatures the modules bind."""

import importlib.util
from pathlib import Path

import pytest

TOOL = Path(__file__).resolve().parents[2] / "tools" / "native_stubs.py"


@pytest.fixture(scope="module")
def stubs():
    spec = importlib.util.spec_from_file_location("native_stubs", TOOL)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_committed_stubs_are_up_to_date(stubs):
    stale = [name for name in stubs.MODULES if stubs.path_of(name).read_text() != stubs.stub(name)]
    assert not stale, f"run python tools/native_stubs.py: stale stubs of {stale}"


def test_stub_types_follow_the_signature_table(stubs):
    from orvane.models.velbrik.CLproximity import _topn

    params = stubs.parameters(_topn.top_n.__doc__, "top_n")
    # int[::1] and flt[::1] arrays, a CSRMatrix the prose allows to be None,
    # and the default of the last parameter.
    assert params[2] == "user_ids: npt.NDArray[np.int32]"
    assert params[3] == "exclude: CSRMatrix | None"
    assert params[6] == "scores: npt.NDArray[np.float32]"
    assert params[-1] == "verbose: bool = False"
    assert stubs.split_params("a, flt[:, ::1] b, int c") == ["a", "flt[:, ::1] b", "int c"]
