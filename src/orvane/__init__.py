"""orvane: a hybrid latent-feature recommender with a native core.

The main entry points:

- :class:`orvane.Velbrik`, the hybrid recommender (fit, predict, recommend,
  similar items and users, new users, save and load; it pickles and copies);
- :mod:`orvane.data`, to turn data frames, raw ids and feature names into
  matrices with their raw ids kept (``from_dataframe``, ``DatasetBuilder``,
  ``RecData``), and to split interactions into train and test sets;
- :mod:`orvane.evaluation`, ranking metrics per user (AUC, precision@k,
  recall@k, reciprocal rank);
- :mod:`orvane.datasets`, MovieLens 100K (downloaded and cached, or local),
  Last.fm 2K, CSV/TSV files of interactions and a synthetic data set;
- :mod:`orvane.plot`, learning curves (needs matplotlib).

For two-tower models the package provides only the validated state
container, ``orvane.models.tandrel.CLtowers._native_state.TwoTowerModel``
(towers' tables, weights, biases and momentum buffers, their shapes checked
against each other; picklable); it has no two-tower training or scoring.
"""

from importlib.metadata import PackageNotFoundError, version
from typing import Any

from orvane._core import moved as _moved

try:  # set from the git tag when the package was built
    __version__ = version("orvane")
except PackageNotFoundError:  # the source tree on sys.path, not installed
    __version__ = "0+unknown"
del PackageNotFoundError, version

__all__ = [
    "ById",
    "CollapseWarning",
    "Contributions",
    "Explanation",
    "FoldedUsers",
    "ItemIndex",
    "Neighbours",
    "Velbrik",
    "__version__",
]

# Public names and the modules that define them, imported on first use, so
# that importing a native module of the package does not load the others.
_LAZY = {
    "ById": "orvane._query.ids",
    "Neighbours": "orvane._query.ids",
    "CollapseWarning": "orvane._train.collapse",
    "Contributions": "orvane._query.explain",
    "Explanation": "orvane._query.explain",
    "FoldedUsers": "orvane._query.fold_in",
    "ItemIndex": "orvane._query.ann",
    "Velbrik": "orvane.velbrik",
}


# Objects pickled under the module paths of the flat layout still load.
_moved.install()


def __getattr__(name: str) -> Any:
    if name in _LAZY:
        import importlib

        return getattr(importlib.import_module(_LAZY[name]), name)
    raise AttributeError(f"module 'orvane' has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted([*list(globals()), *_LAZY])
