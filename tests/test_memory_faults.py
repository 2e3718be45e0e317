"""Allocation failures injected one at a time into every call path.

Each call runs with exactly one allocation failing, for every allocation
the call makes.  Whatever fails, the call must either give its normal
outcome or raise MemoryError located at one of its own lines, and the
interpreter must stay usable.  This also reaches the steps that can fail
only when memory runs out (a new list, the version tuple).
"""

import json
import sys
import textwrap
import threading
import time

import pytest
from orvelle_testing import source
from orvelle_testing.allocation import (
    CALL_PATHS,
    fault_world,
    outcome_with_failing_allocation,
    this_thread_only,
)
from orvelle_testing.differences import compiled_lines, start_up_import_error
from orvelle_testing.doubles import module_entries
from orvelle_testing.interpreter import (
    FREE_THREADED,
    NO_MEMORY_FAULTS,
    require_extension,
)
from orvelle_testing.package import run_python
from orvelle_testing.scenarios import SCENARIOS
from orvelle_testing.worlds import Env

import orvelle.core.freeze as extension

# Minutes of the suite's time: left out of the fast loop, pytest -m "not slow".
pytestmark = [pytest.mark.slow, pytest.mark.memory_faults]

# Every test here needs the compiled extension.
require_extension()

_testcapi = pytest.importorskip("_testcapi")
if FREE_THREADED:
    pytest.skip(NO_MEMORY_FAULTS, allow_module_level=True)


def _located_lines():
    """The lines each function may report: those of its steps, without
    the statements that allocate nothing (a return of an object at hand,
    the probe's try and except, and the probe's def line, since a refused
    call of the probe carries no entry)."""
    nothing = {
        source.statement_line("return netlist"),
        source.statement_line("try:"),
        source.statement_line("except (ValueError, IndexError"),
        source.statement_line("return (0, 0, 0)"),
    }
    probe = source.function("_get_maskwright_version").lineno
    return {
        source.FREEZE: compiled_lines("freeze") - nothing,
        source.VERSION: compiled_lines("_get_maskwright_version") - nothing - {probe},
    }


LABELS = _located_lines()
MAX_ALLOCATIONS = 160


@pytest.fixture(autouse=True, scope="module")
def _no_other_thread_runs():
    with this_thread_only():
        yield


def test_a_failing_allocation_stays_in_the_calling_thread():
    # Another thread allocating in bursts, as a reader of messages does
    # when one comes: the failure must land in the call each time, for a
    # call long enough to span many of the default switch intervals.
    stop = threading.Event()
    failed_elsewhere = []

    def bursts():
        while not stop.is_set():
            try:
                for _ in range(100_000):
                    bytearray(64)
            except MemoryError as exc:
                failed_elsewhere.append(exc)
            time.sleep(0.001)

    def call():
        for _ in range(200_000):
            bytearray(64)

    other = threading.Thread(target=bursts)
    other.start()
    try:
        time.sleep(0.01)
        outcomes = [outcome_with_failing_allocation(call, 300_000) for _ in range(3)]
    finally:
        stop.set()
        other.join()
    assert failed_elsewhere == []
    assert all(isinstance(outcome, MemoryError) for outcome in outcomes), outcomes


@pytest.fixture
def world(monkeypatch):
    return fault_world(extension, monkeypatch)


CASES = [
    (name, lambda call=call: call(extension), normal)
    for name, (call, normal, _keywords) in CALL_PATHS.items()
]


# CPython 3.13 loses the pending exception when it pops a Python frame whose
# frame object a traceback holds and cannot allocate the caller's frame
# object to link it to (take_ownership in Python/frame.c): the call then
# ends in SystemError('error return without exception set'), and python3.13d
# aborts at an assertion in ceval.c.  A plain Python function that raises,
# called through a lambda, fails the same way there.  Only the calls whose
# normal outcome is an exception reach that path (every catalogue failure).
LOSES_EXCEPTION_ON_3_13 = pytest.mark.skipif(
    sys.version_info[:2] == (3, 13),
    reason="CPython 3.13 drops the pending exception when a frame object "
    "cannot be allocated while a raising frame is popped",
)


