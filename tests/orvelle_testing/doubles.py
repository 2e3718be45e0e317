"""Stand-ins for the module's outside world, and reading its tracebacks.

One definition of each double serves every test file and the worlds
(worlds.py) that put them in place: the PDK and its cells, netlists,
loggers, the layout library and its version, the results of the circuit
library's flattening, and the odd objects that the failure scenarios and
the hostile worlds are built from.  Each is as strict as what it stands
for (positional-only where the real method is) and, where it records its
calls, can be told not to, so that repeated calls keep no memory of their
own (the leak tests).

Several doubles answer with a value given when they are made: the value
itself, raised if it is an exception class (a new instance each time) or
an exception, or the result of calling it if it is a function (answer).
"""

import ctypes
import gc
import importlib.abc
import importlib.machinery
import sys
import time
import types
import warnings

from .source import MODULE, RENDERING_PATH, SOURCE


class Failure(Exception):
    """Raised by the doubles; never raised by the module itself."""


class BaseFailure(BaseException):
    """Not an Exception: must pass through untouched as well."""


def answer(given, *args):
    """What a double made with `given` answers (see the module's text)."""
    if isinstance(given, type) and issubclass(given, BaseException):
        raise given()
    if isinstance(given, BaseException):
        raise given
    if isinstance(given, (types.FunctionType, types.MethodType)):
        return given(*args)
    return given


def raising_class(fail, **methods):
    """A class with the given members; None stands for `fail`."""
    return type(
        "Double",
        (),
        {name: (fail if body is None else body) for name, body in methods.items()},
    )


def pause():
    """Lets another thread run."""
    time.sleep(0)


class SubStr(str):
    pass


class KeywordName(str):
    """A keyword name whose own __eq__ decides whether it is "cell_name":
    for that text it gives what a double made with `names` answers (see
    answer); any other text it compares as str does."""

    def __new__(cls, text, names):
        self = super().__new__(cls, text)
        self.names = names
        return self

    def __eq__(self, other):
        if type(other) is str and str.__eq__(other, "cell_name"):
            return answer(self.names)
        return str.__eq__(self, other)

    __hash__ = str.__hash__


class SubDict(dict):
    pass


class SubTuple(tuple):
    pass


class MyStr(str):
    """A str subclass that the refusals of a cell name name as MyStr."""


class FormattedStr(str):
    """A str subclass that formats itself differently."""

    def __format__(self, format_spec):
        return f"formatted {str(self)}"


class SuffixStr(str):
    """A str subclass module name whose endswith() answers True to any
    suffix."""

    def endswith(self, suffix, /):
        return True


class Formats:
    """A value whose format() answers `result` (a function of it gets the
    format_spec); its str() is another text, so that it shows which of the
    two was used."""

    def __init__(self, result):
        self.result = result

    def __format__(self, format_spec):
        return answer(self.result, format_spec)

    def __str__(self):
        return "str() was used"


class EndsWith:
    """A __module__ that is no str: endswith() answers `result` and
    records the suffix asked for (unless told not to)."""

    def __init__(self, result, recording=True):
        self.result = result
        self.recording = recording
        self.asked = []

    def endswith(self, suffix, /):
        if self.recording:
            self.asked.append(suffix)
        return answer(self.result)


class BadBool:
    """A value whose truth cannot be told."""

    def __bool__(self):
        raise Failure("bool")


class BadEq:
    """A value that cannot be compared for equality."""

    def __eq__(self, other):
        raise Failure("eq")

    __hash__ = object.__hash__


class BadInt:
    """A version part whose int() raises `error`."""

    def __init__(self, error):
        self.error = error

    def __int__(self):
        raise self.error()


class Logger:
    """A logger double that records its warnings in `warnings` (unless
    told not to) and, when `fail_at` is given, raises `error` at the
    warning that makes that many.  Loggers handed out one after another
    may share one list of warnings."""

    def __init__(self, recording=True, *, warnings=None, fail_at=None, error=None):
        self.warnings = [] if warnings is None else warnings
        self.recording = recording
        self.fail_at = fail_at
        self.error = error

    def warning(self, message):
        if self.recording:
            self.warnings.append(message)
        if self.fail_at is not None and len(self.warnings) == self.fail_at:
            answer(self.error)


