"""Tests of the Python pieces around orvelle.core.freeze.

Covers lazy_import, the PDK registry, the logger and the stand-ins for
maskwright and sax.  The stand-ins are loaded from their files under
private names, so an installed real library neither hides nor is hidden
by them.
"""

import copy
import importlib
import importlib.util
import logging
import shutil
import sys
import threading
import types
import uuid

import pytest
from orvelle_testing.package import PACKAGE_ROOT, SRC, STANDINS, run_child, run_python

from orvelle.core.lazy import lazy_import
from orvelle.core.pdk import Pdk, activate_pdk, get_pdk
from orvelle.logger import get_logger


def load_standin(name):
    found = importlib.util.spec_from_file_location(
        f"_standin_{name}", STANDINS / name / "__init__.py"
    )
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def mw():
    return load_standin("maskwright")


@pytest.fixture(scope="module")
def flatten_dict():
    return load_standin("sax").flatten_dict


# --- lazy_import ----------------------------------------------------------

PROBE = """\
import time
time.sleep({delay})
VALUE = object()


def echo(*args, **kwargs):
    return args, kwargs
"""


@pytest.fixture
def make_module(tmp_path, monkeypatch):
    """Write a throwaway module with a unique name; return the name."""
    monkeypatch.syspath_prepend(tmp_path)
    names = []

    def make(delay=0.0):
        name = f"lazy_probe_{uuid.uuid4().hex}"
        (tmp_path / f"{name}.py").write_text(PROBE.format(delay=delay))
        importlib.invalidate_caches()
        names.append(name)
        return name

    yield make
    for name in names:
        sys.modules.pop(name, None)


# How each kind of proxy is made and used; `use` returns what the use
# yields and `expect` what it should be, given the imported module.
KINDS = {
    "module": (None, lambda p: p.VALUE, lambda m: m.VALUE),
    "attribute": ("echo", lambda p: p(7, k="v"), lambda m: ((7,), {"k": "v"})),
}


@pytest.mark.parametrize("kind", KINDS)
def test_nothing_is_imported_until_first_use(make_module, kind):
    attr, use, expect = KINDS[kind]
    name = make_module()
    proxy = lazy_import(name, attr)
    text = repr(proxy)
    assert name in text
    assert name not in sys.modules
    assert use(proxy) == expect(sys.modules[name])
    assert repr(proxy) != text


@pytest.mark.parametrize("kind", KINDS)
def test_resolution_is_cached(make_module, kind):
    attr, use, expect = KINDS[kind]
    name = make_module()
    proxy = lazy_import(name, attr)
    first = use(proxy)
    module = sys.modules.pop(name)
    # A second import would put a fresh module back into sys.modules.
    assert use(proxy) == first == expect(module)
    assert name not in sys.modules


def test_attribute_is_read_once(make_module):
    name = make_module()
    proxy = lazy_import(name, "echo")
    proxy()
    sys.modules[name].echo = lambda *a, **k: "replaced"
    assert proxy(1) == ((1,), {})


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [
        ((), {}),
        ((1, "two", None), {}),
        ((), {"on_multi_connect": "ignore", "x": [1]}),
        (({"nested": 1},), {"sep": " "}),
    ],
)
def test_attribute_proxy_forwards_arguments(make_module, args, kwargs):
    proxy = lazy_import(make_module(), "echo")
    assert proxy(*args, **kwargs) == (args, kwargs)


@pytest.mark.parametrize("kind", KINDS)
def test_missing_module_fails_at_first_use_not_before(make_module, tmp_path, kind):
    attr, use, expect = KINDS[kind]
    name = f"lazy_missing_{uuid.uuid4().hex}"
    proxy = lazy_import(name, attr)
    for _ in range(2):
        with pytest.raises(ModuleNotFoundError, match=name):
            use(proxy)
    # The failure is not remembered: once the module exists, it resolves.
    (tmp_path / f"{name}.py").write_text(PROBE.format(delay=0))
    importlib.invalidate_caches()
    try:
        assert use(proxy) == expect(importlib.import_module(name))
    finally:
        sys.modules.pop(name, None)


@pytest.mark.parametrize("attr", ["no_such_function", "ECHO"])
def test_missing_attribute_fails_at_first_call(make_module, attr):
    proxy = lazy_import(make_module(), attr)
    with pytest.raises(AttributeError, match=attr):
        proxy()


def test_dir_resolves_the_module(make_module):
    name = make_module()
    names = dir(lazy_import(name))
    assert {"VALUE", "echo"} <= set(names)
    assert name in sys.modules


