"""The HTTP application: JSON endpoints, the explorer page, metrics and hot reload."""

from __future__ import annotations

import asyncio
import contextlib
import json
import math
import signal
import time
from importlib import resources
from typing import TYPE_CHECKING, Annotated, Any
from urllib.parse import parse_qsl

import numpy as np
import scipy.sparse as sp
from fastapi import Body, FastAPI, Query, Request
from fastapi.exceptions import RequestValidationError
from fastapi.responses import HTMLResponse, PlainTextResponse, Response
from pydantic import BaseModel, ConfigDict, Field, StrictInt, StrictStr
from starlette.routing import Route

from orvane._core.checks import check_num_threads
from orvane.serve._metrics import Metrics, MetricsMiddleware
from orvane.serve._served import Served, UnknownId, file_stat, load_served

if TYPE_CHECKING:
    from collections.abc import AsyncIterator, Awaitable, Callable, Mapping, MutableMapping

    from orvane._core.hints import Array

__all__ = ["Limits", "create_app"]

# A raw id in JSON: an int or a short string (never a bool or a float).
RawId = Annotated[StrictInt | Annotated[StrictStr, Field(min_length=1, max_length=256)], "id"]


class Limits(BaseModel):  # type: ignore[misc]  # pydantic is Any to the type check
    """What one request may ask for."""

    max_n: int = 1000
    max_list: int = 1000
    # Folding in costs about 30 x items x catalogue multiply-adds (WARP, BPR).
    max_anonymous_items: int = 100
    max_body: int = 64 * 1024
    max_batch: int = 64


class ApiError(Exception):
    """A request the service refuses: ``status`` and a message for the client."""

    def __init__(self, status: int, message: str) -> None:
        super().__init__(message)
        self.status, self.message = status, message


def encode(content: Any) -> bytes:
    return json.dumps(content, allow_nan=False).encode()


def ok(content: Any) -> Response:
    return Response(encode(content), media_type="application/json")


def error(status: int, message: str) -> Response:
    return Response(
        json.dumps({"error": message}).encode(), status_code=status, media_type="application/json"
    )


def refusal(err: Exception) -> tuple[int, str]:
    """The status and message that answer a request which raised ``err``."""
    if isinstance(err, ApiError):
        return err.status, err.message
    if isinstance(err, UnknownId):
        return 404, str(err.args[0]) if err.args else "unknown id"
    if isinstance(err, (ValueError, TypeError)):
        return 400, " ".join(str(err).split())
    if isinstance(err, MemoryError):
        return 503, "not enough memory for this request; ask for less"
    return 500, "internal error"


def query_parameters(query: bytes) -> dict[str, str]:
    """The parameters of a raw query string as the framework reads them (blank values
    kept, the last of a repeated name wins), without its machinery when nothing is
    escaped."""
    text = query.decode("latin-1")
    if "%" in text or "+" in text:
        return dict(parse_qsl(text, keep_blank_values=True))
    params = {}
    for field in text.split("&"):
        if field:
            name, _, value = field.partition("=")
            params[name] = value
    return params


class Service(FastAPI):  # type: ignore[misc]  # fastapi is Any to the type check
    """The application: ``GET /recommend``, the hot path, is answered by ``fast``
    before the framework's middleware and routing; everything else by the framework."""

    fast: Callable[[MutableMapping[str, Any], Any, Any], Awaitable[None]] | None = None

    async def __call__(self, scope: MutableMapping[str, Any], receive: Any, send: Any) -> None:
        if (
            self.fast is not None
            and scope["type"] == "http"
            and scope["method"] == "GET"
            and scope["path"] == "/recommend"
            and not scope.get("root_path")
        ):
            await self.fast(scope, receive, send)
        else:
            await super().__call__(scope, receive, send)