@pytest.mark.parametrize(
    "name, call, normal",
    [
        pytest.param(
            *case,
            id=case[0],
            marks=[LOSES_EXCEPTION_ON_3_13]
            if issubclass(case[2], BaseException)
            else [],
        )
        for case in CASES
    ],
)
def test_one_failing_allocation_gives_memory_error_or_normal_outcome(
    world, name, call, normal
):
    for number in range(MAX_ALLOCATIONS):
        result = outcome_with_failing_allocation(call, number)
        if isinstance(result, MemoryError):
            entries = module_entries(result)
            for label, line in entries:
                assert line in LABELS[label], (number, entries)
        else:
            assert isinstance(result, normal), (number, result)
    # Afterwards the module works as before.
    assert isinstance(call_normally(call), normal)


# Every allocation of each call path made to fail, each in a fork of one
# child, so that every call starts from the same state: a fresh one (the
# version not yet remembered, no traceback entry made yet), or one warmed
# by a first call.  Each call gives its normal outcome or MemoryError at
# one of its own lines.  A call without keywords allocates nothing in its
# binding: so where it succeeds unless memory fails, every MemoryError has
# an entry of the module.  (A refusal's MemoryError may have none: when its
# own entry's frame cannot be made, that error replaces the refusal.)
EVERY_CALL_ALLOCATION = textwrap.dedent("""
    import json
    import pytest
    from orvelle_testing.allocation import (
        CALL_PATHS, each_failing_allocation, fault_world)
    from orvelle_testing.doubles import module_entries
    import orvelle.core.freeze as extension

    call, normal, _ = CALL_PATHS[NAME]

    def report(outcome):
        if isinstance(outcome, normal):
            return ["normal"]
        if isinstance(outcome, MemoryError):
            return ["MemoryError", module_entries(outcome)]
        return [type(outcome).__name__, repr(outcome)]

    with pytest.MonkeyPatch.context() as monkeypatch:
        fault_world(extension, monkeypatch)
        if WARM:
            report(call_normally(lambda: call(extension)))
        print(json.dumps(each_failing_allocation(lambda: call(extension), report)))
""")


@pytest.mark.parametrize("warm", [False, True], ids=["fresh", "warm"])
@pytest.mark.parametrize(
    "name",
    [
        pytest.param(
            name,
            marks=[LOSES_EXCEPTION_ON_3_13]
            if issubclass(normal, BaseException)
            else [],
        )
        for name, (_, normal, _) in CALL_PATHS.items()
    ],
)
def test_every_allocation_of_a_call_path_fails_cleanly(name, warm):
    code = (
        f"NAME = {name!r}\nWARM = {warm}\n"
        + "def call_normally(call):\n"
        + "    try:\n        return call()\n"
        + "    except Exception as exc:\n        return exc\n"
        + EVERY_CALL_ALLOCATION
    )
    attempts = json.loads(run_python(code, timeout=900).stdout)
    _, normal, keywords = CALL_PATHS[name]
    located = not keywords and not issubclass(normal, BaseException)
    assert any(outcome[0] == "MemoryError" for _, outcome in attempts)
    for number, outcome in attempts:
        if outcome == ["normal"]:
            continue
        assert outcome[0] == "MemoryError", (number, outcome)
        entries = outcome[1]
        assert all(line in LABELS[label] for label, line in entries), (number, entries)
        if located:
            assert entries, (number, "a MemoryError without an entry")


# A warm call, every allocation failing in turn in a fork, of a netlist
# that is an exact dict holding all its sections: reading a section that
# is there needs no new object, nor does comparing the version with the
# gate once the version string read is the one remembered.  So no failure
# lands at those steps, or in the probe; the cell call, the new netlist and
# the warnings still allocate.
READS_WITHOUT_ALLOCATING = textwrap.dedent("""
    import json
    import pytest
    from orvelle_testing.allocation import each_failing_allocation, fault_world
    from orvelle_testing.doubles import module_entries
    import orvelle.core.freeze as extension

    def report(outcome):
        if isinstance(outcome, MemoryError):
            return module_entries(outcome)
        return type(outcome).__name__

    with pytest.MonkeyPatch.context() as monkeypatch:
        env = fault_world(extension, monkeypatch)
        env.cell("full", {key: {"a": 1} for key in SECTIONS})
        call = lambda: extension.freeze("full")
        call()
        print(json.dumps(each_failing_allocation(call, report)))
""")

SECTIONS = ("instances", "connections", "ports", "placements", "routes", "nets")


