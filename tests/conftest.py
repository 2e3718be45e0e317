"""Shared fixtures: the two implementations and the doubles they run with.

The behaviour tests run against both the compiled extension and its
pure-Python rendering (src/orvelle/core/freeze.py), the way the standard
library tests its C accelerators against their Python twins.  The doubles,
the rendering's places and the catalogue of failure scenarios live in the
support package orvelle_testing beside this file.
"""

import os
import pathlib
import subprocess
import sys
import sysconfig

import pytest

import orvelle
import orvelle.core.freeze as extension
from orvelle_testing.doubles import Env
from orvelle_testing.source import ROOT, rendering

# Where the package under test lives (src/ for an in-place build).
PACKAGE_ROOT = pathlib.Path(orvelle.__file__).resolve().parents[1]
EXT_SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")


def pytest_sessionstart(session):
    # Extension suffixes come before .py at import, so an unbuilt
    # extension would silently test the rendering twice.
    if not extension.__file__.endswith(EXT_SUFFIX):
        raise pytest.UsageError(
            f"orvelle.core.freeze was imported from {extension.__file__}, "
            f"not from a compiled extension ({EXT_SUFFIX}); run 'make build'"
        )


IMPLEMENTATIONS = {"extension": extension, "rendering": rendering}


@pytest.fixture(params=sorted(IMPLEMENTATIONS))
def impl(request):
    """Each implementation of the module in turn."""
    return IMPLEMENTATIONS[request.param]


@pytest.fixture
def env(impl, monkeypatch):
    """Doubles installed into the implementation under test."""
    return Env(impl, monkeypatch)


@pytest.fixture
def ext_env(monkeypatch):
    """Doubles installed into the compiled extension only."""
    return Env(extension, monkeypatch)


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
