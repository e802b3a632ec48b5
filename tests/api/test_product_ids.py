"""Raw ids, the least-squares loss and serving as one product: a model fitted from a
data set answers in its raw ids through ``by_id``, ``explain``, HTTP and the CLI."""

from __future__ import annotations

import io
import subprocess
import sys
import time
import urllib.parse

import numpy as np
import pytest
import scipy.sparse as sp

from orvane import Velbrik
from orvane.data import from_dataframe

N_USERS, N_ITEMS = 30, 40


def plays():
    """String user ids; integer item ids that are not the positions (nor in order);
    counts 1..4, so that the least-squares weights are not all one."""
    rng = np.random.default_rng(3)
    users, items, counts = [], [], []
    for u in range(N_USERS):
        for j in rng.choice(N_ITEMS, 6, replace=False):
            users.append(f"user-{u}")
            items.append(int(1000 - 7 * j))
            counts.append(int(rng.integers(1, 5)))
    return {"user": users, "item": items, "plays": counts}


@pytest.fixture(scope="module")
def als():
    data = from_dataframe(plays(), "user", "item", "plays")
    model = Velbrik(loss="als", n_components=6, regularization=2.0, confidence=2.0, random_state=0)
    return model.fit(data, sample_weight=data.weights, epochs=8), data


def reference_parts(model, data, user, item):
    """The least-squares history split in plain NumPy: c_j * y_j . W^-1 y_item."""
    y = model.item_feature_embeddings.astype(np.float64)  # identity features, no biases
    row = data.weights[model.by_id.user_positions(user)[0]]
    c = 1.0 + model.confidence * row.data.astype(np.float64)
    yh = y[row.indices]
    w = y.T @ y + (yh.T * (c - 1.0)) @ yh + model.regularization * np.eye(y.shape[1])
    target = y[model.by_id.item_positions(item)[0]]
    parts = c * (yh @ np.linalg.solve(w, target))
    return dict(zip(model.items_.ids[row.indices].tolist(), parts, strict=True))


def test_explain_by_raw_id_splits_the_score_by_history(als, tmp_path):
    model, data = als
    user, item = "user-4", int(model.items_.ids[5])
    why = model.by_id.explain(user, item)
    row, col = model.by_id.user_positions(user)[0], model.by_id.item_positions(item)[0]
    assert why.score == float(model.predict(row, col)[0])
    parts = dict(zip(why.history.names, why.history.values, strict=True))
    rest = parts.pop("(rest)")
    expected = reference_parts(model, data, user, item)
    assert set(parts) == {str(k) for k in expected}
    for raw, value in expected.items():
        assert parts[str(raw)] == pytest.approx(value, rel=1e-9, abs=1e-12)
    assert sum(parts.values()) + rest == pytest.approx(why.dot, abs=1e-6)
    assert why.user_bias == why.item_bias == 0.0
    assert why.score == pytest.approx(why.dot, abs=1e-5)
    # The weights of the fit travel with the model file, and given interactions still win.
    model.save(tmp_path / "m.npz")
    loaded = Velbrik.load(tmp_path / "m.npz")
    again = loaded.by_id.explain(user, item).history
    assert again.names == why.history.names and np.array_equal(again.values, why.history.values)
    ones = model.explain(row, col, interactions=data.interactions).history
    assert not np.allclose(sorted(ones.values), sorted(why.history.values))
    with pytest.raises(KeyError, match="nobody"):
        model.by_id.explain("nobody", item)
    with pytest.raises(KeyError):
        model.by_id.explain(user, 5)  # a position, not a raw item id


def test_served_model_answers_in_its_raw_ids(als, tmp_path):
    pytest.importorskip("fastapi")
    pytest.importorskip("uvicorn")
    from tests.serving import running

    model, data = als
    path = tmp_path / "m.npz"
    model.save(path)
    q = urllib.parse.urlencode
    with running(path, watch_interval=None) as client:
        status, body = client.get(f"/recommend?{q({'user': 'user-7', 'n': 5})}")
        assert status == 200 and body["user"] == "user-7"
        expected = model.by_id.recommend("user-7", n=5)
        assert [e["item"] for e in body["items"]] == expected.item.tolist()
        assert [e["score"] for e in body["items"]] == expected.score.tolist()
        known = set(model.items_.ids[data.interactions[7].indices].tolist())
        assert not known & {e["item"] for e in body["items"]}
        status, body = client.get(f"/explain?{q({'user': 'user-7', 'item': expected.item[0]})}")
        assert status == 200 and body["item"]["item"] == int(expected.item[0])
        history = {p["name"] for p in body["history"]} - {"(rest)"}
        assert history == {str(k) for k in known}
        assert sum(p["value"] for p in body["history"]) == pytest.approx(body["dot"], abs=1e-6)
        status, body = client.get(f"/similar?{q({'item': expected.item[0], 'n': 3})}")
        assert status == 200
        similar = model.by_id.similar_items(int(expected.item[0]), n=3)
        assert [e["item"] for e in body["items"]] == similar.neighbour.tolist()
        assert client.get(f"/recommend?{q({'user': 'user-99'})}")[0] == 404
        assert client.get(f"/explain?{q({'user': 'user-7', 'item': 5})}")[0] == 404


