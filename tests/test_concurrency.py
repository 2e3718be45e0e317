"""freeze under threads, re-entry and unbounded recursion.

The extension keeps no state between calls, but it does share the
traceback entries it caches, and its outside objects may release the
interpreter lock in the middle of a call (every double here sleeps for a
moment, which does).  Many threads calling at once must each get exactly
their own result or their own failure, located at the right line.
"""

import sys
import textwrap
import threading
import types

import pytest
from orvelle_testing import scenarios
from orvelle_testing.doubles import (
    Library,
    Nested,
    PausingLogger,
    module_entries,
    pause,
)
from orvelle_testing.interpreter import (
    SMALL_STACK_OVERFLOWS,
    THREAD_SANITIZER,
    require_extension,
)
from orvelle_testing.package import run_python
from orvelle_testing.source import FREEZE

import orvelle.core.freeze as extension

# Every test here needs the compiled extension.
require_extension()


def line_of(name):
    """The line of the one entry of the catalogue's scenario `name`."""
    [(label, line)] = scenarios.BY_NAME[name].entries
    assert label == FREEZE
    return line


def slow_version():
    """A version that lets other threads run while it is read."""
    pause()
    return "9.35.1"


class Case:
    """One thread's own outside world and what its calls must give."""

    def __init__(self, index, kind):
        self.index = index
        self.kind = kind
        self.name = f"cell{index}"
        self.net = {
            "instances": {f"i{index}": index},
            "nets": [index],
            "warnings": {f"w{index}": index},
        }
        if kind == "empty":
            self.net["instances"] = {}
        self.logger = PausingLogger(fail=kind == "log fails")
        self.calls = []

    def cell_func(self, **kwargs):
        pause()
        self.calls.append(kwargs)
        if self.kind == "cell fails":
            raise KeyError(self.name)
        return types.SimpleNamespace(get_netlist=self.get_netlist)

    def get_netlist(self, **options):
        pause()
        assert options == {"on_multi_connect": "ignore"}
        return self.net

    def call(self):
        """One call; returns what is wrong with its outcome, or None."""
        name = "missing" if self.kind == "missing" else self.name
        try:
            result = extension.freeze(name, index=self.index)
        except Exception as exc:
            return self.check_failure(exc)
        if self.kind != "ok":
            return f"{self.kind}: returned {result!r}"
        if result["instances"] is not self.net["instances"] or (
            result["nets"] is not self.net["nets"]
        ):
            return f"foreign result {result!r}"
        if self.logger.messages[-1:] != [f"w{self.index}: {self.index}"]:
            return f"foreign log {self.logger.messages[-1:]!r}"
        return None

    EXPECTED = {
        "missing": (FileNotFoundError, line_of("unknown_cell")),
        "cell fails": (KeyError, line_of("cell_function_raises")),
        "empty": (RuntimeError, line_of("no_instances")),
        "log fails": (LookupError, line_of("log_raises")),
    }

    def check_failure(self, exc):
        expected = self.EXPECTED.get(self.kind)
        if expected is None or type(exc) is not expected[0]:
            return f"{self.kind}: raised {exc!r}"
        if module_entries(exc) != [(FREEZE, expected[1])]:
            return f"{self.kind}: located at {module_entries(exc)}"
        if self.kind == "missing" and "missing" not in str(exc):
            return f"foreign message {exc}"
        if self.kind == "cell fails" and exc.args != (self.name,):
            return f"foreign error {exc!r}"
        return None


KINDS = ["ok", "missing", "cell fails", "empty", "log fails"]


@pytest.fixture
def fast_switching():
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


