"""orvane.distributed on a real Dask cluster: two worker processes on this machine."""

import logging
import os
import signal
import threading
import time

import numpy as np
import pytest
import scipy.sparse as sp

distributed = pytest.importorskip(
    "distributed", reason="the Dask tests need distributed: pip install 'orvane[dask]'"
)

from orvane import Velbrik  # noqa: E402
from orvane import distributed as od  # noqa: E402
from orvane.data import random_train_test_split  # noqa: E402
from orvane.datasets import load_movielens, synthetic  # noqa: E402
from orvane.evaluation import evaluate  # noqa: E402
from tests.support import shared_data  # noqa: E402

pytestmark = pytest.mark.cluster


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(
        n_workers=2,
        threads_per_worker=1,
        processes=True,
        host="127.0.0.1",
        dashboard_address="127.0.0.1:0",  # its HTTP server: loopback, any free port
        silence_logs=logging.CRITICAL,
    )
    client = distributed.Client(cluster, set_as_default=False)
    try:
        yield client
    finally:
        client.close()
        cluster.close()


@pytest.fixture
def full_client(client):
    """The cluster with both workers up (a test may have killed one)."""
    client.wait_for_workers(2, timeout=60)
    return client


@pytest.fixture(scope="module")
def data():
    return synthetic(n_users=300, n_items=120, random_state=3)


@pytest.fixture(scope="module")
def model(data):
    return Velbrik(n_components=8, loss="warp", random_state=0).fit(
        data.interactions, data.user_features, data.item_features, epochs=3
    )


def assert_same_lists(got, expected):
    np.testing.assert_array_equal(got[0], expected[0])
    np.testing.assert_array_equal(got[1], expected[1])  # NaN in the same slots too
    assert got[0].dtype == expected[0].dtype and got[1].dtype == expected[1].dtype


@pytest.mark.parametrize(
    ("users", "exclude", "block_size"),
    [
        (None, None, None),
        (None, "csr", 7),
        ([5, 0, 5, 299, 17], "coo", 2),
        ([], "csr", None),
    ],
)
def test_recommend_equals_one_process(full_client, data, model, users, exclude, block_size):
    excl = None if exclude is None else data.interactions.asformat(exclude)
    expected = model.recommend(np.arange(300) if users is None else users, 15, excl, num_threads=1)
    got = od.recommend(model, users, 15, excl, full_client, block_size=block_size)
    assert_same_lists(got, expected)


def test_recommend_with_new_features_and_the_whole_catalogue(full_client, data, model):
    # New users described by feature rows, and n beyond the catalogue
    # (unused slots: -1 and NaN after exclusion).
    rows = data.user_features[::3].tolil()
    rows[0, :] = 0  # a user without features: item biases only
    rows = rows.tocsr()
    rows.eliminate_zeros()
    excl = sp.random(rows.shape[0], 120, density=0.5, format="csr", random_state=1)
    expected = model.recommend(None, 200, excl, user_features=rows)
    for block_size in (1, 9):
        got = od.recommend(
            model, None, 200, excl, full_client, user_features=rows, block_size=block_size
        )
        assert_same_lists(got, expected)
    assert (got[0] == -1).any()


def test_recommend_writes_parquet_blocks(full_client, data, model, tmp_path):
    pd = pytest.importorskip("pandas")
    users = np.array([3, 1, 250, 3, 40])
    paths = od.recommend(
        model, users, 4, data.interactions, full_client, output=tmp_path / "out", block_size=2
    )
    assert [os.path.basename(p) for p in paths] == [f"part-{k:05d}.parquet" for k in range(3)]
    assert sorted(os.listdir(tmp_path / "out")) == sorted(os.path.basename(p) for p in paths)
    frame = pd.concat([pd.read_parquet(p) for p in paths], ignore_index=True)
    items, scores = model.recommend(users, 4, data.interactions)
    np.testing.assert_array_equal(frame["user"], np.repeat(users, 4))
    np.testing.assert_array_equal(frame["item"], items.ravel())
    np.testing.assert_array_equal(frame["score"], scores.ravel())
    np.testing.assert_array_equal(frame["rank"], np.tile([1, 2, 3, 4], 5))


