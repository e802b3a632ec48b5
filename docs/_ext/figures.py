"""A sphinx-gallery image scraper for bare matplotlib figures.

orvane draws on ``matplotlib.figure.Figure`` objects without pyplot (no
backend is chosen for the user), so the gallery's pyplot scraper does not see
them.  This one saves every Figure bound to a name of the example's globals
that it has not saved before, in the order they were made.
"""

from __future__ import annotations

import weakref
from typing import Any

_seen: weakref.WeakSet[Any] = weakref.WeakSet()


def figure_scraper(block: Any, block_vars: dict[str, Any], gallery_conf: dict[str, Any]) -> str:
    from matplotlib.figure import Figure
    from sphinx_gallery.scrapers import figure_rst

    figures = [
        value
        for value in block_vars["example_globals"].values()
        if isinstance(value, Figure) and value not in _seen
    ]
    paths = []
    for figure, path in zip(figures, block_vars["image_path_iterator"], strict=False):
        figure.savefig(path, dpi=96)
        _seen.add(figure)
        paths.append(path)
    return figure_rst(paths, gallery_conf["src_dir"])
