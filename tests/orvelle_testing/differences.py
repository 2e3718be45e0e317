"""Where the extension and the Python rendering differ by design.

This is the one list of those differences.  Everything else the two do
alike, and the tests hold both to the same outcome; where a test meets one
of the differences below it takes the rendering's side from here, never
from a copy of the extension's text.
"""

import ast
import inspect
import sys

from . import source

# 1. Argument errors.  The extension binds its arguments itself and words
#    the refusals in the interpreter's formats for compiled functions; the
#    rendering's errors come from the interpreter's binding of a Python
#    function.  A count error or a repeated cell_name also carries an entry
#    at the def line (the rendering's frame does not exist yet), and the
#    strict type check of cell_name is part of the binding, so it carries
#    no entry where the rendering reports its `raise`.


def compiled_count_error(name, expected, given):
    """The count error of a compiled function with `expected` positional
    arguments ("%.200s() takes %.8s %zd positional argument%.1s (%zd
    given)", or "%.200s() takes no arguments (%zd given)" for none)."""
    if expected == 0:
        return f"{name}() takes no arguments ({given} given)"
    plural = "" if expected == 1 else "s"
    return (
        f"{name}() takes exactly {expected} positional argument{plural} ({given} given)"
    )


def compiled_multiple_error(name, argument):
    return f"{name}() got multiple values for keyword argument '{argument}'"


def compiled_keywords_error(name):
    return f"{name}() takes no keyword arguments"


_STRICT_CHECK = source.node_line("raise _cell_name_type_error(cell_name)")
_DEF_LINE = source.function("freeze").lineno

# The entries of a refused call of freeze, by the kind of refusal: a wrong
# count, cell_name given twice, or a cell_name that is not exactly a str.
BINDING_ENTRIES = {
    "count": ((source.FREEZE, _DEF_LINE),),
    "multiple": ((source.FREEZE, _DEF_LINE),),
    "type": (),
}
RENDERING_BINDING_ENTRIES = {
    "count": (),
    "multiple": (),
    "type": ((source.FREEZE, _STRICT_CHECK),),
}


def extension_binding(refusal, given, rendering_message):
    """(message, entries) of the extension for a refused call of freeze
    with `given` positional arguments; the type refusal is worded alike."""
    message = {
        "count": lambda: compiled_count_error("freeze", 1, given),
        "multiple": lambda: compiled_multiple_error("freeze", "cell_name"),
        "type": lambda: rendering_message,
    }[refusal]()
    return message, BINDING_ENTRIES[refusal]


# Catalogue scenario -> (exception type, message, entries) of the rendering.
ARGUMENT_ERRORS = {
    "no_arguments": (
        TypeError,
        "freeze() missing 1 required positional argument: 'cell_name'",
        (),
    ),
    "two_arguments": (
        TypeError,
        "freeze() takes 1 positional argument but 2 were given",
        (),
    ),
    "cell_name_twice": (
        TypeError,
        "freeze() got multiple values for argument 'cell_name'",
        (),
    ),
    "cell_name_not_str": (
        TypeError,
        "Argument 'cell_name' has incorrect type (expected str, got NoneType)",
        RENDERING_BINDING_ENTRIES["type"],
    ),
    "cell_name_str_subclass": (
        TypeError,
        "Argument 'cell_name' has incorrect type (expected str, got Name)",
        RENDERING_BINDING_ENTRIES["type"],
    ),
    "probe_with_argument": (
        TypeError,
        "_get_maskwright_version() takes 0 positional arguments but 1 was given",
        (),
    ),
    "probe_with_keyword": (
        TypeError,
        "_get_maskwright_version() got an unexpected keyword argument 'x'",
        (),
    ),
    "positional_and_keyword_too_many": (
        TypeError,
        "freeze() takes 1 positional argument but 2 were given",
        (),
    ),
    "keywords_without_cell_name": (
        TypeError,
        "freeze() missing 1 required positional argument: 'cell_name'",
        (),
    ),
}