@pytest.mark.parametrize(
    ("with_train", "block_size", "features"),
    [(True, None, False), (False, 13, False), (True, 1, True)],
)
def test_evaluate_equals_one_process(full_client, data, model, with_train, block_size, features):
    train, test = random_train_test_split(data.interactions, 0.3, random_state=5)
    train = train if with_train else None
    kw = (
        {"user_features": data.user_features, "item_features": data.item_features}
        if features
        else {}
    )
    expected = evaluate(model, test, train, k=5, **kw)
    got = od.evaluate(model, test, train, full_client, k=5, block_size=block_size, **kw)
    assert got.keys() == expected.keys()
    for key, values in expected.items():
        np.testing.assert_array_equal(got[key], values, err_msg=key)
        assert got[key].dtype == values.dtype


def test_checks_before_sending_anything(full_client, data, model):
    with pytest.raises(ValueError, match="not fitted"):
        od.recommend(Velbrik(), None, 5, client=full_client)
    with pytest.raises(TypeError, match="orvane Velbrik"):
        od.evaluate(object(), data.interactions, client=full_client)
    with pytest.raises(ValueError, match="exclude has shape"):
        od.recommend(model, None, 5, data.interactions[:10], full_client)
    with pytest.raises(ValueError, match="test_interactions has shape"):
        od.evaluate(model, data.interactions[:, :50], client=full_client)
    with pytest.raises(ValueError, match="users"):
        od.recommend(model, [300], 5, client=full_client)
    with pytest.raises(TypeError, match="folded users"):
        od.recommend(model, model.fold_in(data.interactions[:2]), 5, client=full_client)
    with pytest.raises(ValueError, match="no Dask client"):
        od.recommend(model, None, 5)  # the fixture's client is not the default one
    with pytest.raises(ValueError, match="workers must be"):
        od.fit(Velbrik(), data.interactions, client=full_client, workers=["tcp://127.0.0.1:1"])
    with pytest.raises(ValueError, match="epochs"):
        od.fit(Velbrik(), data.interactions, client=full_client, epochs=-1)


def test_fit_on_one_named_worker_and_without_epochs(full_client, data):
    first = sorted(full_client.nthreads())[:1]
    model = od.fit(Velbrik(n_components=4, random_state=1), data.interactions, client=full_client)
    alone = od.fit(
        Velbrik(n_components=4, random_state=1),
        data.interactions,
        client=full_client,
        workers=first,
        epochs=0,
    )
    fresh = Velbrik(n_components=4, random_state=1).fit(data.interactions, epochs=0)
    # No epoch: the initial parameters, as a one-process fit draws them.
    np.testing.assert_array_equal(alone.item_feature_embeddings, fresh.item_feature_embeddings)
    np.testing.assert_array_equal(alone.user_feature_embeddings, fresh.user_feature_embeddings)
    assert alone.history_ == [] and len(model.history_) == 1


def worker_pids(client):
    return client.run(os.getpid)


def kill_when(client, key_prefix, count):
    """Kills one worker process once ``count`` tasks named ``key_prefix`` have finished."""

    def finished(dask_scheduler, prefix=key_prefix):
        return sum(
            1
            for ts in dask_scheduler.tasks.values()
            if str(ts.key).startswith(prefix) and ts.state == "memory"
        )

    pid = next(iter(worker_pids(client).values()))

    def watch():
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if client.run_on_scheduler(finished) >= count:
                os.kill(pid, signal.SIGKILL)
                break
            time.sleep(0.01)
        else:
            return
        # Joined, the watcher hands the next test a cluster whose replacement
        # worker is up: the scheduler may still list the dead one for a while,
        # and a test that starts then would see it leave.
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            try:
                pids = worker_pids(client)
            except Exception:
                pids = {}
            if len(pids) == 2 and pid not in pids.values():
                return
            time.sleep(0.1)

    thread = threading.Thread(target=watch, daemon=True)
    thread.start()
    return thread


