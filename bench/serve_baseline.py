"""The service a team would write by hand, the peer of bench_serve.py.

A minimal FastAPI endpoint over the model's user and item vectors and biases
(exported by bench_serve.py to the .npz named by ORVANE_BASELINE_VECTORS):
score every item with NumPy, set the user's known items to -inf, take the
best ``n`` with ``argpartition`` and sort them.  Run by bench_serve.py as
``uvicorn serve_baseline:app --workers N``.
"""

from __future__ import annotations

import json
import os

import numpy as np
from fastapi import FastAPI, HTTPException
from fastapi.responses import Response

_data = np.load(os.environ["ORVANE_BASELINE_VECTORS"])
USERS, USER_BIASES = _data["user_vectors"], _data["user_biases"]
ITEMS, ITEM_BIASES = _data["item_vectors"], _data["item_biases"]
KNOWN_INDPTR, KNOWN_INDICES = _data["known_indptr"], _data["known_indices"]
ITEM_IDS = _data["item_ids"].tolist()
POSITION = {user: j for j, user in enumerate(_data["user_ids"].tolist())}

app = FastAPI()


@app.get("/recommend")
def recommend(user: str, n: int = 10) -> Response:
    if user not in POSITION:
        raise HTTPException(404, f"unknown user {user!r}")
    u = POSITION[user]
    scores = ITEMS @ USERS[u] + ITEM_BIASES + USER_BIASES[u]
    scores[KNOWN_INDICES[KNOWN_INDPTR[u] : KNOWN_INDPTR[u + 1]]] = -np.inf
    top = np.argpartition(-scores, n)[:n]
    top = top[np.argsort(-scores[top], kind="stable")]
    items = [{"item": ITEM_IDS[j], "score": float(scores[j])} for j in top]
    return Response(json.dumps({"user": user, "items": items}), media_type="application/json")
