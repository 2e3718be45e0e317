"""Shared fixtures: the two implementations and the doubles they run with.

The behaviour tests run against both the compiled extension and its
pure-Python rendering (src/orvelle/core/freeze.py), the way the standard
library tests its C accelerators against their Python twins.
"""

import importlib.util
import os
import pathlib
import subprocess
import sys
import sysconfig
import types

import pytest

import orvelle
import orvelle.core.freeze as extension

ROOT = pathlib.Path(__file__).resolve().parents[1]
# Where the package under test lives (src/ for an in-place build).
PACKAGE_ROOT = pathlib.Path(orvelle.__file__).resolve().parents[1]
RENDERING_PATH = ROOT / "src" / "orvelle" / "core" / "freeze.py"
EXT_SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")
# The file name that the extension's traceback entries carry.
SOURCE = "src/orvelle/core/freeze.py"


def pytest_sessionstart(session):
    # Extension suffixes come before .py at import, so an unbuilt
    # extension would silently test the rendering twice.
    if not extension.__file__.endswith(EXT_SUFFIX):
        raise pytest.UsageError(
            f"orvelle.core.freeze was imported from {extension.__file__}, "
            f"not from a compiled extension ({EXT_SUFFIX}); run 'make build'"
        )


def _load_rendering():
    name = "orvelle.core._freeze_rendering"
    spec = importlib.util.spec_from_file_location(name, RENDERING_PATH)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


rendering = _load_rendering()
IMPLEMENTATIONS = {"extension": extension, "rendering": rendering}


@pytest.fixture(params=sorted(IMPLEMENTATIONS))
def impl(request):
    """Each implementation of the module in turn."""
    return IMPLEMENTATIONS[request.param]


class Logger:
    """A logger double that records its warnings."""

    def __init__(self):
        self.warnings = []

    def warning(self, message):
        self.warnings.append(message)


class Cell:
    """A built cell double; get_netlist returns `net` and records options."""

    def __init__(self, net):
        self.net = net
        self.options = []

    def get_netlist(self, **options):
        self.options.append(options)
        return self.net


class Env:
    """The outside world of one test: PDK, cells, layout library, logger.

    `cells` maps names to cell functions; `cell(name, net)` registers one
    that returns a Cell double with that netlist and records its kwargs.
    """

    def __init__(self, module, monkeypatch):
        self.module = module
        self.pdk = types.SimpleNamespace(name="testpdk", cells={})
        self.logger = Logger()
        self.log_calls = 0
        self.flatten_calls = []
        self.cell_calls = []
        self.maskwright = types.ModuleType("maskwright")
        self.maskwright.__version__ = "9.35.1"
        self.flatten_result = None  # None: flatten like the stand-in
        monkeypatch.setitem(sys.modules, "maskwright", self.maskwright)
        monkeypatch.setattr(module, "get_pdk", lambda: self.pdk)
        monkeypatch.setattr(
            module, "sax", types.SimpleNamespace(flatten_dict=self._flatten)
        )
        monkeypatch.setattr(module, "log", self._log)

    def _flatten(self, d, sep=","):
        self.flatten_calls.append((d, sep))
        if self.flatten_result is not None:
            return self.flatten_result
        return _flatten(d, sep)

    def _log(self):
        self.log_calls += 1
        return self.logger

    def cell(self, name, net, module_name="tests.cells"):
        built = Cell(net)

        def cell_func(**kwargs):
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


def _flatten(d, sep, prefix=""):
    flat = {}
    for key, value in d.items():
        full = f"{prefix}{sep}{key}" if prefix else str(key)
        if isinstance(value, dict):
            flat.update(_flatten(value, sep, full))
        else:
            flat[full] = value
    return flat


@pytest.fixture
def env(impl, monkeypatch):
    """Doubles installed into the implementation under test."""
    return Env(impl, monkeypatch)


@pytest.fixture
def ext_env(monkeypatch):
    """Doubles installed into the compiled extension only."""
    return Env(extension, monkeypatch)


def module_entries(exc, filename=SOURCE):
    """(label, line) of each traceback entry in `filename`, outermost first.

    For the extension these are the entries it added itself.
    """
    entries = []
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == filename:
            entries.append((code.co_name, tb.tb_lineno))
        tb = tb.tb_next
    return entries


def run_python(code, *, check=True, env=None, timeout=120):
    """Runs `code` in a fresh interpreter with the package importable."""
    child_env = dict(os.environ)
    child_env["PYTHONPATH"] = os.pathsep.join(
        [str(PACKAGE_ROOT), str(ROOT / "tests")]
    )
    if env:
        child_env.update(env)
    result = subprocess.run(
        [sys.executable, "-c", code],
        capture_output=True,
        text=True,
        cwd=ROOT,
        env=child_env,
        timeout=timeout,
    )
    if check and result.returncode != 0:
        raise AssertionError(
            f"child failed ({result.returncode}):\n{result.stdout}\n"
            f"{result.stderr}"
        )
    return result
