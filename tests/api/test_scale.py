"""Training at any size: the default penalty per epoch, epochs in slices, 10 million interactions.

The lazy L2 scale grows within a trainer call with the number of updates,
amplifying every representation until the call's final fold; an epoch that
could grow it beyond e runs as several calls over consecutive slices of its
visiting order.  The growth of one call is read from a sentinel: the bias
of an item feature no item uses, set to 1 before the call, which only the
fold (a division by the scale) changes.
"""

import copy
import math
import types
import warnings

import numpy as np
import pytest
import scipy.sparse as sp

import orvane._train.penalty as penalty
import orvane._train.training as training
import orvane._train.visits as visits
from orvane import CollapseWarning, Velbrik
from orvane._cluster.shards import plan
from orvane._core.params import LOSS_DEFAULTS
from orvane.datasets import load_lastfm, load_movielens
from orvane.evaluation import precision_at_k
from tests import reference as ref
from tests.support import planted, shared_data

LOSSES = ("warp", "bpr", "warp-kos")


def with_sentinel(x):
    """Identity item features plus one column that no item uses."""
    n_items = x.shape[1]
    return sp.hstack([sp.identity(n_items, np.float32), sp.csr_matrix((n_items, 1))]).tocsr()


def growths(monkeypatch):
    """Records the item scale's growth in every trainer call of the test."""
    seen = []
    native_call = training.call

    def call(target, /, *name, **arguments):  # both forms: (function) or (module, name)
        model = arguments.get("model")
        if model is None:  # the generator's seeding
            return native_call(target, *name, **arguments)
        biases = np.asarray(model.item_feature_biases)
        biases[-1] = 1.0
        native_call(target, *name, **arguments)
        seen.append(1.0 / float(biases[-1]))
        return None

    monkeypatch.setattr(training, "call", call)
    return seen


@pytest.mark.parametrize(
    "loss, alpha, calls",
    [
        # alpha x learning_rate x updates: 1e-3 x 0.05 x 240 is far below 1: one call.
        ("warp", 1e-3, 1),
        # 0.2 x 0.05 x 240 = 2.4: slices of 99 updates.
        ("warp", 0.2, 3),
        ("bpr", 0.1, 3),  # 0.1 x 0.1 x 240 = 2.4, the unlabelled pool in between
        ("warp-kos", 1.0, 2),  # 1.0 x 0.05 x 40 users = 2: slices of 20 users
    ],
)
@pytest.mark.parametrize("num_threads", [1, 2])
def test_no_trainer_call_grows_the_scale_beyond_e(monkeypatch, loss, alpha, calls, num_threads):
    x = planted(40, 30)
    seen = growths(monkeypatch)
    Velbrik(
        loss=loss,
        n_components=4,
        learning_rate=0.05 if loss != "bpr" else 0.1,
        item_alpha=alpha,
        user_alpha=alpha,
        random_state=0,
    ).fit(x, item_features=with_sentinel(x), epochs=2, num_threads=num_threads)
    assert len(seen) == 2 * calls
    assert all(1.0 < g <= math.e * (1 + 1e-6) for g in seen)


