"""The one catalogue of failure scenarios of the module.

Each scenario installs its doubles into an Env (worlds.py; and the
monkeypatch of the test) and returns the call that fails; it names the
exception the module raises (type and message) and the module's traceback
entries, innermost last.  The lines are those of the statements of the
rendering, found in its syntax tree.  The traceback, leak, memory-fault
and behaviour tests run the scenarios; the rendering is held to the same
outcome except where differences.py says otherwise.

`outside` marks the scenarios whose exception is the one an outside object
raised through `env.fail`: the module passes it on unchanged.
"""

import sys
import types
from dataclasses import dataclass
from typing import Callable

from .differences import (
    UNPACK_ERRORS,
    compiled_count_error,
    compiled_keywords_error,
    compiled_multiple_error,
    compiled_not_iterable_error,
    compiled_unpack_error,
)
from .doubles import (
    AlternatingPdk,
    CollidingKey,
    Failure,
    Formats,
    Items,
    Net,
    NoModule,
    Version,
    block_library,
    raising_class,
)
from .source import FREEZE, VERSION, function, node_line, statement_line


@dataclass(frozen=True)
class Scenario:
    name: str
    install: Callable
    error: type
    message: str
    entries: tuple
    outside: bool = False

    def __str__(self):
        return self.name


def default_call(env):
    return lambda: env.module.freeze("c")


def with_cell(env, net=None, **kwargs):
    return env.cell("c", {"instances": [1]} if net is None else net, **kwargs)


# --- where the entries point -------------------------------------------------

DEF_FREEZE = function("freeze").lineno
AT_GET_PDK = statement_line("pdk = get_pdk()")
AT_MEMBERSHIP = node_line("cell_name not in pdk.cells")
AT_PDK_NAME = node_line("pdk.name")
AT_NOT_FOUND = node_line("raise FileNotFoundError(msg)")
AT_TAKE_CELL = node_line("cell_func = pdk.cells[cell_name]")
AT_YAML_TEST = node_line("cell_func.__module__.endswith('_picyml')")
AT_YAML = node_line(
    "raise RuntimeError(msg)", after="cell_func.__module__.endswith('_picyml')"
)
AT_BUILD = node_line("cell = cell_func(**kwargs)")
AT_GATE = node_line("_get_maskwright_version() < (9, 34, 0)")
AT_GET_NETLIST = node_line("net = cell.get_netlist(**kwargs)")
SECTIONS = ("instances", "connections", "ports", "placements", "routes", "nets")
AT_SECTION = {
    key: node_line(f"net.get({key!r}, {{}})") for key in (*SECTIONS, "warnings")
}
AT_INSTANCES_TEST = node_line("not netlist['instances']")
AT_NO_INSTANCES = node_line("raise RuntimeError(msg)", after="not netlist['instances']")
AT_TEXT = node_line("f'{k}: {v}'")
AT_WALK = node_line("sax.flatten_dict(net.get('warnings', {}), sep=' ')")
AT_LOG = node_line("log().warning(warning)")
AT_IMPORT = node_line("import maskwright")
AT_VERSION_STR = node_line("version_str = maskwright.__version__")
AT_SPLIT = node_line("parts = version_str.split('.')")
AT_MAJOR = statement_line("major = ")
AT_MINOR = statement_line("minor = ")
AT_PATCH_STR = statement_line("patch_str = ")
AT_PATCH = node_line("patch = int(patch_str)")


def freeze_at(line):
    return ((FREEZE, line),)


def probe_at(line):
    return ((FREEZE, AT_GATE), (VERSION, line))


# --- the scenarios -----------------------------------------------------------


def unknown_cell(env, monkeypatch):
    return lambda: env.module.freeze("unknown")


def missing_library(env, monkeypatch):
    with_cell(env)
    block_library(monkeypatch)
    return default_call(env)


def blocked_library(env, monkeypatch):
    with_cell(env)
    monkeypatch.setitem(sys.modules, "maskwright", None)
    return default_call(env)


def get_pdk_raises(env, monkeypatch):
    monkeypatch.setattr(env.module, "get_pdk", env.fail)
    return default_call(env)


def get_pdk_missing(env, monkeypatch):
    monkeypatch.delattr(env.module, "get_pdk")
    return default_call(env)


def cells_attribute_raises(env, monkeypatch):
    env.pdk = raising_class(env.fail, cells=property(env.fail), name="p")()
    return default_call(env)


