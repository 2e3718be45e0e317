"""The module under the interpreter's features that host code uses: the
caller's exception state inside generators and coroutines, libraries
marked unavailable in the module registry, names found only in builtins
or as submodules, embedding hosts that finalise the interpreter and start
another in the same process, and code that looks at every object the
garbage collector tracks.

Expected behaviour comes from the pure-Python rendering and from the
interpreter's own statements.
"""

import gc
import json
import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap
import types
import weakref

import pytest
from orvelle_testing.doubles import Failure, MeddlingVersion, Snooping, module_entries
from orvelle_testing.interpreter import needs_extension
from orvelle_testing.package import PACKAGE_ROOT, STANDINS, TESTS, run_child, run_python
from orvelle_testing.source import RENDERING_PATH, statement_line

import orvelle.core.freeze as extension


def located_lines(impl, exc):
    """The lines of the entries that `impl` gave `exc`, outermost first."""
    return [line for _, line in module_entries(exc)]


def host_import_error(name):
    """What the import statement raises for `name` as things stand."""
    try:
        exec(f"import {name}", {})
    except ImportError as exc:
        return exc
    raise AssertionError(f"import {name} succeeded")


# --- the caller's exception state -------------------------------------------


def calls(env):
    """The calls whose effect on the exception state is checked, each a
    function that runs one call of the module and catches what it raises."""
    env.cell("mzi", {"instances": {"a": 1}, "warnings": {"w": 1}})

    def probe_with(version):
        def call():
            env.maskwright.__version__ = version
            env.module._get_maskwright_version()

        return call

    def probe_missing():
        sys.modules["maskwright"] = None
        try:
            env.module._get_maskwright_version()
        except ImportError:
            pass
        finally:
            sys.modules["maskwright"] = env.maskwright

    def freeze(name):
        def call():
            try:
                env.module.freeze(name)
            except FileNotFoundError:
                pass

        return call

    return {
        "probe readable": probe_with("9.35.1"),
        "probe unreadable": probe_with("9.x"),
        "probe missing library": probe_missing,
        "freeze": freeze("mzi"),
        "freeze refused": freeze("nope"),
    }


CALLS = [
    "probe readable",
    "probe unreadable",
    "probe missing library",
    "freeze",
    "freeze refused",
]


@pytest.mark.parametrize("call", CALLS)
def test_a_generator_resumed_in_a_handler_keeps_its_own_state(env, call):
    run = calls(env)[call]

    def gen():
        run()
        yield sys.exception()
        run()
        yield sys.exception()

    g = gen()
    try:
        raise Failure("outer")
    except Failure as outer:
        first = next(g)
        watch = weakref.ref(outer)
    second = next(g)  # resumed outside any handler
    assert first is watch()
    assert second is None
    # Nothing keeps the outer exception alive for the generator.
    del first
    gc.collect()
    assert watch() is None
    g.close()


@types.coroutine
def suspend():
    yield


@pytest.mark.parametrize("call", CALLS)
def test_a_coroutine_resumed_in_a_handler_keeps_its_own_state(env, call):
    run = calls(env)[call]

    async def coro():
        run()
        first = sys.exception()
        await suspend()
        run()
        return first, sys.exception()

    c = coro()
    try:
        raise Failure("outer")
    except Failure as outer:
        c.send(None)
        expected = outer
    with pytest.raises(StopIteration) as stop:
        c.send(None)
    assert stop.value.value == (expected, None)


@pytest.mark.parametrize("call", CALLS)
def test_nested_handlers_see_their_own_exceptions(env, call):
    run = calls(env)[call]
    try:
        raise Failure("outer")
    except Failure as outer:
        try:
            raise KeyError("inner")
        except KeyError as inner:
            run()
            assert sys.exception() is inner
        assert sys.exception() is outer
        run()
        assert sys.exception() is outer
    run()
    assert sys.exception() is None


