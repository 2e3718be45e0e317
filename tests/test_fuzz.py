"""Property-based checks of freeze against hostile outside objects.

Hypothesis draws a scenario: for each outside object the extension meets
(the PDK, its cells and name, the cell function and its __module__, the
cell, get_netlist, the netlist and its get, sax.flatten_dict, its result,
the result's items, log, the logger and maskwright.__version__) it picks
ordinary behaviour, an odd type, an exception of any class, a mutation of
what the extension is iterating, or a call of freeze from inside.  Every
scenario must end in a six-key dictionary or an exception that is not a
SystemError, leave the caller's handled exception alone, keep no memory,
and, where the two are meant to agree, end like the Python rendering.

A scenario is plain data, so Hypothesis prints it readably when shrinking;
World turns it into fresh doubles for each run.
"""

import gc
import os
import sys
import types

import pytest

from hypothesis import HealthCheck, event, example, given, settings
from hypothesis import strategies as st

from conftest import extension, rendering
from orvelle_testing import differences
from orvelle_testing.doubles import (AlternatingPdk, NoModule, SubDict,
                                     SubStr, SubTuple, Version, flatten,
                                     module_entries)
from orvelle_testing.scenarios import AT_WALK, FREEZE

EXAMPLES = int(os.environ.get("ORVELLE_FUZZ_EXAMPLES", "300"))
FUZZ = settings(
    max_examples=EXAMPLES,
    deadline=None,
    derandomize=True,
    database=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
SECTIONS = ("instances", "connections", "ports", "placements", "routes",
            "nets")


class Boom(Exception):
    pass


class BaseBoom(BaseException):
    """Not an Exception: must pass through untouched as well."""


ERRORS = {cls.__name__: cls for cls in (
    ValueError, TypeError, KeyError, AttributeError, IndexError,
    RuntimeError, LookupError, StopIteration, RecursionError, MemoryError,
    ImportError, NameError, FileNotFoundError, Boom, BaseBoom,
    GeneratorExit,
)}


class Marker(Exception):
    """The exception the caller is handling while it calls freeze."""


# --- odd objects ---------------------------------------------------------

class BadBool:
    def __bool__(self):
        raise Boom("bool")


class BadEq:
    def __eq__(self, other):
        raise Boom("eq")

    __hash__ = object.__hash__


class Formatted:
    """A value whose __format__ runs `action` and returns its result."""

    def __init__(self, action):
        self.action = action

    def __format__(self, format_spec):
        return self.action()


class EndsWith:
    def __init__(self, action):
        self.action = action

    def endswith(self, suffix):
        return self.action()


class Container:
    """A cells container that is no dict."""

    def __init__(self, contains, getitem):
        self.contains = contains
        self.getitem = getitem

    def __contains__(self, key):
        return self.contains()

    def __getitem__(self, key):
        return self.getitem()


class RaisingCells:
    name = "raising"

    def __init__(self, exc):
        self.exc = exc

    @property
    def cells(self):
        raise self.exc()


class CellFunction:
    """A callable whose __module__ and behaviour the scenario sets."""

    def __init__(self, module, action):
        self.__module__ = module
        self.action = action

    def __call__(self, **kwargs):
        return self.action(kwargs)


class ActingCell:
    """A built cell whose get_netlist runs the world's `action`."""

    def __init__(self, action):
        self.action = action

    def get_netlist(self, **options):
        return self.action(options)


class Mapping:
    """A netlist that is no dict; its get fails at `fail_at`."""

    def __init__(self, data, fail_at, exc):
        self.data = data
        self.fail_at = fail_at
        self.exc = exc

    def get(self, key, default):
        if key == self.fail_at:
            raise self.exc()
        return self.data.get(key, default)


class Items:
    def __init__(self, action):
        self.action = action

    def items(self):
        return self.action()


class RaisingIterable:
    def __init__(self, exc):
        self.exc = exc

    def __iter__(self):
        raise self.exc()


class BreakingIterator:
    """Yields `values`, then raises `exc` instead of stopping."""

    def __init__(self, values, exc):
        self.values = list(values)
        self.exc = exc

    def __iter__(self):
        return self

    def __next__(self):
        if self.values:
            return self.values.pop(0)
        raise self.exc()


class BadInt:
    def __init__(self, exc):
        self.exc = exc

    def __int__(self):
        raise self.exc()


class RaisingVersion(types.ModuleType):
    def __init__(self, exc):
        super().__init__("maskwright")
        self.exc = exc

    @property
    def __version__(self):
        raise self.exc()


class FailingLogger:
    """Records into the world and fails at the `fail_at`-th warning."""

    def __init__(self, world, fail_at, exc):
        self.world = world
        self.fail_at = fail_at
        self.exc = exc

    def warning(self, message):
        self.world.logged.append(message)
        if len(self.world.logged) == self.fail_at:
            raise self.exc()


# --- strategies ------------------------------------------------------------
# Each outside object behaves ordinarily most of the time, so that the
# examples reach the later steps of freeze as often as its early refusals.


def mostly(ordinary, *others, weight=12):
    """`ordinary` about `weight` times as often as each of the others.

    (st.one_of would treat repeated branches as one.)"""
    choices = [st.just(ordinary)] * weight + list(others)
    return st.sampled_from(range(len(choices))).flatmap(
        lambda index: choices[index])


errors = st.sampled_from(sorted(ERRORS))
raising = st.tuples(st.just("raise"), errors)
# Characters of each width a str can store: texts joined from parts of
# different widths take different routes.
words = st.text(alphabet="abc019 .+-_\xe9\u20ac\U0001d11e", max_size=6)
ODD_TEXTS = ["None", "substr", "float", "bytes", "nonstr", "format-substr",
             "reenter", "grow", "shrink", "swap"]
texts = mostly("text", st.integers(-3, 2**70), st.sampled_from(ODD_TEXTS),
               raising, weight=3).flatmap(
    lambda kind: words if kind == "text" else st.just(kind))
truths = st.one_of(st.booleans(), st.sampled_from([0, 1, "bad-bool"]),
                   raising)

call_styles = mostly(
    ("pos", "c"),
    st.tuples(st.sampled_from(["pos", "kw", "pos+kw"]),
              st.sampled_from(["c", "wide\U0001d11e"])),
    st.tuples(st.sampled_from(["pos", "kw", "pos+kw", "two", "dup"]),
              st.sampled_from(["nope", "n\xf3pe\u20ac", "substr", "None",
                               5])),
    st.just(("none", None)), weight=24)
get_pdks = mostly("ok", st.sampled_from(
    ["None", "reenter", "missing", "fresh"]), raising)
cells_kinds = mostly(
    "dict",
    st.sampled_from(["dictsub", "list", "losing", "missing", "None"]),
    raising,
    st.tuples(st.just("container"), truths,
              st.one_of(st.just("ok"), raising)),
)
modules = mostly(
    "tests.cells",
    st.sampled_from(["lib_picyml", "yaml-substr", "missing",
                     "x_picyml.not"]),
    texts,
    st.tuples(st.just("endswith"), truths),
)
cell_funcs = mostly("ok", st.sampled_from(
    ["not-callable", "reenter", "self-delete", "drop-log", "drop-sax",
     "version-change"]), raising)
cells = mostly("ok", st.sampled_from(["no-get-netlist", "reenter"]),
               raising)
section_values = st.one_of(
    st.sampled_from([{"a": 1}, {}, [1], 0, None, "s"]),
    texts.map(lambda t: ("text", t)))
nets = st.fixed_dictionaries({
    "kind": mostly(
        "dict", st.sampled_from(["dictsub", "None", "list"]),
        st.tuples(st.just("mapping"),
                  st.sampled_from([None, *SECTIONS, "warnings"]), errors)),
    "instances": mostly("full", st.sampled_from(
        ["empty", "missing", "bad-bool", "zero", "list"])),
    "sections": st.dictionaries(st.sampled_from(SECTIONS[1:]),
                                section_values, max_size=5),
    "warnings": st.one_of(
        st.dictionaries(words, st.one_of(texts, st.dictionaries(
            words, texts, max_size=3)), min_size=1, max_size=4),
        st.sampled_from(["missing", "None", "list"])),
})
item_specs = st.one_of(
    st.tuples(st.just("pair"), texts, texts),
    st.tuples(st.sampled_from(["list", "iter"]), texts, texts),
    st.tuples(st.just("length"), st.integers(0, 4)),
    st.just(("not-iterable",)),
    st.tuples(st.sampled_from(["raise-iter", "raise-next"]), errors),
)
flats = mostly(
    "real",
    st.just("None"),
    st.tuples(st.sampled_from(["dict", "dictsub"]),
              st.lists(st.tuples(words, texts), max_size=4)),
    st.tuples(st.just("items"),
              st.one_of(st.sampled_from(["list", "tuple", "generator",
                                         "iterator", "not-iterable",
                                         "missing"]), raising),
              st.lists(item_specs, max_size=4)),
    weight=3,
)
saxes = mostly("ok", st.sampled_from(["missing", "no-flatten"]), raising,
               weight=8)
logs = mostly(
    "ok", st.sampled_from(["missing", "no-warning", "reenter"]), raising,
    st.tuples(st.just("warning-raise"), st.integers(1, 3), errors),
    weight=8)
version_strings = st.lists(
    st.one_of(st.integers(0, 99).map(str),
              st.text(alphabet="0123456789rcdevabg+- ", max_size=4)),
    max_size=5).map(".".join)
part_specs = st.one_of(version_strings, st.integers(-1, 40),
                       st.tuples(st.just("bad-int"), errors))
versions = st.one_of(
    st.sampled_from(["9.35.1", "9.34.0", "9.33.9"]),
    version_strings,
    st.sampled_from(["None", "substr", "missing-attr", "not-installed",
                     "none-registry"]),
    st.tuples(st.just("split"), st.sampled_from(["list", "tuple"]),
              st.lists(part_specs, max_size=4)),
    raising,
)
scenarios = st.fixed_dictionaries({
    "call": call_styles,
    "kwargs": st.dictionaries(st.sampled_from(["width", "length", "x"]),
                              st.integers(), max_size=2),
    "get_pdk": get_pdks,
    "cells": cells_kinds,
    "pdk_name": texts,
    "module": modules,
    "cell_func": cell_funcs,
    "cell": cells,
    "net": nets,
    "sax": saxes,
    "flat": flats,
    "log": logs,
    "version": mostly("9.35.1", versions, weight=3),
})


# --- a scenario made real -------------------------------------------------

MISSING = object()


def is_raising(drawn):
    return isinstance(drawn, tuple) and drawn[0] == "raise"


class World:
    """Fresh doubles for one run of one scenario against one module."""

    def __init__(self, module, scenario, size_only=False):
        self.module = module
        self.s = scenario
        # The rendering as oracle of the extension: exact dicts are walked
        # checking only their size (differences.size_only_items).
        self.size_only = size_only
        self.logged = []
        self.depth = 0
        self.flat_target = None
        self.swaps = 0
        self.maskwright = self.make_maskwright()
        self.net = self.make_net()
        self.pdk = self.make_pdk()

    # helpers

    def fail(self, drawn):
        raise ERRORS[drawn[1]]()

    def reenter(self):
        """Calls freeze from inside an outside object, once."""
        if self.depth == 0:
            self.depth += 1
            try:
                self.module.freeze("c")
            finally:
                self.depth -= 1

    def text(self, drawn):
        if isinstance(drawn, int) or (isinstance(drawn, str)
                                      and drawn not in ODD_TEXTS):
            return drawn
        if is_raising(drawn):
            return Formatted(lambda: self.fail(drawn))
        return {
            "None": lambda: None,
            "substr": lambda: SubStr("sub"),
            "float": lambda: 1.5,
            "bytes": lambda: b"raw",
            "nonstr": lambda: Formatted(lambda: 5),
            "format-substr": lambda: Formatted(lambda: SubStr("fs")),
            "reenter": lambda: Formatted(self.reentered_text),
            "grow": lambda: Formatted(self.grow),
            "shrink": lambda: Formatted(self.shrink),
            "swap": lambda: Formatted(self.swap),
        }[drawn]()

    def reentered_text(self):
        self.reenter()
        return "reentered"

    def grow(self):
        target = self.flat_target
        if isinstance(target, dict):
            target[object()] = "grown"
        elif isinstance(target, list):
            target.append(("grown", "g"))
        return "grow"

    def shrink(self):
        target = self.flat_target
        if isinstance(target, (dict, list)) and target:
            target.popitem() if isinstance(target, dict) else target.pop()
        return "shrink"

    def swap(self):
        """Replaces the first key (or item) of what is being walked by a
        new one: the size stays the same."""
        target = self.flat_target
        if isinstance(target, dict) and target:
            del target[next(iter(target))]
            self.swaps += 1
            target[f"swapped{self.swaps}"] = "s"
        elif isinstance(target, list) and target:
            target[0] = ("swapped", "s")
        return "swap"

    def truth(self, drawn):
        if is_raising(drawn):
            return lambda: self.fail(drawn)
        if drawn == "bad-bool":
            return BadBool
        return lambda: drawn

    # the PDK and its cell

    def make_pdk(self):
        kind = self.s["cells"]
        cell_func = self.make_cell_func()
        if kind == "losing":
            return AlternatingPdk({"c": cell_func})
        if kind == "missing":
            return types.SimpleNamespace(name=self.text(self.s["pdk_name"]))
        if is_raising(kind):
            return RaisingCells(ERRORS[kind[1]])
        if kind == "dict":
            container = {"c": cell_func, "wide\U0001d11e": cell_func,
                         "other": None}
        elif kind == "dictsub":
            container = SubDict(c=cell_func)
        elif kind == "list":
            container = ["c", BadEq()]
        elif kind == "None":
            container = None
        else:
            _, contains, getitem = kind
            container = Container(
                self.truth(contains),
                (lambda: cell_func) if getitem == "ok"
                else (lambda: self.fail(getitem)))
        return types.SimpleNamespace(name=self.text(self.s["pdk_name"]),
                                     cells=container)

    def get_pdk(self):
        kind = self.s["get_pdk"]
        if is_raising(kind):
            self.fail(kind)
        if kind == "None":
            return None
        if kind == "reenter":
            self.reenter()
        if kind == "fresh":
            # Only the caller holds the PDK it is given.
            pdk, self.pdk = self.pdk, self.make_pdk()
            return pdk
        return self.pdk

    def module_attribute(self):
        drawn = self.s["module"]
        if drawn == "lib_picyml" or drawn == "x_picyml.not" or (
                drawn == "tests.cells"):
            return drawn
        if drawn == "yaml-substr":
            return SubStr("lib_picyml")
        if isinstance(drawn, tuple) and drawn[0] == "endswith":
            return EndsWith(self.truth(drawn[1]))
        return self.text(drawn)

    def make_cell_func(self):
        kind = self.s["cell_func"]
        if self.s["module"] == "missing":
            return NoModule()
        module = self.module_attribute()
        if kind == "not-callable":
            return types.SimpleNamespace(__module__=module)
        return CellFunction(module, self.build_cell)

    def build_cell(self, kwargs):
        kind = self.s["cell_func"]
        if is_raising(kind):
            self.fail(kind)
        if kind == "reenter":
            self.reenter()
        elif kind == "self-delete":
            cells = vars(self.pdk).get("cells")
            if isinstance(cells, dict):
                cells.pop("c", None)
        elif kind == "drop-log":
            vars(self.module).pop("log", None)
        elif kind == "drop-sax":
            vars(self.module).pop("sax", None)
        elif kind == "version-change":
            self.maskwright.__version__ = "9.33.0"
        return ActingCell(self.get_netlist)

    def get_netlist(self, options):
        kind = self.s["cell"]
        if is_raising(kind):
            self.fail(kind)
        if kind == "no-get-netlist":
            raise AttributeError("get_netlist")
        if kind == "reenter":
            self.reenter()
        return self.net

    # the netlist and its warnings

    def make_net(self):
        drawn = self.s["net"]
        data = {}
        instances = {
            "full": {"a": {"component": "straight"}}, "empty": {},
            "missing": MISSING, "bad-bool": BadBool(), "zero": 0,
            "list": ["a"],
        }[drawn["instances"]]
        if instances is not MISSING:
            data["instances"] = instances
        for key, value in drawn["sections"].items():
            if isinstance(value, tuple):
                value = self.text(value[1])
            data[key] = value
        warnings = drawn["warnings"]
        if warnings != "missing":
            data["warnings"] = {"None": None, "list": ["w"]}.get(
                warnings, warnings) if isinstance(warnings, str) else (
                    self.nested(warnings))
        kind = drawn["kind"]
        if kind == "dict":
            return data
        if kind == "dictsub":
            return SubDict(data)
        if kind == "None":
            return None
        if kind == "list":
            return [data]
        _, fail_at, exc = kind
        return Mapping(data, fail_at, ERRORS[exc])

    def nested(self, warnings):
        return {key: self.nested(value) if isinstance(value, dict)
                else self.text(value) for key, value in warnings.items()}

    def flatten_dict(self, d, sep=","):
        drawn = self.s["flat"]
        if self.s["sax"] != "ok":
            self.fail(self.s["sax"])
        if drawn == "real":
            flat = flatten(d, sep) if isinstance(d, dict) else {"d": d}
            self.flat_target = flat
            return self.walked(flat)
        if drawn == "None":
            return None
        kind = drawn[0]
        if kind in ("dict", "dictsub"):
            flat = (dict if kind == "dict" else SubDict)(
                (key, self.text(value)) for key, value in drawn[1])
            self.flat_target = flat
            return self.walked(flat)
        _, container, item_list = drawn
        if is_raising(container):
            return Items(lambda: self.fail(container))
        if container == "missing":
            return types.SimpleNamespace()
        if container == "not-iterable":
            return Items(lambda: 7)
        items = [self.item(item) for item in item_list]
        if container == "list":
            self.flat_target = items
            return Items(lambda: items)
        if container == "tuple":
            return Items(lambda: tuple(items))
        if container == "generator":
            return Items(lambda: (item for item in items))
        return Items(lambda: iter(items))

    def walked(self, flat):
        if self.size_only and type(flat) is dict:
            return Items(lambda: differences.size_only_items(flat))
        return flat

    def item(self, drawn):
        kind = drawn[0]
        if kind == "pair":
            return (self.text(drawn[1]), self.text(drawn[2]))
        if kind == "list":
            return [self.text(drawn[1]), self.text(drawn[2])]
        if kind == "iter":
            return iter([self.text(drawn[1]), self.text(drawn[2])])
        if kind == "length":
            return SubTuple(range(drawn[1]))
        if kind == "not-iterable":
            return 42
        if kind == "raise-iter":
            return RaisingIterable(ERRORS[drawn[1]])
        return BreakingIterator(["k"], ERRORS[drawn[1]])

    def log(self):
        kind = self.s["log"]
        if is_raising(kind):
            self.fail(kind)
        if kind == "no-warning":
            return object()
        if kind == "reenter":
            self.reenter()
        if isinstance(kind, tuple):
            return FailingLogger(self, kind[1], ERRORS[kind[2]])
        return FailingLogger(self, None, None)

    # the layout library

    def make_maskwright(self):
        drawn = self.s["version"]
        module = types.ModuleType("maskwright")
        if is_raising(drawn):
            return RaisingVersion(ERRORS[drawn[1]])
        if drawn in ("not-installed", "none-registry"):
            return None
        if drawn == "missing-attr":
            return module
        if drawn == "None":
            module.__version__ = None
        elif drawn == "substr":
            module.__version__ = SubStr("9.34.1")
        elif isinstance(drawn, tuple):
            _, kind, parts = drawn
            parts = [BadInt(ERRORS[p[1]]) if isinstance(p, tuple) else p
                     for p in parts]
            module.__version__ = Version(
                parts if kind == "list" else tuple(parts))
        else:
            module.__version__ = drawn
        return module

    # running

    def dismantle(self):
        """Breaks the cycles between the world and its doubles."""
        vars(self).clear()

    def call(self):
        style, name = self.s["call"]
        name = {"substr": SubStr("c"), "None": None}.get(name, name)
        freeze = self.module.freeze
        kwargs = self.s["kwargs"]
        if style == "pos":
            return freeze(name)
        if style == "kw":
            return freeze(cell_name=name)
        if style == "pos+kw":
            return freeze(name, **kwargs)
        if style == "two":
            return freeze(name, name)
        if style == "dup":
            return freeze(name, cell_name=name)
        return freeze()

    def install(self):
        """Puts the doubles in place; returns what restores the old."""
        module = self.module
        saved = {name: vars(module).get(name, MISSING)
                 for name in ("get_pdk", "sax", "log")}
        saved_mw = sys.modules.get("maskwright", MISSING)
        saved_path = sys.path
        module.get_pdk = self.get_pdk
        module.log = self.log
        if self.s["sax"] == "missing":
            vars(module).pop("sax", None)
        elif self.s["sax"] == "no-flatten":
            module.sax = types.SimpleNamespace()
        else:
            module.sax = types.SimpleNamespace(flatten_dict=self.flatten_dict)
        if self.s["get_pdk"] == "missing":
            del module.get_pdk
        if self.s["log"] == "missing":
            del module.log
        if self.s["version"] == "not-installed":
            sys.modules.pop("maskwright", None)
            sys.path = []
        else:
            sys.modules["maskwright"] = self.maskwright

        def restore():
            sys.path = saved_path
            if saved_mw is MISSING:
                sys.modules.pop("maskwright", None)
            else:
                sys.modules["maskwright"] = saved_mw
            for name, value in saved.items():
                if value is MISSING:
                    vars(module).pop(name, None)
                else:
                    setattr(module, name, value)

        return restore


def outcome_while_handling(call, returned):
    """Calls `call` inside an except block; ("raised", type, message,
    module entries) or ("returned", returned(result)).  The exception being
    handled must be the same afterwards, and no failure may be a
    SystemError."""
    try:
        raise Marker
    except Marker as marker:
        try:
            result = call()
        except BaseException as exc:  # anything an outside object raised
            assert not isinstance(exc, SystemError), repr(exc)
            outcome = ("raised", type(exc), str(exc),
                       tuple(module_entries(exc)))
        else:
            outcome = ("returned", returned(result))
        assert sys.exception() is marker
    assert sys.exception() is None
    return outcome


def netlist_keys(result):
    assert type(result) is dict, type(result)
    assert tuple(result) == SECTIONS
    return tuple(result)


def version_triple(result):
    assert type(result) is tuple and len(result) == 3
    assert all(type(part) is int for part in result)
    return result


def run(module, scenario, size_only=False):
    """One run: the outcome and the logged warnings."""
    world = World(module, scenario, size_only)
    restore = world.install()
    try:
        outcome = outcome_while_handling(world.call, netlist_keys)
    finally:
        restore()
        logged = world.logged
        world.dismantle()
    return outcome, logged


def binding_refusal(scenario):
    """How the binding of the drawn call refuses it, or None."""
    style, name = scenario["call"]
    if style in ("none", "two"):
        return "count"
    if style == "dup":
        return "multiple"
    if name in ("None", "substr", 5):
        return "type"
    return None


def as_extension(scenario, outcome):
    """The rendering's outcome as the extension words it: the listed
    differences of argument errors and unpacking texts applied."""
    refusal = binding_refusal(scenario)
    if refusal is not None:
        assert outcome[:2] == ("raised", TypeError), outcome
        assert outcome[3] == differences.RENDERING_BINDING_ENTRIES[refusal]
        given = {"none": 0, "two": 2}.get(scenario["call"][0], 1)
        message, entries = differences.extension_binding(
            refusal, given, outcome[2])
        return ("raised", TypeError, message, entries)
    if outcome[0] == "raised" and outcome[1] in (TypeError, ValueError):
        compiled = differences.compiled_unpack_message(outcome[2])
        if compiled is not None:
            return (*outcome[:2], compiled, outcome[3])
    return outcome


DEBUG_BUILD = hasattr(sys, "gettotalrefcount")
# Under the system allocator (memory checkers) blocks are not counted.
COUNTS_BLOCKS = sys.getallocatedblocks() > 0
# Release builds: the blocks of one example in this many, since each
# measurement needs a full collection.
BLOCK_SAMPLE = 5
_examples = {"freeze": 0, "probe": 0}


def references():
    # Exact: freelists hold objects without references.
    return sys.gettotalrefcount()


def blocks():
    # The full collection also empties the freelists, which would
    # otherwise fill up over the first runs of an example.
    gc.collect()
    return sys.getallocatedblocks()


# Repeated runs of one scenario after warm-up: a leak of one block or
# reference per call grows a batch by at least REPEATS.
WARMUP = 3
REPEATS = 12
BATCHES = 3


def assert_keeps_nothing(call, kind):
    _examples[kind] += 1
    if DEBUG_BUILD:
        measure = references
    elif COUNTS_BLOCKS and _examples[kind] % BLOCK_SAMPLE == 1:
        measure = blocks
    else:
        return
    # A run leaves no cycles (World.dismantle), so nothing needs to be
    # collected between the runs.
    gc.disable()
    try:
        for _ in range(WARMUP):
            call()
        growth = []
        for _ in range(BATCHES):
            before = measure()
            for _ in range(REPEATS):
                call()
            growth.append(measure() - before)
            if growth[-1] < REPEATS // 2:
                return
    finally:
        gc.enable()
    raise AssertionError(f"{measure.__name__} kept per batch: {growth}")


# Everything ordinary; the version probe's test varies only the version.
ORDINARY = {
    "call": ("pos", "c"), "kwargs": {}, "get_pdk": "ok", "cells": "dict",
    "pdk_name": "p", "module": "tests.cells", "cell_func": "ok", "cell": "ok",
    "net": {"kind": "dict", "instances": "full", "sections": {},
            "warnings": "missing"},
    "sax": "ok", "flat": "real", "log": "ok", "version": "9.35.1",
}


# Keys swapped during the walk, in the flattened warnings and in a dict the
# module is handed: the rendering's dict iterator then meets an extra key.
SWAPS = [
    dict(ORDINARY, flat=("dict", [("a", "swap"), ("b", "x")])),
    dict(ORDINARY, net=dict(ORDINARY["net"], warnings={"a": "x", "b": "swap",
                                                       "c": "y"})),
]


@FUZZ
@given(scenarios)
@example(SWAPS[0])
@example(SWAPS[1])
def test_freeze_survives_hostile_outside_objects(scenario):
    outcome, logged = run(extension, scenario)
    # The oracle: the rendering with the extension's walk of exact dicts.
    expected, expected_log = run(rendering, scenario, size_only=True)
    plain, plain_log = run(rendering, scenario)
    # Shown by --hypothesis-show-statistics: how the examples ended.
    ending = outcome[1].__name__ if outcome[0] == "raised" else "a netlist"
    event(f"{outcome[0]} {ending}")
    assert outcome == as_extension(scenario, expected)
    assert logged == expected_log
    if (plain, plain_log) != (expected, expected_log):
        # Only the rendering's own dict iterator notices swapped keys.
        event("keys swapped")
        assert plain[:3] == ("raised", RuntimeError,
                             differences.KEYS_CHANGED), plain
        assert plain[3][-1] == (FREEZE, AT_WALK)
        assert plain_log == expected_log[:len(plain_log)]
    assert_keeps_nothing(lambda: run(extension, scenario), "freeze")


@pytest.mark.parametrize("scenario", SWAPS)
def test_swapped_keys_are_walked_on_by_the_extension(scenario):
    # The extension checks only the size, so it logs the new key as well;
    # the rendering stops at it.
    outcome, logged = run(extension, scenario)
    plain, plain_log = run(rendering, scenario)
    assert outcome == ("returned", SECTIONS)
    assert logged[-1] == "swapped1: s"
    assert len(logged) == len(set(logged)) == (
        2 if scenario["flat"] != "real" else 3) + 1
    assert plain == ("raised", RuntimeError, differences.KEYS_CHANGED,
                     ((FREEZE, AT_WALK),))
    assert plain_log == []


@FUZZ
@given(versions)
def test_version_probe_survives_any_version(version):
    scenario = dict(ORDINARY, version=version)

    def probe(module):
        world = World(module, scenario)
        restore = world.install()
        try:
            outcome = outcome_while_handling(
                module._get_maskwright_version, version_triple)
        finally:
            restore()
            world.dismantle()
        return outcome

    assert probe(extension) == probe(rendering)
    assert_keeps_nothing(lambda: probe(extension), "probe")