@pytest.fixture
def shared_world(monkeypatch):
    """One PDK, sax and log for all threads; each thread has its cell."""
    cases = [Case(i, KINDS[i % len(KINDS)]) for i in range(20)]
    by_thread = {}
    pdk = types.SimpleNamespace(
        name="threads", cells={c.name: c.cell_func for c in cases}
    )

    def get_pdk():
        pause()
        return pdk

    def flatten_dict(d, *, sep=","):
        pause()
        return dict(d)

    def log():
        pause()
        return by_thread[threading.get_ident()].logger

    monkeypatch.setitem(
        sys.modules, "maskwright", Library(slow_version, recording=False)
    )
    monkeypatch.setattr(extension, "get_pdk", get_pdk)
    monkeypatch.setattr(
        extension, "sax", types.SimpleNamespace(flatten_dict=flatten_dict)
    )
    monkeypatch.setattr(extension, "log", log)
    return cases, by_thread


def test_threads_get_their_own_outcomes(shared_world, fast_switching):
    cases, by_thread = shared_world
    rounds = 200
    barrier = threading.Barrier(len(cases))
    problems = []

    def work(case):
        by_thread[threading.get_ident()] = case
        barrier.wait()
        for _ in range(rounds):
            problem = case.call()
            if problem:
                problems.append(problem)
                return

    threads = [threading.Thread(target=work, args=(case,)) for case in cases]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    assert not any(thread.is_alive() for thread in threads), "a thread hangs"
    assert problems == []
    for case in cases:
        if case.kind != "missing":
            assert case.calls == [{"index": case.index}] * rounds


def test_first_failures_at_once_in_a_fresh_process():
    """Threads failing at different lines for the first time in a process
    fill the traceback cache together; each entry must still be right."""
    code = textwrap.dedent("""
        import sys, threading, time, types
        import orvelle.core.freeze as ext
        from orvelle_testing.doubles import module_entries

        def pause():
            time.sleep(0)

        def raising(*args, **kwargs):
            pause()
            raise LookupError("outside")

        def cell(net):
            return types.SimpleNamespace(get_netlist=lambda **kw: net)

        class Yaml:
            __module__ = "lib_picyml"

        cells = {
            "ok": lambda **kw: cell({"instances": {"a": 1}}),
            "yaml": Yaml(),
            "raises": raising,
            "net fails": lambda **kw: types.SimpleNamespace(
                get_netlist=raising),
            "empty": lambda **kw: cell({"instances": {}}),
            "bad section": lambda **kw: cell(types.SimpleNamespace(
                get=lambda key, default: raising() if key == "routes"
                else {"a": 1})),
        }
        ext.get_pdk = lambda: (pause(), types.SimpleNamespace(
            name="p", cells=cells))[1]
        ext.sax = types.SimpleNamespace(flatten_dict=lambda d, *, sep: None)
        sys.modules["maskwright"] = types.SimpleNamespace(__version__="9.34")
        expected = EXPECTED_LINES
        got = {}
        sys.setswitchinterval(1e-6)
        barrier = threading.Barrier(len(expected))

        def work(name):
            barrier.wait()
            try:
                if name == "binding":
                    ext.freeze()
                else:
                    ext.freeze(name)
            except Exception as exc:
                got[name] = [line for _, line in module_entries(exc)]

        threads = [threading.Thread(target=work, args=(name,))
                   for name in expected]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        want = {name: [line] for name, line in expected.items()}
        assert got == want, (got, want)
        print("ok")
    """).replace(
        "EXPECTED_LINES",
        repr(
            {
                "missing": line_of("unknown_cell"),
                "yaml": line_of("yaml_cell"),
                "raises": line_of("cell_function_raises"),
                "net fails": line_of("get_netlist_raises"),
                "bad section": line_of("net_get_routes_raises"),
                "empty": line_of("no_instances"),
                "ok": line_of("flatten_gives_none"),
                "binding": line_of("no_arguments"),
            }
        ),
    )
    assert run_python(code).stdout.strip() == "ok"


# --- re-entry ---------------------------------------------------------------


@pytest.fixture
def logged(monkeypatch):
    messages = []
    logger = types.SimpleNamespace(warning=messages.append)
    monkeypatch.setitem(
        sys.modules, "maskwright", types.SimpleNamespace(__version__="9.35.1")
    )
    monkeypatch.setattr(
        extension,
        "sax",
        types.SimpleNamespace(flatten_dict=lambda d, *, sep=",": dict(d)),
    )
    monkeypatch.setattr(extension, "log", lambda: logger)
    return messages


