"""Figures of training runs (needs matplotlib: ``pip install 'orvane[plot]'``).

The figures are drawn on a bare :class:`matplotlib.figure.Figure`, not
through ``pyplot``: no backend is chosen and no global state of matplotlib
changes.  Show one in a notebook by leaving it as the cell's value, or save
it with ``figure.savefig(path)``.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from collections.abc import Mapping, Sequence

    from matplotlib.figure import Figure

__all__ = ["learning_curve"]

NOT_METRICS = ("epoch", "seconds")
TRAIN_PREFIX = "train "


def learning_curve(history: Sequence[Mapping[str, float]], title: str | None = None) -> Figure:
    """A figure of the metrics of a training history against the epoch.

    Parameters
    ----------
    history : sequence of dict
        One record per epoch, as :attr:`orvane.Velbrik.history_` holds:
        ``"epoch"``, ``"seconds"`` and the metrics of the epochs that were
        scored.  Every other key is a metric and gets a panel of its own;
        a key ``"train <metric>"`` is drawn in the panel of ``<metric>``, as
        the training curve beside the validation one.
    title : str, optional
        The figure's title.

    Returns
    -------
    matplotlib.figure.Figure

    Examples
    --------
    >>> import scipy.sparse as sp
    >>> from orvane import Velbrik
    >>> from orvane.data import random_train_test_split
    >>> from orvane.plot import learning_curve
    >>> x = sp.random(60, 40, density=0.2, format="csr", random_state=0)
    >>> train, test = random_train_test_split(x, 0.2, random_state=0)
    >>> model = Velbrik(n_components=8, random_state=0)
    >>> model = model.fit(train, epochs=3, validation=(test, train), metric=["auc", "precision@5"])
    >>> figure = learning_curve(model.history_)
    >>> [axis.get_ylabel() for axis in figure.axes]
    ['auc', 'precision@5']
    """
    from matplotlib.figure import Figure
    from matplotlib.ticker import MaxNLocator

    history = list(history)
    panels = []
    for record in history:
        for key in record:
            metric = key.removeprefix(TRAIN_PREFIX)
            if key not in NOT_METRICS and metric not in panels:
                panels.append(metric)
    if not panels:
        raise ValueError(
            "the history holds no metric to plot: fit with validation=(test_interactions, "
            "train_interactions) to score the epochs"
        )
    figure = Figure(figsize=(5 * len(panels), 4), layout="constrained")
    for axis, metric in zip(figure.subplots(1, len(panels), squeeze=False)[0], panels, strict=True):
        for key, label in ((TRAIN_PREFIX + metric, "train"), (metric, "validation")):
            points = [(r["epoch"], r[key]) for r in history if key in r]
            if points:
                epochs, values = zip(*points, strict=True)
                axis.plot(epochs, values, marker="o", label=label)
        axis.set_xlabel("epoch")
        axis.xaxis.set_major_locator(MaxNLocator(integer=True))
        axis.set_ylabel(metric)
        axis.grid(alpha=0.3)
        axis.legend()
    if title is not None:
        figure.suptitle(title)
    return figure
