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

__version__ = "0.1.0"

from orvane.velbrik import Velbrik  # noqa: E402

__all__ = ["Velbrik", "__version__"]