def test_killed_worker_during_recommend_gives_all_results_or_an_error(full_client):
    big = synthetic(n_users=6000, n_items=1500, random_state=1)
    model = Velbrik(n_components=64, random_state=0).fit(big.interactions, epochs=0)
    expected = model.recommend(None, 10, big.interactions)
    watcher = kill_when(full_client, "_recommend_block", 3)
    try:
        got = od.recommend(model, None, 10, big.interactions, full_client, block_size=50)
    except distributed.KilledWorker:
        got = None  # blocks given up on: an error, and nothing returned
    except RuntimeError as error:
        if "left the cluster" not in str(error):
            raise
        got = None  # the model's only copy was lost: an error, and nothing returned
    if got is not None:
        assert_same_lists(got, expected)  # the blocks of the dead worker ran again
    watcher.join()


def test_killed_worker_during_fit_fails_and_leaves_the_model(full_client, data):
    model = Velbrik(n_components=8, random_state=0).fit(data.interactions, epochs=1)
    before = model.item_feature_embeddings.copy()
    watcher = kill_when(full_client, "_round", 1)
    with pytest.raises(RuntimeError, match="left the cluster"):
        od.fit(model, data.interactions, client=full_client, epochs=1000)
    watcher.join()
    np.testing.assert_array_equal(model.item_feature_embeddings, before)


def test_fit_is_repeatable_and_trains(full_client, data):
    def run():
        traffic = []
        model = Velbrik(n_components=8, loss="warp", random_state=4)
        od.fit(
            model,
            data.interactions,
            data.user_features,
            data.item_features,
            client=full_client,
            epochs=5,
            rounds=traffic,
        )
        return model, traffic

    first, traffic = run()
    second, _ = run()
    for name in ("item_feature_embeddings", "user_feature_embeddings", "user_feature_biases"):
        np.testing.assert_array_equal(getattr(first, name), getattr(second, name))
    assert [r["epoch"] for r in first.history_] == [1, 2, 3, 4, 5]
    assert len(traffic) == 5 and all(r["item_rows"] > 0 and r["sent"] > 0 for r in traffic)
    # Every stepped row costs about its parameters and squared-gradient sums.
    row_bytes = 2 * 4 * (8 + 1)
    rows = traffic[-1]["item_rows"] + traffic[-1]["user_rows"]
    assert rows * row_bytes <= traffic[-1]["received"] <= rows * (row_bytes + 16) + 4096
    auc = evaluate(first, data.interactions)["auc"].mean()
    assert auc > 0.8
    first.fit_partial(data.interactions, data.user_features, data.item_features)  # goes on here
    assert len(first.history_) == 6


@pytest.mark.parametrize(
    ("loss", "schedule"), [("bpr", "adagrad"), ("warp-kos", "adagrad"), ("warp", "adadelta")]
)
def test_fit_other_losses(full_client, data, loss, schedule):
    model = od.fit(
        Velbrik(n_components=8, loss=loss, learning_schedule=schedule, random_state=0),
        data.interactions,
        client=full_client,
        epochs=3,
    )
    assert np.isfinite(model.item_feature_embeddings).all()
    assert evaluate(model, data.interactions)["auc"].mean() > 0.6


def test_fit_on_movielens_matches_one_process(full_client):
    folder = shared_data() / "ml-100k"
    if not folder.is_dir():
        pytest.skip(f"MovieLens 100K is not at {folder}")
    ml = load_movielens(folder)
    train, test = random_train_test_split(ml.interactions, 0.2, random_state=42)
    features = {"user_features": ml.user_features, "item_features": ml.item_features}

    def scores(model):
        result = evaluate(model, test, train, k=10)
        return result["auc"].mean(), result["precision"].mean()

    params = dict(
        n_components=64,
        loss="warp",
        learning_rate=0.08,
        item_alpha=1e-3,
        user_alpha=1e-3,
        random_state=42,
    )
    one = scores(Velbrik(**params).fit(train, **features, epochs=30))
    two = scores(od.fit(Velbrik(**params), train, **features, client=full_client, epochs=30))
    assert abs(two[0] - one[0]) < 0.01 and abs(two[1] - one[1]) < 0.01, (one, two)


