"""Reference and memory leak checks of every path through the extension.

Each path (success, refusal, binding error, failure of an outside object,
outcome of the version probe) runs a few thousand times after a warm-up.
Neither the number of allocated memory blocks nor, on a debug build of the
interpreter, the total reference count may grow with the number of calls:
a path that leaks one object per call grows them by thousands.

ORVELLE_LEAK_ROUNDS lowers the number of calls for runs under a memory
checker, where each call is slow and the checker finds the leaks itself.
"""

import gc
import os
import sys
import textwrap

import pytest
from orvelle_testing.interpreter import require_extension
from orvelle_testing.package import run_python
from orvelle_testing.paths import NET, PROBES, SUCCESSES, furnish
from orvelle_testing.scenarios import SCENARIOS
from orvelle_testing.source import rendering
from orvelle_testing.worlds import Env

import orvelle.core.freeze as extension

# Minutes of the suite's time: left out of the fast loop, pytest -m "not slow".
pytestmark = pytest.mark.slow

# Every test here needs the compiled extension.
require_extension()

ROUNDS = int(os.environ.get("ORVELLE_LEAK_ROUNDS", "2000"))
WARMUP = max(10, ROUNDS // 10)
# Freelists and caches of the interpreter settle after the warm-up; a leak
# of one object per call exceeds this by far.
TOLERANCE = max(10, ROUNDS // 20)

# Taken now: some paths remove them from the module namespace.
FUNCTIONS = (extension.freeze, extension._get_maskwright_version)


def allocations():
    gc.collect()
    refs = sys.gettotalrefcount() if hasattr(sys, "gettotalrefcount") else 0
    return sys.getallocatedblocks(), refs


def watched(env, *extra):
    """Long-lived objects a call handles; a reference kept to one of them
    allocates nothing, so only their own counts show it.  (Taken after the
    warm-up, once the world holds what the calls use.)"""
    pdk = env.pdk
    # Not through a property; counters among the PDK's attributes are new
    # objects each call.
    objects = [
        pdk,
        env.maskwright,
        env.sax,
        env.logger,
        env.flatten_result,
        "c",
        *FUNCTIONS,
        *extra,
        *(value for value in vars(pdk).values() if not isinstance(value, int)),
    ]
    cells = vars(pdk).get("cells")
    if isinstance(cells, dict):
        objects.extend(cells.values())
    version = getattr(env.maskwright, "__version__", None)
    objects += [version, getattr(version, "parts", None)]
    return objects


def assert_no_leak(objects, call, expected):
    catch = expected or ()
    for _ in range(WARMUP):
        try:
            call()
        except catch:
            pass
    objects = list(objects)
    blocks_before, refs_before = allocations()
    counts_before = [sys.getrefcount(obj) for obj in objects]
    for _ in range(ROUNDS):
        try:
            call()
        except catch:
            pass
    blocks_after, refs_after = allocations()
    counts_after = [sys.getrefcount(obj) for obj in objects]
    # Both are 0 where the interpreter does not count them (allocators
    # other than its own, release builds for the reference count).
    assert blocks_after - blocks_before < TOLERANCE, (
        f"{blocks_after - blocks_before} blocks kept over {ROUNDS} calls"
    )
    assert refs_after - refs_before < TOLERANCE, (
        f"{refs_after - refs_before} references kept over {ROUNDS} calls"
    )
    grown = [
        (obj, after - before)
        for obj, before, after in zip(objects, counts_before, counts_after)
        if after != before
    ]
    assert not grown, f"reference counts changed: {grown}"


class LazyWatch:
    """The watched objects of a world, read when first iterated."""

    def __init__(self, env, *extra):
        self.env = env
        self.extra = extra

    def __iter__(self):
        return iter(watched(self.env, *self.extra))


def check_outcome(call, expected):
    """The path is the one named: it returns or raises as expected."""
    if expected is None:
        result = call()
        if result is not None:
            assert type(result) in (dict, tuple)
            assert len(result) in (3, 6)
    else:
        with pytest.raises(expected):
            call()


@pytest.fixture
def world(monkeypatch):
    """An Env that records nothing, with the cell "c" of every path, and
    the objects of it that the calls must leave as they are."""
    env = Env(extension, monkeypatch, recording=False)
    furnish(env)
    # The shared result of an unreadable version, and the netlist.
    return env, (env.fallback(), NET, *NET.values())


@pytest.mark.parametrize("path", sorted(SUCCESSES))
def test_freeze_path_keeps_nothing(world, path):
    env, extra = world
    call, expected = SUCCESSES[path](env)
    check_outcome(call, expected)
    assert_no_leak(LazyWatch(env, *extra), call, expected)


@pytest.mark.parametrize("path", sorted(PROBES))
def test_version_probe_keeps_nothing(world, path):
    env, extra = world
    call, expected = PROBES[path](env)
    check_outcome(call, expected)
    assert_no_leak(LazyWatch(env, *extra), call, expected)


@pytest.mark.parametrize("scenario", SCENARIOS, ids=str)
def test_catalogue_failure_keeps_nothing(monkeypatch, scenario):
    env = Env(extension, monkeypatch, recording=False)
    call = scenario.install(env, monkeypatch)
    check_outcome(call, scenario.error)
    assert_no_leak(LazyWatch(env), call, scenario.error)


IMPORTS = 2000
REIMPORTS = {
    "import after removal": """
        del sys.modules["orvelle.core.freeze"]
        assert importlib.import_module("orvelle.core.freeze") is module
    """,
    "module from spec": """
        spec = importlib.util.find_spec("orvelle.core.freeze")
        made = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(made)
        assert made is module
    """,
}


@pytest.mark.parametrize("how", sorted(REIMPORTS))
def test_reimport_keeps_nothing(how):
    """Each new import of the module hands back the recorded module, for
    which the interpreter makes a new per-module state block; the old
    blocks must not pile up.  (Under the system allocator, where blocks
    are not counted, the leak checker of the child reports them.)"""
    step = textwrap.indent(textwrap.dedent(REIMPORTS[how]), "    ")
    code = (
        "import gc, importlib, importlib.util, sys\n"
        "import orvelle.core.freeze as module\n"
        "def reimport():\n"
        f"{step}\n"
        "for _ in range(50):\n"
        "    reimport()\n"
        "gc.collect()\n"
        "before = sys.getallocatedblocks()\n"
        f"for _ in range({IMPORTS}):\n"
        "    reimport()\n"
        "gc.collect()\n"
        "print(sys.getallocatedblocks() - before)\n"
    )
    kept = int(run_python(code).stdout)
    # One block per import when the old ones are dropped.
    assert kept < IMPORTS // 4, f"{kept} blocks kept over {IMPORTS} imports"


# A version string whose parts are not all the interpreter's shared small
# ints (-5 to 256), made anew for every call: each call parses and
# remembers it afresh, and remembering asks of each part whether it is a
# shared int.  The string is replaced before each call, so only the lasting
# objects are watched.
@pytest.mark.parametrize("name", ["_get_maskwright_version", "freeze"])
def test_fresh_version_strings_with_large_parts_keep_nothing(world, name):
    env, _extra = world
    text = "2024.10.1"
    maskwright = env.maskwright
    args = () if name == "_get_maskwright_version" else ("c",)
    function = getattr(env.module, name)

    def call():
        # A new str of the same text each time, not the constant itself.
        maskwright.__version__ = "".join(text.partition("."))
        return function(*args)

    check_outcome(call, None)
    if name == "_get_maskwright_version":
        assert call() == rendering._get_maskwright_version()
    objects = [env.pdk, env.maskwright, env.sax, env.logger, *FUNCTIONS]
    assert_no_leak(objects, call, None)