class PausingLogger:
    """Lets other threads run at each warning; fails if told to."""

    def __init__(self, fail):
        self.fail = fail
        self.messages = []

    def warning(self, message):
        pause()
        self.messages.append(message)
        if self.fail:
            raise LookupError(message)


class Cell:
    """A built cell double; get_netlist records its options (unless told
    not to) and answers `net` (a function of it gets the options)."""

    def __init__(self, net, recording=True):
        self.net = net
        self.options = []
        self.recording = recording

    def get_netlist(self, **options):
        if self.recording:
            self.options.append(options)
        return answer(self.net, options)


class CellFunction:
    """A cell function that is no function: its __module__ is `module`,
    and a call answers `build` (a function of it gets the keyword
    arguments)."""

    def __init__(self, module, build):
        self.__module__ = module
        self.build = build

    def __call__(self, **kwargs):
        return answer(self.build, kwargs)


class NoModule:
    """A callable cell function without a readable __module__."""

    def __getattribute__(self, name):
        if name == "__module__":
            raise AttributeError(name)
        return super().__getattribute__(name)

    def __call__(self, **kwargs):
        raise AssertionError("a cell function without __module__ is called")


class Cells:
    """A cell container that is no dict: membership answers `member` and
    a cell taken answers `taken`, each unless None, when they are those
    of the dict `cells`."""

    def __init__(self, cells=None, *, member=None, taken=None):
        self.cells = {} if cells is None else cells
        self.member = member
        self.taken = taken

    def __contains__(self, name):
        if self.member is None:
            return name in self.cells
        return answer(self.member)

    def __getitem__(self, name):
        if self.taken is None:
            return self.cells[name]
        return answer(self.taken)


class Nested:
    """A PDK whose cell "outer" freezes `inner_name` through `module`
    while it is being built, inside a handler of its own; the inner
    results and errors are kept."""

    def __init__(self, module, inner_name):
        self.module = module
        self.inner_name = inner_name
        self.inner_results = []
        self.inner_errors = []
        self.net = {"instances": {"outer": 1}, "warnings": {"o": 1}}
        self.inner_net = {"instances": {"inner": 2}, "warnings": {"i": 2}}
        self.name = "nested"
        self.cells = {"outer": self.outer, "inner": self.inner}

    def inner(self, **kwargs):
        return types.SimpleNamespace(get_netlist=lambda **o: self.inner_net)

    def outer(self, **kwargs):
        try:
            raise ValueError("handled by the cell function")
        except ValueError as handled:
            try:
                self.inner_results.append(self.module.freeze(self.inner_name))
            except Exception as exc:
                self.inner_errors.append(exc)
            # The nested call leaves the cell function's handler alone.
            assert sys.exception() is handled
        return types.SimpleNamespace(get_netlist=lambda **o: self.net)


class AlternatingPdk:
    """A PDK whose `cells` holds its cells only on every other reading, so
    a cell found by the membership test is gone when it is taken."""

    name = "alternating"

    def __init__(self, cells):
        self.full = cells
        self.reads = 0

    @property
    def cells(self):
        self.reads += 1
        return self.full if self.reads % 2 else {}


class RaisingCells:
    """A PDK whose `cells` cannot be read: it raises `error`."""

    name = "raising"

    def __init__(self, error):
        self.error = error

    @property
    def cells(self):
        raise self.error()


class Net:
    """A netlist that is no dict: get() reads `sections` (by default one
    instance) and records its key and default (unless told not to); for
    the key `failing` it answers `fail` instead."""

    def __init__(self, sections=None, *, failing=None, fail=None, recording=True):
        self.sections = {"instances": [1]} if sections is None else sections
        self.failing = failing
        self.fail = fail
        self.recording = recording
        self.calls = []

    def get(self, key, default, /):
        if self.recording:
            self.calls.append((key, default))
        if self.failing is not None and key == self.failing:
            return answer(self.fail)
        return self.sections.get(key, default)


class SnoopingNet:
    """A netlist that is not a dict and whose get() looks for the result
    from inside each call, as host code may: among the collector's
    referrers of every section handed out so far and among every object
    the collector tracks.  `seen` holds each dict found that holds one of
    those sections under its key; `handed` maps each key asked for to the
    section handed out."""

    def __init__(self, sections):
        self._sections = sections
        self.handed = {}
        self.seen = []

    def get(self, key, default, /):
        own = (self._sections, self.handed)
        found = [r for v in self.handed.values() for r in gc.get_referrers(v)]
        seen = {}
        for obj in found + gc.get_objects():
            if (
                type(obj) is dict
                and all(obj is not o for o in own)
                and any(obj.get(k) is v for k, v in self.handed.items())
            ):
                seen[id(obj)] = sorted(obj)
        self.seen.extend((key, keys) for keys in seen.values())
        value = self._sections.get(key, default)
        self.handed[key] = value
        return value