def test_warm_call_reads_sections_and_gate_without_allocating():
    sections = SECTIONS + ("warnings",)
    code = f"SECTIONS = {sections!r}\n" + READS_WITHOUT_ALLOCATING
    attempts = json.loads(run_python(code).stdout)
    # The instances are left out: their line is also the new netlist's.
    reads = {source.statement_line("kwargs = (")} | {
        source.statement_line(f'"{key}": net.get("{key}", {{}})')
        for key in SECTIONS[1:]
    }
    reads.add(source.statement_line("for k, v in sax.flatten_dict("))
    failed = [outcome for _, outcome in attempts if outcome != "dict"]
    assert failed, attempts
    for entries in failed:
        # A MemoryError with one entry, of freeze: none of the probe.
        assert isinstance(entries, list), attempts
        assert [label for label, _ in entries] == [source.FREEZE], attempts
        assert entries[0][1] not in reads, attempts


# A refusal at a place without a cached code object yet, every allocation
# failing in turn in a fork, after a failure elsewhere has cached one (so
# the cache has room).  Whenever the refusal comes through, its entry's
# code object is the one every later failure there shows: a failing
# allocation never leaves a new code object out of a cache with room.
SHARED_CODE_UNDER_FAILURE = textwrap.dedent("""
    import json
    import pytest
    from orvelle_testing.allocation import each_failing_allocation, fault_world
    from orvelle_testing.doubles import tracebacks
    from orvelle_testing.source import SOURCE
    import orvelle.core.freeze as extension

    def outcome_of(call):
        try:
            return call()
        except Exception as exc:
            return exc

    def refuse():
        return extension.freeze("nope")

    def entry_code(exc):
        return [tb.tb_frame.f_code for tb in tracebacks(exc)
                if tb.tb_frame.f_code.co_filename == SOURCE][-1]

    def report(outcome):
        if not isinstance(outcome, FileNotFoundError):
            return type(outcome).__name__
        later = [entry_code(outcome_of(refuse)) for _ in range(2)]
        return [entry_code(outcome) is later[0], later[0] is later[1]]

    with pytest.MonkeyPatch.context() as monkeypatch:
        fault_world(extension, monkeypatch)
        assert isinstance(outcome_of(lambda: extension.freeze("ring")),
                          RuntimeError)
        print(json.dumps(each_failing_allocation(refuse, report)))
""")


@LOSES_EXCEPTION_ON_3_13
def test_failing_allocation_leaves_the_entry_code_object_shared():
    attempts = json.loads(run_python(SHARED_CODE_UNDER_FAILURE).stdout)
    outcomes = [outcome for _, outcome in attempts]
    assert "MemoryError" in outcomes, attempts
    refused = [outcome for outcome in outcomes if outcome != "MemoryError"]
    assert refused and refused == [[True, True]] * len(refused), attempts


def call_normally(call):
    try:
        return call()
    except Exception as exc:
        return exc


def test_steps_that_fail_only_without_memory_are_located(world):
    lines = set()
    for call in (
        lambda: extension._get_maskwright_version(),
        lambda: extension.freeze("mzi"),
    ):
        for number in range(MAX_ALLOCATIONS):
            result = outcome_with_failing_allocation(call, number)
            if isinstance(result, MemoryError):
                lines.update(module_entries(result))
    # The new list of warnings and the version triple.
    assert {
        (source.FREEZE, source.statement_line("warnings = [")),
        (source.VERSION, source.statement_line("return (major, minor, patch)")),
    } <= lines


# Texts that are not all ASCII take the join of any width, here with a str
# key and value used as they are; its new str is one of the allocations.
@pytest.mark.parametrize(
    "key, value",
    [
        ("bruit élevé", "x"),
        ("note", "Ωmega"),
        ("pôle", "🙂"),
    ],
    ids=["latin-1", "ucs-2", "ucs-4"],
)
def test_wide_warning_text_under_a_failing_allocation(world, key, value):
    world.flatten_result = {key: value}
    call = lambda: extension.freeze("mzi")  # noqa: E731
    # A first call records the version, whose allocations would otherwise
    # come first in each call until one gets through.
    assert isinstance(call(), dict)
    # What an earlier failure freed to the free lists can serve a later
    # call's allocation and shift the numbers by one, which may skip a
    # step: a few rounds reach each.
    located = set()
    for _ in range(3):
        for number in range(MAX_ALLOCATIONS):
            result = outcome_with_failing_allocation(call, number)
            if isinstance(result, MemoryError):
                located.add(tuple(module_entries(result)))
            else:
                assert isinstance(result, dict), (number, result)
    assert ((source.FREEZE, source.statement_line('f"{k}: {v}"')),) in located


