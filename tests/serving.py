"""A served model for the serving tests: a small hybrid model file, a server on
127.0.0.1 at a free port that the test starts and stops, and a plain HTTP client."""

from __future__ import annotations

import contextlib
import http.client
import json
import socket
import threading
import time

import numpy as np

from orvane import Velbrik
from orvane.datasets import synthetic


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return int(s.getsockname()[1])


def saved_model(path, seed=0, epochs=3):
    """A hybrid model with raw string ids, names and known items, saved at ``path``."""
    data = synthetic(n_users=60, n_items=80, n_user_features=5, n_item_features=7, random_state=0)
    model = Velbrik(n_components=8, random_state=seed)
    model.fit(
        data.interactions,
        user_features=data.user_features,
        item_features=data.item_features,
        epochs=epochs,
    )
    known = data.interactions
    model.metadata = {
        "user_ids": np.array([f"u{j}" for j in range(60)]),
        "item_ids": np.array([f"i{j}" for j in range(80)]),
        "item_names": np.array([f"Item number {j}" for j in range(80)]),
        "train_indptr": known.indptr,
        "train_indices": known.indices,
        "user_feature_names": np.array(data.user_feature_names),
        "item_feature_names": np.array(data.item_feature_names),
    }
    model.save(path)
    return model, data


@contextlib.contextmanager
def running(path, **options):
    """A server of the model file ``path`` in a thread of this process, stopped on exit."""
    import uvicorn

    from orvane.serve import create_app

    port = free_port()
    app = create_app(str(path), **options)
    config = uvicorn.Config(app, host="127.0.0.1", port=port, log_level="error", lifespan="on")
    server = uvicorn.Server(config)
    thread = threading.Thread(target=server.run, daemon=True)
    thread.start()
    deadline = time.monotonic() + 20
    while not server.started:
        if time.monotonic() > deadline or not thread.is_alive():
            raise RuntimeError("the test server did not start")
        time.sleep(0.01)
    try:
        yield Client(port)
    finally:
        server.should_exit = True
        thread.join(10)


class Client:
    """JSON over HTTP/1.1 to 127.0.0.1:port, one connection per thread."""

    def __init__(self, port: int) -> None:
        self.port = port
        self.local = threading.local()

    def connection(self) -> http.client.HTTPConnection:
        if getattr(self.local, "conn", None) is None:
            self.local.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        return self.local.conn

    def request(self, method, path, body=None, raw=None, headers=None):
        """``(status, parsed JSON or text, content type)``."""
        payload = raw if raw is not None else (None if body is None else json.dumps(body))
        all_headers = {"content-type": "application/json", **(headers or {})}
        for attempt in range(2):
            conn = self.connection()
            try:
                conn.request(method, path, body=payload, headers=all_headers)
                response = conn.getresponse()
                data = response.read()
                break
            except (ConnectionError, http.client.HTTPException):
                conn.close()
                self.local.conn = None
                if attempt:
                    raise
        kind = response.getheader("content-type", "")
        text = data.decode()
        return (
            response.status,
            json.loads(text) if kind.startswith("application/json") else text,
            kind,
        )

    def get(self, path):
        status, data, _ = self.request("GET", path)
        return status, data

    def post(self, path, body=None, raw=None):
        status, data, _ = self.request("POST", path, body=body, raw=raw)
        return status, data