def test_reentrant_freeze_from_a_cell_function(monkeypatch, logged):
    pdk = Nested(extension, "inner")
    monkeypatch.setattr(extension, "get_pdk", lambda: pdk)
    result = extension.freeze("outer")
    assert result["instances"] is pdk.net["instances"]
    assert [r["instances"] for r in pdk.inner_results] == [pdk.inner_net["instances"]]
    assert pdk.inner_errors == []
    # The inner call logs first: it ends while the outer cell is built.
    assert logged == ["i: 2", "o: 1"]


def test_reentrant_failure_does_not_disturb_the_outer_call(monkeypatch, logged):
    pdk = Nested(extension, "absent")
    monkeypatch.setattr(extension, "get_pdk", lambda: pdk)
    result = extension.freeze("outer")
    assert result["instances"] is pdk.net["instances"]
    [error] = pdk.inner_errors
    assert isinstance(error, FileNotFoundError)
    assert module_entries(error) == [(FREEZE, line_of("unknown_cell"))]
    assert logged == ["o: 1"]


def test_reentrant_failure_passes_through_the_outer_call(monkeypatch, logged):
    def outer(**kwargs):
        return extension.freeze("absent")

    pdk = types.SimpleNamespace(name="nested", cells={"outer": outer})
    monkeypatch.setattr(extension, "get_pdk", lambda: pdk)
    with pytest.raises(FileNotFoundError) as caught:
        extension.freeze("outer")
    # One entry for each call: the outer one at the cell, the inner one at
    # the refusal.
    assert module_entries(caught.value) == [
        (FREEZE, line_of("cell_function_raises")),
        (FREEZE, line_of("unknown_cell")),
    ]
    assert logged == []


# --- unbounded recursion ----------------------------------------------------

RECURSION = textwrap.dedent("""
    import sys, threading, types
    import orvelle.core.freeze as ext

    HOOK = {hook!r}

    def again(*args, **kwargs):
        return ext.freeze("c")

    def cell(**kwargs):
        if HOOK == "cell function":
            again()
        return types.SimpleNamespace(get_netlist=netlist)

    def netlist(**options):
        if HOOK == "get_netlist":
            again()
        return {{"instances": {{"a": 1}}, "warnings": {{"w": 1}}}}

    def flatten_dict(d, *, sep):
        if HOOK == "flatten_dict":
            again()
        return d

    class Logger:
        def warning(self, message):
            if HOOK == "logger":
                again()

    def get_pdk():
        if HOOK == "get_pdk":
            again()
        return types.SimpleNamespace(name="p", cells={{"c": cell}})

    ext.get_pdk = get_pdk
    ext.sax = types.SimpleNamespace(flatten_dict=flatten_dict)
    ext.log = Logger
    sys.modules["maskwright"] = types.SimpleNamespace(__version__="9.35.1")
    {setup}

    def run():
        try:
            ext.freeze("c")
        except RecursionError:
            print("RecursionError")
        # The interpreter is still usable afterwards.
        assert ext.freeze.__name__ == "freeze"
        print("done")

    {runner}
""")

SETUPS = {
    "default limit": ("", "run()"),
    "raised limit": ("sys.setrecursionlimit(1_000_000)", "run()"),
    "small thread stack": (
        "threading.stack_size(512 * 1024)",
        "t = threading.Thread(target=run); t.start(); t.join()",
    ),
}


@pytest.mark.parametrize("setup", sorted(SETUPS))
@pytest.mark.parametrize(
    "hook", ["cell function", "get_netlist", "flatten_dict", "logger", "get_pdk"]
)
def test_unbounded_recursion_raises_recursion_error(hook, setup):
    if setup == "small thread stack" and THREAD_SANITIZER:
        pytest.skip(SMALL_STACK_OVERFLOWS)
    before, runner = SETUPS[setup]
    code = RECURSION.format(hook=hook, setup=before, runner=runner)
    result = run_python(code, check=False, timeout=300)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.split() == ["RecursionError", "done"]