def outcome(exc):
    return type(exc), str(exc), tuple(module_entries(exc))


@LOSES_EXCEPTION_ON_3_13
@pytest.mark.parametrize("scenario", SCENARIOS, ids=str)
def test_catalogue_failure_under_a_failing_allocation(scenario):
    # Each run gets fresh doubles: some scenarios alternate between
    # readings, which a run stopped by the memory error would upset.
    expected = (scenario.error, scenario.message, scenario.entries)
    memory_errors = 0
    for number in range(MAX_ALLOCATIONS):
        with pytest.MonkeyPatch.context() as monkeypatch:
            env = Env(extension, monkeypatch, recording=False)
            call = scenario.install(env, monkeypatch)
            result = outcome_with_failing_allocation(call, number)
        if isinstance(result, MemoryError):
            memory_errors += 1
            entries = module_entries(result)
            for label, line in entries:
                assert line in LABELS[label], (number, entries)
        else:
            assert isinstance(result, BaseException), (number, result)
            assert outcome(result) == expected, number
    # The failing allocations reached the call.
    assert memory_errors


# Warnings from an items() that gives a generator: their number is not
# known ahead, so the list grows as they come (its first append and the
# fifth allocate).  Every allocation of a warm call fails in turn, each in
# a fork: the call logs every warning, as the rendering does, or raises
# MemoryError at one of its lines.  A failure of the call leaves the
# generator suspended where it was, unless the generator failed itself (its
# frame is then in the traceback), or closed once it ran out; and once it
# ran out, only the logging after it can fail.
GROWN_WARNINGS_UNDER_FAILURE = textwrap.dedent("""
    import inspect
    import json
    import traceback
    import types
    import pytest
    from orvelle_testing.allocation import each_failing_allocation
    from orvelle_testing.doubles import module_entries
    from orvelle_testing.source import rendering
    from orvelle_testing.worlds import Env
    import orvelle.core.freeze as extension

    PAIRS = [(f"k{i}", i) for i in range(6)]
    made = []
    ran_out = [False]

    def pairs():
        for pair in PAIRS:
            yield pair
        ran_out[0] = True

    def items():
        made.append(pairs())
        return made[-1]

    def world(module, monkeypatch):
        env = Env(module, monkeypatch)
        env.cell("c", {"instances": {"a": 1}, "warnings": {"w": 1}})
        env.flatten_result = types.SimpleNamespace(items=items)
        module.freeze("c")
        env.logger.warnings.clear()
        made.clear()
        ran_out[0] = False
        return env

    with pytest.MonkeyPatch.context() as monkeypatch:
        env = world(rendering, monkeypatch)
        rendering.freeze("c")
        expected = env.logger.warnings

    with pytest.MonkeyPatch.context() as monkeypatch:
        env = world(extension, monkeypatch)

        def report(outcome):
            if isinstance(outcome, dict):
                return ["normal", env.logger.warnings]
            if not isinstance(outcome, MemoryError):
                return [type(outcome).__name__, repr(outcome)]
            closed = bool(made) and (
                inspect.getgeneratorstate(made[0]) == inspect.GEN_CLOSED)
            frames = [f.name for f in traceback.extract_tb(outcome.__traceback__)]
            return ["MemoryError", [module_entries(outcome), closed, ran_out[0],
                                    "pairs" in frames]]

        attempts = each_failing_allocation(lambda: extension.freeze("c"), report)
    print(json.dumps({"expected": expected, "attempts": attempts}))
""")