class Holder:
    """The current generation, the reload machinery and the top-n batcher of one process."""

    def __init__(self, path: str, served: Served, limits: Limits, metrics: Metrics) -> None:
        self.path, self.current, self.limits, self.metrics = path, served, limits, metrics
        self.refused_stat: Any = None
        self.last_error: str | None = None
        self.queue: list[tuple[Served, int, Array, int, asyncio.Future[Any]]] = []
        self.wake: asyncio.Event | None = None
        self.lock: asyncio.Lock | None = None
        metrics.generation = served.generation

    async def reload(self) -> dict[str, Any]:
        """Read the configured file afresh; keep the old model if the file is refused."""
        assert self.lock is not None
        async with self.lock:
            try:
                served = await asyncio.to_thread(
                    load_served, self.path, self.current.generation + 1, self.current.threads
                )
            except Exception as err:  # whatever the file does, the old model keeps serving
                with contextlib.suppress(OSError):
                    self.refused_stat = file_stat(self.path)
                self.last_error = " ".join(str(err).split())
                self.metrics.reloads["refused"] += 1
                return {
                    "reloaded": False,
                    "generation": self.current.generation,
                    "error": self.last_error,
                }
            self.current, self.refused_stat, self.last_error = served, None, None
            self.metrics.reloads["ok"] += 1
            self.metrics.generation = served.generation
            return {"reloaded": True, "generation": served.generation}

    async def watch(self, interval: float) -> None:
        """Reload when the file changes (another worker's reload, a new file moved in)."""
        while True:
            await asyncio.sleep(interval)
            try:
                stat = file_stat(self.path)
            except OSError:
                continue
            if stat != self.current.stat and stat != self.refused_stat:
                await self.reload()

    async def top_n(
        self, served: Served, user: int, excluded: Array, n: int
    ) -> tuple[Array, Array]:
        """The user's top-n, computed with the other requests waiting at the same time."""
        assert self.wake is not None
        future: asyncio.Future[Any] = asyncio.get_running_loop().create_future()
        self.queue.append((served, user, excluded, n, future))
        self.wake.set()
        result: tuple[Array, Array] = await future
        return result

    async def batcher(self) -> None:
        """One native top-n call for all the requests queued (of one generation)."""
        assert self.wake is not None
        while True:
            await self.wake.wait()
            self.wake.clear()
            while self.queue:
                batch = self.queue[: self.limits.max_batch]
                del self.queue[: len(batch)]
                served = batch[0][0]
                same = [b for b in batch if b[0] is served]
                self.queue[:0] = [b for b in batch if b[0] is not served]
                rows = np.array([b[1] for b in same], np.int32)
                width = max(b[3] for b in same)
                try:
                    items, scores = await asyncio.to_thread(
                        served.top_n, rows, [b[2] for b in same], width
                    )
                except Exception as err:  # handed to the requests, which answer for it
                    for b in same:
                        if not b[4].done():
                            b[4].set_exception(err)
                    continue
                for i, b in enumerate(same):
                    if not b[4].done():
                        b[4].set_result((items[i, : b[3]], scores[i, : b[3]]))


def int_parameter(params: Any, name: str, default: int) -> int:
    """Query parameter ``name`` as an int >= 1 (422 otherwise)."""
    text = params.get(name)
    if text is None:
        return default
    try:
        value = int(text)
    except ValueError:
        raise ApiError(
            422, f"{name}: Input should be a valid integer, unable to parse string as an integer"
        ) from None
    if value < 1:
        raise ApiError(422, f"{name}: Input should be greater than or equal to 1")
    return value


TRUE, FALSE = {"1", "true", "t", "yes", "y", "on"}, {"0", "false", "f", "no", "n", "off"}


def bool_parameter(params: Any, name: str, default: bool) -> bool:
    """Query parameter ``name`` as a bool (the spellings the framework accepts; 422 otherwise)."""
    text = params.get(name)
    if text is None:
        return default
    if text.lower() in TRUE:
        return True
    if text.lower() in FALSE:
        return False
    raise ApiError(422, f"{name}: Input should be a valid boolean, unable to interpret input")


# -- request bodies -------------------------------------------------------------------


class Strict(BaseModel):  # type: ignore[misc]
    model_config = ConfigDict(extra="forbid")


class RecommendBody(Strict):
    user: RawId
    n: int = Field(10, ge=1)
    exclude_known: bool = True
    allow: list[RawId] | None = None
    block: list[RawId] | None = None


class AnonymousBody(Strict):
    items: list[RawId]
    n: int = Field(10, ge=1)
    exclude_given: bool = True
    allow: list[RawId] | None = None
    block: list[RawId] | None = None


class NewItemBody(Strict):
    user: RawId
    features: dict[Annotated[str, Field(max_length=256)], float]
    top: int = Field(20, ge=1, le=1000)


