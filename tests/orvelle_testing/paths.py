"""The catalogue of the paths through the module that the failure
scenarios (scenarios.py) leave out: every kind of success of freeze, and
every outcome of the version probe, with the version strings it reads.

A path arranges an Env (worlds.py) and returns (call, the exception the
call raises or None).  The leak tests run every path; the version probe's
tests read the version strings.
"""

import sys
import types

import pytest

from .doubles import (
    Cell,
    Cells,
    EndsWith,
    Formats,
    Items,
    Library,
    Net,
    Parts,
    SubStr,
    SubTuple,
    Version,
    vectorcall,
)

# --- the version strings -------------------------------------------------
# What the layout library may give as its __version__, by name, with the
# triple the probe reads from it; None where it is unreadable, when the
# probe gives its one fallback (0, 0, 0).

VERSION_STRINGS = {
    "release": ("9.34.0", (9, 34, 0)),
    "local version": ("9.34.0+gabc", (9, 34, 0)),
    "pre-release": ("9.34.1-dev", (9, 34, 1)),
    "local version with a dash": ("9.34.2+g1-x", (9, 34, 2)),
    "pre-release with a plus": ("9.34.3-rc+1", (9, 34, 3)),
    "four parts": ("9.35.0.dev2", (9, 35, 0)),
    "two parts": ("9.34", (9, 34, 0)),
    "one part": ("9", (9, 0, 0)),
    "wide parts": ("10.200.3000", (10, 200, 3000)),
    "leading zeros": ("09.034.00", (9, 34, 0)),
    "padded": (" 9 . 34 . 1 ", (9, 34, 1)),
    "padded patch": ("9.34. 7 +local", (9, 34, 7)),
    "underscore": ("1_0.2.3", (10, 2, 3)),
    "negative parts": ("-1.-2.3", (-1, -2, 3)),
    "other digits": ("١.٢.٣", (1, 2, 3)),
    "long major": (str(10**40) + ".0.0", (10**40, 0, 0)),
    "empty": ("", None),
    "letters": ("9.34rc1.0", None),
    "leading letter": ("v9.34.0", None),
    "no digits": ("x", None),
    "letter minor": ("9.x.0", None),
    "letter patch": ("9.34.x", None),
    "patch after a plus": ("9.34.+1", None),
    "patch after a dash": ("9.34.-1", None),
    "empty minor": ("9..0", None),
    "only a dot": (".", None),
    "letters in the patch": ("9.34.0rc1", None),
    # A patch part split at "+", or then at "-", into no pieces at all.
    "patch split into nothing": (Version(["9", "34", Version([])]), None),
    "patch part split into nothing": (
        Version(["9", "34", Version([Version([])])]),
        None,
    ),
    "None": (None, None),
    "int": (9, None),
    "float": (9.34, None),
}
READABLE_VERSIONS = [
    (text, triple) for text, triple in VERSION_STRINGS.values() if triple is not None
]
UNREADABLE_VERSIONS = [
    text for text, triple in VERSION_STRINGS.values() if triple is None
]

# --- the successes of freeze ---------------------------------------------

# The netlist of the cell "c" that every path starts from.
NET = {"instances": {"a": {"component": "straight"}}, "connections": {"a,o1": "b,o2"}}


def furnish(env):
    """The start of every path: the cell "c" of NET."""
    env.cell("c", NET)


def freeze_c(env):
    return lambda: env.module.freeze("c")


def ok(env, call=None):
    return (call or freeze_c(env)), None


def with_net(net, exc=None, name="c"):
    def arrange(env):
        env.cell(name, net)
        return (lambda: env.module.freeze(name)), exc

    return arrange


def with_flat(result, exc=None):
    def arrange(env):
        env.cell("c", {"instances": {"a": 1}, "warnings": {"w": 1}})
        env.flatten_result = result
        return freeze_c(env), exc

    return arrange


def with_module_name(module_name):
    def arrange(env):
        env.cell("c", {"instances": {"a": 1}}, module_name=module_name)
        return ok(env)

    return arrange


def cells_container(env):
    env.pdk = types.SimpleNamespace(name="p", cells=Cells({"c": env.pdk.cells["c"]}))
    return ok(env)


def kwargs_cell(env):
    built = Cell(NET, recording=False)

    def cell_func(**kwargs):
        assert kwargs == {"width": 2, "length": 3}
        return built

    env.pdk.cells["c"] = cell_func
    return (lambda: env.module.freeze(cell_name="c", width=2, length=3)), None


def below_gate(env):
    env.maskwright.__version__ = "9.33.9"
    return ok(env)


