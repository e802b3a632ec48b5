"""Request counts, errors and latencies in the Prometheus text format, per worker process."""

from __future__ import annotations

import bisect
import time
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from collections.abc import Awaitable, Callable, MutableMapping
    from typing import Any

    Scope = MutableMapping[str, Any]
    Message = MutableMapping[str, Any]
    Receive = Callable[[], Awaitable[Message]]
    Send = Callable[[Message], Awaitable[None]]
    ASGIApp = Callable[[Scope, Receive, Send], Awaitable[None]]

__all__ = ["Metrics", "MetricsMiddleware"]

# Upper bounds (seconds) of the latency histogram's buckets.
BUCKETS = (0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5)


class Metrics:
    """Counters and a latency histogram per route, and the model generation served."""

    def __init__(self, routes: set[str]) -> None:
        self.routes = routes
        self.requests: dict[tuple[str, str, int], int] = {}
        self.buckets: dict[str, list[int]] = {}
        self.sums: dict[str, float] = {}
        self.reloads = {"ok": 0, "refused": 0}
        self.generation = 0

    def route(self, path: str) -> str:
        """The route label of ``path``: itself when it is a route, else ``"other"``
        (so that unknown paths cannot grow the metrics)."""
        return path if path in self.routes else "other"

    def observe(self, method: str, path: str, status: int, seconds: float) -> None:
        route = self.route(path)
        key = (method if method in ("GET", "POST") else "other", route, status)
        self.requests[key] = self.requests.get(key, 0) + 1
        counts = self.buckets.setdefault(route, [0] * (len(BUCKETS) + 1))
        counts[bisect.bisect_left(BUCKETS, seconds)] += 1
        self.sums[route] = self.sums.get(route, 0.0) + seconds

    def text(self) -> str:
        """The metrics in the Prometheus text exposition format."""
        lines = [
            "# HELP orvane_requests_total HTTP requests answered, by method, route and status.",
            "# TYPE orvane_requests_total counter",
        ]
        for (method, route, status), count in sorted(self.requests.items()):
            lines.append(
                f'orvane_requests_total{{method="{method}",route="{route}",status="{status}"}} '
                f"{count}"
            )
        lines += [
            "# HELP orvane_request_errors_total HTTP requests answered with a 4xx or 5xx status.",
            "# TYPE orvane_request_errors_total counter",
        ]
        errors: dict[str, int] = {}
        for (_, route, status), count in self.requests.items():
            if status >= 400:
                errors[route] = errors.get(route, 0) + count
        for route, count in sorted(errors.items()):
            lines.append(f'orvane_request_errors_total{{route="{route}"}} {count}')
        lines += [
            "# HELP orvane_request_seconds Time from request to response, by route.",
            "# TYPE orvane_request_seconds histogram",
        ]
        for route, counts in sorted(self.buckets.items()):
            total = 0
            for bound, count in zip((*BUCKETS, float("inf")), counts, strict=True):
                total += count
                le = "+Inf" if bound == float("inf") else repr(bound)
                lines.append(f'orvane_request_seconds_bucket{{route="{route}",le="{le}"}} {total}')
            lines.append(f'orvane_request_seconds_sum{{route="{route}"}} {self.sums[route]!r}')
            lines.append(f'orvane_request_seconds_count{{route="{route}"}} {total}')
        lines += [
            "# HELP orvane_model_generation Model files loaded by this process (1 at start).",
            "# TYPE orvane_model_generation gauge",
            f"orvane_model_generation {self.generation}",
            "# HELP orvane_model_reloads_total Reloads of the model file, by outcome.",
            "# TYPE orvane_model_reloads_total counter",
        ]
        for outcome, count in self.reloads.items():
            lines.append(f'orvane_model_reloads_total{{outcome="{outcome}"}} {count}')
        return "\n".join(lines) + "\n"


class MetricsMiddleware:
    """Times every HTTP request and records its status in a :class:`Metrics`."""

    def __init__(self, app: ASGIApp, metrics: Metrics) -> None:
        self.app, self.metrics = app, metrics

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        start = time.perf_counter()
        status = 500

        async def sending(message: Message) -> None:
            nonlocal status
            if message["type"] == "http.response.start":
                status = int(message["status"])
            await send(message)

        try:
            await self.app(scope, receive, sending)
        finally:
            self.metrics.observe(
                scope.get("method", ""), scope.get("path", ""), status, time.perf_counter() - start
            )