def flatten(d, *, sep=",", prefix=""):
    """What sax.flatten_dict does: nested keys joined by `sep`, which is
    given by keyword only."""
    flat = {}
    for key, value in d.items():
        full = f"{prefix}{sep}{key}" if prefix else key
        if isinstance(value, dict):
            flat.update(flatten(value, sep=sep, prefix=full))
        else:
            flat[full] = value
    return flat


class Items:
    """A flatten result that is not a dict: items() counts its calls
    (unless told not to) and answers `result`, or a new iterator over new
    iterators of its items when `fresh` is true."""

    def __init__(self, result, fresh=False, recording=True):
        self.result = result
        self.fresh = fresh
        self.recording = recording
        self.items_calls = 0

    def items(self):
        if self.recording:
            self.items_calls += 1
        if self.fresh:
            # Built by calls rather than a comprehension: a debug
            # interpreter asserts when an allocation fails inside a
            # comprehension's frame under the memory-fault tests.
            return iter(list(map(iter, self.result)))
        return answer(self.result)


class DictWithItems(dict):
    """A dict subclass whose items() is its own: it counts its calls and
    returns `items`."""

    def __init__(self, data, items):
        super().__init__(data)
        self.items_result = items
        self.items_calls = 0

    def items(self):
        self.items_calls += 1
        return self.items_result


class RaisingIterable:
    """An iterable whose iteration cannot start: it raises `error`."""

    def __init__(self, error):
        self.error = error

    def __iter__(self):
        raise self.error()


class BreakingIterator:
    """Yields `values`, then raises `error` instead of stopping."""

    def __init__(self, values, error):
        self.values = list(values)
        self.error = error

    def __iter__(self):
        return self

    def __next__(self):
        if self.values:
            return self.values.pop(0)
        raise self.error()


class Snooping:
    """A warning value whose formatting shows every list and dict the
    garbage collector tracks, as a debugger or a leak hunter may."""

    def __format__(self, format_spec):
        with warnings.catch_warnings():
            # CPython 3.11's repr of a built-in module warns that its
            # loader's module_repr() is deprecated: the interpreter's own.
            warnings.filterwarnings(
                "ignore", "BuiltinImporter.module_repr", DeprecationWarning
            )
            for obj in gc.get_objects():
                if type(obj) is list:
                    [repr(item) for item in obj]
                elif type(obj) is dict:
                    [repr(item) for item in obj.items()]
        return "snooped"


# --- the layout library ------------------------------------------------------


class Library(types.ModuleType):
    """The layout library `maskwright`, whose __version__ answers
    `version` on each reading and counts the readings (unless told not
    to)."""

    def __init__(self, version, recording=True):
        super().__init__("maskwright")
        self.version = version
        self.recording = recording
        self.reads = 0

    @property
    def __version__(self):
        if self.recording:
            self.reads += 1
        return answer(self.version)


class Blocker(importlib.abc.MetaPathFinder):
    """Makes `maskwright` unimportable, or fail with `error` on import;
    counts the attempts."""

    def __init__(self, error=None):
        self.error = error
        self.attempts = 0

    def find_spec(self, name, path=None, target=None):
        if name != "maskwright":
            return None
        self.attempts += 1
        if self.error is None:
            raise ModuleNotFoundError("No module named 'maskwright'", name="maskwright")
        return importlib.machinery.ModuleSpec(name, self)

    def create_module(self, spec):
        return None

    def exec_module(self, module):
        raise self.error


def block_library(monkeypatch, error=None):
    """Removes the layout library from the registry and blocks its
    import; returns the Blocker."""
    blocker = Blocker(error)
    monkeypatch.delitem(sys.modules, "maskwright", raising=False)
    monkeypatch.setattr(sys, "meta_path", [blocker, *sys.meta_path])
    return blocker


