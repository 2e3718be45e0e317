"""Where failures are reported: the traceback entries of the module.

The extension adds one entry per failing unit, named like a function of
src/orvelle/core/freeze.py at the line of the failing statement, so its
tracebacks read like those of the Python rendering.
"""

import importlib.abc
import pathlib
import sys
import traceback
import types

import pytest

import orvelle.core.freeze as extension
from conftest import SOURCE, module_entries

ROOT = pathlib.Path(__file__).resolve().parents[1]
FREEZE = "orvelle.core.freeze.freeze"
VERSION = "orvelle.core.freeze._get_maskwright_version"


def frames(exc):
    """The (code, line) of each traceback entry, outermost first."""
    found = []
    tb = exc.__traceback__
    while tb is not None:
        found.append((tb.tb_frame.f_code, tb.tb_lineno))
        tb = tb.tb_next
    return found


class Failure(Exception):
    pass


def fail(*args, **kwargs):
    raise Failure("outside")


class Blocker(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        if name == "maskwright":
            raise ModuleNotFoundError(name, name=name)
        return None


class Version:
    """A __version__ with given split() results, or raising from them."""

    def __init__(self, parts):
        self.parts = parts

    def split(self, sep):
        if isinstance(self.parts, BaseException):
            raise self.parts
        return self.parts


def raising_class(**methods):
    """A class with the given members; None stands for `fail`."""
    return type("Double", (), {
        name: (fail if body is None else body)
        for name, body in methods.items()
    })


class Net:
    """A netlist whose get() raises for one key."""

    def __init__(self, failing):
        self.failing = failing
        self.sections = {"instances": [1]}

    def get(self, key, default):
        if key == self.failing:
            fail()
        return self.sections.get(key, default)


# Each scenario sets up one failure and returns the call that shows it.

def default_call(env):
    return lambda: env.module.freeze("c")


def unknown_cell(env, monkeypatch):
    return lambda: env.module.freeze("unknown")


def missing_library(env, monkeypatch):
    env.cell("c", {"instances": [1]})
    monkeypatch.delitem(sys.modules, "maskwright")
    monkeypatch.setattr(sys, "meta_path", [Blocker(), *sys.meta_path])
    return default_call(env)


def get_pdk_raises(env, monkeypatch):
    monkeypatch.setattr(env.module, "get_pdk", fail)
    return default_call(env)


def get_pdk_missing(env, monkeypatch):
    monkeypatch.delattr(env.module, "get_pdk")
    return default_call(env)


def cells_attribute_raises(env, monkeypatch):
    env.pdk = raising_class(cells=property(fail), name="p")()
    return default_call(env)


def cells_membership_raises(env, monkeypatch):
    env.pdk.cells = raising_class(__contains__=None)()
    return default_call(env)


def pdk_name_raises(env, monkeypatch):
    env.pdk = raising_class(cells={}, name=property(fail))()
    return default_call(env)


def pdk_name_format_raises(env, monkeypatch):
    env.pdk.name = raising_class(__format__=None)()
    return default_call(env)


def cells_subscription_raises(env, monkeypatch):
    env.pdk.cells = raising_class(__contains__=lambda self, key: True,
                                  __getitem__=None)()
    return default_call(env)


def cells_second_read_raises(env, monkeypatch):
    cells = {"c": lambda: None}
    reads = []

    def read(self):
        reads.append(1)
        if len(reads) > 1:
            fail()
        return cells

    env.pdk = raising_class(cells=property(read), name="p")()
    return default_call(env)


def module_name_raises(env, monkeypatch):
    env.pdk.cells["c"] = raising_class(__module__=property(fail),
                                       __call__=None)()
    return default_call(env)


def module_name_without_endswith(env, monkeypatch):
    env.cell("c", {"instances": [1]}, module_name=3)
    return default_call(env)


def endswith_truth_raises(env, monkeypatch):
    truth = raising_class(__bool__=None)()
    env.cell("c", {"instances": [1]},
             module_name=types.SimpleNamespace(endswith=lambda s: truth))
    return default_call(env)


def yaml_cell(env, monkeypatch):
    env.cell("c", {"instances": [1]}, module_name="lib_picyml")
    return default_call(env)


def cell_function_raises(env, monkeypatch):
    env.pdk.cells["c"] = fail
    return default_call(env)


def version_probe_raises(env, monkeypatch):
    env.cell("c", {"instances": [1]})
    monkeypatch.setattr(env.module, "_get_maskwright_version", fail)
    return default_call(env)


def version_comparison_raises(env, monkeypatch):
    env.cell("c", {"instances": [1]})
    version = raising_class(__lt__=None)()
    monkeypatch.setattr(env.module, "_get_maskwright_version",
                        lambda: version)
    return default_call(env)


def version_split_raises(env, monkeypatch):
    env.cell("c", {"instances": [1]})
    env.maskwright.__version__ = Version(KeyError("split"))
    return default_call(env)


def version_attribute_raises(env, monkeypatch):
    env.cell("c", {"instances": [1]})
    library = raising_class(__version__=property(fail))()
    monkeypatch.setitem(sys.modules, "maskwright", library)
    return default_call(env)


def major_unconvertible(env, monkeypatch):
    env.cell("c", {"instances": [1]})
    env.maskwright.__version__ = Version([object()])
    return default_call(env)


def minor_unconvertible(env, monkeypatch):
    env.cell("c", {"instances": [1]})
    env.maskwright.__version__ = Version(["9", object()])
    return default_call(env)


def patch_split_raises(env, monkeypatch):
    env.cell("c", {"instances": [1]})
    env.maskwright.__version__ = Version(["9", "34", Version(Failure())])
    return default_call(env)


def patch_unconvertible(env, monkeypatch):
    env.cell("c", {"instances": [1]})
    patch = Version([object()])
    env.maskwright.__version__ = Version(["9", "34", Version([patch])])
    return default_call(env)


def get_netlist_raises(env, monkeypatch):
    env.cell("c", {"instances": [1]}).get_netlist = fail
    return default_call(env)


def get_netlist_missing(env, monkeypatch):
    env.pdk.cells["c"] = lambda: object()
    env.pdk.cells["c"].__module__ = "tests.cells"
    return default_call(env)


def net_get_raises(key):
    def scenario(env, monkeypatch):
        env.cell("c", Net(key))
        return default_call(env)

    scenario.__name__ = f"net_get_{key}_raises"
    return scenario


def instances_truth_raises(env, monkeypatch):
    env.cell("c", {"instances": raising_class(__bool__=None)()})
    return default_call(env)


def no_instances(env, monkeypatch):
    env.cell("c", {"instances": {}})
    return default_call(env)


def flatten_raises(env, monkeypatch):
    env.cell("c", {"instances": [1]})
    monkeypatch.setattr(env.module, "sax",
                        types.SimpleNamespace(flatten_dict=fail))
    return default_call(env)


def flatten_missing(env, monkeypatch):
    env.cell("c", {"instances": [1]})
    monkeypatch.setattr(env.module, "sax", types.SimpleNamespace())
    return default_call(env)


def flatten_gives_none(env, monkeypatch):
    env.cell("c", {"instances": [1]})
    monkeypatch.setattr(env.module, "sax", types.SimpleNamespace(
        flatten_dict=lambda d, sep: None))
    return default_call(env)


def items_raises(env, monkeypatch):
    env.cell("c", {"instances": [1]})
    env.flatten_result = raising_class(items=None)()
    return default_call(env)


def items_iteration_raises(env, monkeypatch):
    def items():
        yield ("a", 1)
        fail()

    env.cell("c", {"instances": [1]})
    env.flatten_result = types.SimpleNamespace(items=items)
    return default_call(env)


def item_unpacking_fails(env, monkeypatch):
    env.cell("c", {"instances": [1]})
    env.flatten_result = types.SimpleNamespace(items=lambda: [(1, 2, 3)])
    return default_call(env)


def dict_changes_size(env, monkeypatch):
    flat = {}

    class Grows:
        def __format__(self, format_spec):
            flat["x"] = 1
            return ""

    flat["a"] = Grows()
    env.cell("c", {"instances": [1]})
    env.flatten_result = flat
    return default_call(env)


def key_format_raises(env, monkeypatch):
    env.cell("c", {"instances": [1]})
    env.flatten_result = {raising_class(__format__=None)(): 1}
    return default_call(env)


def value_format_raises(env, monkeypatch):
    env.cell("c", {"instances": [1]})
    env.flatten_result = {"k": raising_class(__format__=None)()}
    return default_call(env)


def logger_warning_raises(env, monkeypatch):
    env.cell("c", {"instances": [1]})
    env.flatten_result = {"a": 1, "b": 2}
    logged = env.logger.warnings

    def warning(message):
        if logged:
            fail()
        logged.append(message)

    env.logger.warning = warning
    return default_call(env)


def log_raises(env, monkeypatch):
    env.cell("c", {"instances": [1]})
    env.flatten_result = {"a": 1}
    monkeypatch.setattr(env.module, "log", fail)
    return default_call(env)


def log_missing(env, monkeypatch):
    env.cell("c", {"instances": [1]})
    env.flatten_result = {"a": 1}
    monkeypatch.delattr(env.module, "log")
    return default_call(env)


def no_arguments(env, monkeypatch):
    return lambda: env.module.freeze()


def two_arguments(env, monkeypatch):
    return lambda: env.module.freeze("c", "d")


def cell_name_twice(env, monkeypatch):
    return lambda: env.module.freeze("c", cell_name="c")


def cell_name_not_str(env, monkeypatch):
    return lambda: env.module.freeze(None)


def cell_name_str_subclass(env, monkeypatch):
    return lambda: env.module.freeze(type("Name", (str,), {})("c"))


def probe_with_argument(env, monkeypatch):
    return lambda: env.module._get_maskwright_version(1)


def probe_with_keyword(env, monkeypatch):
    return lambda: env.module._get_maskwright_version(x=1)


def probe_without_library(env, monkeypatch):
    missing_library(env, monkeypatch)
    return lambda: env.module._get_maskwright_version()


NET_KEYS = ["instances", "connections", "ports", "placements", "routes",
            "nets"]

# (scenario, exception type, module entries innermost last)
SCENARIOS = [
    (unknown_cell, FileNotFoundError, [(FREEZE, 31)]),
    (missing_library, ModuleNotFoundError, [(FREEZE, 40), (VERSION, 67)]),
    (get_pdk_raises, Failure, [(FREEZE, 28)]),
    (get_pdk_missing, NameError, [(FREEZE, 28)]),
    (cells_attribute_raises, Failure, [(FREEZE, 29)]),
    (cells_membership_raises, Failure, [(FREEZE, 29)]),
    (pdk_name_raises, Failure, [(FREEZE, 30)]),
    (pdk_name_format_raises, Failure, [(FREEZE, 30)]),
    (cells_subscription_raises, Failure, [(FREEZE, 33)]),
    (cells_second_read_raises, Failure, [(FREEZE, 33)]),
    (module_name_raises, Failure, [(FREEZE, 34)]),
    (module_name_without_endswith, AttributeError, [(FREEZE, 34)]),
    (endswith_truth_raises, Failure, [(FREEZE, 34)]),
    (yaml_cell, RuntimeError, [(FREEZE, 36)]),
    (cell_function_raises, Failure, [(FREEZE, 38)]),
    (version_probe_raises, Failure, [(FREEZE, 40)]),
    (version_comparison_raises, Failure, [(FREEZE, 40)]),
    (version_attribute_raises, Failure, [(FREEZE, 40), (VERSION, 69)]),
    (version_split_raises, KeyError, [(FREEZE, 40), (VERSION, 70)]),
    (major_unconvertible, TypeError, [(FREEZE, 40), (VERSION, 71)]),
    (minor_unconvertible, TypeError, [(FREEZE, 40), (VERSION, 72)]),
    (patch_split_raises, Failure, [(FREEZE, 40), (VERSION, 73)]),
    (patch_unconvertible, TypeError, [(FREEZE, 40), (VERSION, 74)]),
    (get_netlist_raises, Failure, [(FREEZE, 42)]),
    (get_netlist_missing, AttributeError, [(FREEZE, 42)]),
    *[(net_get_raises(key), Failure, [(FREEZE, line)])
      for line, key in enumerate(NET_KEYS, start=44)],
    (instances_truth_raises, Failure, [(FREEZE, 51)]),
    (no_instances, RuntimeError, [(FREEZE, 53)]),
    (key_format_raises, Failure, [(FREEZE, 55)]),
    (value_format_raises, Failure, [(FREEZE, 55)]),
    (net_get_raises("warnings"), Failure, [(FREEZE, 56)]),
    (flatten_raises, Failure, [(FREEZE, 56)]),
    (flatten_missing, AttributeError, [(FREEZE, 56)]),
    (flatten_gives_none, AttributeError, [(FREEZE, 56)]),
    (items_raises, Failure, [(FREEZE, 56)]),
    (items_iteration_raises, Failure, [(FREEZE, 56)]),
    (item_unpacking_fails, ValueError, [(FREEZE, 56)]),
    (dict_changes_size, RuntimeError, [(FREEZE, 56)]),
    (logger_warning_raises, Failure, [(FREEZE, 59)]),
    (log_raises, Failure, [(FREEZE, 59)]),
    (log_missing, NameError, [(FREEZE, 59)]),
    (no_arguments, TypeError, [(FREEZE, 18)]),
    (two_arguments, TypeError, [(FREEZE, 18)]),
    (cell_name_twice, TypeError, [(FREEZE, 18)]),
    (cell_name_not_str, TypeError, []),
    (cell_name_str_subclass, TypeError, []),
    (probe_with_argument, TypeError, []),
    (probe_with_keyword, TypeError, []),
    (probe_without_library, ModuleNotFoundError, [(VERSION, 67)]),
]
BY_NAME = {scenario.__name__: (scenario, error, entries)
           for scenario, error, entries in SCENARIOS}


def induce(env, monkeypatch, name):
    scenario, error, _ = BY_NAME[name]
    call = scenario(env, monkeypatch)
    with pytest.raises(error) as excinfo:
        call()
    return excinfo.value


@pytest.mark.parametrize(("scenario", "error", "entries"), [
    pytest.param(*case, id=case[0].__name__) for case in SCENARIOS
])
def test_failure_is_reported_at_its_line(ext_env, monkeypatch, scenario,
                                         error, entries):
    call = scenario(ext_env, monkeypatch)
    with pytest.raises(error) as excinfo:
        call()
    assert module_entries(excinfo.value) == entries


def test_outside_frames_stay_below_the_module_entry(ext_env, monkeypatch):
    exc = induce(ext_env, monkeypatch, "get_pdk_raises")
    codes = [code for code, _ in frames(exc)]
    entry = [i for i, code in enumerate(codes)
             if code.co_filename == SOURCE]
    assert len(entry) == 1
    assert codes.index(fail.__code__) == entry[0] + 1 == len(codes) - 1


def test_warnings_before_a_failing_one_were_logged(ext_env, monkeypatch):
    induce(ext_env, monkeypatch, "logger_warning_raises")
    assert ext_env.logger.warnings == ["a: 1"]


def test_missing_log_is_a_name_error(ext_env, monkeypatch):
    exc = induce(ext_env, monkeypatch, "log_missing")
    assert str(exc) == "name 'log' is not defined"


def test_missing_get_pdk_is_a_name_error(ext_env, monkeypatch):
    exc = induce(ext_env, monkeypatch, "get_pdk_missing")
    assert str(exc) == "name 'get_pdk' is not defined"


def entry_frame(exc):
    [frame] = [tb_frame for tb_frame in tb_frames(exc)
               if tb_frame.f_code.co_filename == SOURCE]
    return frame


def tb_frames(exc):
    tb = exc.__traceback__
    while tb is not None:
        yield tb.tb_frame
        tb = tb.tb_next


@pytest.mark.parametrize(("first", "second"), [
    ("unknown_cell", "unknown_cell"),
    ("get_pdk_raises", "get_pdk_missing"),
    ("flatten_raises", "flatten_gives_none"),
    ("two_arguments", "cell_name_twice"),
])
def test_one_code_object_per_label_and_line(ext_env, monkeypatch, first,
                                            second):
    one = entry_frame(induce(ext_env, monkeypatch, first)).f_code
    other = entry_frame(induce(ext_env, monkeypatch, second)).f_code
    assert one is other


def test_code_objects_differ_by_line_and_label(ext_env, monkeypatch):
    exc = induce(ext_env, monkeypatch, "missing_library")
    codes = [f.f_code for f in tb_frames(exc)
             if f.f_code.co_filename == SOURCE]
    unknown = entry_frame(induce(ext_env, monkeypatch, "unknown_cell"))
    assert len({id(code) for code in [*codes, unknown.f_code]}) == 3
    # An entry is not the code object the function shows for inspection.
    assert extension.freeze.__code__ not in codes


def test_live_tracebacks_never_share_an_entry_frame(ext_env, monkeypatch):
    # Failures whose tracebacks are alive at once each get a frame of their
    # own, even at the same label and line.
    kept = [induce(ext_env, monkeypatch, "unknown_cell") for _ in range(3)]
    frames_kept = [entry_frame(exc) for exc in kept]
    assert len({id(frame) for frame in frames_kept}) == 3
    assert [tb_lineno(exc) for exc in kept] == [31, 31, 31]


def tb_lineno(exc):
    tb = exc.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == SOURCE:
            return tb.tb_lineno
        tb = tb.tb_next


def test_entry_frames_run_in_the_module_namespace(ext_env, monkeypatch):
    frame = entry_frame(induce(ext_env, monkeypatch, "unknown_cell"))
    assert frame.f_globals is vars(extension)
    assert frame.f_code.co_qualname == FREEZE


def test_formatted_traceback_shows_the_source_line(ext_env, monkeypatch):
    monkeypatch.chdir(ROOT)
    exc = induce(ext_env, monkeypatch, "unknown_cell")
    text = "".join(traceback.format_exception(exc))
    assert (f'File "{SOURCE}", line 31, in orvelle.core.freeze.freeze\n'
            "    raise FileNotFoundError(msg)\n") in text
    assert text.endswith(
        "FileNotFoundError: Cell unknown not found in PDK testpdk\n")


# Each line an entry names holds the statement that it stands for.
LINES = [
    (1, '"""Freeze a python cell as schematic netlist."""'),
    (3, "from typing import TYPE_CHECKING, Any"),
    (5, "if TYPE_CHECKING:"),
    (6, "import sax"),
    (8, "from orvelle.core.pdk import get_pdk"),
    (9, "from orvelle.logger import get_logger as log"),
    (11, "from orvelle.core.lazy import lazy_import"),
    (13, 'sax = lazy_import("sax")'),
    (14, 'get_pdk = lazy_import("orvelle.core.pdk", "get_pdk")'),
    (15, 'log = lazy_import("orvelle.logger", "get_logger")'),
    (18, "def freeze("),
    (28, "pdk = get_pdk()"),
    (29, "if cell_name not in pdk.cells:"),
    (30, "{pdk.name}"),
    (31, "raise FileNotFoundError(msg)"),
    (33, "cell_func = pdk.cells[cell_name]"),
    (34, 'cell_func.__module__.endswith("_picyml")'),
    (35, "is alreay a YAML cell."),
    (36, "raise RuntimeError(msg)"),
    (38, "cell = cell_func(**kwargs)"),
    (40, "_get_maskwright_version() < (9, 34, 0)"),
    (42, "net = cell.get_netlist(**kwargs)"),
    (44, 'netlist = {"instances": net.get("instances", {})'),
    (45, '"connections": net.get("connections", {})'),
    (46, '"ports": net.get("ports", {})'),
    (47, '"placements": net.get("placements", {})'),
    (48, '"routes": net.get("routes", {})'),
    (49, '"nets": net.get("nets", {})'),
    (51, 'if not netlist["instances"]:'),
    (52, "has no instances."),
    (53, "raise RuntimeError(msg)"),
    (54, "warnings = ["),
    (55, 'f"{k}: {v}"'),
    (56, 'sax.flatten_dict(net.get("warnings", {}), sep=" ").items()'),
    (58, "for warning in warnings:"),
    (59, "log().warning(warning)"),
    (64, "def _get_maskwright_version"),
    (67, "import maskwright"),
    (69, "version_str = maskwright.__version__"),
    (70, 'parts = version_str.split(".")'),
    (71, "major = int(parts[0]) if len(parts) > 0 else 0"),
    (72, "minor = int(parts[1]) if len(parts) > 1 else 0"),
    (73, 'parts[2].split("+")[0].split("-")[0] if len(parts) > 2 else "0"'),
    (74, "patch = int(patch_str)"),
    (78, "return (major, minor, patch)"),
]


@pytest.mark.parametrize(("line", "text"), LINES)
def test_reported_line_holds_its_statement(line, text):
    source = (ROOT / SOURCE).read_text(encoding="utf-8").splitlines()
    assert text in source[line - 1]


# The rendering's frames name the same lines: its functions are the
# statements the extension's entries point at.
RENDERED = [
    "get_pdk_raises", "unknown_cell", "cells_subscription_raises",
    "module_name_raises", "cell_function_raises", "missing_library",
    "version_split_raises", "version_attribute_raises",
    "minor_unconvertible", "get_netlist_raises", "net_get_ports_raises",
    "no_instances", "value_format_raises", "flatten_raises",
    "flatten_gives_none", "logger_warning_raises", "log_missing",
    "probe_without_library",
]


@pytest.mark.parametrize("impl", ["rendering"], indirect=True)
@pytest.mark.parametrize("name", RENDERED)
def test_rendering_fails_at_the_same_lines(env, monkeypatch, name):
    _, _, entries = BY_NAME[name]
    exc = induce(env, monkeypatch, name)
    rendered = module_entries(exc, filename=env.module.__file__)
    assert rendered == [(label.rsplit(".", 1)[1], line)
                        for label, line in entries]
