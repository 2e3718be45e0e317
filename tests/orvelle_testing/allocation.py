"""One allocation made to fail at a time (_testcapi.set_nomemory), for the
memory-fault tests and for the evidence of why they skip on a
free-threaded build."""

import contextlib
import sys
import time

from .worlds import Env


def drain_free_lists():
    # Lists, dicts and small tuples are reused from free lists; holding
    # many of them makes the next ones come from the allocator.
    return (
        [[] for _ in range(200)],
        [{} for _ in range(200)],
        [(i, i, i) for i in range(5000)],
    )


@contextlib.contextmanager
def this_thread_only():
    """While it lasts, no other thread of this process takes the GIL until
    this one blocks.  A failing allocation is meant for the call under
    test; pytest-xdist's worker has a thread that reads the controller's
    messages, and a failure that lands there kills the worker.  With the
    GIL, another thread gets it when this one blocks, or asks for it once
    the switch interval has passed: set long here, after a pause of twice
    the old one, in which the threads already waiting get their turn and
    run until they block.  The calls under test do not block.
    (Free-threaded builds run no memory-fault tests in-process.)"""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    time.sleep(2 * interval)
    try:
        yield
    finally:
        sys.setswitchinterval(interval)


def outcome_with_failing_allocation(call, number):
    """What call() returns or raises while the allocation numbered
    `number` (counted from here) fails, and only that one.  Run it within
    this_thread_only() where other threads may run."""
    import _testcapi

    held = drain_free_lists()
    try:
        _testcapi.set_nomemory(number, number + 1)
        try:
            return call()
        finally:
            _testcapi.remove_mem_hooks()
    except BaseException as exc:
        return exc
    finally:
        del held


# More allocations than any one call path or import of the module makes:
# the tail that tells whether the failing allocation was reached.
TAIL_ALLOCATIONS = 100_000


def _failing_once(call, number, report, prepare):
    """report(outcome) of call() (of call(prepare()) when prepare is
    given) while the allocation numbered `number` fails, and whether the
    call reached it: if not, the next allocation after it, in a tail of
    allocations, fails instead."""
    import _testcapi

    args = () if prepare is None else (prepare(),)
    held = drain_free_lists()
    _testcapi.set_nomemory(number, number + 1)
    try:
        try:
            outcome = call(*args)
        except BaseException as exc:
            outcome = exc
        try:
            for _ in range(TAIL_ALLOCATIONS):
                bytearray(64)
        except MemoryError:
            reached = False
        else:
            reached = True
    finally:
        _testcapi.remove_mem_hooks()
        del held
    return reached, report(outcome)


def each_failing_allocation(call, report, prepare=None, limit=10_000):
    """[number, report(outcome)] for each allocation that call() makes,
    that allocation failing and only that one, each in a fork of this
    process: so that every call starts from the same state, however much
    an earlier failure left made (a cache, a remembered value).  A fork
    that dies reports ["died", its wait status]; more than `limit`
    allocations fail the test.  `prepare`, run in the fork before the
    free lists are drained and the count starts, makes call's argument.  report must return
    something json can write.  Meant for a child interpreter of the suite
    (package.run_python), which runs no other threads."""
    import json
    import os

    found = []
    for number in range(limit):
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:
            status = 1
            try:
                os.close(read_end)
                reached, reported = _failing_once(call, number, report, prepare)
                with os.fdopen(write_end, "w") as stream:
                    json.dump([reached, reported], stream)
                status = 0
            finally:
                os._exit(status)
        os.close(write_end)
        with os.fdopen(read_end) as stream:
            written = stream.read()
        _, status = os.waitpid(pid, 0)
        if status != 0 or not written:
            found.append([number, ["died", status]])
            continue
        reached, reported = json.loads(written)
        if not reached:
            return found
        found.append([number, reported])
    raise AssertionError(f"the call still allocates after {limit} allocations")


# --- the call paths of the memory-fault tests ------------------------------


def fault_world(module, monkeypatch):
    """An Env that records nothing, with a cell of warnings, an empty one
    and a YAML one."""
    env = Env(module, monkeypatch, recording=False)
    mzi = {
        "instances": {"a": 1},
        "ports": {"o1": "a,o1"},
        "warnings": {"optical": {"open": 1}, "note": "x"},
    }
    env.cell("mzi", mzi)
    env.cell("empty", {"instances": {}})
    env.cell("ring", mzi, module_name="ring_picyml")
    env.maskwright.__version__ = "9.35.1+local"
    env.flatten_result = {"optical open": 1, "note": "x"}
    return env


# name: (the call, of the module, in a fault_world; its normal outcome;
# whether it passes keywords, whose dict the binding allocates).
CALL_PATHS = {
    "version": (lambda m: m._get_maskwright_version(), tuple, False),
    "freeze": (lambda m: m.freeze("mzi", width=2), dict, True),
    "no keywords": (lambda m: m.freeze("mzi"), dict, False),
    "unknown cell": (lambda m: m.freeze("nope"), FileNotFoundError, False),
    "yaml cell": (lambda m: m.freeze("ring"), RuntimeError, False),
    "no instances": (lambda m: m.freeze("empty"), RuntimeError, False),
    "binding": (lambda m: m.freeze(), TypeError, False),
    # More keywords than a new dict's first table holds: collecting them
    # grows it, which the free lists cannot serve.
    "many keywords": (
        lambda m: m.freeze("mzi", **{f"k{i}": i for i in range(12)}),
        dict,
        True,
    ),
}