# The rendering's run of this child dies on CPython 3.15 too, at the
# traceback of one MemoryError of a call that resumes the generator, once
# the traceback is read.
@pytest.mark.skipif(
    sys.version_info[:2] == (3, 15),
    reason="CPython 3.15 crashes reading the traceback of a MemoryError "
    "raised in a call that resumes a generator, the rendering's too",
)
@pytest.mark.skipif(
    sys.version_info[:2] == (3, 14) and hasattr(sys, "gettotalrefcount"),
    reason="CPython 3.14's debug build fails its assertion in _Py_Dealloc "
    "(the current frame's stack pointer unset) when an allocation fails "
    "while a call resumes a generator, the rendering's call too",
)
def test_warnings_of_a_generator_under_each_failing_allocation():
    got = json.loads(run_python(GROWN_WARNINGS_UNDER_FAILURE).stdout)
    expected = got["expected"]
    assert len(expected) == 6
    log_lines = {
        source.statement_line("for warning in warnings:"),
        source.statement_line("log().warning(warning)"),
    }
    assert any(outcome[0] == "MemoryError" for _, outcome in got["attempts"])
    for number, (kind, detail) in got["attempts"]:
        if kind == "normal":
            assert detail == expected, number
            continue
        assert kind == "MemoryError", (number, kind, detail)
        entries, closed, ran_out, failed_itself = detail
        assert all(line in LABELS[label] for label, line in entries), (number, entries)
        assert ran_out or not closed or failed_itself, (number, entries)
        if ran_out:
            assert entries[-1][1] in log_lines, (number, entries)


# Imports with allocation number 0, 1, 2, ... failing, until one succeeds.
# Only the first successful exec runs the module's steps (a later import
# hands the recorded module back), so each case runs in a child of its own:
# a fresh interpreter's first imports, or those after a failed import that
# made the module's lasting objects, which the retries then reuse.  Every
# failure before must be a MemoryError that leaves no module behind; the
# import that works must give the whole module.  The module's own imports
# are done first, so the failures fall in the extension's create and exec.
IMPORT_UNDER_FAILURE = textwrap.dedent("""
    import importlib.util, json, sys, _testcapi
    from orvelle_testing.allocation import drain_free_lists
    import typing, orvelle.core.lazy, orvelle.core.pdk, orvelle.logger
    from orvelle_testing.doubles import module_entries
    from orvelle_testing.source import rendering
    NAME = "orvelle.core.freeze"
    spec = importlib.util.find_spec(NAME)

    def load():
        if HOW == "import":
            import orvelle.core.freeze as module
            return module
        # module_from_spec and exec_module: the module is not in
        # sys.modules while it runs.
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        return module

    def outcome(call):
        try:
            return repr(call())
        except Exception as exc:
            return f"{type(exc).__name__}: {exc}"

    if PRIMED:
        # A first import that fails at its typing import, after the
        # module's objects are made: the retries below reuse them.
        typing_module, sys.modules["typing"] = sys.modules["typing"], None
        try:
            load()
        except ImportError:
            pass
        sys.modules["typing"] = typing_module

    failures = []
    for number in range(MAX):
        held = drain_free_lists()
        _testcapi.set_nomemory(number, number + 1)
        try:
            module = load()
        except BaseException as exc:
            _testcapi.remove_mem_hooks()
            failures.append([number, type(exc).__name__,
                             NAME in sys.modules, module_entries(exc)])
            sys.modules.pop(NAME, None)
            continue
        finally:
            _testcapi.remove_mem_hooks()
        break
    else:
        raise AssertionError(f"no import succeeded in {MAX} tries")
    print(json.dumps({
        "failures": failures,
        # The names the module body binds, and those of the rendering's.
        "names": [sorted(vars(module)),
                  sorted(n for n in vars(rendering)
                         if not n.startswith("__") or n == "__test__")],
        "version": [outcome(module._get_maskwright_version),
                    outcome(rendering._get_maskwright_version)],
    }))
""")