def cells_membership_raises(env, monkeypatch):
    env.pdk.cells = raising_class(env.fail, __contains__=None)()
    return default_call(env)


def pdk_name_raises(env, monkeypatch):
    env.pdk = raising_class(env.fail, cells={}, name=property(env.fail))()
    return default_call(env)


def pdk_name_format_raises(env, monkeypatch):
    env.pdk.name = raising_class(env.fail, __format__=None)()
    return default_call(env)


def cells_subscription_raises(env, monkeypatch):
    env.pdk.cells = raising_class(
        env.fail, __contains__=lambda self, key: True, __getitem__=None
    )()
    return default_call(env)


def cells_second_read_raises(env, monkeypatch):
    cells = {"c": lambda: None}
    reads = [0]

    def read(self):
        reads[0] += 1
        if reads[0] % 2 == 0:
            env.fail()
        return cells

    env.pdk = raising_class(env.fail, cells=property(read), name="p")()
    return default_call(env)


def module_name_raises(env, monkeypatch):
    env.pdk.cells["c"] = raising_class(
        env.fail, __module__=property(env.fail), __call__=None
    )()
    return default_call(env)


def module_name_missing(env, monkeypatch):
    env.pdk.cells["c"] = NoModule()
    return default_call(env)


def module_name_without_endswith(env, monkeypatch):
    with_cell(env, module_name=3)
    return default_call(env)


def endswith_truth_raises(env, monkeypatch):
    truth = raising_class(env.fail, __bool__=None)()
    with_cell(env, module_name=types.SimpleNamespace(endswith=lambda suffix: truth))
    return default_call(env)


def yaml_cell(env, monkeypatch):
    with_cell(env, module_name="lib_picyml")
    return default_call(env)


def cell_function_raises(env, monkeypatch):
    env.pdk.cells["c"] = env.fail
    return default_call(env)


def version_probe_raises(env, monkeypatch):
    with_cell(env)
    monkeypatch.setattr(env.module, "_get_maskwright_version", env.fail)
    return default_call(env)


def version_comparison_raises(env, monkeypatch):
    with_cell(env)
    version = raising_class(env.fail, __lt__=None)()
    monkeypatch.setattr(env.module, "_get_maskwright_version", lambda: version)
    return default_call(env)


def version_attribute_raises(env, monkeypatch):
    with_cell(env)
    library = raising_class(env.fail, __version__=property(env.fail))()
    monkeypatch.setitem(sys.modules, "maskwright", library)
    return default_call(env)


def version_split_raises(env, monkeypatch):
    with_cell(env)
    env.maskwright.__version__ = types.SimpleNamespace(split=env.fail)
    return default_call(env)


def major_unconvertible(env, monkeypatch):
    with_cell(env)
    env.maskwright.__version__ = Version([object()])
    return default_call(env)


def minor_unconvertible(env, monkeypatch):
    with_cell(env)
    env.maskwright.__version__ = Version(["9", object()])
    return default_call(env)


def patch_split_raises(env, monkeypatch):
    with_cell(env)
    patch = types.SimpleNamespace(split=env.fail)
    env.maskwright.__version__ = Version(["9", "34", patch])
    return default_call(env)


def patch_unconvertible(env, monkeypatch):
    with_cell(env)
    patch = Version([object()])
    env.maskwright.__version__ = Version(["9", "34", Version([patch])])
    return default_call(env)


def get_netlist_raises(env, monkeypatch):
    with_cell(env).get_netlist = env.fail
    return default_call(env)


def get_netlist_missing(env, monkeypatch):
    def cell_func(**kwargs):
        return object()

    cell_func.__module__ = "tests.cells"
    env.pdk.cells["c"] = cell_func
    return default_call(env)


def net_get_raises(key):
    def scenario(env, monkeypatch):
        with_cell(env, Net(failing=key, fail=env.fail, recording=env.recording))
        return default_call(env)

    scenario.__name__ = f"net_get_{key}_raises"
    return scenario


def instances_truth_raises(env, monkeypatch):
    with_cell(env, {"instances": raising_class(env.fail, __bool__=None)()})
    return default_call(env)


def no_instances(env, monkeypatch):
    with_cell(env, {"instances": {}})
    return default_call(env)


def flatten_raises(env, monkeypatch):
    with_cell(env)
    monkeypatch.setattr(env.module, "sax", types.SimpleNamespace(flatten_dict=env.fail))
    return default_call(env)


def flatten_missing(env, monkeypatch):
    with_cell(env)
    monkeypatch.setattr(env.module, "sax", types.SimpleNamespace())
    return default_call(env)