@pytest.mark.parametrize("kind", KINDS)
def test_concurrent_first_use_gives_one_result(make_module, kind):
    attr, use, expect = KINDS[kind]
    # The slow import keeps every thread inside the first resolution.
    name = make_module(delay=0.2)
    proxy = lazy_import(name, attr)
    count = 16
    barrier = threading.Barrier(count)
    results, errors = [], []

    def worker():
        barrier.wait()
        try:
            results.append(use(proxy))
        except BaseException as e:
            errors.append(e)

    threads = [threading.Thread(target=worker) for _ in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert results == [expect(sys.modules[name])] * count


@pytest.mark.parametrize(
    ("module", "attr"),
    [
        (None, None),
        (b"sax", None),
        ("sax", 3),
        ("sax", b"flatten_dict"),
    ],
)
def test_lazy_import_rejects_non_str_names(module, attr):
    with pytest.raises(TypeError):
        lazy_import(module, attr)


def test_package_imports_stay_cheap():
    code = (
        "import sys, orvelle, orvelle.core, orvelle.core.lazy\n"
        "print(sorted(m for m in sys.modules if m.startswith('orvelle')\n"
        "             or m in ('sax', 'maskwright', 'yaml')))\n"
    )
    out = run_python(code, path=[SRC]).stdout
    assert out.strip() == str(["orvelle", "orvelle.core", "orvelle.core.lazy"])


# --- python -m orvelle -----------------------------------------------------


@pytest.mark.parametrize(
    "record, said",
    [
        (None, "no record (a build in place or an editable install)"),
        (
            "the pure-Python package: the C++ extension's build failed.\n",
            "the pure-Python package: the C++ extension's build failed.",
        ),
    ],
)
def test_main_names_the_module_imported_and_the_build_record(tmp_path, record, said):
    # A copy of the package under test, with the record a wheel's build
    # writes beside the module, or none as in a build in place.
    shutil.copytree(
        PACKAGE_ROOT / "orvelle",
        tmp_path / "orvelle",
        ignore=shutil.ignore_patterns("__pycache__", "freeze-build.txt"),
    )
    if record is not None:
        (tmp_path / "orvelle" / "core" / "freeze-build.txt").write_text(record)
    # The oracle: the file the interpreter imports from the copy.
    imported = run_python(
        "import orvelle.core.freeze as m; print(m.__file__)", path=[tmp_path]
    ).stdout.strip()
    assert imported.startswith(str(tmp_path))
    kind = "the pure-Python module" if imported.endswith(".py") else "the C++ extension"
    out = run_child(
        [sys.executable, "-m", "orvelle"], cwd=tmp_path, path=[tmp_path]
    ).stdout
    assert out.splitlines()[1:] == [
        f"orvelle.core.freeze: {kind}, {imported}",
        f"built: {said}",
    ]


# --- PDK registry ---------------------------------------------------------


@pytest.fixture
def no_pdk():
    previous = activate_pdk(None)
    yield
    activate_pdk(previous)


def test_get_pdk_without_active_pdk_raises(no_pdk):
    with pytest.raises(RuntimeError, match="activate_pdk"):
        get_pdk()


def test_activation_replaces_and_returns_previous(no_pdk):
    first, second = Pdk("first"), Pdk("second")
    assert activate_pdk(first) is None
    assert get_pdk() is first
    assert activate_pdk(second) is first
    assert get_pdk() is second
    assert activate_pdk(None) is second
    with pytest.raises(RuntimeError):
        get_pdk()


@pytest.mark.parametrize(
    "pdk",
    [
        types.SimpleNamespace(name="duck", cells={}),
        Pdk("real", {"x": print}),
    ],
)
def test_any_object_with_name_and_cells_is_a_pdk(no_pdk, pdk):
    activate_pdk(pdk)
    assert get_pdk() is pdk


@pytest.mark.parametrize(
    "bad",
    [
        "demo",
        types.SimpleNamespace(name="no cells"),
        types.SimpleNamespace(cells={}),
        types.SimpleNamespace(name="list of cells", cells=["straight"]),
    ],
)
def test_activation_refuses_non_pdk(no_pdk, bad):
    with pytest.raises(TypeError):
        activate_pdk(bad)
    with pytest.raises(RuntimeError):
        get_pdk()


def test_cell_decorator_registers_functions_unchanged():
    pdk = Pdk("demo")

    def straight(length=10.0):
        return length

    def bend():
        return None

    assert pdk.cell(straight) is straight
    assert pdk.cell(name="bend_euler")(bend) is bend
    assert pdk.cells == {"straight": straight, "bend_euler": bend}


def test_cell_decorator_refuses_duplicate_names():
    pdk = Pdk("demo", {"straight": print})
    with pytest.raises(ValueError, match="straight"):
        pdk.cell(name="straight")(len)
    assert pdk.cells == {"straight": print}


def test_pdk_keeps_its_own_cells_dict():
    cells = {"straight": print}
    pdk = Pdk("demo", cells)
    cells["bend"] = len
    assert list(pdk.cells) == ["straight"]


# --- logger ---------------------------------------------------------------


def test_logger_is_the_package_logger(caplog):
    assert get_logger() is logging.getLogger("orvelle")
    # The way freeze reaches it: through a lazy attribute proxy.
    log = lazy_import("orvelle.logger", "get_logger")
    with caplog.at_level(logging.WARNING, logger="orvelle"):
        log().warning("a b: c")
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        ("orvelle", logging.WARNING, "a b: c")
    ]


