"""Serve a saved model over HTTP: ``orvane serve MODEL`` (needs ``pip install 'orvane[serve]'``).

JSON endpoints for recommendations (known users by raw id, anonymous users
from a list of items), similar items and explanations, health, readiness,
Prometheus metrics and the OpenAPI schema (``/openapi.json``), and an
explorer page at ``/``.  The model file is the only file the service reads;
``POST /admin/reload``, SIGHUP or a change of the file loads it again, and a
file that does not load is refused while the old model keeps serving.  See
``docs/guide/serving.md``.
"""

from __future__ import annotations

import os
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from fastapi import FastAPI

__all__ = ["app_from_environment", "create_app", "run"]

# How run hands the model path to uvicorn's worker processes.
PATH_VARIABLE = "ORVANE_SERVE_MODEL"
THREADS_VARIABLE = "ORVANE_SERVE_THREADS"


def create_app(path: str, *, watch_interval: float | None = 1.0, threads: int = 1) -> FastAPI:
    """The ASGI application serving the model file at ``path``.

    Parameters
    ----------
    path : str
        A model file written by :meth:`orvane.Velbrik.save`; read now (a
        file that does not load raises ValueError or OSError) and on every
        reload.
    watch_interval : float or None, default 1.0
        Seconds between checks of the file for a new version; None reloads
        only on ``POST /admin/reload`` or SIGHUP.
    threads : int, default 1
        Threads of each top-n call (the lists are the same for any number).

    Returns
    -------
    fastapi.FastAPI
    """
    from orvane.serve._app import create_app as make

    return make(os.fspath(path), watch_interval=watch_interval, threads=threads)


def app_from_environment() -> FastAPI:
    """The application of the model named by ``ORVANE_SERVE_MODEL`` (each worker's)."""
    return create_app(os.environ[PATH_VARIABLE], threads=int(os.environ.get(THREADS_VARIABLE, "1")))


def run(path: str, host: str = "127.0.0.1", port: int = 8000, workers: int = 1) -> None:
    """Serve the model file at ``path`` until interrupted.

    Parameters
    ----------
    path : str
        The model file; checked here first, so that a bad file stops the
        command with an error rather than starting a server.
    host : str, default "127.0.0.1"
        The address to bind: this machine only unless told otherwise.
    port : int, default 8000
    workers : int, default 1
        Worker processes; each loads the model and reloads it when the file
        changes.  Each top-n call of a worker takes the processors available
        divided among the workers (at least one).
    """
    import uvicorn

    from orvane.serve._served import load_served

    path = os.path.abspath(os.fspath(path))
    load_served(path, 1)  # refuse a bad file before binding anything
    threads = max(1, len(os.sched_getaffinity(0)) // workers)
    if workers == 1:
        app = create_app(path, threads=threads)
        uvicorn.run(app, host=host, port=port, log_level="warning", access_log=False)
        return
    os.environ[PATH_VARIABLE], os.environ[THREADS_VARIABLE] = path, str(threads)
    uvicorn.run(
        "orvane.serve:app_from_environment",
        factory=True,
        host=host,
        port=port,
        workers=workers,
        log_level="warning",
        access_log=False,
    )