def flatten_gives_none(env, monkeypatch):
    with_cell(env)
    monkeypatch.setattr(
        env.module, "sax", types.SimpleNamespace(flatten_dict=lambda d, *, sep: None)
    )
    return default_call(env)


def items_raises(env, monkeypatch):
    with_cell(env)
    env.flatten_result = types.SimpleNamespace(items=env.fail)
    return default_call(env)


def items_iteration_raises(env, monkeypatch):
    def items():
        yield ("a", 1)
        env.fail()

    with_cell(env)
    env.flatten_result = types.SimpleNamespace(items=items)
    return default_call(env)


def item_unpacking_fails(env, monkeypatch):
    with_cell(env)
    env.flatten_result = Items(
        UNPACK_ERRORS["item_unpacking_fails"][:1], recording=env.recording
    )
    return default_call(env)


def dict_changes_size(env, monkeypatch):
    flat = {}

    class Grows:
        def __format__(self, format_spec):
            flat["x"] = 1
            return ""

    def flatten_dict(d, *, sep):
        flat.clear()
        flat["a"] = Grows()
        return flat

    with_cell(env)
    monkeypatch.setattr(
        env.module, "sax", types.SimpleNamespace(flatten_dict=flatten_dict)
    )
    return default_call(env)


def key_format_raises(env, monkeypatch):
    with_cell(env)
    env.flatten_result = {raising_class(env.fail, __format__=None)(): 1}
    return default_call(env)


def value_format_raises(env, monkeypatch):
    with_cell(env)
    env.flatten_result = {"k": raising_class(env.fail, __format__=None)()}
    return default_call(env)


def logger_warning_raises(env, monkeypatch):
    """The first warning is written, the second fails."""
    with_cell(env)
    env.flatten_result = {"a": 1, "b": 2}
    written = [0]

    def warning(message):
        written[0] += 1
        if written[0] % 2 == 0:
            env.fail()
        if env.recording:
            env.logger.warnings.append(message)

    env.logger.warning = warning
    return default_call(env)


def log_raises(env, monkeypatch):
    with_cell(env)
    env.flatten_result = {"a": 1}
    monkeypatch.setattr(env.module, "log", env.fail)
    return default_call(env)


def log_missing(env, monkeypatch):
    with_cell(env)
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


class Name(str):
    pass


def cell_name_str_subclass(env, monkeypatch):
    # Made beforehand: a debug interpreter asserts when a str subclass
    # instance fails half-made under an injected allocation failure.
    name = Name("c")
    return lambda: env.module.freeze(name)


def probe_with_argument(env, monkeypatch):
    return lambda: env.module._get_maskwright_version(1)


def probe_with_keyword(env, monkeypatch):
    return lambda: env.module._get_maskwright_version(x=1)


def probe_without_library(env, monkeypatch):
    block_library(monkeypatch)
    return lambda: env.module._get_maskwright_version()


def probe_of_blocked_library(env, monkeypatch):
    monkeypatch.setitem(sys.modules, "maskwright", None)
    return lambda: env.module._get_maskwright_version()


def _interpreter_message(call):
    """The text of the error that the running interpreter gives `call`."""
    try:
        call()
    except Exception as exc:
        return str(exc)
    raise AssertionError("the call did not fail")


# Written by the interpreter, and worded differently from 3.15 on.
FORMAT_NOT_STR = _interpreter_message(lambda: format(Formats(3), ""))


def unknown_cell_of_a_pdk_named_by_an_int(env, monkeypatch):
    env.pdk.name = 12345
    return lambda: env.module.freeze("unknown")


def pdk_name_missing(env, monkeypatch):
    del env.pdk.name
    return lambda: env.module.freeze("unknown")


def pdk_name_format_not_str(env, monkeypatch):
    env.pdk.name = Formats(3)
    return lambda: env.module.freeze("unknown")


def cells_missing(env, monkeypatch):
    del env.pdk.cells
    return default_call(env)


def cell_lost(env, monkeypatch):
    with_cell(env)
    env.pdk = AlternatingPdk(env.pdk.cells)
    return default_call(env)


def endswith_raises(env, monkeypatch):
    with_cell(env, module_name=types.SimpleNamespace(endswith=env.fail))
    return default_call(env)


def instances_missing(env, monkeypatch):
    with_cell(env, {"connections": {}})
    return default_call(env)


def probe_missing(env, monkeypatch):
    with_cell(env)
    monkeypatch.delattr(env.module, "_get_maskwright_version")
    return default_call(env)


