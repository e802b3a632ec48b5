"""No import cycle among the modules of orvane, read statically from their source.

A cycle makes a module's names depend on which module of the circle was
imported first, and hides behind imports moved into functions.  Every import
that runs counts: at module level and inside functions.  Imports under
``if TYPE_CHECKING:`` never run (annotations are strings here) and are left
out.
"""

import ast
from pathlib import Path

import orvane

PACKAGE = Path(orvane.__file__).parent


def _modules():
    """Dotted name -> source file of every module of the package."""
    out = {}
    for path in sorted(PACKAGE.rglob("*.py")):
        parts = ["orvane", *path.relative_to(PACKAGE).with_suffix("").parts]
        if parts[-1] == "__init__":
            parts.pop()
        out[".".join(parts)] = path
    return out


class _Imports(ast.NodeVisitor):
    """The modules of the package one module imports at run time."""

    def __init__(self, name, path, modules):
        self.modules = modules
        self.package = name if path.name == "__init__.py" else name.rpartition(".")[0]
        self.found = set()

    def _add(self, name):
        while name and name not in self.modules:  # an attribute of a module: the module
            name = name.rpartition(".")[0]
        if name:
            self.found.add(name)

    def visit_If(self, node):
        if "TYPE_CHECKING" in ast.unparse(node.test):
            for child in node.orelse:
                self.visit(child)
        else:
            self.generic_visit(node)

    def visit_Import(self, node):
        for alias in node.names:
            self._add(alias.name)

    def visit_ImportFrom(self, node):
        base = node.module or ""
        if node.level:
            up = self.package.split(".")[: len(self.package.split(".")) - node.level + 1]
            base = ".".join([*up, base] if base else up)
        for alias in node.names:
            full = f"{base}.{alias.name}"
            self._add(full if full in self.modules else base)


def import_graph():
    modules = _modules()
    graph = {}
    for name, path in modules.items():
        visitor = _Imports(name, path, modules)
        visitor.visit(ast.parse(path.read_text(encoding="utf-8"), str(path)))
        graph[name] = visitor.found - {name}
    return graph


def cycles(graph):
    """The strongly connected components of more than one module (Tarjan), sorted."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph[v]):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.append(w)
                if w == v:
                    break
            if len(component) > 1:
                found.append(sorted(component))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return sorted(found)


def test_the_finder_sees_cycles_through_functions_and_packages():
    graph = {"a": {"b"}, "b": {"c"}, "c": {"a"}, "d": {"a"}, "e": set()}
    assert cycles(graph) == [["a", "b", "c"]]
    tree = ast.parse(
        "from typing import TYPE_CHECKING\n"
        "from . import _x\n"
        "if TYPE_CHECKING:\n    from orvane._y import Y\n"
        "def f():\n    from orvane._z import g\n"
    )
    modules = dict.fromkeys(("orvane", "orvane._x", "orvane._y", "orvane._z"))
    visitor = _Imports("orvane._w", Path("_w.py"), modules)
    visitor.visit(tree)
    assert visitor.found == {"orvane._x", "orvane._z"}


def test_no_import_cycle_among_the_package_modules():
    graph = import_graph()
    assert graph.get("orvane.velbrik")  # the walk found the modules
    assert cycles(graph) == []