# 2. Unpacking texts.  The extension unpacks each warning item into two
#    itself and words a wrong count in the compiled-function formats ("too
#    many values to unpack (expected %zd)", "need more than %zd value%.1s
#    to unpack") and an item that cannot be iterated as iteration does;
#    the interpreter's unpacking words them its own way, which changes
#    between versions.


def compiled_unpack_message(host_message):
    """The extension's text for the unpacking error the interpreter words
    as `host_message`; None if it is no unpacking error."""
    if host_message.startswith("too many values to unpack"):
        return compiled_unpack_error(None)
    prefix = "not enough values to unpack (expected 2, got "
    if host_message.startswith(prefix):
        return compiled_unpack_error(int(host_message[len(prefix) : -1]))
    prefix, suffix = "cannot unpack non-iterable ", " object"
    if host_message.startswith(prefix) and host_message.endswith(suffix):
        return not_iterable_text(host_message[len(prefix) : -len(suffix)])
    return None


def compiled_unpack_error(found):
    """The extension's text for an item of `found` values (None: more
    than two, counted or not)."""
    if found is None:
        return "too many values to unpack (expected 2)"
    plural = "" if found == 1 else "s"
    return f"need more than {found} value{plural} to unpack"


def compiled_not_iterable_error(item):
    """The extension's text for an item that cannot be iterated (the
    interpreter's unpacking says "cannot unpack non-iterable ...")."""
    return not_iterable_text(type(item).__name__)


def not_iterable_text(type_name):
    return f"'{type_name}' object is not iterable"


def host_unpack_error(item, fresh=False):
    """The interpreter's own text for unpacking `item` (an iterator over
    it if `fresh`) into two."""
    try:
        _, _ = iter(item) if fresh else item
    except (TypeError, ValueError) as exc:
        return str(exc)
    raise AssertionError(f"{item!r} unpacks into two")


# Catalogue scenario -> the item that does not unpack, and whether it comes
# as an iterator over it.
UNPACK_ERRORS = {
    "item_unpacking_fails": ((1, 2, 3), False),
    "item_too_short": (("a",), False),
    "item_empty": ([], False),
    "item_iterator_too_long": ("abc", True),
    "item_iterator_too_short": ("a", True),
    "item_iterator_empty": ("", True),
    "item_not_iterable": (5, False),
}


def rendering_outcome(scenario):
    """(type, message, entries) that the rendering gives for a catalogue
    scenario: the scenario's own unless it is a listed difference."""
    if scenario.name in UNPACK_ERRORS:
        message = host_unpack_error(*UNPACK_ERRORS[scenario.name])
        return (scenario.error, message, scenario.entries)
    return ARGUMENT_ERRORS.get(
        scenario.name, (scenario.error, scenario.message, scenario.entries)
    )


# 3. Names imported at start-up.  When reading a name from an imported
#    module fails (and no submodule of that name is registered), the
#    extension raises ImportError("cannot import name %S") in place of
#    whatever the failure was; the interpreter's `from ... import` passes
#    other errors on and words its ImportError differently.


# The start-up failures of the module's tests where this applies: the
# name, and what the interpreter raises in place of the extension's
# ImportError ([type, message]; None: its own ImportError for a missing
# name, "cannot import name 'X' from ...").
START_UP_NAME_IMPORTS = {
    "typing-without-Any": ("Any", None),
    "typing-package-without-Any": ("Any", None),
    "lazy-module-without-lazy_import": ("lazy_import", None),
    "lazy-module-lazy_import-raises": (
        "lazy_import",
        ["LookupError", "no lazy_import"],
    ),
}


def start_up_import_error(name):
    """The extension's error text for a name it could not import."""
    return f"cannot import name {name}"