def probe_not_comparable(env, monkeypatch):
    with_cell(env)
    monkeypatch.setattr(env.module, "_get_maskwright_version", object)
    return default_call(env)


def version_truth_raises(env, monkeypatch):
    with_cell(env)
    truth = raising_class(env.fail, __bool__=None)()
    version = raising_class(env.fail, __lt__=lambda self, other: truth)()
    monkeypatch.setattr(env.module, "_get_maskwright_version", lambda: version)
    return default_call(env)


def net_get_missing(env, monkeypatch):
    with_cell(env, object())
    return default_call(env)


def sax_missing(env, monkeypatch):
    with_cell(env)
    monkeypatch.delattr(env.module, "sax")
    return default_call(env)


def flat_items_missing(env, monkeypatch):
    with_cell(env)
    env.flatten_result = object()
    return default_call(env)


def flat_items_not_iterable(env, monkeypatch):
    with_cell(env)
    env.flatten_result = Items(7, recording=env.recording)
    return default_call(env)


def unpacking(name, item, fresh=False):
    """An item of the flattened warnings that does not unpack into two."""

    def scenario(env, monkeypatch):
        with_cell(env)
        env.flatten_result = Items(
            [("ok", 1), item, ("late", 2)], fresh, recording=env.recording
        )
        return default_call(env)

    scenario.__name__ = name
    return scenario


def item_third_next_raises(env, monkeypatch):
    """An item that gives its two values and then fails to end."""

    def values(self):
        yield "k"
        yield "v"
        env.fail()

    with_cell(env)
    env.flatten_result = Items([("ok", 1), raising_class(env.fail, __iter__=values)()])
    return default_call(env)


def name_comparison_raises(name):
    """The outside name `name` is missing from the module namespace, which
    holds a key of the same hash whose comparison fails."""

    def scenario(env, monkeypatch):
        with_cell(env)
        env.flatten_result = {"a": 1}
        key = CollidingKey(name, env.fail)
        monkeypatch.delattr(env.module, name)
        monkeypatch.setitem(vars(env.module), key, None)
        # Undone before the name is bound again.
        monkeypatch.setattr(key, "armed", True)
        return default_call(env)

    scenario.__name__ = f"{name.lstrip('_')}_look_up_comparison_raises"
    return scenario


def item_iteration_raises(env, monkeypatch):
    with_cell(env)
    env.flatten_result = Items(
        [raising_class(env.fail, __iter__=None)()], recording=env.recording
    )
    return default_call(env)


def value_format_not_str(env, monkeypatch):
    with_cell(env)
    env.flatten_result = {"k": Formats(5)}
    return default_call(env)


def logger_without_warning(env, monkeypatch):
    with_cell(env)
    env.flatten_result = {"a": 1}
    monkeypatch.setattr(env.module, "log", object)
    return default_call(env)


def positional_and_keyword_too_many(env, monkeypatch):
    return lambda: env.module.freeze("c", "d", width=1)


def keywords_without_cell_name(env, monkeypatch):
    return lambda: env.module.freeze(width=1)


# --- the catalogue -----------------------------------------------------------

OUTSIDE = "outside"
NO_LIBRARY = "No module named 'maskwright'"
BLOCKED = "import of maskwright halted; None in sys.modules"
NAME_TYPE = "Argument 'cell_name' has incorrect type (expected str, got {})"
# Texts that the interpreter writes, as the running one words them (PyPy
# names a type without its module, for one).
INT_OF_OBJECT = _interpreter_message(lambda: int(object()))


def no_attribute(name):
    return _interpreter_message(lambda: getattr(types.SimpleNamespace(), name))


def _scenario(install, error, message, entries, outside=False):
    return Scenario(install.__name__, install, error, message, tuple(entries), outside)


def _outside(install, entries):
    return _scenario(install, Failure, OUTSIDE, entries, outside=True)


