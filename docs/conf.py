"""Sphinx configuration of the orvane documentation (``make docs``)."""

from __future__ import annotations

import os
import sys
from pathlib import Path

import orvane

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE / "_ext"))

project = "orvane"
author = "the orvane developers"
copyright = "the orvane developers"
release = orvane.__version__
version = ".".join(release.split(".")[:2])

extensions = [
    "apipages",  # the API pages, before autosummary reads them
    "benchpages",  # benchmarks.md from bench/results/*.json
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "sphinx.ext.intersphinx",
    "sphinx.ext.mathjax",
    "numpydoc",
    "myst_parser",
    "sphinx_gallery.gen_gallery",
]

source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
root_doc = "index"
exclude_patterns = ["_build", "_generated", "examples/README.rst", "**/GALLERY_HEADER.rst"]
templates_path = ["_templates"]
html_static_path = ["_static"]
nitpicky = False

# MyST: ``{doctest}``-free Markdown with anchors for headings, so that pages
# can link to a section as page.md#section.
myst_enable_extensions = ["colon_fence", "deflist"]
myst_heading_anchors = 3

# autosummary writes one page per public name (the lists come from apipages).
autosummary_generate = True
autosummary_imported_members = True
autodoc_default_options = {"members": True, "inherited-members": False}
autodoc_typehints = "none"  # the numpydoc sections carry the types

# numpydoc renders the Parameters, Returns, ... sections; the class pages list
# methods and properties with their one-line summaries.
numpydoc_show_class_members = True
numpydoc_class_members_toctree = False
numpydoc_xref_param_type = False
numpydoc_validation_checks: set[str] = set()

intersphinx_mapping = {
    "python": ("https://docs.python.org/3", None),
    "numpy": ("https://numpy.org/doc/stable", None),
    "scipy": ("https://docs.scipy.org/doc/scipy", None),
}
# The build runs offline: without the inventories, cross-references to these
# projects render as plain text instead of failing the build.
if os.environ.get("ORVANE_DOCS_OFFLINE", "1") == "1":
    intersphinx_mapping = {}

# The gallery: every docs/examples/plot_*.py runs at build time and its
# figures are embedded.  They read MovieLens 100K from $ORVANE_ML100K when set
# (make docs sets it when a local copy is found) and use synthetic data
# otherwise.
sphinx_gallery_conf = {
    "examples_dirs": "examples",
    "gallery_dirs": "auto_examples",
    "filename_pattern": r"/plot_",
    "download_all_examples": False,
    "remove_config_comments": True,
    "abort_on_example_error": True,
    "matplotlib_animations": False,
    "reference_url": {"orvane": None},
    "within_subsection_order": "FileNameSortKey",
    "image_scrapers": ("figures.figure_scraper",),
    "capture_repr": (),
}

html_theme = "pydata_sphinx_theme"
html_title = f"orvane {version}"
html_theme_options = {
    "navbar_align": "left",
    "show_toc_level": 2,
    "navigation_with_keys": False,
    "footer_start": ["copyright"],
    "footer_end": ["sphinx-version"],
}
html_show_sourcelink = False
