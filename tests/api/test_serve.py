"""orvane serve: the HTTP API against a server started on 127.0.0.1 at a free port."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import threading
import time
import urllib.parse

import numpy as np
import pytest
import scipy.sparse as sp

pytest.importorskip("fastapi")
pytest.importorskip("uvicorn")

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from tests.serving import Client, free_port, running, saved_model

pytestmark = pytest.mark.server

FUZZ = settings(
    max_examples=int(os.environ.get("ORVANE_FUZZ_EXAMPLES", "60")),
    deadline=None,
    suppress_health_check=list(HealthCheck),
    derandomize="ORVANE_FUZZ_EXAMPLES" not in os.environ,
    database=None,
)


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    path = tmp_path_factory.mktemp("serve") / "model.npz"
    model, data = saved_model(path)
    with running(path, watch_interval=None) as client:
        yield client, model, data


def q(**params):
    return urllib.parse.urlencode(params)


def ids(entries):
    return [e["item"] for e in entries]


def test_recommendations_are_the_models_own(served):
    """Concurrent requests (batched into shared native calls) get each user's own list,
    item for item and score for score, with what the user had left out."""
    client, model, data = served
    known = data.interactions
    expected_items, expected_scores = model.recommend(np.arange(60), n=12, exclude=known)
    results = {}

    def ask(user, n):
        results[user, n] = client.get(f"/recommend?{q(user=f'u{user}', n=n)}")

    threads = [threading.Thread(target=ask, args=(u, 5 + u % 8)) for u in range(60)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for (user, n), (status, body) in results.items():
        assert status == 200
        assert body["user"] == f"u{user}"
        assert ids(body["items"]) == [f"i{j}" for j in expected_items[user, :n]]
        assert [e["score"] for e in body["items"]] == expected_scores[user, :n].tolist()
        assert body["items"][0]["name"] == f"Item number {expected_items[user, 0]}"


def test_allow_and_block_lists(served):
    client, model, data = served
    best = model.recommend(3, n=3, exclude=data.interactions)[0][0]
    status, body = client.post("/recommend", {"user": "u3", "n": 3, "block": [f"i{best[0]}"]})
    assert status == 200
    assert ids(body["items"]) == [f"i{j}" for j in best[1:]] + [ids(body["items"])[2]]
    allow = [5, 9, 40, 41, 77]
    allow_ids = [f"i{j}" for j in allow]
    status, body = client.post(
        "/recommend", {"user": "u3", "n": 10, "allow": allow_ids, "block": ["i9"]}
    )
    candidates = np.setdiff1d(allow, np.r_[data.interactions[3].indices, 9])
    scores = model.predict(3, candidates)
    order = np.lexsort((candidates, -scores))
    assert ids(body["items"]) == [f"i{j}" for j in candidates[order]]
    assert [e["score"] for e in body["items"]] == scores[order].tolist()


def test_anonymous_user_from_a_list_of_items(served):
    client, model, _ = served
    given_items = [2, 17, 33]
    row = sp.csr_matrix((np.ones(3, np.float32), given_items, [0, 3]), shape=(1, 80))
    items, scores = model.recommend(model.fold_in(row), n=6, exclude=row)
    status, body = client.post(
        "/recommend/anonymous", {"items": [f"i{j}" for j in given_items], "n": 6}
    )
    assert status == 200
    assert ids(body["items"]) == [f"i{j}" for j in items[0]]
    assert [e["score"] for e in body["items"]] == scores[0].tolist()


def test_similar_items_and_explanations(served):
    client, model, data = served
    neighbours, cosines = model.similar_items(11, n=4)
    status, body = client.get("/similar?item=i11&n=4")
    assert status == 200
    assert ids(body["items"]) == [f"i{j}" for j in neighbours[0]]
    assert [e["cosine"] for e in body["items"]] == cosines[0].tolist()

    why = model.explain(
        4,
        11,
        user_feature_names=data.user_feature_names,
        item_feature_names=data.item_feature_names,
    )
    status, body = client.get("/explain?user=u4&item=i11&top=1000")
    assert status == 200
    assert body["score"] == why.score == model.predict(4, [11])[0]
    assert body["item_features"] == why.to_dict()["item_features"]
    # Cut to the largest parts, the rest is one part, so that the bars still add up.
    status, short = client.get("/explain?user=u4&item=i11&top=1")
    assert len(short["item_features"]) == 2
    total = (
        sum(p["value"] for p in short["item_features"]) + short["user_bias"] + short["item_bias"]
    )
    assert total == pytest.approx(why.score, abs=1e-5)


def test_a_new_item_scored_from_its_features(served):
    client, model, data = served
    names = data.item_feature_names
    features = {names[81]: 1.0, names[84]: 0.5}
    status, body = client.post("/explain/new-item", {"user": "u7", "features": features})
    assert status == 200
    row = sp.csr_matrix(([1.0, 0.5], [81, 84], [0, 2]), shape=(1, len(names)))
    assert body["score"] == model.predict(7, [0], item_features=row)[0]
    assert {p["name"] for p in body["item_features"]} == set(features)


def test_history_search_and_model_info(served):
    client, _, data = served
    status, body = client.get("/history?user=u5")
    assert body["count"] == data.interactions[5].nnz
    assert ids(body["items"]) == [f"i{j}" for j in data.interactions[5].indices]
    assert client.get("/users?q=u1&limit=3")[1]["users"] == ["u1", "u10", "u11"]
    assert client.get("/items?q=number%207&limit=2")[1]["items"][0]["item"] == "i7"
    info = client.get("/model")[1]
    assert (info["users"], info["items"], info["generation"]) == (60, 80, 1)
    assert client.get("/health") == (200, {"status": "ok"})
    assert client.get("/ready")[1]["ready"] is True
    status, page, kind = client.request("GET", "/")
    assert status == 200 and kind.startswith("text/html") and "orvane explorer" in page
    assert "://" not in page  # works offline: nothing is fetched from elsewhere


def test_openapi_schema_and_metrics(served):
    client, _, _ = served
    status, schema = client.get("/openapi.json")
    assert status == 200
    assert {"/recommend", "/recommend/anonymous", "/similar", "/explain", "/metrics"} <= set(
        schema["paths"]
    )
    client.get("/recommend?user=nobody")
    status, text, kind = client.request("GET", "/metrics")
    assert kind.startswith("text/plain")
    assert 'orvane_requests_total{method="GET",route="/recommend",status="404"}' in text
    assert 'orvane_request_errors_total{route="/recommend"}' in text
    assert 'orvane_request_seconds_bucket{route="/recommend",le="+Inf"}' in text
    assert "orvane_model_generation 1" in text


BAD_REQUESTS = [
    ("GET", "/recommend?user=nobody", None, 404, "unknown user id 'nobody'"),
    ("GET", "/recommend", None, 422, "user: Field required"),
    ("GET", "/recommend?user=u1&n=0", None, 422, "n: Input should be greater than"),
    ("GET", "/recommend?user=u1&n=5000", None, 422, "n: at most 1000"),
    ("GET", "/recommend?user=u1&n=ten", None, 422, "n: Input should be a valid integer"),
    ("POST", "/recommend", {"user": "u1", "block": ["i999"]}, 404, "unknown item id 'i999'"),
    ("POST", "/recommend", {"user": "u1", "allow": ["i1"] * 1001}, 422, "allow: at most 1000"),
    ("POST", "/recommend", {"user": True}, 422, "user"),
    ("POST", "/recommend", {"user": "u1", "colour": "red"}, 422, "Extra inputs"),
    ("POST", "/recommend", "[1, 2", 422, "JSON decode error"),
    ("POST", "/recommend/anonymous", {"items": ["nope"]}, 404, "unknown item id"),
    ("POST", "/recommend/anonymous", {"items": ["i1"] * 101}, 422, "items: at most 100"),
    ("POST", "/explain/new-item", {"user": "u1", "features": {"no such": 1}}, 404, "unknown item"),
    ("POST", "/explain/new-item", {"user": "u1", "features": {}}, 422, "at least one"),
    ("GET", "/similar?item=i1&n=-3", None, 422, "n: Input should be greater"),
    ("GET", "/explain?user=u1", None, 422, "item: Field required"),
    ("GET", "/no/such/path", None, 404, "no such endpoint"),
    ("DELETE", "/recommend", None, 405, "not allowed"),
    ("POST", "/recommend", "x" * 70_000, 413, "larger than 65536 bytes"),
]


@pytest.mark.parametrize("method, path, body, status, message", BAD_REQUESTS)
def test_bad_requests_get_a_clear_4xx(served, method, path, body, status, message):
    client = served[0]
    raw = body if isinstance(body, str) else None
    got, data, kind = client.request(method, path, body=None if raw else body, raw=raw)
    assert got == status
    assert kind.startswith("application/json")
    assert message in data["error"]
    assert "Traceback" not in data["error"]


def test_chunked_body_over_the_limit_is_refused(served):
    client = served[0]
    conn = client.connection()
    conn.putrequest("POST", "/recommend")
    conn.putheader("Transfer-Encoding", "chunked")
    conn.putheader("content-type", "application/json")
    conn.endheaders()
    chunk = b"x" * 20_000
    for _ in range(4):
        conn.send(b"%x\r\n%s\r\n" % (len(chunk), chunk))
    conn.send(b"0\r\n\r\n")
    response = conn.getresponse()
    assert response.status == 413
    response.read()
    conn.close()
    client.local.conn = None


# Anything a client may send: ids of every shape, numbers out of range, odd types.
anything = st.recursive(
    st.none() | st.booleans() | st.integers(-(2**70), 2**70) | st.floats() | st.text(max_size=30),
    lambda inner: (
        st.lists(inner, max_size=4) | st.dictionaries(st.text(max_size=8), inner, max_size=4)
    ),
    max_leaves=8,
)
ids_or_anything = st.sampled_from(["u1", "u59", "i3", "i79", "", "0", "-1"]) | anything
query_value = st.text(max_size=12) | st.integers(-5, 2000).map(str) | st.sampled_from(["u1", "i2"])
GET_ROUTES = [
    "/recommend",
    "/similar",
    "/explain",
    "/history",
    "/users",
    "/items",
    "/item-features",
]
POST_ROUTES = ["/recommend", "/recommend/anonymous", "/explain/new-item"]


@FUZZ
@given(
    route=st.sampled_from(GET_ROUTES),
    params=st.dictionaries(
        st.sampled_from(["user", "item", "n", "q", "limit", "top", "exclude_known", "x"]),
        query_value,
        max_size=5,
    ),
)
def test_fuzz_get_endpoints_never_fail(served, route, params):
    status, data = served[0].get(f"{route}?{q(**params)}")
    assert status < 500, data
    if status >= 400:
        assert isinstance(data["error"], str)


@FUZZ
@given(
    route=st.sampled_from(POST_ROUTES),
    body=st.fixed_dictionaries(
        {},
        optional={
            "user": ids_or_anything,
            "items": st.lists(ids_or_anything, max_size=5) | anything,
            "n": st.integers(-3, 3000) | anything,
            "allow": st.lists(ids_or_anything, max_size=5) | anything,
            "block": st.lists(ids_or_anything, max_size=5) | anything,
            "exclude_known": anything,
            "features": st.dictionaries(st.sampled_from(["genre", "item:3", "x"]), st.floats())
            | anything,
            "top": anything,
        },
    )
    | anything,
)
def test_fuzz_post_endpoints_never_fail(served, route, body):
    try:
        raw = json.dumps(body)
    except ValueError:
        raw = "{}"
    status, data = served[0].post(route, raw=raw)
    assert status < 500, data
    if status >= 400:
        assert isinstance(data["error"], str)


def test_hot_reload_under_concurrent_requests(tmp_path):
    """Requests in flight finish on the model they started with, a bad file is refused
    while the old model keeps serving, and no request fails."""
    path = tmp_path / "model.npz"
    first, _ = saved_model(tmp_path / "a.npz", seed=0)
    second, _ = saved_model(tmp_path / "b.npz", seed=1, epochs=5)
    (tmp_path / "bad.npz").write_bytes(b"not a model at all")
    shutil.copy(tmp_path / "a.npz", path)
    lists = {}
    for name, model in (("a", first), ("b", second)):
        items, _ = model.recommend(np.arange(60), n=5)
        lists[name] = [[f"i{j}" for j in row] for row in items]
    failures, answers = [], []
    stop = threading.Event()

    with running(path, watch_interval=None) as client:

        def hammer(offset):
            local = Client(client.port)
            k = offset
            while not stop.is_set():
                user = k % 60
                status, body = local.get(f"/recommend?user=u{user}&n=5&exclude_known=false")
                if status != 200:
                    failures.append((status, body))
                else:
                    answers.append((user, body["generation"], ids(body["items"])))
                k += 7

        threads = [threading.Thread(target=hammer, args=(j,)) for j in range(4)]
        for t in threads:
            t.start()
        generations = {1: "a"}

        def answered_after(count):
            """Wait until the hammering threads got answers beyond the first ``count``."""
            deadline = time.monotonic() + 30
            while len(answers) < count + 20 and not failures:
                assert time.monotonic() < deadline, "the requests stopped being answered"
                time.sleep(0.01)

        for source in ["b", "bad", "a", "bad", "b"]:
            answered_after(len(answers))  # some requests on the model being replaced
            tmp = tmp_path / "incoming.npz"
            shutil.copy(tmp_path / f"{source}.npz", tmp)
            os.replace(tmp, path)  # as Velbrik.save replaces a file
            status, body = client.post("/admin/reload")
            if source == "bad":
                assert status == 409 and "not a valid orvane model file" in body["error"]
            else:
                assert status == 200
                generations[body["generation"]] = source
        answered_after(len(answers))
        stop.set()
        for t in threads:
            t.join()
        assert client.get("/ready")[1]["generation"] == 4

    assert failures == []
    assert {g for _, g, _ in answers} == set(generations)
    for user, generation, items in answers:
        assert items == lists[generations[generation]][user]


def test_serve_command_with_two_workers(tmp_path):
    """``orvane serve`` from a saved model, in one command; a bad file stops it at once."""
    path = tmp_path / "model.npz"
    saved_model(path)
    port = free_port()
    command = [sys.executable, "-m", "orvane", "serve", str(path), "--port", str(port)]
    server = subprocess.Popen(
        [*command, "--workers", "2"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT
    )
    try:
        client = Client(port)
        deadline = time.monotonic() + 60
        while True:
            try:
                status, body = client.get("/recommend?user=u1&n=3")
                break
            except OSError:
                assert server.poll() is None, server.stdout.read().decode()
                assert time.monotonic() < deadline, "the server did not answer"
                time.sleep(0.2)
        assert status == 200 and len(body["items"]) == 3
    finally:
        server.terminate()
        server.wait(30)
    bad = tmp_path / "bad.npz"
    bad.write_text("nope")
    result = subprocess.run(
        [sys.executable, "-m", "orvane", "serve", str(bad), "--port", str(port)],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert result.returncode == 1
    assert "is not a valid orvane model file" in result.stderr
    assert "Traceback" not in result.stderr


def test_ids_come_from_the_model_when_it_has_them(tmp_path):
    """The service's one adapter of raw ids: the model's own ids (as fitted from a data
    set) win over the metadata; a matrix fit, or a model whose id attributes refuse,
    falls back to it."""
    from orvane import Velbrik
    from orvane.data import from_dataframe
    from orvane.serve._served import Served

    path = tmp_path / "model.npz"
    saved_model(path)
    served = Served(Velbrik.load(path), 1, str(path), None)  # a matrix fit: the metadata's
    assert served.users.id(4) == "u4" and served.items.position("i9") == 9
    data = from_dataframe({"user": [1004, 1003, 1004], "item": ["b", "a", "c"]}, "user", "item")
    model = Velbrik(n_components=2, random_state=0).fit(data, epochs=1)
    model.metadata = {"user_ids": np.array(["x", "y"]), "item_ids": np.array(["p", "q", "r"])}
    served = Served(model, 1, str(path), None)
    row = int(model.by_id.user_positions(1004)[0])
    assert served.users.position("1004") == served.users.position(1004) == row
    assert [served.items.id(j) for j in served.known_row(row)] == ["b", "c"]
    assert served.item_names is None

    class WithoutIds(Velbrik):
        @property
        def has_ids_(self):
            raise ValueError("this model file has no ids; fit it again")

    old = WithoutIds.load(path)
    served = Served(old, 1, str(path), None)
    assert served.users.id(4) == "u4" and served.items.position("i9") == 9
