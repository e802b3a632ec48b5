"""orvane: hybrid latent-feature and two-tower recommender models with a native core."""

__version__ = "0.1.0"