# 4. The function and code objects.  A compiled function's docstring is
#    its signature line (a strictly typed argument preceded by its type), a
#    blank line and the cleaned docstring of the source, without the
#    trailing newline the compiler keeps.  The extension's code objects
#    only describe its functions (they hold no docstring and run nothing),
#    so:
#    - CO_HAS_DOCSTRING (3.14 on) is not among their flags;
#    - co_varnames holds the rendering's local names in the order of their
#      first binding in the source, the names bound only by a
#      comprehension last, while the compiler lists an inlined
#      comprehension's names when it meets the comprehension;
#    - their lines leave out those of statements the extension has no step
#      for: the strict type check of cell_name (part of the binding) and
#      the continuation line of the netlist options (the whole expression
#      is one step at its first line).
HAS_DOCSTRING = getattr(inspect, "CO_HAS_DOCSTRING", 0)


def compiled_docstring(name):
    """The docstring the extension's function `name` carries."""
    doc = inspect.cleandoc(getattr(source.rendering, name).__doc__)
    return f"{source.text_signature(name)}\n\n{doc}"


def compiled_flags(name):
    return source.code(name).co_flags & ~HAS_DOCSTRING


def compiled_varnames(name):
    names = source.binding_order(name)
    assert sorted(names) == sorted(source.code(name).co_varnames)
    return names


def _lines_without_a_step():
    node = source.function("freeze")
    [strict] = [
        n
        for n in node.body
        if isinstance(n, ast.If) and n.lineno <= _STRICT_CHECK <= n.end_lineno
    ]
    lines = set(range(strict.lineno, strict.end_lineno + 1))
    [options] = [
        n.value
        for n in ast.walk(node)
        if isinstance(n, ast.Assign) and isinstance(n.value, ast.IfExp)
    ]
    lines |= set(range(options.lineno + 1, options.end_lineno + 1))
    return {"freeze": lines, "_get_maskwright_version": set()}


LINES_WITHOUT_A_STEP = _lines_without_a_step()


def compiled_lines(name):
    return source.code_lines(name) - LINES_WITHOUT_A_STEP[name]


# 5. Comprehensions before CPython 3.12 (3.11, 3.12's predecessors and
#    PyPy): a comprehension runs in a function of its own.  This is a
#    difference of the interpreters the pure-Python module serves, not of
#    the extension, which exists only from 3.13 on.  A failure from the
#    warnings comprehension leaves the rendering's freeze frame at the
#    comprehension's first line and, where the failure is inside the
#    comprehension's function, one frame `freeze.<locals>.<listcomp>` below
#    it at a line of the comprehension; which line the interpreter names
#    there is its own choice.  The outermost iterable (the flattening and
#    its items() call) is still evaluated in freeze's own frame, whose
#    failures are reported as where comprehensions are inlined.
COMPREHENSIONS_INLINED = sys.implementation.name == "cpython" and sys.version_info >= (
    3,
    12,
)
COMPREHENSION_LABEL = f"{source.FREEZE}.<locals>.<listcomp>"


def _comprehension_lines():
    [node] = [
        n
        for n in ast.walk(source.function("freeze"))
        if isinstance(n, ast.Assign) and isinstance(n.value, ast.ListComp)
    ]
    return range(node.lineno, node.end_lineno + 1)


COMPREHENSION_LINES = _comprehension_lines()


def from_comprehension(entries):
    """Whether the failure these entries report comes from the warnings
    comprehension."""
    return (
        bool(entries)
        and entries[-1][0] == source.FREEZE
        and entries[-1][1] in COMPREHENSION_LINES
    )


def comprehension_entries_match(got, want):
    """The entries of a comprehension's failure on an interpreter that
    runs the comprehension in a function of its own, against those where
    it is inlined."""
    got, want = list(got), list(want)
    if got == want:
        return True
    head = want[:-1] + [(source.FREEZE, COMPREHENSION_LINES[0])]
    if got[: len(head)] != head:
        return False
    rest = got[len(head) :]
    return rest == [] or (
        len(rest) == 1
        and rest[0][0] == COMPREHENSION_LABEL
        and rest[0][1] in COMPREHENSION_LINES
    )