# Every allocation of a fresh import made to fail, each in a fork of one
# child that has imported all but the module: each fork starts where a
# fresh interpreter's first import of it does, whatever an earlier failure
# left made.  An import that fails must fail with MemoryError and leave no
# module behind, or a whole one (the import statement's own steps after
# the module's exec, such as binding it in its package, may fail as they
# do for any module); one that succeeds all the same (a failure the module
# may swallow) must give a module that behaves as the rendering does.
EVERY_FRESH_IMPORT_ALLOCATION = textwrap.dedent("""
    import importlib.util, json, sys
    import pytest
    import typing, orvelle.core.lazy, orvelle.core.pdk, orvelle.logger
    from orvelle_testing.allocation import each_failing_allocation
    from orvelle_testing.source import rendering
    from orvelle_testing.worlds import Env
    NAME = "orvelle.core.freeze"
    spec = importlib.util.find_spec(NAME)

    def load():
        if HOW == "import":
            import orvelle.core.freeze as module
            return module
        return run_exec(importlib.util.module_from_spec(spec))

    def run_exec(module):
        spec.loader.exec_module(module)
        return module

    def behaviour(module):
        # The version probe, and a freeze with nested warnings, which are
        # flattened with sep=" ".
        with pytest.MonkeyPatch.context() as monkeypatch:
            env = Env(module, monkeypatch)
            env.cell("c", {"instances": {"a": 1},
                           "warnings": {"optical": {"open": 1}, "note": "x"}})
            result = module.freeze("c", width=2)
            return [repr(module._get_maskwright_version()), repr(result),
                    env.logger.warnings, repr(env.cell_calls),
                    repr(env.pdk.cells["c"]().options)]

    def report(outcome):
        if isinstance(outcome, BaseException):
            left = sys.modules.get(NAME)
            return [type(outcome).__name__,
                    None if left is None else behaviour(left)]
        return ["imported", behaviour(outcome)]

    if HOW == "exec":
        # The exec step alone, the free lists drained just before it, so
        # that the small tuples it makes come from the allocator.
        attempts = each_failing_allocation(
            run_exec, report,
            prepare=lambda: importlib.util.module_from_spec(spec))
    else:
        attempts = each_failing_allocation(load, report)
    print(json.dumps({"attempts": attempts, "rendering": behaviour(rendering),
                      "normal": behaviour(load())}))
""")


@LOSES_EXCEPTION_ON_3_13
@pytest.mark.parametrize(
    "how",
    [
        pytest.param(
            "import",
            marks=pytest.mark.skipif(
                sys.version_info[:2] == (3, 15),
                reason="CPython 3.15 crashes in importlib's module lock "
                "when a list append there cannot allocate, "
                "importing plain Python modules too",
            ),
        ),
        "exec_module",
        "exec",
    ],
)
def test_every_allocation_of_a_fresh_import_fails_cleanly(how):
    code = f"HOW = {how!r}\n" + EVERY_FRESH_IMPORT_ALLOCATION
    got = json.loads(run_python(code, timeout=900).stdout)
    attempts = got["attempts"]
    expected = got["rendering"]
    assert got["normal"] == expected
    # The create and exec steps allocate: some imports failed.
    assert any(outcome[0] == "MemoryError" for _, outcome in attempts)
    allowed = (["MemoryError", None], ["MemoryError", expected], ["imported", expected])
    wrong = [
        (number, outcome) for number, outcome in attempts if outcome not in allowed
    ]
    assert not wrong, wrong


# A start-up that fails at a missing name, under each failing allocation in
# turn: the name's lookup, the submodule's name built for the search in
# sys.modules, and the error itself may each lack memory.
MISSING_NAME_UNDER_FAILURE = textwrap.dedent("""
    import importlib.util, json, sys, _testcapi
    from orvelle_testing.allocation import drain_free_lists
    import orvelle.core.lazy, orvelle.core.pdk, orvelle.logger
    spec = importlib.util.find_spec("orvelle.core.freeze")
    fake = type(sys)("typing")
    fake.TYPE_CHECKING = False
    sys.modules["typing"] = fake
    # A first start-up makes the module's lasting objects, so that the
    # allocations counted below are those of the import steps.
    try:
        spec.loader.exec_module(importlib.util.module_from_spec(spec))
    except ImportError:
        pass
    outcomes = set()
    for number in range(MAX):
        held = drain_free_lists()
        module = importlib.util.module_from_spec(spec)
        _testcapi.set_nomemory(number, number + 1)
        try:
            spec.loader.exec_module(module)
        except BaseException as exc:
            _testcapi.remove_mem_hooks()
            outcomes.add((type(exc).__name__,
                          "" if isinstance(exc, MemoryError) else str(exc)))
        finally:
            _testcapi.remove_mem_hooks()
    print(json.dumps(sorted(outcomes)))
""")


@LOSES_EXCEPTION_ON_3_13
def test_missing_name_at_start_up_with_one_failing_allocation():
    got = json.loads(
        run_python(f"MAX = {MAX_ALLOCATIONS}\n" + MISSING_NAME_UNDER_FAILURE).stdout
    )
    assert got == [["ImportError", start_up_import_error("Any")], ["MemoryError", ""]]


