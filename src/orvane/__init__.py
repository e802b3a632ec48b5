"""orvane: hybrid latent-feature and two-tower recommender models with a native core.

The main entry points:

- :class:`orvane.Velbrik`, the hybrid recommender (fit, predict, recommend,
  save and load);
- :mod:`orvane.data`, to turn raw ids and feature names into matrices and to
  split interactions into train and test sets;
- :mod:`orvane.evaluation`, ranking metrics per user (AUC, precision@k,
  recall@k, reciprocal rank);
- :mod:`orvane.datasets`, MovieLens 100K loading and a synthetic data set.
"""

from typing import Any

__version__ = "0.1.0"

__all__ = ["Velbrik", "__version__"]


def __getattr__(name: str) -> Any:
    # Imported on first use, so that importing a native module of the
    # package does not load the others.
    if name == "Velbrik":
        from orvane.velbrik import Velbrik

        return Velbrik
    raise AttributeError(f"module 'orvane' has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted([*list(globals()), "Velbrik"])