SCENARIOS = [
    _scenario(
        unknown_cell,
        FileNotFoundError,
        "Cell unknown not found in PDK testpdk",
        freeze_at(AT_NOT_FOUND),
    ),
    _scenario(missing_library, ModuleNotFoundError, NO_LIBRARY, probe_at(AT_IMPORT)),
    _scenario(blocked_library, ModuleNotFoundError, BLOCKED, probe_at(AT_IMPORT)),
    _outside(get_pdk_raises, freeze_at(AT_GET_PDK)),
    _scenario(
        get_pdk_missing,
        NameError,
        "name 'get_pdk' is not defined",
        freeze_at(AT_GET_PDK),
    ),
    _outside(cells_attribute_raises, freeze_at(AT_MEMBERSHIP)),
    _outside(cells_membership_raises, freeze_at(AT_MEMBERSHIP)),
    _outside(pdk_name_raises, freeze_at(AT_PDK_NAME)),
    _outside(pdk_name_format_raises, freeze_at(AT_PDK_NAME)),
    _outside(cells_subscription_raises, freeze_at(AT_TAKE_CELL)),
    _outside(cells_second_read_raises, freeze_at(AT_TAKE_CELL)),
    _outside(module_name_raises, freeze_at(AT_YAML_TEST)),
    _scenario(
        module_name_missing, AttributeError, "__module__", freeze_at(AT_YAML_TEST)
    ),
    _scenario(
        module_name_without_endswith,
        AttributeError,
        "'int' object has no attribute 'endswith'",
        freeze_at(AT_YAML_TEST),
    ),
    _outside(endswith_truth_raises, freeze_at(AT_YAML_TEST)),
    _scenario(
        yaml_cell, RuntimeError, "Cell c is alreay a YAML cell.", freeze_at(AT_YAML)
    ),
    _outside(cell_function_raises, freeze_at(AT_BUILD)),
    _outside(version_probe_raises, freeze_at(AT_GATE)),
    _outside(version_comparison_raises, freeze_at(AT_GATE)),
    _outside(version_attribute_raises, probe_at(AT_VERSION_STR)),
    _outside(version_split_raises, probe_at(AT_SPLIT)),
    _scenario(major_unconvertible, TypeError, INT_OF_OBJECT, probe_at(AT_MAJOR)),
    _scenario(minor_unconvertible, TypeError, INT_OF_OBJECT, probe_at(AT_MINOR)),
    _outside(patch_split_raises, probe_at(AT_PATCH_STR)),
    _scenario(patch_unconvertible, TypeError, INT_OF_OBJECT, probe_at(AT_PATCH)),
    _outside(get_netlist_raises, freeze_at(AT_GET_NETLIST)),
    _scenario(
        get_netlist_missing,
        AttributeError,
        "'object' object has no attribute 'get_netlist'",
        freeze_at(AT_GET_NETLIST),
    ),
    *[_outside(net_get_raises(key), freeze_at(AT_SECTION[key])) for key in SECTIONS],
    _outside(instances_truth_raises, freeze_at(AT_INSTANCES_TEST)),
    _scenario(
        no_instances,
        RuntimeError,
        "Cell c has no instances.",
        freeze_at(AT_NO_INSTANCES),
    ),
    _outside(key_format_raises, freeze_at(AT_TEXT)),
    _outside(value_format_raises, freeze_at(AT_TEXT)),
    _outside(net_get_raises("warnings"), freeze_at(AT_SECTION["warnings"])),
    _outside(flatten_raises, freeze_at(AT_WALK)),
    _scenario(
        flatten_missing,
        AttributeError,
        no_attribute("flatten_dict"),
        freeze_at(AT_WALK),
    ),
    _scenario(
        flatten_gives_none,
        AttributeError,
        "'NoneType' object has no attribute 'items'",
        freeze_at(AT_WALK),
    ),
    _outside(items_raises, freeze_at(AT_WALK)),
    _outside(items_iteration_raises, freeze_at(AT_WALK)),
    _scenario(
        item_unpacking_fails,
        ValueError,
        compiled_unpack_error(None),
        freeze_at(AT_WALK),
    ),
    _scenario(
        dict_changes_size,
        RuntimeError,
        "dictionary changed size during iteration",
        freeze_at(AT_WALK),
    ),
    _outside(logger_warning_raises, freeze_at(AT_LOG)),
    _outside(log_raises, freeze_at(AT_LOG)),
    _scenario(log_missing, NameError, "name 'log' is not defined", freeze_at(AT_LOG)),
    _scenario(
        no_arguments,
        TypeError,
        compiled_count_error("freeze", 1, 0),
        freeze_at(DEF_FREEZE),
    ),
    _scenario(
        two_arguments,
        TypeError,
        compiled_count_error("freeze", 1, 2),
        freeze_at(DEF_FREEZE),
    ),
    _scenario(
        cell_name_twice,
        TypeError,
        compiled_multiple_error("freeze", "cell_name"),
        freeze_at(DEF_FREEZE),
    ),
    _scenario(cell_name_not_str, TypeError, NAME_TYPE.format("NoneType"), ()),
    _scenario(cell_name_str_subclass, TypeError, NAME_TYPE.format("Name"), ()),
    _scenario(
        probe_with_argument,
        TypeError,
        compiled_count_error("_get_maskwright_version", 0, 1),
        (),
    ),
    _scenario(
        probe_with_keyword,
        TypeError,
        compiled_keywords_error("_get_maskwright_version"),
        (),
    ),
    _scenario(
        probe_without_library, ModuleNotFoundError, NO_LIBRARY, ((VERSION, AT_IMPORT),)
    ),
    _scenario(
        probe_of_blocked_library, ModuleNotFoundError, BLOCKED, ((VERSION, AT_IMPORT),)
    ),
    _scenario(
        unknown_cell_of_a_pdk_named_by_an_int,
        FileNotFoundError,
        "Cell unknown not found in PDK 12345",
        freeze_at(AT_NOT_FOUND),
    ),
    _scenario(
        pdk_name_missing, AttributeError, no_attribute("name"), freeze_at(AT_PDK_NAME)
    ),
    _scenario(
        pdk_name_format_not_str, TypeError, FORMAT_NOT_STR, freeze_at(AT_PDK_NAME)
    ),
    _scenario(
        cells_missing, AttributeError, no_attribute("cells"), freeze_at(AT_MEMBERSHIP)
    ),
    _scenario(cell_lost, KeyError, "'c'", freeze_at(AT_TAKE_CELL)),
    _outside(endswith_raises, freeze_at(AT_YAML_TEST)),
    _scenario(
        instances_missing,
        RuntimeError,
        "Cell c has no instances.",
        freeze_at(AT_NO_INSTANCES),
    ),
    _scenario(
        probe_missing,
        NameError,
        "name '_get_maskwright_version' is not defined",
        freeze_at(AT_GATE),
    ),
    _scenario(
        probe_not_comparable,
        TypeError,
        "'<' not supported between instances of 'object' and 'tuple'",
        freeze_at(AT_GATE),
    ),
    _outside(version_truth_raises, freeze_at(AT_GATE)),
    _scenario(
        net_get_missing,
        AttributeError,
        "'object' object has no attribute 'get'",
        freeze_at(AT_SECTION["instances"]),
    ),
    _scenario(sax_missing, NameError, "name 'sax' is not defined", freeze_at(AT_WALK)),
    _scenario(
        flat_items_missing,
        AttributeError,
        "'object' object has no attribute 'items'",
        freeze_at(AT_WALK),
    ),
    _scenario(
        flat_items_not_iterable,
        TypeError,
        "'int' object is not iterable",
        freeze_at(AT_WALK),
    ),
    *[
        _scenario(
            unpacking(name, *UNPACK_ERRORS[name]),
            ValueError,
            compiled_unpack_error(found),
            freeze_at(AT_WALK),
        )
        for name, found in (
            ("item_too_short", 1),
            ("item_empty", 0),
            ("item_iterator_too_long", None),
            ("item_iterator_too_short", 1),
            ("item_iterator_empty", 0),
        )
    ],
    _scenario(
        unpacking("item_not_iterable", 5),
        TypeError,
        compiled_not_iterable_error(5),
        freeze_at(AT_WALK),
    ),
    _outside(item_iteration_raises, freeze_at(AT_WALK)),
    _outside(item_third_next_raises, freeze_at(AT_WALK)),
    *[
        _outside(name_comparison_raises(name), freeze_at(line))
        for name, line in (
            ("get_pdk", AT_GET_PDK),
            ("_get_maskwright_version", AT_GATE),
            ("sax", AT_WALK),
            ("log", AT_LOG),
        )
    ],
    _scenario(value_format_not_str, TypeError, FORMAT_NOT_STR, freeze_at(AT_TEXT)),
    _scenario(
        logger_without_warning,
        AttributeError,
        "'object' object has no attribute 'warning'",
        freeze_at(AT_LOG),
    ),
    _scenario(
        positional_and_keyword_too_many,
        TypeError,
        compiled_count_error("freeze", 1, 2),
        freeze_at(DEF_FREEZE),
    ),
    _scenario(
        keywords_without_cell_name,
        TypeError,
        compiled_count_error("freeze", 1, 0),
        freeze_at(DEF_FREEZE),
    ),
]
BY_NAME = {scenario.name: scenario for scenario in SCENARIOS}
assert len(BY_NAME) == len(SCENARIOS), "scenario names repeat"
