"""freeze and the version probe while other threads change what they read.

On a free-threaded build (the GIL off) the threads here run at the same
time: the calls read a list, a dict, a version string and the function's
own attributes while other threads replace their items with equal new
objects, so that every call still has exactly one right outcome.  A read
that does not hold what it reads frees an object under a running call and
crashes the interpreter.  With the GIL the same tests only interleave the
threads; they must pass there too.
"""

import signal
import sys
import threading
import types

import pytest
from orvelle_testing.doubles import Items, Logger
from orvelle_testing.interpreter import (
    CHILD_CRASH_REPORTED,
    FREE_THREADED,
    SANITIZED,
    SHARES_NO_COUNT_OF_ITS_OWN,
    require_extension,
)
from orvelle_testing.package import run_python
from orvelle_testing.source import rendering
from orvelle_testing.worlds import Env

import orvelle.core.freeze as extension

require_extension()

THREADS = 8
CALLS = 300
PAIRS = [(f"optical w{i}", f"message {i}") for i in range(12)]
NET = {"instances": {"a": {"component": "straight"}}, "connections": {"a,o1": "b,o2"}}


def fresh(text):
    """An equal str that is a new object, freed once nothing holds it."""
    return (text + ".")[:-1]


def run_threads(call, change):
    """Runs `call` CALLS times in each of THREADS threads while `change`
    runs in a thread of its own until they are done; returns the outcomes
    of every call, and re-raises the first error of `change`."""
    start = threading.Barrier(THREADS + 1)
    done = threading.Event()
    outcomes = [[] for _ in range(THREADS)]
    changer_errors = []

    def caller(results):
        start.wait()
        for _ in range(CALLS):
            results.append(call())

    def changer():
        start.wait()
        try:
            while not done.is_set():
                change()
        except BaseException as error:  # reported by the test
            changer_errors.append(error)

    threads = [threading.Thread(target=caller, args=(results,)) for results in outcomes]
    changing = threading.Thread(target=changer)
    changing.start()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    done.set()
    changing.join()
    if changer_errors:
        raise changer_errors[0]
    return [outcome for results in outcomes for outcome in results]


@pytest.fixture
def world(monkeypatch):
    """An Env with the cell "c" of NET and one logger per thread."""
    env = Env(extension, monkeypatch, recording=False)
    env.cell("c", NET)
    loggers = threading.local()

    def log():
        if not hasattr(loggers, "logger"):
            loggers.logger = Logger()
        return loggers.logger

    monkeypatch.setattr(extension, "log", log)
    env.thread_logger = log
    return env


def frozen_with_warnings(world):
    """freeze("c"), with the warnings this thread logged during the call."""
    logger = world.thread_logger()
    logger.warnings.clear()
    return extension.freeze("c"), list(logger.warnings)


EXPECTED = (
    dict(NET, ports={}, placements={}, routes={}, nets={}),
    [f"{k}: {v}" for k, v in PAIRS],
)


def test_a_warnings_list_changed_by_another_thread(world):
    items = list(PAIRS)
    world.flatten_result = Items(items, recording=False)

    def replace_items():
        for i, (k, v) in enumerate(PAIRS):
            items[i] = (fresh(k), fresh(v))

    outcomes = run_threads(lambda: frozen_with_warnings(world), replace_items)
    assert outcomes == [EXPECTED] * (THREADS * CALLS)


def test_warning_pairs_changed_by_another_thread(world):
    # Each item is a list whose two places another thread refills.
    pairs = [[k, v] for k, v in PAIRS]
    world.flatten_result = Items(pairs, recording=False)

    def refill_pairs():
        for pair, (k, v) in zip(pairs, PAIRS):
            pair[0] = fresh(k)
            pair[1] = fresh(v)

    outcomes = run_threads(lambda: frozen_with_warnings(world), refill_pairs)
    assert outcomes == [EXPECTED] * (THREADS * CALLS)


def test_a_flattened_dict_changed_by_another_thread(world):
    flat = dict(PAIRS)
    world.flatten_result = flat

    def replace_values():
        # The same keys throughout, so the size never changes.
        for k, v in PAIRS:
            flat[k] = fresh(v)

    outcomes = run_threads(lambda: frozen_with_warnings(world), replace_values)
    assert outcomes == [EXPECTED] * (THREADS * CALLS)


@pytest.mark.parametrize("text", ["9.35.1", "9.33.2"])
def test_a_version_string_replaced_by_another_thread(world, text):
    # Equal strings that are new objects: the probe's memo of the last one
    # is read and replaced by every thread at once.
    world.maskwright.__version__ = fresh(text)
    expected = (extension._get_maskwright_version(), extension.freeze("c"))

    def replace_version():
        world.maskwright.__version__ = fresh(text)

    outcomes = run_threads(
        lambda: (extension._get_maskwright_version(), extension.freeze("c")),
        replace_version,
    )
    assert outcomes == [expected] * (THREADS * CALLS)


@pytest.mark.parametrize("name", ["__name__", "__qualname__", "__doc__", "__module__"])
@pytest.mark.parametrize(
    "function",
    [extension.freeze, extension._get_maskwright_version],
    ids=["freeze", "probe"],
)
def test_function_attributes_replaced_by_another_thread(function, name, monkeypatch):
    value = getattr(function, name)
    monkeypatch.setattr(function, name, fresh(value))

    def replace():
        setattr(function, name, fresh(value))

    outcomes = run_threads(lambda: (getattr(function, name), repr(function)), replace)
    assert outcomes == [(value, repr(function))] * (THREADS * CALLS)


