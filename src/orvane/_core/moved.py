"""The module paths of the flat layout, kept importable for what was pickled under them.

A pickle names the module of each object's class (``orvane._fold_in`` for a
``FoldedUsers`` pickled before the modules were grouped into subpackages);
the finder below answers such a name with the module that lives at the new
path, so those pickles load as they did.  Nothing else imports these names.
"""

from __future__ import annotations

import importlib
import importlib.abc
import importlib.util
import sys
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from collections.abc import Sequence
    from importlib.machinery import ModuleSpec
    from types import ModuleType

__all__ = ["MOVED", "install"]

MOVED = {
    "orvane._als": "orvane._train.als",
    "orvane._als_shards": "orvane._cluster.als_shards",
    "orvane._ann": "orvane._query.ann",
    "orvane._checks": "orvane._core.checks",
    "orvane._collapse": "orvane._train.collapse",
    "orvane._constraints": "orvane._core.constraints",
    "orvane._dataset": "orvane._ingest.dataset",
    "orvane._download": "orvane._ingest.download",
    "orvane._epochs": "orvane._train.epochs",
    "orvane._explain": "orvane._query.explain",
    "orvane._feature_files": "orvane._ingest.feature_files",
    "orvane._files": "orvane._io.files",
    "orvane._float32": "orvane._core.float32",
    "orvane._fold_in": "orvane._query.fold_in",
    "orvane._frames": "orvane._ingest.frames",
    "orvane._guard": "orvane._core.guard",
    "orvane._ids": "orvane._query.ids",
    "orvane._metrics": "orvane._query.metrics",
    "orvane._native": "orvane._core.native",
    "orvane._npz": "orvane._io.npz",
    "orvane._params": "orvane._core.params",
    "orvane._penalty": "orvane._train.penalty",
    "orvane._persistence": "orvane._io.persistence",
    "orvane._progress": "orvane._train.progress",
    "orvane._scoring": "orvane._query.scoring",
    "orvane._shards": "orvane._cluster.shards",
    "orvane._similar": "orvane._query.similar",
    "orvane._splits": "orvane._ingest.splits",
    "orvane._state": "orvane._core.state",
    "orvane._text": "orvane._core.text",
    "orvane._training": "orvane._train.training",
    "orvane._typing": "orvane._core.hints",
    "orvane._validation": "orvane._train.validation",
    "orvane._visits": "orvane._train.visits",
    "orvane._weighting": "orvane._ingest.weighting",
    "orvane._wire": "orvane._cluster.wire",
}


class _Alias(importlib.abc.MetaPathFinder, importlib.abc.Loader):
    """Imports an old path as the module at its new path."""

    def find_spec(
        self, fullname: str, path: Sequence[str] | None, target: ModuleType | None = None
    ) -> ModuleSpec | None:
        if fullname not in MOVED:
            return None
        return importlib.util.spec_from_loader(fullname, self)

    def create_module(self, spec: ModuleSpec) -> ModuleType:
        return importlib.import_module(MOVED[spec.name])

    def exec_module(self, module: ModuleType) -> None:
        pass  # the module at the new path is already executed


def install() -> None:
    """Put the finder first on ``sys.meta_path``, once: it answers only the old
    names, which an editable install's own finder may still map to files that
    are gone."""
    if not any(isinstance(finder, _Alias) for finder in sys.meta_path):
        sys.meta_path.insert(0, _Alias())
