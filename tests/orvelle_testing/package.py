"""The package under test: where it lives, its two implementations, and
child interpreters that import it.

The package is the one this interpreter imports: src/ for an in-place
build, or a staged copy (make test-asan, test-valgrind, test-clang), which
such a run names in ORVELLE_TEST_PACKAGE.
"""

import os
import pathlib
import subprocess
import sys
import sysconfig

import orvelle
import orvelle.core.freeze as extension

from .interpreter import EXTENSION_HERE
from .source import ROOT, rendering

PACKAGE_ROOT = pathlib.Path(orvelle.__file__).resolve().parents[1]
SRC = ROOT / "src"
TESTS = ROOT / "tests"
# The layout and circuit libraries' stand-ins of the checkout.
STANDINS = ROOT / "standins"
EXT_SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")
# Where the compiled extension of the package under test is.
EXTENSION_PATH = PACKAGE_ROOT / "orvelle" / "core" / f"freeze{EXT_SUFFIX}"

# The implementations the behaviour tests run against, by name.
IMPLEMENTATIONS = (
    {"extension": extension, "rendering": rendering}
    if EXTENSION_HERE
    else {"rendering": rendering}
)


def wrong_package():
    """Why this run would not test what it should, or None."""
    # A run of a staged copy names it; testing any other copy would pass
    # without testing it.
    staged = os.environ.get("ORVELLE_TEST_PACKAGE")
    if staged and PACKAGE_ROOT != pathlib.Path(staged).resolve():
        return f"the package under test is {PACKAGE_ROOT}, not the staged copy {staged}"
    # Extension suffixes come before .py at import, so an unbuilt
    # extension would silently test the rendering twice.  Where no
    # extension can exist, only the rendering's side runs.
    if EXTENSION_HERE and not extension.__file__.endswith(EXT_SUFFIX):
        return (
            f"orvelle.core.freeze was imported from "
            f"{extension.__file__}, not from a compiled extension "
            f"({EXT_SUFFIX}); run 'make build'"
        )
    return None


def run_child(
    command, *, cwd=ROOT, path=(PACKAGE_ROOT, TESTS), env=None, check=True, timeout=120
):
    """Runs `command` in `cwd` with PYTHONPATH made of `path` (None: the
    inherited one) and the variables of `env` added; fails the test if it
    exits with an error, unless `check` is false."""
    child_env = dict(os.environ)
    if path is not None:
        child_env["PYTHONPATH"] = os.pathsep.join(map(str, path))
    if env:
        child_env.update(env)
    result = subprocess.run(
        [str(part) for part in command],
        capture_output=True,
        text=True,
        cwd=cwd,
        env=child_env,
        timeout=timeout,
    )
    if check and result.returncode != 0:
        raise AssertionError(
            f"child failed ({result.returncode}):\n{result.stdout}\n{result.stderr}"
        )
    return result


def run_python(code, **options):
    """Runs `code` in a fresh interpreter like this one; by default with
    the package under test and this support package importable."""
    return run_child([sys.executable, "-c", code], **options)