# --- reference counts that every thread shares -------------------------------

shares_no_count = pytest.mark.skipif(
    not SHARES_NO_COUNT_OF_ITS_OWN,
    reason="where threads run at once, only the free-threaded 3.13 is built and run here",
)


def start_a_second_thread():
    """The interpreter makes its top-level functions immortal then."""
    thread = threading.Thread(target=lambda: None)
    thread.start()
    thread.join()


def counts_during_calls(module, monkeypatch):
    """How many references more than at rest freeze and the probe of
    `module` have while host code runs inside their calls: the cell
    function of freeze("c"), and the reading of maskwright.__version__ by
    the probe called directly and by freeze."""
    env = Env(module, monkeypatch, recording=False)
    functions = (module.freeze, module._get_maskwright_version)
    seen = []

    def record(where):
        seen.append((where, [sys.getrefcount(f) - n for f, n in zip(functions, rest)]))

    class Library(types.ModuleType):
        @property
        def __version__(self):
            record("__version__")
            return "9.35.1"

    monkeypatch.setitem(sys.modules, "maskwright", Library("maskwright"))
    env.cell("c", NET)
    cell_func = env.pdk.cells["c"]

    def recording_cell_func():
        record("cell")
        return cell_func()

    recording_cell_func.__module__ = cell_func.__module__
    env.pdk.cells["c"] = recording_cell_func
    rest = [sys.getrefcount(f) for f in functions]
    module._get_maskwright_version()
    module.freeze("c")
    return seen


@shares_no_count
def test_calls_count_references_to_the_functions_as_python_functions(monkeypatch):
    # Once a second thread has started, calls change the counts of
    # neither function, as for the rendering's Python functions.
    start_a_second_thread()
    counts = counts_during_calls(extension, monkeypatch)
    assert [where for where, _ in counts] == ["__version__", "cell", "__version__"]
    assert counts == counts_during_calls(rendering, monkeypatch)


class CountingKey(str):
    """A key of sys.modules whose hash is that of "maskwright": placed
    before that entry, it is compared at each look-up of the name, and
    records the count of references to the modules dict then."""

    def __hash__(self):
        return hash("maskwright")

    def __eq__(self, other):
        self.counts.append(sys.getrefcount(sys.modules))
        return False


@pytest.fixture
def counting_key(world):
    """A CountingKey in sys.modules before the world's maskwright."""
    modules = sys.modules
    key = CountingKey("maskwright-counting-key")
    key.counts = []
    entry = modules.pop("maskwright")
    modules[key] = None
    modules["maskwright"] = entry
    key.counts.clear()  # the insertion compared the two
    yield key
    del modules[key]


@shares_no_count
@pytest.mark.parametrize(
    "call",
    [extension._get_maskwright_version, lambda: extension.freeze("c")],
    ids=["probe", "freeze"],
)
def test_registry_look_ups_count_no_reference_to_the_modules_dict(counting_key, call):
    # As many look-ups as the rendering's import statement makes, each
    # with the dict's count as it is at rest: the interpreter's own
    # look-up holds a reference to the dict while it compares keys.
    start_a_second_thread()
    rendering._get_maskwright_version()
    look_ups = len(counting_key.counts)
    counting_key.counts.clear()
    rest = sys.getrefcount(sys.modules)
    call()
    assert look_ups > 0
    assert counting_key.counts == [rest] * look_ups


@pytest.mark.skipif(
    not FREE_THREADED, reason="only a free-threaded build can run without the GIL"
)
def test_the_import_keeps_the_gil_off():
    # Warnings as errors: an import that turned the GIL back on would
    # fail with its RuntimeWarning.
    result = run_python(
        "import sys\nimport orvelle.core.freeze\nprint(sys._is_gil_enabled())\n",
        env={"PYTHONWARNINGS": "error"},
    )
    assert result.stdout == "False\n"
    assert result.stderr == ""


def test_the_gil_is_as_the_build_has_it():
    # The module never changes the interpreter's choice.
    assert sys._is_gil_enabled() is not FREE_THREADED


# Why the memory-fault tests skip on a free-threaded build: there
# PyList_New, failing to allocate the items of a new list, releases the
# list with its item slots unset, and str.split of plain Python code
# crashes the interpreter (a segmentation fault) when what those slots
# held before is not null, as it mostly is not: the loop runs a few
# rounds.  With the GIL the same loop ends normally.
@pytest.mark.skipif(SANITIZED, reason=CHILD_CRASH_REPORTED)
def test_a_failing_allocation_in_plain_python_code():
    pytest.importorskip("_testcapi")
    result = run_python(
        "from orvelle_testing.allocation import "
        "outcome_with_failing_allocation\n"
        "for _ in range(20):\n"
        "    for number in range(40):\n"
        "        outcome_with_failing_allocation(lambda: '9.35.1'.split('.'),"
        " number)\n"
        "print('survived')\n",
        check=False,
    )
    if FREE_THREADED:
        assert result.returncode == -signal.SIGSEGV, result
    else:
        assert (result.returncode, result.stdout) == (0, "survived\n"), result