@pytest.mark.parametrize(
    "version",
    [
        MeddlingVersion(["9", "35", "1"]),
        MeddlingVersion([], ValueError("unreadable")),
        MeddlingVersion([], LookupError("passes on")),
    ],
    ids=["parsed", "caught", "passed on"],
)
@pytest.mark.parametrize("context", ["plain", "handler", "generator"])
def test_the_probe_restores_a_handled_exception_replaced_meanwhile(
    ext_env, version, context
):
    # The interpreted rendering has no such guard: only native code can
    # replace the handled exception without a handler of its own.
    ext_env.maskwright.__version__ = version

    def run():
        try:
            extension._get_maskwright_version()
        except LookupError:
            pass
        return sys.exception()

    if context == "plain":
        assert run() is None
        assert sys.exception() is None
    elif context == "handler":
        try:
            raise Failure("outer")
        except Failure as outer:
            assert run() is outer
            assert sys.exception() is outer
    else:

        def gen():
            yield run()
            yield sys.exception()

        g = gen()
        try:
            raise Failure("outer")
        except Failure as outer:
            assert next(g) is outer
        assert next(g) is None


# --- libraries marked unavailable --------------------------------------------


def test_a_blocked_layout_library_fails_the_probe_like_an_import(env, monkeypatch):
    monkeypatch.setitem(sys.modules, "maskwright", None)
    expected = host_import_error("maskwright")
    with pytest.raises(ImportError) as excinfo:
        env.module._get_maskwright_version()
    exc = excinfo.value
    assert (type(exc), str(exc), exc.name) == (
        type(expected),
        str(expected),
        expected.name,
    )
    assert located_lines(env.module, exc) == [statement_line("import maskwright")]


def test_a_blocked_layout_library_fails_freeze_at_the_version_gate(env, monkeypatch):
    env.cell("mzi", {"instances": {"a": 1}})
    monkeypatch.setitem(sys.modules, "maskwright", None)
    expected = host_import_error("maskwright")
    with pytest.raises(ImportError) as excinfo:
        env.module.freeze("mzi")
    exc = excinfo.value
    assert (type(exc), str(exc)) == (type(expected), str(expected))
    assert located_lines(env.module, exc) == [
        statement_line("kwargs = ({} if _get_maskwright_version()"),
        statement_line("import maskwright"),
    ]
    assert env.cell_calls == [("mzi", {})]
    assert env.logger.warnings == []


# Child code: start the extension, or the rendering under the module's own
# name, after `setup`; report the outcome.
START = """
import importlib.util, json, sys, traceback, types
sys.path.insert(0, {standins!r})
{setup}
try:
    if {rendering!r}:
        spec = importlib.util.spec_from_file_location(
            "orvelle.core.freeze", {path!r})
        module = importlib.util.module_from_spec(spec)
        sys.modules["orvelle.core.freeze"] = module
        spec.loader.exec_module(module)
    else:
        import orvelle.core.freeze as module
except Exception as exc:
    lines = [e.lineno for e in traceback.extract_tb(exc.__traceback__)
             if e.filename.endswith("freeze.py")]
    outcome = [type(exc).__name__, str(exc), lines]
else:
    outcome = {check}
print(json.dumps(outcome))
"""


def start(setup, check="None"):
    """The outcome of starting each implementation after `setup`."""
    outcomes = {}
    for rendering in (False, True):
        code = START.format(
            standins=str(STANDINS),
            setup=textwrap.dedent(setup),
            rendering=rendering,
            path=str(RENDERING_PATH),
            check=check,
        )
        result = run_python(code)
        outcomes[rendering] = json.loads(result.stdout.splitlines()[-1])
    return outcomes[False], outcomes[True]


def test_a_blocked_circuit_library_fails_the_eager_start_up():
    ext, ren = start("""
        import typing
        typing.TYPE_CHECKING = True
        sys.modules["sax"] = None
    """)
    assert (
        ext
        == ren
        == [
            "ModuleNotFoundError",
            str(host_import_error_text("sax")),
            [statement_line("import sax")],
        ]
    )


def host_import_error_text(name):
    saved = sys.modules.get(name, ...)
    sys.modules[name] = None
    try:
        return str(host_import_error(name))
    finally:
        if saved is ...:
            del sys.modules[name]
        else:
            sys.modules[name] = saved


# --- names found elsewhere ---------------------------------------------------