def test_recommend_with_an_item_index(full_client, data, model):
    pytest.importorskip("faiss", reason="item indexes need faiss: pip install 'orvane[ann]'")
    users = np.arange(0, 300, 7)
    flat = model.item_index("flat")
    # A flat index gives exactly the lists of exact recommend; HNSW those of
    # the same search on one process.
    expected = model.recommend(users, 10, data.interactions)
    got = od.recommend(model, users, 10, data.interactions, full_client, block_size=9, index=flat)
    assert_same_lists(got, expected)
    hnsw = model.item_index("hnsw", m=8)
    expected = model.recommend(users, 10, data.interactions, index=hnsw)
    got = od.recommend(model, users, 10, data.interactions, full_client, block_size=9, index=hnsw)
    assert_same_lists(got, expected)
    other = Velbrik(n_components=8, loss="warp", random_state=1).fit(
        data.interactions, data.user_features, data.item_features, epochs=1
    )
    with pytest.raises(ValueError, match="built from other parameters"):
        od.recommend(other, users, 10, client=full_client, index=flat)
    with pytest.raises(TypeError, match="index must be an ItemIndex"):
        od.recommend(model, users, 10, client=full_client, index="flat")


# -- output folders, no positives, empty worker lists ------------------------------------


def read_parts(folder):
    pd = pytest.importorskip("pandas")
    names = sorted(os.listdir(folder))
    assert all(name.startswith("part-") and name.endswith(".parquet") for name in names), names
    return pd.concat([pd.read_parquet(os.path.join(folder, n)) for n in names], ignore_index=True)


def test_recommend_output_refuses_a_full_folder_and_replaces_it_whole(full_client, model, tmp_path):
    out = tmp_path / "out"
    users = np.arange(20)
    od.recommend(model, users, 3, client=full_client, output=out, block_size=2)  # 10 parts
    assert len(os.listdir(out)) == 10
    with pytest.raises(FileExistsError, match=r"not empty .* overwrite=True"):
        od.recommend(model, users, 3, client=full_client, output=out, block_size=10)
    assert len(os.listdir(out)) == 10
    # Replaced by the two parts of the new run: no older part is left to read twice.
    paths = od.recommend(
        model, users, 3, client=full_client, output=out, block_size=10, overwrite=True
    )
    assert sorted(os.listdir(out)) == ["part-00000.parquet", "part-00001.parquet"]
    assert [os.path.dirname(p) for p in paths] == [os.path.realpath(out)] * 2
    frame = read_parts(out)
    np.testing.assert_array_equal(frame["item"], model.recommend(users, 3)[0].ravel())
    assert os.listdir(tmp_path) == ["out"]  # no folder of the swap left beside it
    # A folder with anything but part files is never replaced.
    (out / "notes.txt").write_text("mine")
    with pytest.raises(FileExistsError, match=r"notes\.txt"):
        od.recommend(model, users, 3, client=full_client, output=out, overwrite=True)
    assert (out / "notes.txt").read_text() == "mine"


def test_a_retried_block_removes_the_partial_file_of_the_attempt_before(model, tmp_path):
    # The block's first attempt died while writing; its partial file stays
    # unless the attempt that finishes the block removes it.
    state = model._fitted_state()
    users = np.arange(6, dtype=np.int32)
    part = od._user_part(state, state.user_features[users])
    (tmp_path / "part-00000.parquet.1234.partial").write_bytes(b"half a file")
    path = str(tmp_path / "part-00000.parquet")
    assert od._recommend_block(od._Catalogue(model), users, part, None, None, 3, 1, path) == 18
    assert os.listdir(tmp_path) == ["part-00000.parquet"]


def test_output_with_a_missing_part_fails_and_leaves_the_folder(tmp_path):
    staging, out = tmp_path / "new", tmp_path / "out"
    staging.mkdir()
    out.mkdir()
    (out / "part-00000.parquet").write_bytes(b"an earlier run")
    (staging / "part-00000.parquet").write_bytes(b"this run")
    with pytest.raises(RuntimeError, match=r"wrote no part-00001\.parquet"):
        od._install(str(staging), str(out), 2)
    assert os.listdir(out) == ["part-00000.parquet"]
    (staging / "part-00001.parquet").write_bytes(b"this run")
    (staging / "part-00001.parquet.99.partial").write_bytes(b"a dead attempt")
    od._install(str(staging), str(out), 2)
    assert sorted(os.listdir(out)) == ["part-00000.parquet", "part-00001.parquet"]
    assert (out / "part-00000.parquet").read_bytes() == b"this run"
    assert sorted(os.listdir(tmp_path)) == ["out"]


