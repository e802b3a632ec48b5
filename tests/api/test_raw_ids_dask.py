"""orvane.distributed.recommend in raw ids (by_id=True), returned and as Parquet parts."""

import logging

import numpy as np
import pytest
import scipy.sparse as sp

distributed = pytest.importorskip(
    "distributed", reason="the Dask tests need distributed: pip install 'orvane[dask]'"
)
pd = pytest.importorskip("pandas")
pytest.importorskip("pyarrow")

from orvane import Velbrik  # noqa: E402
from orvane import distributed as od  # noqa: E402
from orvane.data import RecData  # noqa: E402


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(
        n_workers=1,
        threads_per_worker=2,
        processes=False,
        dashboard_address=None,
        silence_logs=logging.CRITICAL,
    )
    client = distributed.Client(cluster, set_as_default=False)
    try:
        yield client
    finally:
        client.close()
        cluster.close()


@pytest.fixture(scope="module")
def fitted():
    rng = np.random.default_rng(1)
    x = sp.csr_matrix((rng.random((60, 30)) < 0.2).astype(np.float32))
    data = RecData(x, 900 - np.arange(60), [f"item {i}" for i in range(30)])
    return data, Velbrik(n_components=6, random_state=0).fit(data, epochs=2)


def test_recommend_by_id_matches_the_model(client, fitted, tmp_path):
    data, model = fitted
    users = [data.users[7], data.users[0], data.users[59]]
    frame = od.recommend(model, users, n=4, client=client, block_size=2, by_id=True)
    expected = model.by_id.recommend(users, n=4)
    assert frame["user"].tolist() == expected.user.tolist()
    assert frame["item"].tolist() == expected.item.tolist()
    np.testing.assert_array_equal(frame["score"], expected.score)

    paths = od.recommend(
        model, n=3, client=client, block_size=25, by_id=True, output=tmp_path / "recs"
    )
    parts = pd.concat([pd.read_parquet(path) for path in paths], ignore_index=True)
    whole = model.by_id.recommend_all(n=3)
    assert parts["user"].tolist() == whole["user"].tolist()
    assert parts["item"].tolist() == whole["item"].tolist()


def test_recommend_by_id_refuses_positions_and_features(client, fitted):
    _data, model = fitted
    with pytest.raises(KeyError):
        od.recommend(model, [0], client=client, by_id=True)  # a position, not a raw id
    with pytest.raises(ValueError, match="user_features"):
        od.recommend(model, client=client, by_id=True, user_features=sp.identity(60, format="csr"))
