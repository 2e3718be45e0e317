"""Reference and memory leak checks of every path through the extension.

Each path (success, refusal, binding error, failure of an outside object,
outcome of the version probe) runs a few thousand times after a warm-up.
Neither the number of allocated memory blocks nor, on a debug build of the
interpreter, the total reference count may grow with the number of calls:
a path that leaks one object per call grows them by thousands.

ORVELLE_LEAK_ROUNDS lowers the number of calls for runs under a memory
checker, where each call is slow and the checker finds the leaks itself.
"""

import ctypes
import gc
import os
import sys
import textwrap
import types

import pytest

import orvelle.core.freeze as extension
from conftest import AlternatingPdk, run_python

ROUNDS = int(os.environ.get("ORVELLE_LEAK_ROUNDS", "2000"))
WARMUP = max(10, ROUNDS // 10)
# Freelists and caches of the interpreter settle after the warm-up; a leak
# of one object per call exceeds this by far.
TOLERANCE = max(10, ROUNDS // 20)


class Boom(Exception):
    """Raised by the doubles; never raised by the module itself."""


def boom(*args, **kwargs):
    raise Boom


# --- doubles ---------------------------------------------------------------
# They record nothing, so that the only memory a call may keep is memory
# the module fails to release.

class Cell:
    def __init__(self, net):
        self.net = net

    def get_netlist(self, **options):
        return self.net


def cell_function(net):
    def cell_func(**kwargs):
        return Cell(net)

    cell_func.__module__ = "tests.cells"
    return cell_func


class Logger:
    def warning(self, message):
        pass


LOGGER = Logger()
# Taken now: some paths remove them from the module namespace.
FUNCTIONS = (extension.freeze, extension._get_maskwright_version)


def flatten(d, sep=","):
    flat = {}
    for key, value in d.items():
        if isinstance(value, dict):
            for inner, item in flatten(value, sep).items():
                flat[f"{key}{sep}{inner}"] = item
        else:
            flat[key] = value
    return flat


class World:
    """The outside of the extension: PDK, layout library, sax and logger."""

    def __init__(self, monkeypatch):
        self.monkeypatch = monkeypatch
        self.net = {"instances": {"a": {"component": "straight"}},
                    "connections": {"a,o1": "b,o2"}}
        self.pdk = types.SimpleNamespace(
            name="leakpdk", cells={"c": cell_function(self.net)})
        self.maskwright = types.ModuleType("maskwright")
        self.sax = types.SimpleNamespace(flatten_dict=flatten)
        self.flat_result = None
        monkeypatch.setitem(sys.modules, "maskwright", self.maskwright)
        # Without a version: the shared result of an unreadable one.
        self.fallback = extension._get_maskwright_version()
        self.maskwright.__version__ = "9.35.1"
        monkeypatch.setattr(extension, "get_pdk", lambda: self.pdk)
        monkeypatch.setattr(extension, "sax", self.sax)
        monkeypatch.setattr(extension, "log", lambda: LOGGER)

    def netlist(self, net, name="c"):
        self.pdk.cells[name] = cell_function(net)

    def flat(self, result):
        """Make flatten_dict return `result` for every netlist."""
        self.flat_result = result
        self.sax.flatten_dict = lambda d, sep=",": result

    def drop(self, name):
        self.monkeypatch.delattr(extension, name)

    def set(self, name, value):
        self.monkeypatch.setattr(extension, name, value)


def is_error(value):
    return isinstance(value, type) and issubclass(value, BaseException)


class Text:
    """Formats as `text`, or raises `text` if it is an exception class."""

    def __init__(self, text):
        self.text = text

    def __format__(self, format_spec):
        if is_error(self.text):
            raise self.text
        return self.text


class Raising:
    """Every protocol this class defines raises Boom."""

    def __init__(self, *methods):
        for method in methods:
            setattr(self, method, boom)

    __bool__ = __len__ = __contains__ = __getitem__ = __lt__ = boom
    __iter__ = __format__ = boom


class Lookup:
    """A non-dict netlist or cell container."""

    def __init__(self, data, fail_at=None):
        self.data = data
        self.fail_at = fail_at

    def get(self, key, default):
        if key == self.fail_at:
            raise Boom
        return self.data.get(key, default)

    def __contains__(self, key):
        return key in self.data

    def __getitem__(self, key):
        if key == self.fail_at:
            raise Boom
        return self.data[key]


class Items:
    """A flatten_dict result that is not a dict: items() returns `items`,
    or a new iterator over it when `fresh` is true."""

    def __init__(self, items, fresh=False):
        self._items = items
        self._fresh = fresh

    def items(self):
        if self._fresh:
            return iter([iter(item) for item in self._items])
        return self._items


class NoModule:
    """A callable cell function without a readable __module__."""

    def __getattribute__(self, name):
        if name == "__module__":
            raise AttributeError(name)
        return super().__getattribute__(name)

    def __call__(self, **kwargs):
        raise AssertionError("not reached")


class Named:
    """A cell function whose __module__ is `module`."""

    def __init__(self, module, net):
        self.module = module
        self.net = net

    def __getattribute__(self, name):
        if name == "__module__":
            return object.__getattribute__(self, "module")
        return object.__getattribute__(self, name)

    def __call__(self, **kwargs):
        return Cell(object.__getattribute__(self, "net"))


class EndsWith:
    """A __module__ that is no str: endswith returns `result`."""

    def __init__(self, result):
        self.result = result

    def endswith(self, suffix):
        if is_error(self.result):
            raise self.result
        return self.result


class LessThan:
    """A version whose comparison gives a result without a truth."""

    def __lt__(self, other):
        return Raising()


class SubStr(str):
    pass


class SubTuple(tuple):
    pass


class Version:
    """A __version__ whose split returns `parts`."""

    def __init__(self, parts):
        self.parts = parts

    def split(self, sep):
        return self.parts


class Parts:
    """A sequence of version parts whose length is `length`."""

    def __init__(self, items, length=None):
        self.items = items
        self.length = len(items) if length is None else length

    def __len__(self):
        if is_error(self.length):
            raise self.length
        return self.length

    def __getitem__(self, index):
        return self.items[index]


_vectorcall = ctypes.pythonapi.PyObject_Vectorcall
_vectorcall.restype = ctypes.py_object
_vectorcall.argtypes = [ctypes.py_object, ctypes.POINTER(ctypes.py_object),
                        ctypes.c_size_t, ctypes.py_object]


def vectorcall(func, args, kwnames):
    """Calls `func` the way native code may: with any keyword names."""
    array = (ctypes.py_object * len(args))(*args)
    return _vectorcall(func, array, len(args) - len(kwnames), kwnames)


# --- the paths -------------------------------------------------------------
# Each arranges the world and returns (call, expected exception or None).

DELETE = object()


def ok(world, call=None):
    return (call or (lambda: extension.freeze("c"))), None


def freeze_fails(exc, *args, **kwargs):
    return (lambda: extension.freeze(*args, **kwargs)), exc


def with_net(net, exc=None, name="c"):
    def arrange(world):
        world.netlist(net, name)
        return (lambda: extension.freeze(name)), exc

    return arrange


def with_flat(result, exc=None):
    def arrange(world):
        world.netlist({"instances": {"a": 1}, "warnings": {"w": 1}})
        world.flat(result)
        return (lambda: extension.freeze("c")), exc

    return arrange


def with_pdk(make_pdk, exc):
    def arrange(world):
        world.pdk = make_pdk(world)
        return (lambda: extension.freeze("c")), exc

    return arrange


def with_cell_func(cell_func, exc):
    def arrange(world):
        world.pdk.cells["c"] = cell_func
        return (lambda: extension.freeze("c")), exc

    return arrange


def with_global(name, value, exc):
    def arrange(world):
        if value is None:
            world.drop(name)
        else:
            world.set(name, value)
        return (lambda: extension.freeze("c")), exc

    return arrange


def pdk_named(name, exc):
    """A cell missing from a PDK whose name is `name` (DELETE: none)."""
    def arrange(world):
        if name is DELETE:
            del world.pdk.name
        else:
            world.pdk.name = name
        return freeze_fails(exc, "missing")

    return arrange


def with_flatten(flatten_dict, exc):
    def arrange(world):
        world.sax.flatten_dict = flatten_dict
        return ok(world)[0], exc

    return arrange


def with_log(log, exc):
    """A netlist with a warning, and `log` (None: missing) to write it."""
    def arrange(world):
        world.netlist({"instances": {"a": 1}, "warnings": {"w": 1}})
        return with_global("log", log, exc)(world)

    return arrange


def kwargs_cell(world):
    def cell_func(**kwargs):
        assert kwargs == {"width": 2, "length": 3}
        return Cell(world.net)

    world.pdk.cells["c"] = cell_func
    return (lambda: extension.freeze(cell_name="c", width=2, length=3)), None


def below_gate(world):
    world.maskwright.__version__ = "9.33.9"
    return ok(world)


def all_sections(world):
    world.netlist({
        "instances": {"a": 1, "b": 2}, "connections": {"a,o1": "b,o1"},
        "ports": {"o1": "a,o2"}, "placements": {"a": {"x": 1.5}},
        "routes": {"r": [1, 2]}, "nets": [{"p1": "a,o1"}], "extra": 1,
        "warnings": {"optical": {"unconnected": ["a,o3"], "n": 2},
                     7: Text("formatted"), "f": 1.25},
    })
    return ok(world)


def logger_fails(world):
    class Failing:
        calls = 0

        def warning(self, message):
            # The first warning is written, the second fails.
            Failing.calls += 1
            if Failing.calls % 2 == 0:
                raise Boom

    logger = Failing()
    world.netlist({"instances": {"a": 1}, "warnings": {"w": 1, "x": 2}})
    world.set("log", lambda: logger)
    return (lambda: extension.freeze("c")), Boom


def mutating_flat(world):
    flat = {}

    class Grows:
        def __format__(self, format_spec):
            flat[len(flat)] = 0
            return "grew"

    def flatten_dict(d, sep=","):
        flat.clear()
        flat["k"] = Grows()
        flat["l"] = 1
        return flat

    world.netlist({"instances": {"a": 1}})
    world.sax.flatten_dict = flatten_dict
    return (lambda: extension.freeze("c")), RuntimeError


def mutating_items(world):
    items = []

    class Shrinks:
        def __format__(self, format_spec):
            items.clear()
            return "shrank"

    def flatten_dict(d, sep=","):
        items[:] = [("a", Shrinks()), ("b", 2), ("c", 3)]
        return Items(items)

    world.netlist({"instances": {"a": 1}})
    world.sax.flatten_dict = flatten_dict
    return (lambda: extension.freeze("c")), None


def failing_iterator(world):
    def items():
        yield ("a", 1)
        raise Boom

    world.netlist({"instances": {"a": 1}})
    world.sax.flatten_dict = lambda d, sep=",": types.SimpleNamespace(
        items=items)
    return (lambda: extension.freeze("c")), Boom


def reentrant(world):
    inner = cell_function(world.net)

    def outer(**kwargs):
        assert isinstance(extension.freeze("inner"), dict)
        with pytest.raises(FileNotFoundError):
            extension.freeze("missing")
        return Cell(world.net)

    world.pdk.cells["inner"] = inner
    world.pdk.cells["c"] = outer
    return ok(world)


def non_str_keyword(world):
    return (lambda: vectorcall(extension.freeze, ["c", 1], (1,))), TypeError


PATHS = {
    # successes
    "plain": ok,
    "keywords": kwargs_cell,
    "positional and keywords": lambda w: ok(
        w, lambda: extension.freeze("c", width=2)),
    "below version gate": below_gate,
    "all sections and warnings": all_sections,
    "netlist mapping": with_net(Lookup({"instances": {"a": 1},
                                        "warnings": {"w": 1}})),
    "cells container": with_pdk(
        lambda w: types.SimpleNamespace(
            name="p", cells=Lookup({"c": cell_function(w.net)})), None),
    "str subclass module": with_cell_func(
        Named(SubStr("tests.cells"), {"instances": {"a": 1}}), None),
    "non-str module": with_cell_func(
        Named(EndsWith(0), {"instances": {"a": 1}}), None),
    "flat items list": with_flat(Items([("a", 1), ["b", Text("t")]])),
    "flat items tuple": with_flat(Items((("a", 1), SubTuple(("b", 2))))),
    "flat items iterator": with_flat(Items([("a", 1), "bc"], fresh=True)),
    "flat dict subclass": with_flat(type("D", (dict,), {})(a=1, b=2)),
    "flat empty": with_flat({}),
    "flat items shrink": mutating_items,
    "re-entrant freeze": reentrant,
    # refusals
    "not in pdk": lambda w: freeze_fails(FileNotFoundError, "missing"),
    "not in pdk, int name": pdk_named(12345, FileNotFoundError),
    "yaml cell": with_cell_func(Named("demo_picyml", {}), RuntimeError),
    "no instances": with_net({"connections": {}}, RuntimeError),
    "empty instances": with_net({"instances": {}}, RuntimeError),
    # binding errors
    "no arguments": lambda w: freeze_fails(TypeError),
    "two positional": lambda w: freeze_fails(TypeError, "c", "d"),
    "two positional and keyword": lambda w: freeze_fails(
        TypeError, "c", "d", width=1),
    "multiple values": lambda w: freeze_fails(TypeError, "c", cell_name="c"),
    "keyword only, no name": lambda w: freeze_fails(TypeError, width=1),
    "None name": lambda w: freeze_fails(TypeError, None),
    "str subclass name": lambda w: freeze_fails(TypeError, SubStr("c")),
    "non-str keyword": non_str_keyword,
    "probe with argument": lambda w: (
        (lambda: extension._get_maskwright_version(1)), TypeError),
    "probe with keyword": lambda w: (
        (lambda: extension._get_maskwright_version(x=1)), TypeError),
    # failures of outside objects
    "get_pdk raises": with_global("get_pdk", boom, Boom),
    "get_pdk missing": with_global("get_pdk", None, NameError),
    "cells missing": with_pdk(lambda w: types.SimpleNamespace(name="p"),
                              AttributeError),
    "cells contains raises": with_pdk(
        lambda w: types.SimpleNamespace(name="p", cells=Raising()), Boom),
    "pdk name missing": pdk_named(DELETE, AttributeError),
    "pdk name format raises": pdk_named(Raising(), Boom),
    "pdk name format not str": pdk_named(Text(3), TypeError),
    "cells getitem raises": with_pdk(
        lambda w: types.SimpleNamespace(
            name="p", cells=Lookup({"c": 1}, fail_at="c")), Boom),
    "cells lose the cell": with_pdk(
        lambda w: AlternatingPdk({"c": cell_function(w.net)}), KeyError),
    "module missing": with_cell_func(NoModule(), AttributeError),
    "endswith raises": with_cell_func(Named(EndsWith(Boom), {}), Boom),
    "endswith truth raises": with_cell_func(
        Named(EndsWith(Raising()), {}), Boom),
    "cell function raises": with_cell_func(boom, Boom),
    "probe missing": with_global("_get_maskwright_version", None, NameError),
    "probe raises": with_global("_get_maskwright_version", boom, Boom),
    "probe compare raises": with_global(
        "_get_maskwright_version", lambda: Raising(), Boom),
    "probe not comparable": with_global(
        "_get_maskwright_version", object, TypeError),
    "probe truth raises": with_global(
        "_get_maskwright_version", LessThan, Boom),
    "get_netlist missing": with_cell_func(
        lambda **kw: object(), AttributeError),
    "get_netlist raises": with_cell_func(
        lambda **kw: types.SimpleNamespace(get_netlist=boom), Boom),
    "net get missing": with_net(object(), AttributeError),
    **{f"net get raises at {key}": with_net(
        Lookup({"instances": {"a": 1}}, fail_at=key), Boom)
       for key in ("instances", "connections", "ports", "placements",
                   "routes", "nets", "warnings")},
    "instances truth raises": with_net({"instances": Raising()}, Boom),
    "sax missing": with_global("sax", None, NameError),
    "flatten_dict missing": with_global("sax", object(), AttributeError),
    "flatten_dict raises": with_flatten(boom, Boom),
    "flat None": with_flat(None, AttributeError),
    "flat grows": mutating_flat,
    "flat items missing": with_flat(object(), AttributeError),
    "flat items raises": with_flat(
        types.SimpleNamespace(items=boom), Boom),
    "flat items not iterable": with_flat(Items(7), TypeError),
    "flat iterator raises": failing_iterator,
    "item too long": with_flat(Items([("a", 1, 2)]), ValueError),
    "item too short": with_flat(Items([("a",)]), ValueError),
    "item empty": with_flat(Items([[]]), ValueError),
    "item iterator too long": with_flat(
        Items(["abc"], fresh=True), ValueError),
    "item iterator too short": with_flat(
        Items(["a"], fresh=True), ValueError),
    "item iterator empty": with_flat(Items([""], fresh=True), ValueError),
    "item not iterable": with_flat(Items([5]), TypeError),
    "item iteration raises": with_flat(Items([Raising()]), Boom),
    "key format raises": with_flat({Text(Boom): 1}, Boom),
    "value format raises": with_flat({"k": Text(Boom)}, Boom),
    "value format not str": with_flat({"k": Text(5)}, TypeError),
    "log missing": with_log(None, NameError),
    "log raises": with_log(boom, Boom),
    "logger without warning": with_log(object, AttributeError),
    "logger warning raises": logger_fails,
}


def probe(version, exc=None, *, registry=...):
    """A version-probe path: `version` as maskwright.__version__, or the
    module registry's entry for maskwright replaced by `registry`."""
    def arrange(world):
        if registry is None:
            world.monkeypatch.setitem(sys.modules, "maskwright", None)
        elif registry is not ...:
            world.monkeypatch.setitem(sys.modules, "maskwright", registry)
        elif version is DELETE:
            del world.maskwright.__version__
        else:
            world.maskwright.__version__ = version
        return extension._get_maskwright_version, exc

    return arrange


def not_installed(world):
    world.monkeypatch.delitem(sys.modules, "maskwright")
    world.monkeypatch.setattr(sys, "path", [])
    return extension._get_maskwright_version, ImportError


def probe_in_handler(world):
    world.maskwright.__version__ = "9.x"

    def call():
        try:
            raise KeyError("handled")
        except KeyError as handled:
            assert extension._get_maskwright_version() == (0, 0, 0)
            assert sys.exception() is handled

    return call, None


class RaisingVersion(types.ModuleType):
    @property
    def __version__(self):
        raise LookupError("unreadable")


PROBES = {
    "release": probe("9.34.0"),
    "local version": probe("9.34.0+gabc"),
    "pre-release": probe("9.34.1-dev"),
    "four parts": probe("9.35.0.dev2"),
    "two parts": probe("9.34"),
    "one part": probe("9"),
    "padded": probe(" 9 . 34 . 1 "),
    "empty": probe(""),
    "letters": probe("9.34rc1.0"),
    "leading letter": probe("v9.34.0"),
    "str subclass": probe(SubStr("9.34.2")),
    "None": probe(None),
    "no split": probe(object()),
    "missing": probe(DELETE),
    "split empty": probe(Version([])),
    "split tuple": probe(Version(("9", "35", "1"))),
    "split sequence": probe(Version(Parts([9, "35", "1"]))),
    "patch without split": probe(Version(["9", "34", 0])),
    "length raises": probe(Version(Parts([], TypeError)), TypeError),
    "index past end": probe(Version(Parts(["9"], 2))),
    "not installed": not_installed,
    "None in registry": probe(None, ModuleNotFoundError, registry=None),
    "version raises": probe(
        None, LookupError, registry=RaisingVersion("maskwright")),
    "inside a handler": probe_in_handler,
}


def allocations():
    gc.collect()
    refs = sys.gettotalrefcount() if hasattr(sys, "gettotalrefcount") else 0
    return sys.getallocatedblocks(), refs


def watched(world):
    """Long-lived objects a call handles; a reference kept to one of them
    allocates nothing, so only their own counts show it."""
    pdk = world.pdk
    cells = vars(pdk).get("cells")  # not through a property
    objects = [pdk, cells, world.net, world.maskwright, world.sax, LOGGER,
               world.flat_result, "c", *FUNCTIONS, world.fallback,
               *world.net.values()]
    if isinstance(cells, dict):
        objects.extend(cells.values())
    version = getattr(world.maskwright, "__version__", None)
    objects += [version, getattr(version, "parts", None)]
    return objects


def assert_no_leak(world, call, expected):
    catch = expected or ()
    for _ in range(WARMUP):
        try:
            call()
        except catch:
            pass
    objects = watched(world)
    blocks_before, refs_before = allocations()
    counts_before = [sys.getrefcount(obj) for obj in objects]
    for _ in range(ROUNDS):
        try:
            call()
        except catch:
            pass
    blocks_after, refs_after = allocations()
    counts_after = [sys.getrefcount(obj) for obj in objects]
    # Both are 0 where the interpreter does not count them (allocators
    # other than its own, release builds for the reference count).
    assert blocks_after - blocks_before < TOLERANCE, (
        f"{blocks_after - blocks_before} blocks kept over {ROUNDS} calls")
    assert refs_after - refs_before < TOLERANCE, (
        f"{refs_after - refs_before} references kept over {ROUNDS} calls")
    grown = [(obj, after - before) for obj, before, after
             in zip(objects, counts_before, counts_after) if after != before]
    assert not grown, f"reference counts changed: {grown}"


def check_outcome(call, expected):
    """The path is the one named: it returns or raises as expected."""
    if expected is None:
        result = call()
        if result is not None:
            assert type(result) in (dict, tuple)
            assert len(result) in (3, 6)
    else:
        with pytest.raises(expected):
            call()


@pytest.fixture
def world(monkeypatch):
    return World(monkeypatch)


@pytest.mark.parametrize("path", sorted(PATHS))
def test_freeze_path_keeps_nothing(world, path):
    call, expected = PATHS[path](world)
    check_outcome(call, expected)
    assert_no_leak(world, call, expected)


@pytest.mark.parametrize("path", sorted(PROBES))
def test_version_probe_keeps_nothing(world, path):
    call, expected = PROBES[path](world)
    check_outcome(call, expected)
    assert_no_leak(world, call, expected)


IMPORTS = 2000
REIMPORTS = {
    "import after removal": """
        del sys.modules["orvelle.core.freeze"]
        assert importlib.import_module("orvelle.core.freeze") is module
    """,
    "module from spec": """
        spec = importlib.util.find_spec("orvelle.core.freeze")
        made = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(made)
        assert made is module
    """,
}


@pytest.mark.parametrize("how", sorted(REIMPORTS))
def test_reimport_keeps_nothing(how):
    """Each new import of the module hands back the recorded module, for
    which the interpreter makes a new per-module state block; the old
    blocks must not pile up.  (Under the system allocator, where blocks
    are not counted, the leak checker of the child reports them.)"""
    step = textwrap.indent(textwrap.dedent(REIMPORTS[how]), "    ")
    code = (
        "import gc, importlib, importlib.util, sys\n"
        "import orvelle.core.freeze as module\n"
        "def reimport():\n"
        f"{step}\n"
        "for _ in range(50):\n"
        "    reimport()\n"
        "gc.collect()\n"
        "before = sys.getallocatedblocks()\n"
        f"for _ in range({IMPORTS}):\n"
        "    reimport()\n"
        "gc.collect()\n"
        "print(sys.getallocatedblocks() - before)\n"
    )
    kept = int(run_python(code).stdout)
    # One block per import when the old ones are dropped.
    assert kept < IMPORTS // 4, f"{kept} blocks kept over {IMPORTS} imports"
