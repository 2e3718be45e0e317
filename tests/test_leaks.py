"""Reference and memory leak checks of every path through the extension.

Each path (success, refusal, binding error, failure of an outside object,
outcome of the version probe) runs a few thousand times after a warm-up.
Neither the number of allocated memory blocks nor, on a debug build of the
interpreter, the total reference count may grow with the number of calls:
a path that leaks one object per call grows them by thousands.

ORVELLE_LEAK_ROUNDS lowers the number of calls for runs under a memory
checker, where each call is slow and the checker finds the leaks itself.
"""

import functools
import gc
import os
import sys
import textwrap
import types

import pytest

import orvelle.core.freeze as extension
from conftest import run_python
from orvelle_testing import doubles
from orvelle_testing.doubles import (Env, Items, SubStr, SubTuple, flatten,
                                     vectorcall)
from orvelle_testing.scenarios import SCENARIOS

ROUNDS = int(os.environ.get("ORVELLE_LEAK_ROUNDS", "2000"))
WARMUP = max(10, ROUNDS // 10)
# Freelists and caches of the interpreter settle after the warm-up; a leak
# of one object per call exceeds this by far.
TOLERANCE = max(10, ROUNDS // 20)


class Boom(Exception):
    """Raised by the doubles; never raised by the module itself."""


# --- doubles ---------------------------------------------------------------
# They record nothing, so that the only memory a call may keep is memory
# the module fails to release.

Cell = functools.partial(doubles.Cell, recording=False)
Logger = functools.partial(doubles.Logger, recording=False)
Version = functools.partial(doubles.Version, recording=False)


def cell_function(net):
    def cell_func(**kwargs):
        return Cell(net)

    cell_func.__module__ = "tests.cells"
    return cell_func


LOGGER = Logger()
# Taken now: some paths remove them from the module namespace.
FUNCTIONS = (extension.freeze, extension._get_maskwright_version)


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


# --- the paths -------------------------------------------------------------
# Each arranges the world and returns (call, expected exception or None).

DELETE = object()


def ok(world, call=None):
    return (call or (lambda: extension.freeze("c"))), None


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
    # Every refusal, binding error and failure of an outside object is a
    # scenario of the catalogue (test_catalogue_failure_keeps_nothing);
    # this one only native callers can make.
    "non-str keyword": non_str_keyword,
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
    allocates nothing, so only their own counts show it.  (Taken after the
    warm-up, once the world holds what the calls use.)"""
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


def assert_no_leak(objects, call, expected):
    catch = expected or ()
    for _ in range(WARMUP):
        try:
            call()
        except catch:
            pass
    objects = list(objects)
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


class LazyWatch:
    """The watched objects of a world, read when first iterated."""

    def __init__(self, world, watch=None):
        self.world = world
        self.watch = watch or watched

    def __iter__(self):
        return iter(self.watch(self.world))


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
    assert_no_leak(LazyWatch(world), call, expected)


@pytest.mark.parametrize("path", sorted(PROBES))
def test_version_probe_keeps_nothing(world, path):
    call, expected = PROBES[path](world)
    check_outcome(call, expected)
    assert_no_leak(LazyWatch(world), call, expected)


def watched_env(env):
    """The long-lived doubles of a catalogue scenario."""
    pdk = env.pdk
    # (Counters among the PDK's attributes are new objects each call.)
    objects = [pdk, env.maskwright, env.logger, env.flatten_result, "c",
               *FUNCTIONS, *(value for value in vars(pdk).values()
                             if not isinstance(value, int))]
    cells = vars(pdk).get("cells")
    if isinstance(cells, dict):
        objects.extend(cells.values())
    version = getattr(env.maskwright, "__version__", None)
    objects += [version, getattr(version, "parts", None)]
    return objects


@pytest.mark.parametrize("scenario", SCENARIOS, ids=str)
def test_catalogue_failure_keeps_nothing(monkeypatch, scenario):
    env = Env(extension, monkeypatch, recording=False)
    call = scenario.install(env, monkeypatch)
    check_outcome(call, scenario.error)
    assert_no_leak(LazyWatch(env, watched_env), call, scenario.error)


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
