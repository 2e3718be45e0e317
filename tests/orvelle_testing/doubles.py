"""Stand-ins for the module's outside world, and reading its tracebacks.

One definition of each double serves every test file: the PDK, cells,
logger and circuit library of one test (Env), the layout library's
version (Version) and its absence (Blocker), and the odd objects that the
failure scenarios are built from.
"""

import ctypes
import importlib.abc
import importlib.machinery
import sys
import types

from .source import MODULE, RENDERING_PATH, SOURCE


class Failure(Exception):
    """Raised by the doubles; never raised by the module itself."""


def raising_class(fail, **methods):
    """A class with the given members; None stands for `fail`."""
    return type("Double", (), {
        name: (fail if body is None else body)
        for name, body in methods.items()
    })


class SubStr(str):
    pass


class SubDict(dict):
    pass


class SubTuple(tuple):
    pass


class Logger:
    """A logger double that records its warnings (unless told not to)."""

    def __init__(self, recording=True):
        self.warnings = []
        self.recording = recording

    def warning(self, message):
        if self.recording:
            self.warnings.append(message)


class Cell:
    """A built cell double; get_netlist returns `net` and records options."""

    def __init__(self, net, recording=True):
        self.net = net
        self.options = []
        self.recording = recording

    def get_netlist(self, **options):
        if self.recording:
            self.options.append(options)
        return self.net


def flatten(d, sep=",", prefix=""):
    """What sax.flatten_dict does: nested keys joined by `sep`."""
    flat = {}
    for key, value in d.items():
        full = f"{prefix}{sep}{key}" if prefix else key
        if isinstance(value, dict):
            flat.update(flatten(value, sep, full))
        else:
            flat[full] = value
    return flat


class Env:
    """The outside world of one test: PDK, cells, layout library, logger.

    `cells` maps names to cell functions; `cell(name, net)` registers one
    that returns a Cell double with that netlist and records its kwargs.
    `fail` raises a new `make_error()`, by default Failure("outside").
    With `recording` false nothing is recorded, so that repeated calls
    keep no memory of their own (the leak tests).
    """

    def __init__(self, module, monkeypatch, recording=True):
        self.module = module
        self.monkeypatch = monkeypatch
        self.recording = recording
        self.pdk = types.SimpleNamespace(name="testpdk", cells={})
        self.logger = Logger(recording)
        self.log_calls = 0
        self.flatten_calls = []
        self.cell_calls = []
        self.make_error = lambda: Failure("outside")
        self.maskwright = types.ModuleType("maskwright")
        self.maskwright.__version__ = "9.35.1"
        self.flatten_result = None  # None: flatten like the stand-in
        monkeypatch.setitem(sys.modules, "maskwright", self.maskwright)
        monkeypatch.setattr(module, "get_pdk", lambda: self.pdk)
        monkeypatch.setattr(
            module, "sax", types.SimpleNamespace(flatten_dict=self._flatten)
        )
        monkeypatch.setattr(module, "log", self._log)

    def fail(self, *args, **kwargs):
        raise self.make_error()

    def _flatten(self, d, sep=","):
        if self.recording:
            self.flatten_calls.append((d, sep))
        if self.flatten_result is not None:
            return self.flatten_result
        return flatten(d, sep)

    def _log(self):
        self.log_calls += 1
        return self.logger

    def cell(self, name, net, module_name="tests.cells"):
        built = Cell(net, self.recording)

        def cell_func(**kwargs):
            if self.recording:
                self.cell_calls.append((name, kwargs))
            return built

        cell_func.__module__ = module_name
        self.pdk.cells[name] = cell_func
        return built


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
            raise ModuleNotFoundError(
                "No module named 'maskwright'", name="maskwright")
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
    """A __version__ that is not a str: split() returns `parts`, or
    raises them if they are an exception; the separators are recorded
    (unless told not to)."""

    def __init__(self, parts, recording=True):
        self.parts = parts
        self.seps = []
        self.recording = recording

    def split(self, sep):
        if self.recording:
            self.seps.append(sep)
        if isinstance(self.parts, BaseException):
            raise self.parts
        return self.parts


class NoModule:
    """A callable cell function without a readable __module__."""

    def __getattribute__(self, name):
        if name == "__module__":
            raise AttributeError(name)
        return super().__getattribute__(name)

    def __call__(self, **kwargs):
        raise AssertionError("a cell function without __module__ is called")


class Net:
    """A netlist that is no dict; its get() fails for the key `failing`."""

    def __init__(self, failing, fail, sections=None):
        self.failing = failing
        self.fail = fail
        self.sections = {"instances": [1]} if sections is None else sections

    def get(self, key, default):
        if key == self.failing:
            self.fail()
        return self.sections.get(key, default)


class Items:
    """A flatten result that is not a dict: items() returns `items`, or a
    new iterator over new iterators of its items when `fresh` is true."""

    def __init__(self, items, fresh=False):
        self.result = items
        self.fresh = fresh

    def items(self):
        if self.fresh:
            # Built by calls rather than a comprehension: a debug
            # interpreter asserts when an allocation fails inside a
            # comprehension's frame under the memory-fault tests.
            return iter(list(map(iter, self.result)))
        return self.result


_vectorcall = ctypes.pythonapi.PyObject_Vectorcall
_vectorcall.restype = ctypes.py_object
_vectorcall.argtypes = [ctypes.py_object, ctypes.POINTER(ctypes.py_object),
                        ctypes.c_size_t, ctypes.py_object]


def vectorcall(func, args, kwnames):
    """Calls `func` the way native code may, keyword names unchecked.

    `args` holds the positional arguments followed by the keyword values.
    """
    array = (ctypes.py_object * len(args))(*args)
    return _vectorcall(func, array, len(args) - len(kwnames), kwnames)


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
    return [tb.tb_frame for tb in tracebacks(exc)
            if tb.tb_frame.f_code.co_filename == SOURCE]


def innermost_code(exc):
    """The code object of the innermost traceback entry."""
    return list(tracebacks(exc))[-1].tb_frame.f_code