def test_killed_worker_during_recommend_to_a_folder_leaves_all_parts_or_none(full_client, tmp_path):
    big = synthetic(n_users=6000, n_items=1500, random_state=1)
    model = Velbrik(n_components=64, random_state=0).fit(big.interactions, epochs=0)
    out = tmp_path / "out"
    watcher = kill_when(full_client, "_recommend_block", 3)
    try:
        paths = od.recommend(
            model, None, 10, big.interactions, full_client, output=out, block_size=50
        )
    except (distributed.KilledWorker, RuntimeError):
        paths = None
    watcher.join()
    if paths is None:
        assert os.listdir(tmp_path) == []  # nothing written, nothing left over
    else:
        assert sorted(os.listdir(out)) == [os.path.basename(p) for p in paths]
        frame = read_parts(out)
        expected = model.recommend(None, 10, big.interactions)[0]
        np.testing.assert_array_equal(frame["item"], expected[expected >= 0])
        assert os.listdir(tmp_path) == ["out"]


def test_evaluate_refuses_a_test_matrix_without_positives(full_client, data, model):
    empty = sp.csr_matrix(data.interactions.shape, dtype=np.float32)
    with pytest.raises(ValueError, match="no positive entry") as here:
        evaluate(model, empty)
    with pytest.raises(ValueError, match="no positive entry") as there:
        od.evaluate(model, empty, client=full_client)
    assert str(there.value) == str(here.value)
    # Explicit zeros are not positives either: a block holding only those is
    # not evaluated, as the one-process function leaves its users out.
    test = data.interactions.copy()
    test.data[: test.indptr[150]] = 0.0  # the first 150 users: stored zeros only
    expected = evaluate(model, test, k=5)
    got = od.evaluate(model, test, client=full_client, k=5, block_size=7)
    for key, values in expected.items():
        np.testing.assert_array_equal(got[key], values, err_msg=key)


def test_fit_on_an_empty_worker_list_says_so(full_client, data):
    with pytest.raises(ValueError, match="workers is empty"):
        od.fit(Velbrik(), data.interactions, client=full_client, workers=[])


def test_output_at_a_mount_point_is_written_inside_it(tmp_path, monkeypatch):
    # A mount point cannot be renamed, and its parent may be another file
    # system: the new parts are written inside it and moved in one by one.
    out = tmp_path / "mnt"
    out.mkdir()
    (out / "part-00000.parquet").write_bytes(b"an earlier run")
    (out / "part-00001.parquet").write_bytes(b"an earlier run")
    monkeypatch.setattr(os.path, "ismount", lambda path: os.fspath(path) == str(out))
    staging = od._new_folder(str(out), "new")
    assert os.path.dirname(staging) == str(out)
    with open(os.path.join(staging, "part-00000.parquet"), "wb") as fh:
        fh.write(b"this run")
    od._install(staging, str(out), 1)
    assert os.listdir(out) == ["part-00000.parquet"]
    assert (out / "part-00000.parquet").read_bytes() == b"this run"


def test_fit_als_equals_one_process(full_client):
    x = synthetic(n_users=150, n_items=90, random_state=5).interactions
    params = dict(n_components=6, loss="als", regularization=0.2, confidence=3.0, random_state=2)
    one = Velbrik(**params).fit(x, epochs=3)
    spread = od.fit(Velbrik(**params), x, client=full_client, epochs=3)
    for name in ("user_feature_embeddings", "item_feature_embeddings"):
        assert np.array_equal(getattr(spread, name), getattr(one, name))
    assert [r["epoch"] for r in spread.history_] == [1, 2, 3]
    with pytest.raises(ValueError, match="identity features only"):
        od.fit(Velbrik(**params), x, sp.eye(150, 4, format="csr"), client=full_client, epochs=1)
