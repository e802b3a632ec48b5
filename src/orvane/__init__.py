"""orvane: hybrid latent-feature and two-tower recommender models with a native core.

The main entry points:

- :class:`orvane.Velbrik`, the hybrid recommender (fit, predict, recommend,
  similar items and users, new users, save and load);
- :mod:`orvane.data`, to turn raw ids and feature names into matrices and to
  split interactions into train and test sets;
- :mod:`orvane.evaluation`, ranking metrics per user (AUC, precision@k,
  recall@k, reciprocal rank);
- :mod:`orvane.datasets`, MovieLens 100K loading and a synthetic data set;
- :mod:`orvane.plot`, learning curves (needs matplotlib).
"""

__version__ = "0.1.0"

__all__ = ["CollapseWarning", "FoldedUsers", "Velbrik", "__version__"]

# Public names and the modules that define them, imported on first use, so
# that importing a native module of the package does not load the others.
_LAZY = {
    "CollapseWarning": "orvane._collapse",
    "FoldedUsers": "orvane._fold_in",
    "Velbrik": "orvane.velbrik",
}


def __getattr__(name):
    if name in _LAZY:
        import importlib

        return getattr(importlib.import_module(_LAZY[name]), name)
    raise AttributeError(f"module 'orvane' has no attribute {name!r}")


def __dir__():
    return sorted([*list(globals()), *_LAZY])