def create_app(
    path: str,
    *,
    limits: Limits | None = None,
    watch_interval: float | None = 1.0,
    threads: int = 1,
) -> FastAPI:
    """The service of the model file at ``path`` (read now: a bad file raises here).

    Parameters
    ----------
    path : str
        The model file (written by :meth:`orvane.Velbrik.save`); the only
        file the service ever reads, at start and on every reload.
    limits : Limits, optional
        Largest ``n``, list length, body size and top-n batch.
    watch_interval : float or None, default 1.0
        Seconds between checks of the file for a new version (None: reload
        only on ``POST /admin/reload`` or SIGHUP).
    threads : int, default 1
        Threads of each top-n call.
    """
    limits = limits or Limits()
    served = load_served(path, 1, check_num_threads(threads))
    routes = {
        "/", "/health", "/ready", "/metrics", "/model", "/users", "/history", "/recommend",
        "/recommend/anonymous", "/items", "/similar", "/explain", "/explain/new-item",
        "/item-features", "/admin/reload", "/openapi.json",
    }  # fmt: skip
    metrics = Metrics(routes)
    holder = Holder(path, served, limits, metrics)

    @contextlib.asynccontextmanager
    async def lifespan(app: FastAPI) -> AsyncIterator[None]:
        holder.wake, holder.lock = asyncio.Event(), asyncio.Lock()
        tasks = [asyncio.create_task(holder.batcher())]
        if watch_interval:
            tasks.append(asyncio.create_task(holder.watch(watch_interval)))
        loop = asyncio.get_running_loop()
        with contextlib.suppress(ValueError, RuntimeError, NotImplementedError):
            loop.add_signal_handler(signal.SIGHUP, lambda: loop.create_task(holder.reload()))
        yield
        for task in tasks:
            task.cancel()

    app = Service(
        title="orvane",
        summary="Recommendations, similar items and explanations from an orvane model.",
        version="1",
        docs_url=None,  # the interactive docs load scripts from the network
        redoc_url=None,
        lifespan=lifespan,
    )
    app.state.holder = holder

    # -- errors: every refusal is a 4xx with a JSON body ------------------------------

    async def on_refusal(request: Request, err: Exception) -> Response:
        return error(*refusal(err))

    async def on_validation(request: Request, err: Exception) -> Response:
        assert isinstance(err, RequestValidationError)
        problems = []
        for item in err.errors()[:5]:
            where = ".".join(str(p) for p in item.get("loc", ()) if p not in ("body", "query"))
            if not where or where.isdigit():
                where = "request body" if item.get("type") == "json_invalid" else "request"
            problems.append(f"{where}: {item.get('msg', 'invalid')}")
        return error(422, "; ".join(problems))

    app.add_exception_handler(RequestValidationError, on_validation)
    for refused in (ApiError, UnknownId, ValueError, TypeError, MemoryError, Exception):
        app.add_exception_handler(refused, on_refusal)

    async def not_found(request: Request, err: Exception) -> Response:
        return error(404, f"no such endpoint: {request.url.path}")

    async def method_not_allowed(request: Request, err: Exception) -> Response:
        return error(405, f"{request.method} is not allowed on {request.url.path}")

    app.add_exception_handler(404, not_found)
    app.add_exception_handler(405, method_not_allowed)

    # -- helpers ---------------------------------------------------------------------

    def check_n(n: int) -> int:
        if n > limits.max_n:
            raise ApiError(422, f"n: at most {limits.max_n}, got {n}")
        return n

    def check_list(name: str, values: list[Any] | None) -> list[Any]:
        if values is None:
            return []
        if len(values) > limits.max_list:
            raise ApiError(422, f"{name}: at most {limits.max_list} ids, got {len(values)}")
        return values

    def item_entry(s: Served, item: int, score: float, key: str = "score") -> dict[str, Any]:
        entry = {"item": s.items.id(item), key: float(score)}
        if s.item_names is not None:
            entry["name"] = s.item_names[item]
        return entry

    def listing(s: Served, items: Array, scores: Array, key: str = "score") -> list[dict[str, Any]]:
        return [
            item_entry(s, i, v, key)
            for i, v in zip(items.tolist(), scores.tolist(), strict=True)
            if i >= 0
        ]

    def excluded(s: Served, known: Array, block: list[Any]) -> Array:
        if not block:
            return known
        return np.union1d(known, s.items.positions(block)).astype(np.int32)

    def pick_from(s: Served, users: Any, allow: list[Any], skip: Array, n: int) -> list[Any]:
        """The n best of the allowed items (less ``skip``) for a user row or folded users."""
        candidates = np.setdiff1d(np.unique(s.items.positions(allow)), skip)
        if len(candidates) == 0:
            return []
        scores = s.model.predict(users, candidates)
        order = np.lexsort((candidates, -scores))[:n]
        return listing(s, candidates[order], scores[order])

    # -- endpoints ---------------------------------------------------------------------

    async def health() -> Response:
        """The process answers."""
        return ok({"status": "ok"})

    async def ready() -> Response:
        """A model is loaded and requests are answered."""
        s = holder.current
        return ok({"ready": True, "generation": s.generation, "model_mtime": s.stat[2] / 1e9})

    async def metrics_text() -> Response:
        """Requests, errors, latencies and the model generation (Prometheus text format)."""
        return PlainTextResponse(metrics.text(), media_type="text/plain; version=0.0.4")

    async def model_info() -> Response:
        """What the model is: sizes, loss, the generation, and whether items have names."""
        s = holder.current
        params = s.model.get_params()
        return ok(
            {
                "generation": s.generation,
                "model_mtime": s.stat[2] / 1e9,
                "users": s.n_users,
                "items": s.n_items,
                "loss": params["loss"],
                "n_components": params["n_components"],
                "user_features": s.state.n_user_features,
                "item_features": s.state.n_item_features,
                "item_names": s.item_names is not None,
                "known_items": s.known is not None,
                "limits": limits.model_dump(),
                "last_reload_error": holder.last_error,
            }
        )

    async def users(
        q: Annotated[str, Query(max_length=256)] = "",
        limit: Annotated[int, Query(ge=1, le=100)] = 20,
    ) -> Response:
        """Users whose id starts with (then contains) ``q``."""
        return ok({"users": holder.current.users.search(q, limit)})

    async def items(
        q: Annotated[str, Query(max_length=256)] = "",
        limit: Annotated[int, Query(ge=1, le=100)] = 20,
    ) -> Response:
        """Items whose id or name contains ``q``."""
        s = holder.current
        found: list[dict[str, Any]] = []
        for j in s.find_items(q, limit):
            entry = {"item": s.items.id(j)}
            if s.item_names is not None:
                entry["name"] = s.item_names[j]
            found.append(entry)
        return ok({"items": found})

    async def history(
        user: Annotated[str, Query(max_length=256)],
        limit: Annotated[int, Query(ge=1, le=1000)] = 100,
    ) -> Response:
        """The items the user had in training (when the model file holds them)."""
        s = holder.current
        row = s.users.position(user)
        known = s.known_row(row)[:limit]
        entries = [
            {"item": s.items.id(j), **({"name": s.item_names[j]} if s.item_names else {})}
            for j in known.tolist()
        ]
        return ok({"user": s.users.id(row), "count": len(s.known_row(row)), "items": entries})

    async def recommend_known(
        s: Served,
        user: Any,
        n: int,
        exclude_known: bool,
        allow: list[Any] | None = None,
        block: list[Any] | None = None,
    ) -> dict[str, Any]:
        n = check_n(n)
        allowed, blocked = check_list("allow", allow), check_list("block", block)
        row = s.users.position(user)
        known = s.known_row(row) if exclude_known else np.zeros(0, np.int32)
        skip = excluded(s, known, blocked)
        if allow is not None:
            picked = await asyncio.to_thread(pick_from, s, row, allowed, skip, n)
        else:
            found, scores = await holder.top_n(s, row, skip, n)
            picked = listing(s, found, scores)
        return {"user": s.users.id(row), "generation": s.generation, "items": picked}

    async def recommend_get(
        user: Annotated[str, Query(max_length=256)],
        n: Annotated[int, Query(ge=1)] = 10,
        exclude_known: bool = True,
    ) -> Response:
        """Top-``n`` items for a known user (raw id), best first, without what the user has."""
        return ok(await recommend_known(holder.current, user, n, exclude_known))

    async def recommend_query(params: Mapping[str, str]) -> dict[str, Any]:
        # GET /recommend as documented by recommend_get, without the framework's
        # per-request parameter machinery: the hot path of the service.
        user = params.get("user")
        if user is None:
            raise ApiError(422, "user: Field required")
        if len(user) > 256:
            raise ApiError(422, "user: String should have at most 256 characters")
        n = int_parameter(params, "n", 10)
        return await recommend_known(
            holder.current, user, n, bool_parameter(params, "exclude_known", True)
        )

    async def recommend_fast(request: Request) -> Response:
        # The route of what Service does not answer itself (HEAD, a root path).
        return ok(await recommend_query(request.query_params))

    async def recommend_asgi(scope: MutableMapping[str, Any], receive: Any, send: Any) -> None:
        # GET /recommend straight from the server: the same answers, refusals and
        # metrics as through the framework, at a fraction of the cost per request.
        start, status = time.perf_counter(), 500
        try:
            try:
                body = encode(await recommend_query(query_parameters(scope["query_string"])))
                status = 200
            except Exception as err:  # answered as the framework's handlers answer it
                status, message = refusal(err)
                body = json.dumps({"error": message}).encode()
            headers = [
                (b"content-length", b"%d" % len(body)),
                (b"content-type", b"application/json"),
            ]
            await send({"type": "http.response.start", "status": status, "headers": headers})
            await send({"type": "http.response.body", "body": body})
        finally:
            metrics.observe("GET", "/recommend", status, time.perf_counter() - start)

    async def recommend_post(body: Annotated[RecommendBody, Body()]) -> Response:
        """Top-``n`` items for a known user, with allow and block lists of item ids."""
        return ok(
            await recommend_known(
                holder.current, body.user, body.n, body.exclude_known, body.allow, body.block
            )
        )

    async def recommend_anonymous(body: Annotated[AnonymousBody, Body()]) -> Response:
        """Top-``n`` items for a user known only by a list of items (folded in)."""
        s = holder.current
        n = check_n(body.n)
        given = check_list("items", body.items)
        if len(given) > limits.max_anonymous_items:
            raise ApiError(
                422, f"items: at most {limits.max_anonymous_items} ids, got {len(given)}"
            )
        allow, block = check_list("allow", body.allow), check_list("block", body.block)
        positions = np.unique(s.items.positions(given)).astype(np.int32)
        row = sp.csr_matrix(
            (np.ones(len(positions), np.float32), positions, [0, len(positions)]),
            shape=(1, s.n_items),
        )
        skip = excluded(s, positions if body.exclude_given else np.zeros(0, np.int32), block)

        def run() -> list[Any]:
            folded = s.model.fold_in(row)
            if body.allow is not None:
                return pick_from(s, folded, allow, skip, n)
            found, scores = s.top_n_folded(folded, skip.astype(np.int32), n)
            return listing(s, found[0], scores[0])

        return ok({"generation": s.generation, "items": await asyncio.to_thread(run)})

    async def similar(
        item: Annotated[str, Query(max_length=256)], n: Annotated[int, Query(ge=1)] = 10
    ) -> Response:
        """The ``n`` items most like ``item`` (cosine of their latent vectors)."""
        s = holder.current
        n = check_n(n)
        position = s.items.position(item)
        found, cosines = await asyncio.to_thread(s.similar, position, n)
        return ok(
            {
                "item": item_entry(s, position, 1.0, "cosine"),
                "generation": s.generation,
                "items": listing(s, found, cosines, "cosine"),
            }
        )

    def explanation(s: Served, why: Any, top: int) -> dict[str, Any]:
        out: dict[str, Any] = why.to_dict()
        for key in ("item_features", "user_features", "history"):
            parts = out[key]
            if parts is not None and len(parts) > top:
                rest = math.fsum(p["value"] for p in parts[top:])
                out[key] = [*parts[:top], {"name": f"({len(parts) - top} others)", "value": rest}]
        out["generation"] = s.generation
        return out

    async def explain(
        user: Annotated[str, Query(max_length=256)],
        item: Annotated[str, Query(max_length=256)],
        top: Annotated[int, Query(ge=1, le=1000)] = 20,
    ) -> Response:
        """The score of ``item`` for ``user`` split into named parts (largest first)."""
        s = holder.current
        row, column = s.users.position(user), s.items.position(item)
        why = s.model.explain(  # "als": split by the history the model kept
            row,
            column,
            user_feature_names=s.user_feature_names,
            item_feature_names=s.item_feature_names,
        )
        out = explanation(s, why, top)
        out.update(user=s.users.id(row), item=item_entry(s, column, why.score))
        return ok(out)

    async def explain_new_item(body: Annotated[NewItemBody, Body()]) -> Response:
        """Score a new item described by item features (by name) for a user, explained."""
        s = holder.current
        if len(body.features) > limits.max_list:
            raise ApiError(422, f"features: at most {limits.max_list}, got {len(body.features)}")
        if not body.features:
            raise ApiError(422, "features: give at least one item feature")
        index = s.feature_index or {f"item feature {j}": j for j in range(s.state.n_item_features)}
        columns, weights = [], []
        for name, weight in body.features.items():
            if name not in index:
                raise ApiError(404, f"unknown item feature {name!r}")
            if not math.isfinite(weight):
                raise ApiError(422, f"features: the weight of {name!r} is not finite")
            columns.append(index[name])
            weights.append(weight)
        order = np.argsort(columns)
        new_item = sp.csr_matrix(
            (
                np.array(weights, np.float32)[order],
                np.array(columns, np.int32)[order],
                [0, len(columns)],
            ),
            shape=(1, s.state.n_item_features),
        )
        row = s.users.position(body.user)
        why = s.model.explain(
            row,
            0,
            item_features=new_item,
            user_feature_names=s.user_feature_names,
            item_feature_names=s.item_feature_names,
        )
        out = explanation(s, why, body.top)
        out.update(user=s.users.id(row))
        return ok(out)

    async def item_features(
        q: Annotated[str, Query(max_length=256)] = "",
        limit: Annotated[int, Query(ge=1, le=100)] = 20,
    ) -> Response:
        """Item feature names containing ``q`` (for describing a new item)."""
        s, query = holder.current, q.lower()
        names = s.item_feature_names or [
            f"item feature {j}" for j in range(s.state.n_item_features)
        ]
        return ok({"features": [n for n in names if query in n.lower()][:limit]})

    async def reload() -> Response:
        """Read the configured model file again; a bad file is refused (409), the old model stays."""
        result = await holder.reload()
        return (
            ok(result)
            if result["reloaded"]
            else error(409, f"model file refused: {result['error']}")
        )

    page = resources.files("orvane.serve").joinpath("explorer.html").read_text(encoding="utf-8")

    async def explorer() -> HTMLResponse:
        """The explorer page."""
        return HTMLResponse(page)

    for route, endpoint, method in [
        ("/", explorer, "GET"),
        ("/health", health, "GET"),
        ("/ready", ready, "GET"),
        ("/metrics", metrics_text, "GET"),
        ("/model", model_info, "GET"),
        ("/users", users, "GET"),
        ("/items", items, "GET"),
        ("/history", history, "GET"),
        ("/recommend", recommend_get, "GET"),
        ("/recommend", recommend_post, "POST"),
        ("/recommend/anonymous", recommend_anonymous, "POST"),
        ("/similar", similar, "GET"),
        ("/explain", explain, "GET"),
        ("/explain/new-item", explain_new_item, "POST"),
        ("/item-features", item_features, "GET"),
        ("/admin/reload", reload, "POST"),
    ]:
        app.add_api_route(route, endpoint, methods=[method], include_in_schema=route != "/")

    # The fast GET /recommend answers before the documented route is reached.
    app.router.routes.insert(0, Route("/recommend", recommend_fast, methods=["GET"]))
    app.add_middleware(BodyLimit, limit=limits.max_body)
    app.add_middleware(MetricsMiddleware, metrics=metrics)
    app.fast = recommend_asgi
    return app