def all_sections(env):
    env.cell(
        "c",
        {
            "instances": {"a": 1, "b": 2},
            "connections": {"a,o1": "b,o1"},
            "ports": {"o1": "a,o2"},
            "placements": {"a": {"x": 1.5}},
            "routes": {"r": [1, 2]},
            "nets": [{"p1": "a,o1"}],
            "extra": 1,
            "warnings": {
                "optical": {"unconnected": ["a,o3"], "n": 2},
                7: Formats("formatted"),
                "f": 1.25,
            },
        },
    )
    return ok(env)


def mutating_items(env):
    items = []

    class Shrinks:
        def __format__(self, format_spec):
            items.clear()
            return "shrank"

    def flatten_dict(d, *, sep=","):
        items[:] = [("a", Shrinks()), ("b", 2), ("c", 3)]
        return Items(items, recording=False)

    env.cell("c", {"instances": {"a": 1}})
    env.sax.flatten_dict = flatten_dict
    return freeze_c(env), None


def reentrant(env):
    module = env.module
    built = Cell(NET, recording=False)

    def outer(**kwargs):
        assert isinstance(module.freeze("inner"), dict)
        with pytest.raises(FileNotFoundError):
            module.freeze("missing")
        return built

    env.cell("inner", NET)
    env.pdk.cells["c"] = outer
    return ok(env)


def non_str_keyword(env):
    return (lambda: vectorcall(env.module.freeze, ["c", 1], (1,))), TypeError


SUCCESSES = {
    "plain": ok,
    "keywords": kwargs_cell,
    "positional and keywords": lambda env: ok(
        env, lambda: env.module.freeze("c", width=2)
    ),
    "below version gate": below_gate,
    "all sections and warnings": all_sections,
    "netlist mapping": with_net(
        Net({"instances": {"a": 1}, "warnings": {"w": 1}}, recording=False)
    ),
    "cells container": cells_container,
    "str subclass module": with_module_name(SubStr("tests.cells")),
    "non-str module": with_module_name(EndsWith(0, recording=False)),
    "flat items list": with_flat(
        Items([("a", 1), ["b", Formats("t")]], recording=False)
    ),
    "flat items tuple": with_flat(
        Items((("a", 1), SubTuple(("b", 2))), recording=False)
    ),
    "flat items iterator": with_flat(
        Items([("a", 1), "bc"], fresh=True, recording=False)
    ),
    "flat dict subclass": with_flat(type("D", (dict,), {})(a=1, b=2)),
    "flat empty": with_flat({}),
    "flat items shrink": mutating_items,
    "re-entrant freeze": reentrant,
    # Every refusal, binding error and failure of an outside object is a
    # scenario of the catalogue; this one only native callers can make.
    "non-str keyword": non_str_keyword,
}

# --- the outcomes of the version probe -----------------------------------

DELETE = object()


def probe(version, exc=None, *, registry=...):
    """A version-probe path: `version` as maskwright.__version__, or the
    module registry's entry for maskwright replaced by `registry`."""

    def arrange(env):
        if registry is None:
            env.monkeypatch.setitem(sys.modules, "maskwright", None)
        elif registry is not ...:
            env.monkeypatch.setitem(sys.modules, "maskwright", registry)
        elif version is DELETE:
            del env.maskwright.__version__
        else:
            env.maskwright.__version__ = version
        return env.module._get_maskwright_version, exc

    return arrange


def not_installed(env):
    env.monkeypatch.delitem(sys.modules, "maskwright")
    env.monkeypatch.setattr(sys, "path", [])
    return env.module._get_maskwright_version, ImportError


def probe_in_handler(env):
    env.maskwright.__version__ = "9.x"
    module = env.module

    def call():
        try:
            raise KeyError("handled")
        except KeyError as handled:
            assert module._get_maskwright_version() == (0, 0, 0)
            assert sys.exception() is handled

    return call, None


PROBES = {
    **{name: probe(text) for name, (text, _) in VERSION_STRINGS.items()},
    "str subclass": probe(SubStr("9.34.2")),
    "no split": probe(object()),
    "missing": probe(DELETE),
    "split empty": probe(Version([], recording=False)),
    "split tuple": probe(Version(("9", "35", "1"), recording=False)),
    "split sequence": probe(Version(Parts([9, "35", "1"]), recording=False)),
    "patch without split": probe(Version(["9", "34", 0], recording=False)),
    "length raises": probe(Version(Parts([], TypeError), recording=False), TypeError),
    "index past end": probe(Version(Parts(["9"], 2), recording=False)),
    "not installed": not_installed,
    "None in registry": probe(None, ModuleNotFoundError, registry=None),
    "version raises": probe(
        None, LookupError, registry=Library(LookupError, recording=False)
    ),
    "inside a handler": probe_in_handler,
}