# --- sax stand-in: flatten_dict -------------------------------------------


@pytest.mark.parametrize(
    ("nested", "sep", "flat"),
    [
        ({}, " ", {}),
        ({"a": 1}, " ", {"a": 1}),
        ({"a": {"b": 1}, "c": 2}, " ", {"a b": 1, "c": 2}),
        ({"c": 2, "a": {"z": 1, "b": 3}}, " ", {"c": 2, "a z": 1, "a b": 3}),
        ({"a": {"b": {"c": {"d": 0}}}}, ".", {"a.b.c.d": 0}),
        ({"a": {"b": 1}}, "::", {"a::b": 1}),
        ({"a": {}, "b": {"c": {}}, "d": 4}, " ", {"d": 4}),
        ({"": {"b": 1}, "c": {"": 2}}, "/", {"/b": 1, "c/": 2}),
        (
            {"x": [1, {"y": 2}], "n": None, "t": (1,)},
            " ",
            {"x": [1, {"y": 2}], "n": None, "t": (1,)},
        ),
        ({1: {2: "v"}, 3: "w"}, "-", {"1-2": "v", 3: "w"}),
        (
            {"m": types.MappingProxyType({"k": 1})},
            " ",
            {"m": types.MappingProxyType({"k": 1})},
        ),
    ],
)
def test_flatten_dict(flatten_dict, nested, sep, flat):
    result = flatten_dict(nested, sep=sep)
    assert list(result.items()) == list(flat.items())


def test_flatten_dict_default_separator_is_comma(flatten_dict):
    assert flatten_dict({"a": {"b": 1}}) == {"a,b": 1}


def test_flatten_dict_takes_the_separator_by_keyword_only(flatten_dict):
    with pytest.raises(TypeError):
        flatten_dict({"a": {"b": 1}}, " ")


def test_flatten_dict_returns_new_dict_and_keeps_input(flatten_dict):
    nested = {"a": {"b": [1]}, "c": 2}
    before = copy.deepcopy(nested)
    flat = flatten_dict(nested, sep=" ")
    flat["c"] = 3
    assert nested == before
    already_flat = {"c": 2}
    result = flatten_dict(already_flat)
    assert result == already_flat and result is not already_flat


# --- maskwright stand-in --------------------------------------------------

ALWAYS = {"instances", "connections", "ports", "placements"}


def test_version_takes_the_newer_netlist_api(mw):
    version = tuple(int(p) for p in mw.__version__.split("."))
    assert len(version) == 3
    # orvelle's freeze passes on_multi_connect from 9.34.0 on.
    assert version >= (9, 34, 0)


@pytest.fixture
def chain(mw):
    """Three straights a -> b -> c, ends brought out as o1/o2."""
    c = mw.Component("chain", {"n": 3})
    for name in "abc":
        c.add_instance(name, "straight", {"length": 1.0})
    c.connect("a,o2", "b,o1")
    c.connect("b,o2", "c,o1")
    c.add_port("o1", "a,o1")
    c.add_port("o2", "c,o2")
    for i, name in enumerate("abc"):
        c.place(name, x=float(i))
    return c


def test_netlist_of_simple_chain(chain):
    net = chain.get_netlist()
    assert set(net) == ALWAYS
    assert net["instances"]["b"] == {
        "component": "straight",
        "settings": {"length": 1.0},
    }
    assert net["connections"] == {"a,o2": "b,o1", "b,o2": "c,o1"}
    assert net["ports"] == {"o1": "a,o1", "o2": "c,o2"}
    assert [p["x"] for p in net["placements"].values()] == [0.0, 1.0, 2.0]


