"""GET /recommend answered before the framework: the same answers, refusals and metrics
as the framework's own route for the same query (in process, no server)."""

from __future__ import annotations

import asyncio
import json
from urllib.parse import parse_qsl

import pytest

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


async def answer(app, call, query):
    scope = {
        "type": "http",
        "method": "GET",
        "path": "/recommend",
        "raw_path": b"/recommend",
        "query_string": query,
        "headers": [(b"host", b"test")],
        "http_version": "1.1",
        "scheme": "http",
        "server": ("127.0.0.1", 80),
        "client": ("127.0.0.1", 1),
        "root_path": "",
        "app": app,
    }
    sent = []

    async def receive():
        return {"type": "http.request", "body": b"", "more_body": False}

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