def test_outside_names_found_only_in_builtins(env, monkeypatch):
    import builtins

    net = {"instances": {"a": 1}, "warnings": {"w": "x"}}
    env.cell("mzi", net)
    for name in ("get_pdk", "log"):
        monkeypatch.setattr(builtins, name, getattr(env.module, name), raising=False)
        monkeypatch.delattr(env.module, name)
    result = env.module.freeze("mzi")
    assert result["instances"] is net["instances"]
    assert env.logger.warnings == ["w: x"]
    assert env.log_calls == 1


def test_a_name_imported_as_a_registered_submodule():
    # `from orvelle.core.lazy import lazy_import` where the module lacks the
    # attribute but sys.modules holds "orvelle.core.lazy.lazy_import".
    ext, ren = start(
        """
        calls = []

        class CallableModule(types.ModuleType):
            def __call__(self, *args):
                calls.append(list(args))
                return types.SimpleNamespace(args=args)

        sys.modules["orvelle.core.lazy"] = types.ModuleType(
            "orvelle.core.lazy")
        sys.modules["orvelle.core.lazy.lazy_import"] = CallableModule(
            "orvelle.core.lazy.lazy_import")
    """,
        check="""[
        module.lazy_import is sys.modules["orvelle.core.lazy.lazy_import"],
        calls, list(module.get_pdk.args)]""",
    )
    assert ext == ren
    assert ext[0] is True


# --- embedding hosts ---------------------------------------------------------

# What each round of the embedding host runs, and what a plain interpreter
# prints for it.
EMBEDDED_SCRIPT = """\
import traceback
import orvelle.core.freeze as m
from orvelle.core.pdk import Pdk, activate_pdk
activate_pdk(Pdk("embedded"))
try:
    m.freeze("nope")
except FileNotFoundError as exc:
    last = traceback.extract_tb(exc.__traceback__)[-1]
    print(type(exc).__name__, exc, last.name, last.filename, last.lineno)
print(m._get_maskwright_version(), m.__file__.endswith(".py"))
"""


def build_embedding_host(tmp_path):
    compiler = shutil.which("c++") or shutil.which("g++")
    if compiler is None:
        pytest.skip("no C++ compiler to build the embedding host")
    config = sysconfig.get_config_var
    library_dir = config("LIBDIR")
    host = tmp_path / "rounds"
    command = [
        compiler,
        "-std=c++20",
        "-fno-canonical-system-headers",
        f"-I{sysconfig.get_path('include')}",
        str(TESTS / "embedding" / "rounds.cpp"),
        "-o",
        str(host),
        f"-L{library_dir}",
        f"-Wl,-rpath,{library_dir}",
        f"-lpython{config('LDVERSION')}",
    ]
    command += (config("LIBS") or "").split() + (config("SYSLIBS") or "").split()
    # The compiler is no part of what is checked: a sanitizer run preloads
    # its runtime into children, and the compiler's own leaks are not ours.
    compiler_env = {
        name: value
        for name, value in os.environ.items()
        if name not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")
    }
    subprocess.run(
        command, check=True, capture_output=True, text=True, env=compiler_env
    )
    return host


@needs_extension
def test_each_interpreter_of_an_embedding_host_imports_afresh(tmp_path):
    host = build_embedding_host(tmp_path)
    path = (PACKAGE_ROOT, STANDINS)
    alone = run_python(EMBEDDED_SCRIPT, path=path).stdout
    assert alone.split()[:2] == ["FileNotFoundError", "Cell"]
    assert "False" in alone.split()  # the compiled module, not the rendering
    result = run_child([host, "3", EMBEDDED_SCRIPT], path=path, check=False)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "".join(f"round {n}\n{alone}" for n in (1, 2, 3))


# --- host code that looks at everything the collector tracks -----------------


def test_objects_in_the_making_are_never_shown_half_made(env):
    net = {
        "instances": {"a": 1},
        "warnings": {"first": Snooping(), "second": Snooping()},
    }
    env.cell("mzi", net)
    result = env.module.freeze("mzi")
    assert result["instances"] is net["instances"]
    assert env.logger.warnings == ["first: snooped", "second: snooped"]
