"""The native fold-in against a plain NumPy reference of its steps; its contract on threads."""

import math
import os

import numpy as np
import pytest
import scipy.sparse as sp

import orvane._query.fold_in as fold
from orvane import Velbrik
from orvane._core.native import call
from tests.support import run_python

M64 = (1 << 64) - 1


class Stream:
    """splitmix64 seeded by the seed and the user's row, as the native core draws."""

    def __init__(self, seed, row):
        self.state = (seed ^ ((0xD1B54A32D192ED03 * (row + 1)) & M64)) & M64

    def below(self, n):
        self.state = (self.state + 0x9E3779B97F4A7C15) & M64
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
        z ^= z >> 31
        return ((z >> 32) * n) >> 32


def warp_moments(q, n_items, max_sampled):
    mean = square = 0.0
    miss = 1.0
    for s in range(1, max_sampled + 1):
        loss = min(math.log(max(math.floor((n_items - 1) / s), 1.0)), 10.0)
        mean += q * miss * loss
        square += q * miss * loss * loss
        miss *= 1.0 - q
    return mean, square


def reference(items, biases, pos, known, start, loss, lr, epochs, max_sampled, candidates, seed):
    """Each user's steps in float64: the expected step estimated on the drawn window of rows."""
    n_items = len(items)
    window = min(candidates, n_items)
    out = start.astype(np.float64).copy()
    for u in range(pos.shape[0]):
        positives = pos.indices[pos.indptr[u] : pos.indptr[u + 1]]
        own = set(known.indices[known.indptr[u] : known.indptr[u + 1]].tolist())
        if not len(positives):
            continue
        v, acc, rng = out[u], np.ones(items.shape[1]), Stream(seed, u)
        for epoch in range(epochs):
            for t in range(len(positives)):
                p = positives[(t + epoch) % len(positives)]
                start = rng.below(n_items)
                rows = [(start + c) % n_items for c in range(window)]
                drawn = [j for j in rows if j not in own]
                scores = items[drawn] @ v + biases[drawn]
                positive = items[p] @ v + biases[p]
                if loss == "bpr":
                    if not drawn:
                        continue
                    w = 1.0 / (1.0 + np.exp(positive - scores)) / len(drawn)
                    w2 = w * w * len(drawn)
                else:
                    violating = scores > positive - 1.0
                    found = int(violating.sum())
                    if not found:
                        continue
                    q = min(1.0, found * n_items / window / (n_items - 1))
                    mean, square = warp_moments(q, n_items, max_sampled)
                    w, w2 = violating * mean / found, violating * square / found
                rows = items[drawn]
                gradient = w @ rows - w.sum() * items[p]
                mean_square = w2 @ rows**2 - 2 * (w2 @ rows) * items[p] + w2.sum() * items[p] ** 2
                v -= lr / np.sqrt(acc) * gradient
                acc += np.maximum(mean_square, 0)
    return out


@pytest.fixture(scope="module")
def case():
    rng = np.random.default_rng(5)
    items = rng.normal(0, 0.3, (50, 32)).astype(np.float32)
    biases = rng.normal(0, 0.1, 50).astype(np.float32)
    pos = sp.random(6, 50, density=0.1, format="csr", random_state=1, dtype=np.float32)
    pos.data[:] = 1
    # a known item that is not a positive
    known = sp.csr_matrix(pos + sp.csr_matrix(([1.0], ([0], [7])), shape=pos.shape))
    known.data[:] = 1.0
    known.sort_indices()
    start = rng.normal(0, 0.1, (6, 32)).astype(np.float32)
    return items, biases, pos, known, start


def native(case, loss, num_threads=1, **changes):
    items, biases, pos, known, start = case
    arguments = dict(
        item_vectors=items,
        item_biases=biases,
        positive_indptr=pos.indptr.astype(np.int32),
        positive_indices=pos.indices.astype(np.int32),
        known_indptr=known.indptr.astype(np.int32),
        known_indices=known.indices.astype(np.int32),
        vectors=start.copy(),
        loss=int(loss == "bpr"),
        learning_rate=0.05,
        epochs=4,
        max_sampled=10,
        candidates=16,
        seed=99,
        num_threads=num_threads,
    )
    arguments.update(changes)
    call(fold._native_fold_in, "fold_in_users", **arguments)
    return arguments["vectors"]


