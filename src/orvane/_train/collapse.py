"""Training that runs away: its signs, and the warning that names cause and fix.

A model collapses when its steps feed on themselves: a WARP step moves an
item by up to ``learning_rate`` x 10 times the user's vector and the user
by as much of the items' vectors, so with steps that large the vectors
grow with every pass, a few items come to outscore everything for every
user, and adagrad's accumulators, filled by the huge gradients, freeze the
damage.  The L2 penalty makes it worse within an epoch: its lazy scale
multiplies every representation, and every step, by a factor that grows
like exp(alpha x learning_rate x positives seen) until the trainer call's
end folds it back, so a large data set with a large alpha would run away
at a learning rate that is safe without it (an epoch that could grow it
beyond e runs as several calls: orvane._train.penalty).

:class:`CollapseWatch` looks after every epoch for the two signs: a
representation far longer than any loss asks for (scores of a healthy
model differ by a few units: WARP's margin is 1, BPR's sigmoid is flat
beyond a margin of about 10), and, with validation data, a leading metric
that was clearly above a random ranking's and has fallen back to it.
"""

from __future__ import annotations

import os
import sys
import warnings
from typing import TYPE_CHECKING

import numpy as np

if TYPE_CHECKING:
    from types import FrameType

    from orvane._core.state import FittedState
    from orvane._train.validation import Validation

__all__ = ["NORM_LIMIT", "CollapseWarning", "CollapseWatch"]

# The representation norm beyond which a run is taken to be running away.
# Healthy models on MovieLens 100K and Last.fm 2K stay below about 15 (see
# bench/tune_defaults.py); runaway ones reach hundreds to millions.
NORM_LIMIT = 100.0


class CollapseWarning(RuntimeWarning):
    """Training is running away: representations grow without bound or metrics fall to chance.

    The message says what was seen and what to change (usually a lower
    ``learning_rate`` and a lower ``item_alpha``/``user_alpha``).
    """


FIX = (
    "The likely cause is a learning_rate too high for these data (each step moves a vector by "
    "up to learning_rate x 10 times the other side's vector) made worse by the L2 penalty, "
    "whose lazy scale amplifies every step within a trainer call (by up to e under "
    "adagrad). Lower learning_rate (default {lr:g} for this loss) and "
    "item_alpha/user_alpha (default {alpha:g}; 0 switches the penalty off), then fit again"
)


class CollapseWatch:
    """Checks a training call's epochs for collapse; warns once per call."""

    def __init__(self, validation: Validation | None, defaults: dict[str, float]) -> None:
        self.validation = validation
        self.defaults = defaults  # the loss's default learning_rate and alpha, for the message
        self.chance: dict[str, float] | None = (
            None  # the chance levels of the metrics, computed at first use
        )
        self.was_above = False  # the leading metric has been clearly above chance
        self.warned = False

    def check(self, state: FittedState, epoch: int, metrics: dict[str, float]) -> None:
        """Warn when the model after ``epoch`` shows a sign of collapse."""
        if self.warned:
            return
        seen = self.runaway_norm(state, epoch) or self.metric_at_chance(epoch, metrics)
        if seen:
            self.warned = True
            warnings.warn(
                f"training is collapsing: {seen}. {FIX.format(**self.defaults)}.",
                CollapseWarning,
                stacklevel=caller_level(),
            )

    @staticmethod
    def runaway_norm(state: FittedState, epoch: int) -> str | None:
        for side in ("item", "user"):
            largest = longest_representation(state, side)
            if largest > NORM_LIMIT:
                return (
                    f"after epoch {epoch} the longest {side} representation has norm "
                    f"{largest:.3g} (healthy models stay below about 15, far below "
                    f"{NORM_LIMIT:g})"
                )
        return None

    def metric_at_chance(self, epoch: int, metrics: dict[str, float]) -> str | None:
        """A leading metric back at chance after it was clearly above it in this call."""
        if not metrics or self.validation is None:  # metrics come from validation
            return None
        name = self.validation.leading
        value = metrics[name]
        if self.chance is None:
            self.chance = self.validation.chance_levels()
        chance = self.chance[name]
        # AUC is 0.5 by chance; the other metrics are small multiples of their chance level.
        level, above = (0.55, 0.6) if name == "auc" else (1.1 * chance, 2 * chance)
        if value >= above:
            self.was_above = True
        if value > level or not self.was_above:
            return None
        return (
            f"after epoch {epoch} validation {name} has fallen to {value:.4g}, no better than "
            f"a random ranking's {chance:.4g}"
        )


def longest_representation(state: FittedState, side: str) -> float:
    """The norm of the longest latent representation on ``side`` when it may
    exceed :data:`NORM_LIMIT`, else a number at most the limit.

    A row's representation is scale x sum of weight x feature vector, so its
    norm is at most |scale| x sum of |weight| x feature vector norm: rows
    whose bound stays below the limit (in a healthy model, all of them) are
    cleared without forming their representations, which would cost as much
    as a tenth of a wide model's epoch.  The others are formed and measured
    exactly.
    """
    features = getattr(state, f"{side}_features")
    embeddings = state.arrays[f"{side}_feature_embeddings"]
    lengths = np.sqrt(np.einsum("ij,ij->i", embeddings, embeddings)).astype(np.float64)
    scale = abs(float(getattr(state.native, f"{side}_scale")))
    # Per row, the sum of |weight| x length over its entries, from the CSR
    # arrays themselves (a sparse product costs more in SciPy's checks than
    # in arithmetic on short epochs).
    terms = np.abs(features.data.astype(np.float64)) * lengths[features.indices]
    starts = features.indptr[:-1]
    bounds = np.add.reduceat(np.append(terms, 0.0), starts) * scale
    bounds[starts == features.indptr[1:]] = 0.0  # reduceat gives an empty row one term
    # The margin covers the rounding of the float32 lengths; an overflow to
    # inf only sends a row to the exact measure.
    rows = np.flatnonzero(~(bounds <= NORM_LIMIT * (1 - 1e-3)))
    if rows.size == 0:
        return float(np.max(bounds, initial=0.0))
    _, vectors = state.representations(features[rows], side)
    return float(np.sqrt(np.max(np.einsum("ij,ij->i", vectors, vectors), initial=0.0)))


def caller_level() -> int:
    """The ``stacklevel`` that points a warning at the first caller outside this package."""
    # The package's folder, however deep in it this module sits.
    depth = __name__.count(".") - 1
    package = os.path.abspath(os.path.join(os.path.dirname(__file__), *[os.pardir] * depth))
    level = 1
    frame: FrameType | None = sys._getframe(1)
    while frame is not None and os.path.abspath(frame.f_code.co_filename).startswith(package):
        frame = frame.f_back
        level += 1
    return level