def test_a_sliced_epoch_is_the_reference_epoch_of_every_slice_in_turn():
    """Each slice is an epoch of its own: the next examples of the visiting
    order, a candidate seed and the trainer's own draws from the stream, its
    own fold at the end."""
    x = planted(40, 30)
    alphas = (0.2, 0.05)
    model = Velbrik(
        n_components=4,
        learning_rate=0.05,
        item_alpha=alphas[0],
        user_alpha=alphas[1],
        random_state=0,
    ).fit(x, epochs=0)
    expected = ref.model_arrays(model._state.native)
    rng = copy.deepcopy(model._state.rng)
    model.fit_partial(x, epochs=1)

    pos = sp.csr_matrix(x, dtype=np.float32)
    user_ids = np.repeat(np.arange(40, dtype=np.int32), np.diff(pos.indptr))
    item_ids = pos.indices.astype(np.int32)
    order = rng.permutation(pos.nnz).astype(np.int32)
    limit = math.floor(1.0 / (max(alphas) * 0.05))
    assert limit < pos.nnz
    for start in range(0, pos.nnz, limit):
        rows = order[start : start + limit]
        epoch = types.SimpleNamespace(
            item_sp=sp.identity(30, np.float32, format="csr"),
            user_sp=sp.identity(40, np.float32, format="csr"),
            inter_sp=pos,
            Y=np.ones(len(rows), np.float32),
            weight=np.ones(len(rows), np.float32),
            user_ids=user_ids[rows],
            item_ids=item_ids[rows],
            shuffle=np.arange(len(rows), dtype=np.int32),
        )
        seed = int(rng.randint(0, 2**63 - 1, dtype=np.int64))
        ref.draw_seeds(rng, 1)  # the sequential trainer's own draw
        ref.warp_epoch(epoch, expected, ref.PCG32.seeded(seed), *alphas)
    ref.assert_model_equal(model._state.native, expected)


def one_epoch(loss, alphas, **kw):
    """A model after one epoch on ``planted(40, 30)``, the reference dict of its
    parameters before that epoch and a copy of the random stream it started from."""
    x = planted(40, 30)
    model = Velbrik(
        loss=loss, n_components=4, item_alpha=alphas[0], user_alpha=alphas[1], random_state=0, **kw
    ).fit(x, epochs=0)
    before = ref.model_arrays(model._state.native)
    rng = copy.deepcopy(model._state.rng)
    model.fit_partial(x, epochs=1)
    pos = sp.csr_matrix(x, dtype=np.float32)
    user_ids = np.repeat(np.arange(40, dtype=np.int32), np.diff(pos.indptr))
    return model, before, rng, pos, user_ids, pos.indices.astype(np.int32)


def test_a_warp_epoch_is_the_reference_epoch_over_the_visiting_order():
    """The examples are gathered in visiting order: the same epoch, bit for bit."""
    alphas = (0.01, 0.02)
    model, expected, rng, pos, user_ids, item_ids = one_epoch("warp", alphas, learning_rate=0.05)
    order = rng.permutation(pos.nnz).astype(np.int32)
    seed = int(rng.randint(0, 2**63 - 1, dtype=np.int64))
    ref.draw_seeds(rng, 1)
    epoch = types.SimpleNamespace(
        item_sp=sp.identity(30, np.float32, format="csr"),
        user_sp=sp.identity(40, np.float32, format="csr"),
        inter_sp=pos,
        Y=np.ones(pos.nnz, np.float32),
        weight=np.ones(pos.nnz, np.float32),
        user_ids=user_ids,
        item_ids=item_ids,
        shuffle=order,
    )
    ref.warp_epoch(epoch, expected, ref.PCG32.seeded(seed), *alphas)
    ref.assert_model_equal(model._state.native, expected)


@pytest.mark.parametrize("block_users", [visits.BLOCK_USERS, 8])  # 40 users: one block, five
def test_a_bpr_epoch_beyond_the_reference_visits_its_positives_in_order_then_its_pool(
    monkeypatch, block_users
):
    monkeypatch.setitem(penalty.REFERENCE_UPDATES, "bpr", 100)
    monkeypatch.setattr(visits, "BLOCK_USERS", block_users)
    alphas = (0.01, 0.02)
    model, expected, rng, pos, user_ids, item_ids = one_epoch("bpr", alphas)
    perm = visits.blocked(user_ids, rng) if block_users < 40 else rng.permutation(pos.nnz)
    seed = int(ref.draw_seeds(rng, 1)[0])
    pool = np.tile(np.arange(30, dtype=np.int32), 8)
    n = pos.nnz + len(pool)
    epoch = types.SimpleNamespace(
        item_sp=sp.identity(30, np.float32, format="csr"),
        user_sp=sp.identity(40, np.float32, format="csr"),
        inter_sp=pos,
        Y=np.repeat(np.float32([1, 0]), [pos.nnz, len(pool)]),
        sample_weight=np.repeat(np.float32([1, 0]), [pos.nnz, len(pool)]),
        user_ids=np.concatenate([user_ids[perm], np.zeros(len(pool), np.int32)]),
        item_ids=np.concatenate([item_ids[perm], pool]),
        shuffle_indices=np.arange(n, dtype=np.int32),
    )
    ref.bpr_epoch(expected, epoch, *alphas, seed)
    ref.assert_model_equal(model._state.native, expected)


