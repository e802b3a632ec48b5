"""How the epochs of the shards of a distributed fit add up, without a cluster:
the shards' rows after a round against the sum of their changes in NumPy."""

import numpy as np
import pytest

from orvane import Velbrik
from orvane._cluster.shards import SIDES, Shard, merge, plan
from orvane._core.checks import random_state_for
from orvane._core.state import FittedState, initial_arrays
from orvane._train.training import checked_inputs, examples, run_epoch
from orvane.datasets import synthetic
from tests.support import needs


def start(loss, schedule, n_shards, seed=0):
    data = synthetic(n_users=80, n_items=40, random_state=seed)
    params = Velbrik(
        n_components=4, loss=loss, learning_schedule=schedule, item_alpha=1e-3, user_alpha=1e-3
    ).get_params()
    inputs = checked_inputs(
        data.interactions, data.user_features, data.item_features, None, params["loss"]
    )
    arrays = initial_arrays(
        inputs.item_features.shape[1], inputs.user_features.shape[1], params, random_state_for(1)
    )
    seeds = np.arange(10, 10 + n_shards, dtype=np.int64)
    payloads, hands_back = plan(inputs, arrays, params, n_shards, seeds, 1)
    return inputs, arrays, params, payloads, hands_back, seeds


def side(arrays, name):
    return arrays[name].reshape(len(arrays[name]), -1)


@needs("fit_warp")
def test_one_shard_round_is_the_epoch_on_one_process():
    inputs, arrays, params, payloads, _, seeds = start("warp", "adagrad", 1)
    shard = Shard(payloads[0])
    state = FittedState.create({k: v.copy() for k, v in arrays.items()}, params, *inputs[2:])
    rng = np.random.RandomState(np.random.MT19937(seeds[0]))
    data = examples(inputs, "warp")
    for _ in range(3):
        shard.apply(shard.epoch())
        run_epoch(state.native, rng, data, params, 1, team=True)
        for name in arrays:
            np.testing.assert_allclose(
                shard.arrays[name][:-1], state.scaled(name), rtol=2e-6, atol=1e-7, err_msg=name
            )


@needs("fit_warp", "fit_bpr")
@pytest.mark.parametrize(
    ("loss", "schedule"), [("warp", "adagrad"), ("bpr", "adagrad"), ("warp", "adadelta")]
)
def test_round_of_three_shards_adds_their_changes(loss, schedule):
    _, arrays, _, payloads, _, _ = start(loss, schedule, 3)
    shards = [Shard(p) for p in payloads]
    changes = [shard.epoch() for shard in shards]
    total = merge(merge(changes[0], changes[1]), changes[2])
    kinds = ["params", "grad"] + (["step"] if schedule == "adadelta" else [])
    names = {
        "params": ("{}_feature_embeddings", "{}_feature_biases"),
        "grad": ("{}_feature_grad_acc", "{}_bias_grad_acc"),
        "step": ("{}_feature_step_acc", "{}_bias_step_acc"),
    }
    # The reference, in NumPy over the global arrays: every shard's change
    # (its rows after the epoch, unfolded, minus before), then summed
    # (adagrad) or averaged over the shards that changed the row (adadelta),
    # and the parameters folded by the product of the growths.
    expected = {}
    for s in SIDES:
        growths = [1.0 / float(shard.arrays[f"{s}_feature_biases"][-1]) for shard in shards]
        for kind in kinds:
            for pattern in names[kind]:
                name = pattern.format(s)
                before = side(arrays, name).astype(np.float64)
                deltas, stepped = np.zeros_like(before), np.zeros(len(before))
                for shard, growth in zip(shards, growths, strict=True):
                    rows = slice(None) if s == "item" else shard.columns
                    after = side(shard.arrays, name)[:-1].astype(np.float64)
                    change = after * (growth if kind == "params" else 1.0) - before[rows]
                    if kind == "params":  # rows the epoch only folded are not changes
                        folded = before[rows] / growth
                        change[np.isclose(after, folded, rtol=2**-20, atol=0).all(axis=1)] = 0
                    delta = np.zeros_like(before)
                    delta[rows] = change
                    deltas += delta
                    stepped += np.abs(delta).max(axis=1) > 0
                if schedule == "adadelta":
                    deltas /= np.maximum(stepped, 1)[:, None]
                value = before + deltas
                if kind == "params":
                    value /= np.prod(growths)
                expected[name] = value
    for shard in shards:
        shard.apply(total)
        for name, value in expected.items():
            rows = slice(None) if name.startswith("item") else shard.columns
            np.testing.assert_allclose(
                side(shard.arrays, name)[:-1],
                value[rows],
                rtol=1e-5,
                atol=1e-6,
                err_msg=name,
            )
    # Every shard holds the same item side afterwards, bit for bit.
    for name in arrays:
        if name.startswith("item"):
            for shard in shards[1:]:
                np.testing.assert_array_equal(shard.arrays[name], shards[0].arrays[name])
