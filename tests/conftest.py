"""The suite's fixtures: the two implementations and the doubles they run
with.

The behaviour tests run against both the compiled extension and its
pure-Python rendering (src/orvelle/core/freeze.py), the way the standard
library tests its C accelerators against their Python twins.  Everything
else the tests share (the doubles and worlds, the catalogues of outcomes,
the rendering's places, the package's paths and child interpreters) lives
in the support package orvelle_testing beside this file.
"""

import pytest
from orvelle_testing.interpreter import EXTENSION_HERE, NO_EXTENSION
from orvelle_testing.package import IMPLEMENTATIONS, extension, wrong_package
from orvelle_testing.worlds import Env


def pytest_sessionstart(session):
    reason = wrong_package()
    if reason is not None:
        raise pytest.UsageError(reason)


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
    if not EXTENSION_HERE:
        pytest.skip(NO_EXTENSION)
    return Env(extension, monkeypatch)
