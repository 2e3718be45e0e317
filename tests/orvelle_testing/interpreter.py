"""Which side of the suite this interpreter can run.

The extension is built only for the CPythons of tools/versions.  Elsewhere
(older CPythons, PyPy) orvelle.core.freeze is the pure-Python module, and
only the rendering's side of the suite runs: a test that needs the
extension, or the C API through ctypes, skips with the reason below.
"""

import importlib.util
import os
import platform
import sys
import sysconfig
from pathlib import Path

import pytest


def _supported_versions():
    """The versions the extension is built for, from tools/versions."""
    listing = Path(__file__).resolve().parents[2] / "tools" / "versions"
    for line in listing.read_text().splitlines():
        name, _, values = line.partition(":")
        if name == "supported":
            return tuple(
                tuple(int(part) for part in value.split("."))
                for value in values.split()
            )
    raise LookupError(f"{listing} names no supported versions")


EXTENSION_VERSIONS = _supported_versions()
EXTENSION_HERE = (
    sys.implementation.name == "cpython" and sys.version_info[:2] in EXTENSION_VERSIONS
)
NO_EXTENSION = (
    "the extension is built only for CPython "
    + ", ".join("%d.%d" % v for v in EXTENSION_VERSIONS)
    + f"; this is {platform.python_implementation()} "
    + platform.python_version()
)

needs_extension = pytest.mark.skipif(not EXTENSION_HERE, reason=NO_EXTENSION)


# A free-threaded build (the GIL off).  Its counts of allocated blocks and
# of references grow by themselves where dicts change as they are walked
# (memory and objects freed later, once no thread can still read them), so
# they measure no leak of a single call there; and a simulated allocation
# failure (_testcapi.set_nomemory) crashes the interpreter's own code there.
# tests/test_fuzz.py and tests/test_free_threading.py show both with plain
# Python code, so that a build that mends them is noticed.
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
NO_LEAK_MEASURE = (
    "a free-threaded build's block and reference counts "
    "grow by themselves, for plain Python code too"
)
# Where the module's calls change no reference count that every thread
# shares unless the interpreter's own calls do: the free-threaded 3.13 (the
# one free-threaded build the suite runs), whose function objects and
# modules dict it treats as the interpreter does.
SHARES_NO_COUNT_OF_ITS_OWN = FREE_THREADED and sys.version_info[:2] == (3, 13)
NO_MEMORY_FAULTS = (
    "_testcapi.set_nomemory crashes a free-threaded "
    "build's own code (str.split of plain Python code)"
)


# How a call matches a keyword's name against a parameter (identity, then
# the name's own __eq__), when a dict walked while it changes is refused,
# and how the import statement reads a module still being initialised are
# CPython's rules, which the extension follows; PyPy has rules of its own,
# and no extension.
CPYTHON_RULES = sys.implementation.name == "cpython"
needs_cpython_rules = pytest.mark.skipif(
    not CPYTHON_RULES,
    reason="PyPy matches keyword names, walks changing dicts and imports a "
    "module being initialised by rules of its own; these are CPython's, "
    "which the extension follows",
)


# An interpreter built with ThreadSanitizer (make test-tsan), whose C
# frames are larger: plain Python code recursing through C functions in a
# 512 KiB thread stack (threading.stack_size) overflows it there before
# the interpreter's C recursion limit stops it.
THREAD_SANITIZER = "--with-thread-sanitizer" in (
    sysconfig.get_config_var("CONFIG_ARGS") or ""
)
SMALL_STACK_OVERFLOWS = (
    "this interpreter, built with ThreadSanitizer, "
    "overflows a 512 KiB thread stack with plain "
    "Python code recursing through C functions"
)


# A run whose processes a sanitizer watches, children included (make
# test-asan, make test-tsan): a crash that a test expects of a child is one
# of its reports there, and any report fails the run.
SANITIZED = THREAD_SANITIZER or "ASAN_OPTIONS" in os.environ
CHILD_CRASH_REPORTED = "a sanitizer watches this run and reports a child's crash"


def require_extension():
    """Skips the calling test module where the extension cannot exist."""
    if not EXTENSION_HERE:
        pytest.skip(NO_EXTENSION, allow_module_level=True)


# The demo PDK reads its YAML cells only where PyYAML is installed (the
# test tools of tools/requirements.txt have it; an interpreter of a user's
# own may not).
HAVE_YAML = importlib.util.find_spec("yaml") is not None
needs_yaml = pytest.mark.skipif(
    not HAVE_YAML,
    reason="PyYAML is not installed: the demo PDK leaves its YAML cell out",
)