class Version:
    """A __version__ that is not a str: split() answers `parts`; the
    separators are recorded (unless told not to)."""

    def __init__(self, parts, recording=True):
        self.parts = parts
        self.seps = []
        self.recording = recording

    def split(self, sep):
        if self.recording:
            self.seps.append(sep)
        return answer(self.parts)


class CountingStr(str):
    """A version string that counts its splits (on the class)."""

    splits = 0

    def split(self, *args):
        type(self).splits += 1
        return super().split(*args)


class Part:
    """A version part whose own split() results are given: split("+")
    gives a Part whose split("-") gives `minus`; any other gives `plus`."""

    def __init__(self, plus, minus):
        self.plus = plus
        self.minus = minus

    def split(self, sep):
        if sep == "+":
            return [Part(self.minus, None)]
        return self.plus


class Parts:
    """A sequence of version parts whose length answers `length` (by
    default that of `items`)."""

    def __init__(self, items, length=None):
        self.items = items
        self.length = len(items) if length is None else length

    def __len__(self):
        return answer(self.length)

    def __getitem__(self, index):
        return self.items[index]


def plant_handled(exc):
    """Native code replacing the handled exception, as an extension may."""
    set_handled = ctypes.pythonapi.PyErr_SetHandledException
    set_handled.argtypes = [ctypes.py_object]
    set_handled.restype = None
    set_handled(exc)


class MeddlingVersion:
    """A version object whose split replaces the caller's handled exception
    and then returns `parts` or raises `error`."""

    def __init__(self, parts, error=None):
        self.parts = parts
        self.error = error

    def split(self, sep):
        plant_handled(Failure("planted"))
        if self.error is not None:
            raise self.error
        return list(self.parts)


def vectorcall(func, args, kwnames):
    """Calls `func` the way native code may, keyword names unchecked.

    `args` holds the positional arguments followed by the keyword values.
    (CPython's C API through ctypes: PyPy has no ctypes.pythonapi.)
    """
    call = ctypes.pythonapi.PyObject_Vectorcall
    call.restype = ctypes.py_object
    call.argtypes = [
        ctypes.py_object,
        ctypes.POINTER(ctypes.py_object),
        ctypes.c_size_t,
        ctypes.py_object,
    ]
    array = (ctypes.py_object * len(args))(*args)
    return call(func, array, len(args) - len(kwnames), kwnames)


# --- tracebacks --------------------------------------------------------------


def tracebacks(exc):
    """The traceback objects of `exc`, outermost first."""
    tb = exc.__traceback__
    while tb is not None:
        yield tb
        tb = tb.tb_next


def module_entries(exc):
    """(label, line) of each entry of the module, outermost first.

    The extension's entries carry the label as their code's name; the
    rendering's frames are its functions, labelled here the same way.
    """
    entries = []
    for tb in tracebacks(exc):
        code = tb.tb_frame.f_code
        if code.co_filename == SOURCE:
            entries.append((code.co_name, tb.tb_lineno))
        elif code.co_filename == str(RENDERING_PATH):
            entries.append((f"{MODULE}.{code.co_qualname}", tb.tb_lineno))
    return entries


def module_frames(exc):
    """The frames of the extension's entries, outermost first."""
    return [
        tb.tb_frame
        for tb in tracebacks(exc)
        if tb.tb_frame.f_code.co_filename == SOURCE
    ]


def innermost_code(exc):
    """The code object of the innermost traceback entry."""
    return list(tracebacks(exc))[-1].tb_frame.f_code


# --- subclasses of built-in types, and objects that change what holds them ---


def subclass_of(base, **methods):
    """A subclass of the built-in type `base` with the given methods: what
    a shortcut taken for exactly `base` would skip."""
    return type(f"Sub{base.__name__}", (base,), methods)


class CollidingKey:
    """A namespace key with the hash of the string `name`, so that a
    look-up of `name` compares with it; while `armed`, the comparison runs
    `fail`."""

    armed = False

    def __init__(self, name, fail):
        self.name = name
        self.fail = fail

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if self.armed:
            self.fail()
        return NotImplemented


class ReplacesItsValue:
    """A warning key whose formatting stores "new" in place of its own
    value in `holder`: under itself in the flattened dict, or at index 1
    of the list item that holds it first.  The old value is then held by
    nothing else."""

    def __init__(self):
        self.holder = None

    def __format__(self, format_spec):
        where = self if isinstance(self.holder, dict) else 1
        self.holder[where] = "new"
        return "key"
