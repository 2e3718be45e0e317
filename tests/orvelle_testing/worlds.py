"""The outside world of the module, put in place for one test or one run.

Env is the one world: the PDK and its cells, the layout library, the
circuit library's flattening and the logger, installed into an
implementation of the module through a monkeypatch, which puts back what
was there.  The failure scenarios (scenarios.py), the behaviour, leak and
memory-fault tests use it as it is; the property-based tests use
HostileWorld, an Env whose every outside object behaves as a drawn
scenario says.
"""

import sys
import types

from .doubles import (
    AlternatingPdk,
    BadBool,
    BadEq,
    BadInt,
    BaseFailure,
    BreakingIterator,
    Cell,
    CellFunction,
    Cells,
    EndsWith,
    Failure,
    Formats,
    Items,
    Library,
    Logger,
    Net,
    NoModule,
    RaisingCells,
    RaisingIterable,
    SubDict,
    SubStr,
    SubTuple,
    Version,
    flatten,
)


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
        self.sax = types.SimpleNamespace(flatten_dict=self.flatten_dict)
        monkeypatch.setitem(sys.modules, "maskwright", self.maskwright)
        monkeypatch.setattr(module, "get_pdk", self.get_pdk)
        monkeypatch.setattr(module, "sax", self.sax)
        monkeypatch.setattr(module, "log", self.log)

    def fail(self, *args, **kwargs):
        raise self.make_error()

    def get_pdk(self):
        return self.pdk

    def flatten_dict(self, d, *, sep=","):
        if self.recording:
            self.flatten_calls.append((d, sep))
        if self.flatten_result is not None:
            return self.flatten_result
        return flatten(d, sep=sep)

    def log(self):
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

    def fallback(self):
        """The one (0, 0, 0) the probe gives for every unreadable version
        (read with the version "", then put back)."""
        saved = self.maskwright.__version__
        self.maskwright.__version__ = ""
        try:
            return self.module._get_maskwright_version()
        finally:
            self.maskwright.__version__ = saved


# --- hostile worlds ----------------------------------------------------------
# The outside objects of a property-based scenario: what each does is
# drawn as plain data (see test_fuzz), so that Hypothesis prints a
# scenario readably when shrinking; HostileWorld makes it real.

ERRORS = {
    cls.__name__: cls
    for cls in (
        ValueError,
        TypeError,
        KeyError,
        AttributeError,
        IndexError,
        RuntimeError,
        LookupError,
        StopIteration,
        RecursionError,
        MemoryError,
        ImportError,
        NameError,
        FileNotFoundError,
        Failure,
        BaseFailure,
        GeneratorExit,
    )
}
# The drawn texts that stand for odd objects rather than for themselves.
ODD_TEXTS = [
    "None",
    "substr",
    "float",
    "bytes",
    "nonstr",
    "format-substr",
    "reenter",
    "grow",
    "shrink",
    "swap",
]
MISSING = object()


def is_raising(drawn):
    return isinstance(drawn, tuple) and drawn[0] == "raise"