# A start-up that fails after publishing freeze leaves that function to the
# failed module; with the module's reference to it removed, the retry that
# publishes a new one frees it by reference counting alone (the collector
# is off): its weak references die, their callback runs, and what its
# attribute dict held is released with it.
FAILED_START_UP_FUNCTION_FREED = textwrap.dedent("""
    import gc, importlib.util, json, sys, weakref, _testcapi
    from orvelle_testing.allocation import drain_free_lists
    import typing, orvelle.core.lazy, orvelle.core.pdk, orvelle.logger
    spec = importlib.util.find_spec("orvelle.core.freeze")
    typing_module, sys.modules["typing"] = sys.modules["typing"], None
    try:
        spec.loader.exec_module(importlib.util.module_from_spec(spec))
    except ImportError:
        pass
    sys.modules["typing"] = typing_module
    for number in range(2000):
        held = drain_free_lists()
        failed = importlib.util.module_from_spec(spec)
        _testcapi.set_nomemory(number, number + 1)
        try:
            spec.loader.exec_module(failed)
        except MemoryError:
            _testcapi.remove_mem_hooks()
            names = vars(failed)
            if "freeze" in names and "_get_maskwright_version" not in names:
                break
        else:
            raise AssertionError("no start-up failed between the two defs")
        finally:
            _testcapi.remove_mem_hooks()

    class Marker:
        pass

    old = failed.freeze
    old.marker = Marker()
    marker = weakref.ref(old.marker)
    calls = []
    function = weakref.ref(old, lambda ref: calls.append("called"))
    del failed.__dict__["freeze"], old
    gc.disable()
    spec.loader.exec_module(importlib.util.module_from_spec(spec))
    print(json.dumps({"function": function() is None, "callback": calls,
                      "attribute": marker() is None}))
""")


@LOSES_EXCEPTION_ON_3_13
def test_function_of_a_failed_start_up_is_freed_on_retry():
    got = json.loads(run_python(FAILED_START_UP_FUNCTION_FREED).stdout)
    assert got == {"function": True, "callback": ["called"], "attribute": True}


@LOSES_EXCEPTION_ON_3_13
@pytest.mark.parametrize(
    "how, primed",
    [
        # CPython 3.15 crashes in importlib's module locking, before the
        # extension is found: after failed imports, a list append there
        # (importlib._bootstrap, under _ModuleLock.acquire) that cannot grow
        # its list releases the item appended, a (name, _ModuleLock) tuple,
        # while the frame's stack pointer is not saved, and
        # python3.15d aborts at the assertion on that in _Py_Dealloc.  The same
        # loop importing a plain Python submodule crashes at the same
        # allocation.
        # Whether a run reaches it depends on the allocations before, so the
        # case is left out on 3.15 rather than expected to fail.
        pytest.param(
            "import",
            False,
            id="import-fresh",
            marks=pytest.mark.skipif(
                sys.version_info[:2] == (3, 15),
                reason="CPython 3.15 crashes in importlib's module lock "
                "when a list append there cannot allocate, "
                "importing plain Python modules too",
            ),
        ),
        pytest.param("exec_module", False, id="exec_module-fresh"),
        pytest.param("exec_module", True, id="exec_module-retried"),
    ],
)
def test_import_with_one_failing_allocation(how, primed):
    code = f"HOW = {how!r}\nPRIMED = {primed}\nMAX = 2000\n" + IMPORT_UNDER_FAILURE
    got = json.loads(run_python(code).stdout)
    failures = got["failures"]
    # Every allocation of create and exec was reached and failed cleanly.
    assert failures
    assert [(name, present) for _, name, present, _ in failures] == [
        ("MemoryError", False)
    ] * len(failures), failures
    # The import after them ran the whole module body: the names it binds,
    # which the rendering binds too, and last the __test__ dict of a
    # compiled module (the rendering has none).
    names, rendering_names = got["names"]
    body = {
        "TYPE_CHECKING",
        "Any",
        "lazy_import",
        "sax",
        "get_pdk",
        "log",
        "freeze",
        "_get_maskwright_version",
    }
    assert body <= set(rendering_names) and body <= set(names)
    assert "__test__" in names
    module_version, rendering_version = got["version"]
    assert module_version == rendering_version
