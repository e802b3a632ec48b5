"""GET /recommend answered before the framework: the same answers, refusals and metrics
as the framework's own route for the same query; anonymous users selected from the
packed catalogue: the model's own lists (in process, no server)."""

from __future__ import annotations

import asyncio
import json
from urllib.parse import parse_qsl

import numpy as np
import pytest
import scipy.sparse as sp

pytest.importorskip("fastapi")

from fastapi import FastAPI

from orvane.serve import create_app
from orvane.serve._app import query_parameters
from tests.serving import saved_model

QUERIES = [
    b"user=u1",
    b"user=u2&n=3",
    b"n=4&user=u3&exclude_known=false",
    b"user=u1&user=u2&n=2",  # the last of a repeated name
    b"user=u%32&n=%35",  # escaped
    b"user=u1&n=+7",
    b"user=u1&exclude_known=",
    b"user=u1&&n=2&flag",
    b"user=nobody",
    b"",
    b"user=u1&n=0",
    b"user=u1&n=5000",
    b"user=u1&n=ten",
    b"user=u1&exclude_known=maybe",
    b"user=" + b"x" * 300,
    b"user=%ff%fe",
    b"=u1&user",
]


@pytest.mark.parametrize("query", [*QUERIES, b"a=b=c&%20x=+y+", b"a;b=c"])
def test_query_parameters_read_as_the_framework_reads_them(query):
    expected = dict(parse_qsl(query.decode("latin-1"), keep_blank_values=True))
    assert query_parameters(query) == expected


async def answer(app, call, query, path="/recommend", body=None):
    scope = {
        "type": "http",
        "method": "GET" if body is None else "POST",
        "path": path,
        "raw_path": path.encode(),
        "query_string": query,
        "headers": [(b"host", b"test"), (b"content-type", b"application/json")],
        "http_version": "1.1",
        "scheme": "http",
        "server": ("127.0.0.1", 80),
        "client": ("127.0.0.1", 1),
        "root_path": "",
        "app": app,
    }
    sent = []

    async def receive():
        data = b"" if body is None else json.dumps(body).encode()
        return {"type": "http.request", "body": data, "more_body": False}

    async def send(message):
        sent.append(message)

    await call(scope, receive, send)
    start = next(m for m in sent if m["type"] == "http.response.start")
    body = b"".join(m.get("body", b"") for m in sent if m["type"] == "http.response.body")
    headers = dict(start["headers"])
    assert headers[b"content-type"] == b"application/json"
    assert int(headers[b"content-length"]) == len(body)
    return start["status"], json.loads(body)


def test_fast_path_answers_as_the_framework(tmp_path):
    path = tmp_path / "m.npz"
    saved_model(path)
    app = create_app(str(path), watch_interval=None)

    statuses: dict[int, int] = {}

    async def both():
        async with app.router.lifespan_context(app):
            for query in QUERIES:
                fast = await answer(app, app, query)
                framework = await answer(app, lambda *a: FastAPI.__call__(app, *a), query)
                assert fast == framework, query
                assert fast[0] < 500
                statuses[fast[0]] = statuses.get(fast[0], 0) + 2

    asyncio.run(both())
    assert set(statuses) == {200, 404, 422}
    text = app.state.holder.metrics.text()
    for status, count in statuses.items():  # both roads count under the same labels
        assert f'route="/recommend",status="{status}"}} {count}\n' in text


@pytest.mark.parametrize(
    "given, n, exclude_given, block",
    [
        ([2, 17, 33], 6, True, []),
        ([2, 17, 33], 6, False, [5, 2]),
        ([40], 200, True, [0, 1, 79]),  # more slots than items
        ([], 4, True, []),  # no items: the representation of no history
    ],
)
def test_anonymous_lists_are_the_models_own(tmp_path, given, n, exclude_given, block):
    path = tmp_path / "m.npz"
    model, _ = saved_model(path)
    app = create_app(str(path), watch_interval=None)
    row = sp.csr_matrix((np.ones(len(given), np.float32), given, [0, len(given)]), shape=(1, 80))
    skip = sorted(set(given if exclude_given else []) | set(block))
    exclude = sp.csr_matrix((np.ones(len(skip), np.float32), skip, [0, len(skip)]), shape=(1, 80))
    items, scores = model.recommend(model.fold_in(row), n=n, exclude=exclude)
    body = {
        "items": [f"i{j}" for j in given],
        "n": n,
        "exclude_given": exclude_given,
        "block": [f"i{j}" for j in block],
    }

    async def post():
        async with app.router.lifespan_context(app):
            return await answer(app, app, b"", "/recommend/anonymous", body)

    status, data = asyncio.run(post())
    assert status == 200
    kept = items[0] >= 0
    assert [e["item"] for e in data["items"]] == [f"i{j}" for j in items[0][kept]]
    assert [e["score"] for e in data["items"]] == scores[0][kept].tolist()
