"""Allocation failures injected one at a time into every call path.

Each call runs with exactly one allocation failing, for every allocation
the call makes.  Whatever fails, the call must either give its normal
outcome or raise MemoryError located at one of its own lines, and the
interpreter must stay usable.  This also reaches the steps that can fail
only when memory runs out (a new list, the version tuple).
"""

import sys
import types

import pytest

import orvelle.core.freeze as extension
from orvelle_testing import source
from orvelle_testing.differences import compiled_lines
from orvelle_testing.doubles import Cell, Env, Logger, module_entries
from orvelle_testing.scenarios import SCENARIOS

_testcapi = pytest.importorskip("_testcapi")


def _located_lines():
    """The lines each function may report: those of its steps, without
    the statements that allocate nothing (a return of an object at hand,
    the probe's try and except, and the probe's def line, since a refused
    call of the probe carries no entry)."""
    nothing = {source.statement_line("return netlist"),
               source.statement_line("try:"),
               source.statement_line("except (ValueError, IndexError"),
               source.statement_line("return (0, 0, 0)")}
    probe = source.function("_get_maskwright_version").lineno
    return {
        source.FREEZE: compiled_lines("freeze") - nothing,
        source.VERSION: compiled_lines("_get_maskwright_version") - nothing
        - {probe},
    }


LABELS = _located_lines()
MAX_ALLOCATIONS = 160


@pytest.fixture
def world(monkeypatch):
    nets = {
        "mzi": {"instances": {"a": 1}, "ports": {"o1": "a,o1"},
                "warnings": {"optical": {"open": 1}, "note": "x"}},
        "empty": {"instances": {}},
    }
    cells = {name: (lambda net=net, **kwargs: Cell(net))
             for name, net in nets.items()}

    def yaml_cell(**kwargs):
        return Cell(nets["mzi"])

    yaml_cell.__module__ = "ring_picyml"
    cells["ring"] = yaml_cell
    pdk = types.SimpleNamespace(name="faulty", cells=cells)
    maskwright = types.ModuleType("maskwright")
    maskwright.__version__ = "9.35.1+local"
    monkeypatch.setitem(sys.modules, "maskwright", maskwright)
    monkeypatch.setattr(extension, "get_pdk", lambda: pdk)
    monkeypatch.setattr(extension, "log", lambda: Logger())
    monkeypatch.setattr(extension, "sax", types.SimpleNamespace(
        flatten_dict=lambda d, sep=",": {"optical open": 1, "note": "x"}))


def drain_free_lists():
    # Lists, dicts and small tuples are reused from free lists; holding
    # many of them makes the next ones come from the allocator.
    return ([[] for _ in range(200)], [{} for _ in range(200)],
            [(i, i, i) for i in range(5000)])


def outcome_with_failing_allocation(call, number):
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


CASES = [
    ("version", lambda: extension._get_maskwright_version(), tuple),
    ("freeze", lambda: extension.freeze("mzi", width=2), dict),
    ("unknown cell", lambda: extension.freeze("nope"), FileNotFoundError),
    ("yaml cell", lambda: extension.freeze("ring"), RuntimeError),
    ("no instances", lambda: extension.freeze("empty"), RuntimeError),
    ("binding", lambda: extension.freeze(), TypeError),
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
           "cannot be allocated while a raising frame is popped")


@pytest.mark.parametrize("name, call, normal", [
    pytest.param(*case, id=case[0],
                 marks=[LOSES_EXCEPTION_ON_3_13]
                 if issubclass(case[2], BaseException) else [])
    for case in CASES])
def test_one_failing_allocation_gives_memory_error_or_normal_outcome(
        world, name, call, normal):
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


def call_normally(call):
    try:
        return call()
    except Exception as exc:
        return exc


def test_steps_that_fail_only_without_memory_are_located(world):
    lines = set()
    for call in (lambda: extension._get_maskwright_version(),
                 lambda: extension.freeze("mzi")):
        for number in range(MAX_ALLOCATIONS):
            result = outcome_with_failing_allocation(call, number)
            if isinstance(result, MemoryError):
                lines.update(module_entries(result))
    # The new list of warnings and the version triple.
    assert {(source.FREEZE, source.statement_line("warnings = [")),
            (source.VERSION,
             source.statement_line("return (major, minor, patch)"))} <= lines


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
