"""The API reference, generated from the package itself.

Every public module of ``orvane`` (a module whose dotted name has no part
starting with an underscore, outside the native ``orvane.models`` tree) gets
a page listing the names of its ``__all__``.  A name gets its page under the
first public module that exports it (in the order of :data:`PREFERRED`, then
alphabetical): the other modules that re-export the same object link to that
page, so that one object is described once and cross-references stay
unambiguous.  New public modules and names of other branches appear without
any edit here.
"""

from __future__ import annotations

import importlib
import pkgutil
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

# Where a name re-exported by several modules is documented: the modules a
# user imports first.
PREFERRED = ["orvane", "orvane.data", "orvane.evaluation", "orvane.datasets"]
# Module attributes that are not API names (the version string is described
# on the package's page).
SKIP = {"__version__"}


def public_modules() -> list[str]:
    """The dotted names of the package's public modules, preferred ones first."""
    import orvane

    names = ["orvane"]
    for info in pkgutil.walk_packages(orvane.__path__, "orvane."):
        parts = info.name.split(".")
        if any(p.startswith("_") for p in parts[1:]) or parts[1] == "models":
            continue
        names.append(info.name)
    rest = sorted(n for n in names if n not in PREFERRED)
    return [n for n in PREFERRED if n in names] + rest


@dataclass
class Module:
    name: str
    summary: str
    documented: list[str] = field(default_factory=list)  # names with their page here
    aliases: dict[str, str] = field(default_factory=dict)  # name -> canonical full name


def _summary(doc: str | None) -> str:
    return (doc or "").strip().split("\n\n")[0].replace("\n", " ")


def plan() -> list[Module]:
    """Every public module with the names it documents and the ones it re-exports."""
    home: dict[int, str] = {}
    modules = []
    for name in public_modules():
        module = importlib.import_module(name)
        entry = Module(name, _summary(module.__doc__))
        for attr in getattr(module, "__all__", []):
            if attr in SKIP:
                continue
            obj: Any = getattr(module, attr)
            key = id(obj)
            if key in home:
                entry.aliases[attr] = home[key]
            else:
                home[key] = f"{name}.{attr}"
                entry.documented.append(attr)
        modules.append(entry)
    return modules


def pages() -> dict[str, str]:
    """Every public name (module.name) and the full name of its page."""
    out = {}
    for module in plan():
        for attr in module.documented:
            out[f"{module.name}.{attr}"] = f"{module.name}.{attr}"
        for attr, target in module.aliases.items():
            out[f"{module.name}.{attr}"] = target
    return out


def _module_page(module: Module) -> str:
    title = f"``{module.name}``"
    lines = [title, "=" * len(title), "", f".. automodule:: {module.name}", "   :no-members:", ""]
    if module.documented:
        lines += [
            f".. currentmodule:: {module.name}",
            "",
            ".. autosummary::",
            "   :toctree: generated",
            "   :nosignatures:",
            "",
            *(f"   {attr}" for attr in sorted(module.documented, key=str.lower)),
            "",
        ]
    if module.aliases:
        lines += ["Also exported here, each described on its own page:", ""]
        lines += [
            f"- ``{module.name}.{attr}``: :obj:`{target}`"
            for attr, target in sorted(module.aliases.items())
        ]
        lines.append("")
    return "\n".join(lines)


def write(api_dir: Path) -> list[str]:
    """Write one page per public module and the reference's index; return the modules."""
    api_dir.mkdir(parents=True, exist_ok=True)
    modules = plan()
    for module in modules:
        text = _module_page(module)
        path = api_dir / f"{module.name}.rst"
        if not path.exists() or path.read_text() != text:  # keep Sphinx's cache valid
            path.write_text(text)
    index = [
        "API reference",
        "=============",
        "",
        "Generated from the docstrings: one page per public module, one per public",
        "name.  Names that start with an underscore are private and may change.",
        "",
        ".. toctree::",
        "   :maxdepth: 1",
        "",
        *(f"   {m.name}" for m in modules),
        "",
    ]
    text = "\n".join(index)
    path = api_dir / "index.rst"
    if not path.exists() or path.read_text() != text:
        path.write_text(text)
    return [m.name for m in modules]


def _generate(app: Any, config: Any) -> None:
    write(Path(app.srcdir) / "api")


def setup(app: Any) -> dict[str, Any]:
    # before Sphinx looks for the source files, so that autosummary sees them
    app.connect("config-inited", _generate)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
