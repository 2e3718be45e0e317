"""The Python rendering of the module, the oracle of the suite.

The extension's traceback entries name lines of src/orvelle/core/freeze.py
and its function objects mirror the rendering's functions, so the expected
lines, docstrings and code-object facts are read from the rendering (its
syntax tree and code objects) rather than written down as numbers.
"""

import ast
import importlib.util
import pathlib

ROOT = pathlib.Path(__file__).resolve().parents[2]
RENDERING_PATH = ROOT / "src" / "orvelle" / "core" / "freeze.py"
# The file name that the extension's traceback entries carry.
SOURCE = "src/orvelle/core/freeze.py"
MODULE = "orvelle.core.freeze"
INIT = f"init {MODULE}"
FREEZE = f"{MODULE}.freeze"
VERSION = f"{MODULE}._get_maskwright_version"

TEXT = RENDERING_PATH.read_text(encoding="utf-8")
TEXT_LINES = TEXT.splitlines()
TREE = ast.parse(TEXT)


def load_rendering():
    """A fresh module object executed from the rendering's file."""
    name = "orvelle.core._freeze_rendering"
    spec = importlib.util.spec_from_file_location(name, RENDERING_PATH)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


rendering = load_rendering()


def statement_line(text):
    """The line of the rendering that, stripped, starts with `text`."""
    found = [
        number
        for number, line in enumerate(TEXT_LINES, 1)
        if line.strip().startswith(text)
    ]
    assert len(found) == 1, (text, found)
    return found[0]


def _shape(text):
    """The syntax tree of `text` as ast.dump shows it: an expression if it
    is one, else its single statement."""
    [node] = ast.parse(text).body
    if isinstance(node, ast.Expr):
        node = node.value
    return ast.dump(node)


def _nodes():
    nodes = [node for node in ast.walk(TREE) if hasattr(node, "lineno")]
    return sorted(nodes, key=lambda n: (n.lineno, n.col_offset))


def node_line(text, *, after=None):
    """The line where the rendering's first piece of code shaped like
    `text` starts (after the one shaped like `after`, if given)."""
    start = 0 if after is None else node_line(after)
    shape = _shape(text)
    found = [
        node.lineno
        for node in _nodes()
        if node.lineno > start and ast.dump(node) == shape
    ]
    assert found, (text, after)
    if after is None:
        assert len(set(found)) == 1, (text, found)
    return found[0]


def function(name):
    """The rendering's top-level function definition `name`."""
    [node] = [n for n in TREE.body if isinstance(n, ast.FunctionDef) and n.name == name]
    return node


def code(name):
    return getattr(rendering, name).__code__


def code_lines(name):
    """The source lines of the rendering's code object of `name`."""
    return {line for _, _, line in code(name).co_lines() if line is not None}


def label(name):
    """The traceback label of the module's function `name`."""
    return f"{MODULE}.{name}"


def strictly_typed_arguments(name):
    """Arguments that the function refuses unless their type is exactly
    the annotated one (`type(arg) is not T` at the top of the body)."""
    strict = {}
    for node in ast.walk(function(name)):
        if (
            isinstance(node, ast.Compare)
            and isinstance(node.ops[0], ast.IsNot)
            and isinstance(node.left, ast.Call)
            and isinstance(node.left.func, ast.Name)
            and node.left.func.id == "type"
        ):
            strict[node.left.args[0].id] = node.comparators[0].id
    return strict


def text_signature(name):
    """The signature line that heads a compiled function's docstring:
    the name, the arguments with their annotations, and the return
    annotation; a strictly typed argument is preceded by its type, as the
    compiler of compiled functions writes it."""
    node = function(name)
    strict = strictly_typed_arguments(name)
    args = []
    for arg in node.args.args:
        text = f"{arg.arg}: {ast.unparse(arg.annotation)}"
        if arg.arg in strict:
            text = f"{strict[arg.arg]} {text}"
        args.append(text)
    if node.args.kwarg is not None:
        kwarg = node.args.kwarg
        args.append(f"**{kwarg.arg}: {ast.unparse(kwarg.annotation)}")
    return f"{name}({', '.join(args)}) -> {ast.unparse(node.returns)}"


def binding_order(name):
    """The function's local names in the order of their first binding in
    the source, the arguments first, the names that only its
    comprehensions bind last (each group in source order)."""
    node = function(name)
    bound = [a.arg for a in node.args.args]
    if node.args.kwarg is not None:
        bound.append(node.args.kwarg.arg)
    inner = set()
    for sub in ast.walk(node):
        if isinstance(sub, ast.comprehension):
            inner.update(id(n) for n in ast.walk(sub.target))
    own, comprehended = [], []
    for sub in ast.walk(node):
        if isinstance(sub, ast.Name) and isinstance(sub.ctx, ast.Store):
            place = ((sub.lineno, sub.col_offset), sub.id)
            (comprehended if id(sub) in inner else own).append(place)
        elif isinstance(sub, ast.alias):
            own.append(((sub.lineno, sub.col_offset), sub.asname or sub.name))
    for _, local in [*sorted(own), *sorted(comprehended)]:
        if local not in bound:
            bound.append(local)
    return tuple(bound)