@pytest.mark.parametrize("block_users", [1, 3, 128])
def test_a_blocked_order_visits_every_example_once_one_block_of_users_after_another(
    block_users, monkeypatch
):
    monkeypatch.setattr(visits, "BLOCK_USERS", block_users)
    counts = np.random.RandomState(1).randint(0, 7, 50)  # users without examples too
    user_ids = np.repeat(np.arange(50, dtype=np.int32), counts)
    order = visits.blocked(user_ids, np.random.RandomState(0))
    assert order.dtype == np.int32
    np.testing.assert_array_equal(np.sort(order), np.arange(len(user_ids)))
    # Cut the visited users into runs of block_users distinct users: every
    # user's examples fall into one run, the runs' users are disjoint.
    users = user_ids[order]
    first = np.unique(users, return_index=True)[1]
    ranks = np.empty(50, np.int64)
    ranks[users[np.sort(first)]] = np.arange(len(first))
    blocks = ranks[users] // block_users
    assert (np.diff(blocks) >= 0).all()
    assert len(np.unique(blocks)) == -(-np.count_nonzero(counts) // block_users)
    if block_users > 1:  # within a block the examples are shuffled, not by user
        assert (np.diff(users) != 0).sum() > np.count_nonzero(counts)


@pytest.mark.parametrize("name", ["ml-100k", "lastfm-2k"])
def test_the_shared_data_sets_train_in_their_uniform_order(name, monkeypatch):
    """Blocks start beyond the reference size: MovieLens 100K and Last.fm 2K
    train bit for bit as before."""
    folder = shared_data() / name
    if not folder.is_dir():
        pytest.skip(f"{name} is not at {folder}")
    data = load_movielens(folder) if name == "ml-100k" else load_lastfm(folder)

    def refuse(*args):
        raise AssertionError("the epoch was visited in blocks")

    monkeypatch.setattr(visits, "blocked", refuse)
    for loss in ("warp", "bpr"):
        Velbrik(loss=loss, n_components=4, random_state=0).fit(data.interactions, epochs=1)


@pytest.mark.parametrize(
    "given, updates, expected",
    [
        (None, 100, 1e-4),  # up to the reference: the default, exactly
        (None, 400, 0.25e-4),  # beyond: the same penalty per epoch
        (0.01, 400, 0.01),  # an explicit alpha is one per update, at any size
    ],
)
def test_the_default_alpha_is_a_penalty_per_epoch(monkeypatch, given, updates, expected):
    monkeypatch.setitem(penalty.REFERENCE_UPDATES, "warp", 100)
    params = Velbrik(item_alpha=given, user_alpha=given).get_params()
    assert penalty.epoch_alphas(params, updates) == pytest.approx((expected, expected), rel=1e-12)


@pytest.mark.parametrize("loss", LOSSES)
def test_the_default_penalty_of_an_epoch_does_not_grow_with_the_data(monkeypatch, loss):
    """On 4 times the data the scale of an epoch grows no more (without the
    conversion it would grow about 4 times as much, in the logarithm)."""
    monkeypatch.setitem(penalty.REFERENCE_UPDATES, loss, 20 if loss == "warp-kos" else 100)
    bound = (
        LOSS_DEFAULTS[loss]["item_alpha"]
        * penalty.REFERENCE_UPDATES[loss]
        * LOSS_DEFAULTS[loss]["learning_rate"]
    )
    logs = []
    for n_users in (40, 160):
        x = planted(n_users, 30)
        seen = growths(monkeypatch)
        Velbrik(loss=loss, n_components=4, random_state=0).fit(
            x, item_features=with_sentinel(x), epochs=1
        )
        logs.append(sum(math.log(g) for g in seen))
    assert 0 < logs[1] <= 1.5 * logs[0]
    assert max(logs) <= bound * (1 + 1e-6)


def test_shards_take_the_penalty_of_an_epoch_over_all_of_them(monkeypatch):
    monkeypatch.setitem(penalty.REFERENCE_UPDATES, "warp", 100)
    x = sp.csr_matrix(planted(40, 30), dtype=np.float32)
    params = Velbrik().get_params()
    inputs = training.checked_inputs(x, None, None, None, "warp")
    arrays = {"item_feature_biases": np.zeros(31, np.float32)}
    payloads, _ = plan(inputs, arrays, params, 2, np.zeros(2, np.int64), 1)
    assert [p["params"]["item_alpha"] for p in payloads] == [1e-4 * 100 / x.nnz] * 2


# ---------------------------------------------------------------------------
# 10 million interactions


def clustered(n_interactions, n_users, n_items, seed=0, clusters=50):
    """Zipf popularity (exponent 1.3) with taste clusters: 70 % of a user's
    draws from its cluster's items.  Train, and test for a sample of users."""
    rng = np.random.default_rng(seed)
    per = n_items // clusters
    cdf = np.cumsum(1.0 / np.arange(1, per + 1) ** 1.3)
    users = rng.integers(0, n_users, n_interactions, dtype=np.int64)
    ranks = np.minimum(np.searchsorted(cdf / cdf[-1], rng.random(n_interactions)), per - 1)
    own = rng.random(n_interactions) < 0.7
    cluster = np.where(own, users % clusters, rng.integers(0, clusters, n_interactions))
    keys = np.unique(users * n_items + ranks * clusters + cluster)
    del users, ranks, own, cluster
    users, items = np.divmod(keys, n_items)
    test = np.isin(users, np.arange(0, n_users, n_users // 1000)) & (rng.random(len(keys)) < 0.2)

    def part(mask):
        return sp.csr_matrix(
            (np.ones(int(mask.sum()), np.float32), (users[mask], items[mask])),
            shape=(n_users, n_items),
        )

    return part(~test), part(test)


def popularity_precision(train, test, k=10):
    ranked = np.argsort(-np.asarray(train.sum(axis=0)).ravel(), kind="stable")
    hits = []
    for u in np.flatnonzero(np.diff(test.indptr)):
        seen = set(train.indices[train.indptr[u] : train.indptr[u + 1]].tolist())
        top = [i for i in ranked[: k + len(seen)] if i not in seen][:k]
        hits.append(len(set(test.indices[test.indptr[u] : test.indptr[u + 1]]) & set(top)) / k)
    return float(np.mean(hits))


@pytest.fixture(scope="module")
def ten_million():
    return clustered(14_000_000, 500_000, 100_000)  # 10.3 million distinct


@pytest.mark.slow
@pytest.mark.parametrize("loss, epochs", [("warp", 1), ("bpr", 1), ("warp-kos", 10)])
def test_the_defaults_stay_bounded_and_learn_on_ten_million_interactions(ten_million, loss, epochs):
    train, test = ten_million
    assert train.nnz >= 10_000_000
    model = Velbrik(loss=loss, random_state=0)
    with warnings.catch_warnings():
        warnings.simplefilter("error", CollapseWarning)
        model.fit(train, epochs=epochs, num_threads=2)
    for side in ("item", "user"):
        _, vectors = model._state.representations(getattr(model._state, f"{side}_features"), side)
        assert np.sqrt(np.einsum("ij,ij->i", vectors, vectors).max()) < 15, side
    precision = np.mean(precision_at_k(model, test, train, k=10, num_threads=2))
    assert precision > 2 * popularity_precision(train, test)