class HostileWorld(Env):
    """Fresh doubles for one run of one drawn scenario against one module,
    installed through `monkeypatch`.  Nothing is recorded but the logged
    warnings (`logged`); `dismantle` breaks the cycles between the world
    and its doubles once the run is over."""

    def __init__(self, module, monkeypatch, scenario):
        super().__init__(module, monkeypatch, recording=False)
        self.s = scenario
        self.logged = []
        self.depth = 0
        self.flat_target = None
        self.swaps = 0
        self.maskwright = self.make_maskwright()
        self.net = self.make_net()
        self.pdk = self.make_pdk()
        if self.s["sax"] == "missing":
            monkeypatch.delattr(module, "sax")
        elif self.s["sax"] == "no-flatten":
            monkeypatch.setattr(module, "sax", types.SimpleNamespace())
        if self.s["get_pdk"] == "missing":
            monkeypatch.delattr(module, "get_pdk")
        if self.s["log"] == "missing":
            monkeypatch.delattr(module, "log")
        if self.s["version"] == "not-installed":
            monkeypatch.delitem(sys.modules, "maskwright", raising=False)
            monkeypatch.setattr(sys, "path", [])
        else:
            monkeypatch.setitem(sys.modules, "maskwright", self.maskwright)

    # helpers

    def fail_as(self, drawn):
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
        if isinstance(drawn, int) or (
            isinstance(drawn, str) and drawn not in ODD_TEXTS
        ):
            return drawn
        if is_raising(drawn):
            return Formats(ERRORS[drawn[1]])
        return {
            "None": lambda: None,
            "substr": lambda: SubStr("sub"),
            "float": lambda: 1.5,
            "bytes": lambda: b"raw",
            "nonstr": lambda: Formats(5),
            "format-substr": lambda: Formats(SubStr("fs")),
            "reenter": lambda: Formats(lambda format_spec: self.reentered_text()),
            "grow": lambda: Formats(lambda format_spec: self.grow()),
            "shrink": lambda: Formats(lambda format_spec: self.shrink()),
            "swap": lambda: Formats(lambda format_spec: self.swap()),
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
        """The drawn answer to a yes-or-no question, as a double's answer:
        a value, or an exception class to raise."""
        if is_raising(drawn):
            return ERRORS[drawn[1]]
        if drawn == "bad-bool":
            return BadBool()
        return drawn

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
            container = {"c": cell_func, "wide\U0001d11e": cell_func, "other": None}
        elif kind == "dictsub":
            container = SubDict(c=cell_func)
        elif kind == "list":
            container = ["c", BadEq()]
        elif kind == "None":
            container = None
        else:
            _, contains, getitem = kind
            container = Cells(
                member=self.truth(contains),
                taken=cell_func if getitem == "ok" else ERRORS[getitem[1]],
            )
        return types.SimpleNamespace(
            name=self.text(self.s["pdk_name"]), cells=container
        )

    def get_pdk(self):
        kind = self.s["get_pdk"]
        if is_raising(kind):
            self.fail_as(kind)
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
        if drawn == "lib_picyml" or drawn == "x_picyml.not" or (drawn == "tests.cells"):
            return drawn
        if drawn == "yaml-substr":
            return SubStr("lib_picyml")
        if isinstance(drawn, tuple) and drawn[0] == "endswith":
            return EndsWith(self.truth(drawn[1]), recording=False)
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
            self.fail_as(kind)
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
        return Cell(self.get_netlist, recording=False)

    def get_netlist(self, options):
        kind = self.s["cell"]
        if is_raising(kind):
            self.fail_as(kind)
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
            "full": {"a": {"component": "straight"}},
            "empty": {},
            "missing": MISSING,
            "bad-bool": BadBool(),
            "zero": 0,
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
            data["warnings"] = (
                {"None": None, "list": ["w"]}.get(warnings, warnings)
                if isinstance(warnings, str)
                else (self.nested(warnings))
            )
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
        return Net(data, failing=fail_at, fail=ERRORS[exc], recording=False)

    def nested(self, warnings):
        return {
            key: self.nested(value) if isinstance(value, dict) else self.text(value)
            for key, value in warnings.items()
        }

    def flatten_dict(self, d, *, sep=","):
        drawn = self.s["flat"]
        if self.s["sax"] != "ok":
            self.fail_as(self.s["sax"])
        if drawn == "real":
            flat = flatten(d, sep=sep) if isinstance(d, dict) else {"d": d}
            self.flat_target = flat
            return flat
        if drawn == "None":
            return None
        kind = drawn[0]
        if kind in ("dict", "dictsub"):
            flat = (dict if kind == "dict" else SubDict)(
                (key, self.text(value)) for key, value in drawn[1]
            )
            self.flat_target = flat
            return flat
        _, container, item_list = drawn
        if is_raising(container):
            return Items(lambda: self.fail_as(container), recording=False)
        if container == "missing":
            return types.SimpleNamespace()
        if container == "not-iterable":
            return Items(lambda: 7, recording=False)
        items = [self.item(item) for item in item_list]
        if container == "list":
            self.flat_target = items
            return Items(lambda: items, recording=False)
        if container == "tuple":
            return Items(lambda: tuple(items), recording=False)
        if container == "generator":
            return Items(lambda: (item for item in items), recording=False)
        return Items(lambda: iter(items), recording=False)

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
            self.fail_as(kind)
        if kind == "no-warning":
            return object()
        if kind == "reenter":
            self.reenter()
        if isinstance(kind, tuple):
            return Logger(warnings=self.logged, fail_at=kind[1], error=ERRORS[kind[2]])
        return Logger(warnings=self.logged)

    # the layout library

    def make_maskwright(self):
        drawn = self.s["version"]
        module = types.ModuleType("maskwright")
        if is_raising(drawn):
            return Library(ERRORS[drawn[1]], recording=False)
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
            parts = [BadInt(ERRORS[p[1]]) if isinstance(p, tuple) else p for p in parts]
            module.__version__ = Version(parts if kind == "list" else tuple(parts))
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