@pytest.mark.parametrize(
    ("key", "fill"),
    [
        ("routes", lambda c: c.routes.update(bundle={"links": {}})),
        ("nets", lambda c: c.nets.append({"p1": "a,o1", "p2": "c,o2"})),
        ("warnings", lambda c: c.add_warning("ports", "open", value="x")),
    ],
)
def test_optional_sections_only_when_not_empty(chain, key, fill):
    assert key not in chain.get_netlist()
    fill(chain)
    net = chain.get_netlist()
    assert set(net) == ALWAYS | {key}
    assert net[key]


def test_netlist_is_a_copy(chain):
    chain.add_warning("a", "b", value=[1])
    net = chain.get_netlist()
    net["instances"]["a"]["settings"]["length"] = 99
    net["warnings"]["a"]["b"].append(2)
    net["connections"].clear()
    again = chain.get_netlist()
    assert again["instances"]["a"]["settings"]["length"] == 1.0
    assert again["warnings"] == {"a": {"b": [1]}}
    assert again["connections"]


def test_instance_of_component_takes_its_name_and_settings(mw):
    mmi = mw.Component("mmi1x2", {"width": 0.5, "length_mmi": 5.5})
    top = mw.Component("top")
    top.add_instance("s1", mmi)
    top.add_instance("s2", mmi, {"width": 0.8})
    inst = top.get_netlist()["instances"]
    assert inst["s1"] == {"component": "mmi1x2", "settings": mmi.settings}
    assert inst["s2"]["settings"] == {**mmi.settings, "width": 0.8}
    assert mmi.settings["width"] == 0.5


def test_nested_warnings_merge(mw):
    c = mw.Component("c")
    c.add_warning("optical", "unconnected_ports", "message", value="m")
    c.add_warning("optical", "unconnected_ports", "ports", value=["a,o3"])
    c.add_warning("electrical", value="none")
    assert c.warnings == {
        "optical": {"unconnected_ports": {"message": "m", "ports": ["a,o3"]}},
        "electrical": "none",
    }


@pytest.fixture
def fork(mw):
    """Port a,o1 is used by two connections."""
    c = mw.Component("fork")
    for name in "abc":
        c.add_instance(name, "straight")
    c.connect("a,o1", "b,o1")
    c.connect("c,o1", "a,o1")
    return c


@pytest.mark.parametrize(
    ("mode", "warnings"),
    [
        ("ignore", None),
        ("warn", {"connections": {"multi_connect": {"a,o1": ["c,o1"]}}}),
    ],
)
def test_multi_connect_keeps_first_connection(fork, mode, warnings):
    net = fork.get_netlist(on_multi_connect=mode)
    assert net["connections"] == {"a,o1": "b,o1"}
    assert net.get("warnings") == warnings


def test_multi_connect_error(fork, chain):
    with pytest.raises(ValueError, match="a,o1"):
        fork.get_netlist(on_multi_connect="error")
    assert chain.get_netlist(on_multi_connect="error") == chain.get_netlist()


@pytest.mark.parametrize(
    ("args", "kwargs", "error"),
    [
        ((), {"on_multi_connect": "loud"}, ValueError),
        ((), {"on_multi_connect": "IGNORE"}, ValueError),
        ((), {"on_multi_connect": None}, ValueError),
        ((), {"on_multicon": "ignore"}, TypeError),
        ((), {"on_multi_connect": "ignore", "flat": True}, TypeError),
        (("ignore",), {}, TypeError),
    ],
)
def test_get_netlist_checks_its_options(chain, args, kwargs, error):
    with pytest.raises(error):
        chain.get_netlist(*args, **kwargs)


@pytest.mark.parametrize(
    "build",
    [
        lambda c: c.add_instance("a", "straight"),
        lambda c: c.connect("a,o2", "zz,o1"),
        lambda c: c.connect("a", "b,o1"),
        lambda c: c.connect("a,", "b,o1"),
        lambda c: c.add_port("o1", "b,o2"),
        lambda c: c.add_port("o3", "nope,o1"),
        lambda c: c.place("zz"),
    ],
)
def test_bad_references_are_refused(chain, build):
    before = chain.get_netlist()
    with pytest.raises(ValueError):
        build(chain)
    assert chain.get_netlist() == before