def test_cli_trains_als_then_serves_and_exports_by_raw_id(tmp_path):
    """``train --loss als --save``, ``recommend --all --output x.parquet`` and ``serve``."""
    pytest.importorskip("pyarrow")
    pd = pytest.importorskip("pandas")
    from orvane.cli import main

    csv = tmp_path / "plays.csv"
    pd.DataFrame(plays()).to_csv(csv, index=False)
    model_path, recs_path = tmp_path / "m.npz", tmp_path / "recs.parquet"
    argv = ["train", "--interactions", str(csv), "--weight-col", "plays", "--loss", "als",
            "--components", "6", "--epochs", "3", "--test-fraction", "0", "--no-progress",
            "--save", str(model_path)]  # fmt: skip
    assert main(argv, out=io.StringIO()) == 0
    kos = ["warp-kos" if a == "als" else a for a in argv]  # it weighs no positive: refused
    assert main(kos, out=io.StringIO()) == 1
    argv = ["recommend", "--model", str(model_path), "--all", "--n", "4", "--output",
            str(recs_path)]  # fmt: skip
    assert main(argv, out=io.StringIO()) == 0
    model = Velbrik.load(model_path)
    assert model.loss == "als" and model.has_ids_
    recs = pd.read_parquet(recs_path)
    expected = model.by_id.recommend_all(n=4)
    assert recs["user"].tolist() == expected["user"].tolist()
    assert recs["item"].tolist() == expected["item"].tolist()
    assert set(recs["user"]) == {f"user-{u}" for u in range(N_USERS)}
    # --weight-col weighs the positives: the history split uses the plays.
    from orvane.datasets import load_interactions

    weights = load_interactions(csv, "user", "item", "plays").weights
    item = expected["item"].iloc[0]
    row, col = model.users_.position("user-0"), model.items_.position(item)
    kept = model.by_id.explain("user-0", item).history
    given = model.explain(row, col, interactions=weights).history
    assert kept.names == given.names and np.array_equal(kept.values, given.values)

    from tests.serving import Client, free_port

    port = free_port()
    server = subprocess.Popen(
        [sys.executable, "-m", "orvane", "serve", str(model_path), "--port", str(port)],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
    )
    try:
        client, deadline = Client(port), time.monotonic() + 30
        while True:
            try:
                status, body = client.get("/recommend?user=user-2&n=4")
                break
            except OSError:
                assert server.poll() is None, server.stderr.read().decode()
                assert time.monotonic() < deadline, "the server did not start"
                time.sleep(0.1)
        assert status == 200
        first = expected[expected["user"] == "user-2"]
        assert [e["item"] for e in body["items"]] == first["item"].tolist()
        status, body = client.get(f"/explain?user=user-2&item={first['item'].iloc[0]}")
        assert status == 200 and body["history"]
    finally:
        server.terminate()
        server.wait(10)


def test_feature_names_come_from_the_data_set(tmp_path):
    """A hybrid fit on a data set names its features in explanations, after a save and
    when served; names that do not fit the columns used are not kept."""
    from orvane.datasets import synthetic
    from orvane.serve._served import load_served

    data = synthetic(n_users=20, n_items=30, n_user_features=3, n_item_features=4, random_state=0)
    model = Velbrik(n_components=4, random_state=0).fit(data, epochs=1)
    model.save(tmp_path / "m.npz")
    loaded = Velbrik.load(tmp_path / "m.npz")
    for m in (model, loaded):
        why = m.explain(2, 5)
        assert set(why.item_features.names) <= set(data.item_feature_names)
        assert "item:5" in why.item_features.names and "user:2" in why.user_features.names
    served = load_served(str(tmp_path / "m.npz"), 1)
    assert served.item_feature_names == list(data.item_feature_names)
    # Other features as wide as the data set's: its names would be wrong, so not kept.
    other = sp.eye(30, 34, format="csr", dtype=np.float32)
    plain = Velbrik(n_components=4, random_state=0).fit(data, item_features=other, epochs=1)
    assert all(n.startswith("item feature ") for n in plain.explain(2, 5).item_features.names)