@pytest.mark.parametrize("candidates", [16, 64])  # 64: a window of the whole table
@pytest.mark.parametrize("loss", ["warp", "bpr"])
def test_the_native_steps_are_those_of_the_reference(case, loss, candidates):
    items, biases, pos, known, start = case
    expected = reference(items, biases, pos, known, start, loss, 0.05, 4, 10, candidates, 99)
    got = native(case, loss, candidates=candidates)
    np.testing.assert_allclose(got, expected, rtol=2e-4, atol=2e-5)
    assert not np.array_equal(got, start)


@pytest.mark.parametrize("loss", ["warp", "bpr"])
def test_every_thread_count_gives_the_same_users(case, loss):
    one = native(case, loss, num_threads=1)
    for threads in (2, 3, 7):
        np.testing.assert_array_equal(native(case, loss, num_threads=threads), one)


@pytest.mark.parametrize(
    "changes, message",
    [
        ({"positive_indptr": np.array([0, 2, 1, 3, 3, 3, 3], np.int32)}, "decreases"),
        ({"known_indices": np.full(20, 60, np.int32)}, "known_indices"),
        ({"item_biases": np.zeros(3, np.float32)}, "item_biases"),
        ({"vectors": np.zeros((6, 3), np.float32)}, "do not fit"),
        (
            {
                "item_vectors": np.zeros((50, 8), np.float32),
                "vectors": np.zeros((6, 8), np.float32),
            },
            "multiple of 16",
        ),
        ({"candidates": 0}, "candidates"),
    ],
)
def test_broken_inputs_are_refused(case, changes, message):
    with pytest.raises(ValueError, match=message):
        native(case, "warp", **changes)


def test_fold_in_threads_through_the_model():
    x = sp.random(30, 40, density=0.2, format="csr", random_state=2, dtype=np.float32)
    model = Velbrik(n_components=8, random_state=0).fit(x, epochs=3)
    a = model.fold_in(x[:9], num_threads=1)
    b = model.fold_in(x[:9], num_threads=2)
    np.testing.assert_array_equal(a.embeddings, b.embeddings)


FOLDED = """
    import hashlib
    import numpy as np
    import scipy.sparse as sp
    from orvane import Velbrik
    from orvane.models.velbrik.CLproximity import _topn
    x = sp.random(60, 70, density=0.15, format="csr", random_state=3, dtype=np.float32)
    digests = []
    for loss in ("warp", "bpr"):
        model = Velbrik(n_components=20, loss=loss, random_state=0).fit(x, epochs=2)
        digests.append(hashlib.sha256(model.fold_in(x[:25], epochs=5).embeddings.tobytes()).hexdigest())
    print(_topn._kernel_isa(), *digests)
"""


def test_every_instruction_set_gives_the_same_users():
    env = {k: v for k, v in os.environ.items() if k != "ORVANE_DISABLE_CPU_FEATURES"}
    runs = []
    for disabled in (None, "avx512f", "avx512f,avx2"):
        if disabled is not None:
            env["ORVANE_DISABLE_CPU_FEATURES"] = disabled
        child = run_python(FOLDED, env=dict(env))
        assert child.returncode == 0, child.stderr
        runs.append(child.stdout.split())
    assert runs[2][0] == "sse2"
    assert all(run[1:] == runs[0][1:] for run in runs)


def test_results_never_overwrite_the_lists_they_index_with(case):
    known = case[3]
    block = np.zeros(6 * 32, np.float32)
    with pytest.raises(ValueError, match="shares memory with vectors"):
        native(
            case,
            "warp",
            vectors=block.reshape(6, 32),
            known_indices=block.view(np.int32)[: known.nnz],
        )
