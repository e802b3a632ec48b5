"""ORVANE_DISABLE_CPU_FEATURES turns instruction sets off at run time, so one
build runs every kernel path; every path gives the same bits."""

import os

import pytest

from orvane.models.velbrik.CLproximity import _topn
from tests.support import run_python

SCORES = """
    import hashlib, sys
    import numpy as np
    from orvane import Velbrik
    from orvane.models.velbrik.CLproximity import _topn
    from tests.support import planted
    x = planted()
    model = Velbrik(n_components=24, random_state=0).fit(x, epochs=1)
    items, scores = model.recommend(np.arange(x.shape[0]), n=5, exclude=x)
    grid = model.predict(np.repeat(np.arange(10), 30), np.tile(np.arange(30), 10))
    digest = hashlib.sha256(b"".join(a.tobytes() for a in (
        model.item_feature_embeddings, items, scores, grid))).hexdigest()
    print(_topn._kernel_isa(), digest)
"""


def run(disabled):
    env = {k: v for k, v in os.environ.items() if k != "ORVANE_DISABLE_CPU_FEATURES"}
    if disabled is not None:
        env["ORVANE_DISABLE_CPU_FEATURES"] = disabled
    child = run_python(SCORES, env=env)
    assert child.returncode == 0, child.stderr
    return child.stdout.split()


@pytest.fixture(scope="module")
def widest():
    return run(None)


@pytest.mark.parametrize(
    "disabled, left",
    [
        ("avx512f", {"avx2", "sse2"}),
        ("AVX512F, avx2", {"sse2"}),
        ("avx2", {"sse2"}),  # AVX-512 kernels build on AVX2: both go
        ("sse3,bogus", None),  # names of no kernel set change nothing
    ],
)
def test_disabled_sets_are_left_with_the_same_bits(widest, disabled, left):
    isa, digest = run(disabled)
    assert isa == widest[0] if left is None else isa in left
    assert digest == widest[1]


def test_this_process_reports_its_kernels():
    assert _topn._kernel_isa() in {"avx512f", "avx2", "sse2"}