class BodyLimit:
    """Refuses (413) a request whose body is longer than ``limit`` bytes, before it is parsed.

    The body is read here whole (it is small by definition) and handed on
    from memory, so that no framework code ever sees an over-long one.
    """

    def __init__(self, app: Any, limit: int) -> None:
        self.app, self.limit = app, limit

    async def __call__(self, scope: MutableMapping[str, Any], receive: Any, send: Any) -> None:
        if scope["type"] != "http" or scope.get("method") in ("GET", "HEAD"):
            await self.app(scope, receive, send)
            return
        for name, value in scope.get("headers", []):
            if name == b"content-length" and (not value.isdigit() or int(value) > self.limit):
                await self._refuse(send)
                return
        chunks, seen = [], 0
        while True:
            message = await receive()
            if message["type"] != "http.request":
                await self.app(scope, receive, send)  # the client went away
                return
            chunks.append(message.get("body", b""))
            seen += len(chunks[-1])
            if seen > self.limit:
                await self._refuse(send)
                return
            if not message.get("more_body", False):
                break
        body = b"".join(chunks)
        delivered = False

        async def replay() -> Any:
            nonlocal delivered
            if delivered:
                return await receive()
            delivered = True
            return {"type": "http.request", "body": body, "more_body": False}

        await self.app(scope, replay, send)

    async def _refuse(self, send: Any) -> None:
        body = json.dumps({"error": f"request body larger than {self.limit} bytes"}).encode()
        headers = [(b"content-type", b"application/json"), (b"content-length", b"%d" % len(body))]
        await send({"type": "http.response.start", "status": 413, "headers": headers})
        await send({"type": "http.response.body", "body": body})
