"""Tests of the module shell of the compiled orvelle.core.freeze.

Identity and namespace of the imported module, its start-up on the lazy
and the eager path, start-up failures and their traceback entries, and
the guards against re-initialisation and a second interpreter.  The
module starts once per process, so everything about start-up runs in a
fresh interpreter.
"""

import builtins
import json
import sys
import textwrap
import types
import typing

import pytest
from orvelle_testing.differences import (
    START_UP_NAME_IMPORTS,
    compiled_count_error,
    start_up_import_error,
)
from orvelle_testing.interpreter import require_extension
from orvelle_testing.package import EXTENSION_PATH, STANDINS, run_python
from orvelle_testing.source import (
    FREEZE,
    INIT,
    RENDERING_PATH,
    SOURCE,
    TREE,
    function,
    rendering,
    statement_line,
)

import orvelle.core.freeze as extension
import orvelle.core.lazy

# Every test here needs the compiled extension.
require_extension()

NAME = "orvelle.core.freeze"
DOC = rendering.__doc__

LAZY_NAMES = [
    "TYPE_CHECKING",
    "Any",
    "lazy_import",
    "sax",
    "get_pdk",
    "log",
    "freeze",
    "_get_maskwright_version",
    "__test__",
]
EAGER_NAMES = [
    "TYPE_CHECKING",
    "Any",
    "sax",
    "get_pdk",
    "log",
    "freeze",
    "_get_maskwright_version",
    "__test__",
]

# Helpers for the child interpreters: `entries` lists the traceback of an
# exception as [label, file, line] triples, `report` prints one JSON line.
PRELUDE = """\
import importlib
import importlib.util
import json
import sys
import traceback

STANDINS = {standins!r}


def entries(exc):
    return [[e.name, e.filename, e.lineno]
            for e in traceback.extract_tb(exc.__traceback__)]


# [type, message, the lines of `path` in its traceback]
def failure_at(exc, path):
    return [type(exc).__name__, str(exc),
            [e.lineno for e in traceback.extract_tb(exc.__traceback__)
             if e.filename == path]]


def names_after_builtins(module):
    names = list(module.__dict__)
    return names[names.index("__builtins__") + 1:]


def report(**values):
    print(json.dumps(values))
"""


# Child statements that import each implementation as the module, bound
# to `module`, and the file its traceback entries name.
LOAD_AS_THE_MODULE = {
    "rendering": (
        "spec = importlib.util.spec_from_file_location("
        f"'orvelle.core.freeze', {str(RENDERING_PATH)!r}); "
        "module = importlib.util.module_from_spec(spec); "
        "spec.loader.exec_module(module)",
        str(RENDERING_PATH),
    ),
    "extension": ("import orvelle.core.freeze as module", SOURCE),
}


def child(code):
    """Runs `code` after PRELUDE in a fresh interpreter; its report."""
    prelude = PRELUDE.format(standins=str(STANDINS))
    result = run_python(prelude + textwrap.dedent(code))
    return json.loads(result.stdout.splitlines()[-1])


def names_after_builtins(module):
    names = list(module.__dict__)
    return names[names.index("__builtins__") + 1 :]


# --- the imported module ----------------------------------------------------


def test_module_identity():
    assert type(extension) is types.ModuleType
    assert sys.modules[NAME] is extension
    assert extension.__name__ == NAME
    assert extension.__doc__ == DOC
    assert extension.__package__ == "orvelle.core"
    assert extension.__file__ == str(EXTENSION_PATH)
    assert extension.__spec__.name == NAME
    assert extension.__spec__.origin == extension.__file__
    assert extension.__loader__ is extension.__spec__.loader
    # A plain module, not a package.
    assert not hasattr(extension, "__path__")


def test_namespace_holds_the_lazy_bindings():
    # Other tests remove and restore names, which moves them to the end;
    # the order of binding is checked in a fresh interpreter.
    assert set(names_after_builtins(extension)) == set(LAZY_NAMES)
    assert extension.__builtins__ is builtins
    assert extension.TYPE_CHECKING is False
    assert extension.Any is typing.Any
    assert extension.lazy_import is orvelle.core.lazy.lazy_import
    assert type(extension.__test__) is dict
    assert extension.__test__ == {}


def test_outside_names_are_lazy_proxies():
    # Same proxy types as lazy_import makes, one for a module and one
    # for an attribute; the targets are checked in a fresh interpreter.
    lazy_import = orvelle.core.lazy.lazy_import
    assert type(extension.sax) is type(lazy_import("sax"))
    assert type(extension.get_pdk) is type(lazy_import("a", "b"))
    assert type(extension.log) is type(lazy_import("a", "b"))


# --- start-up in a fresh interpreter ----------------------------------------


def test_lazy_start_up_imports_only_typing_and_lazy():
    # Whatever importing typing and the lazy helper pulls in, and the
    # module itself, is all that the import may add.
    baseline = child("""
        import orvelle.core
        before = set(sys.modules)
        import typing, orvelle.core.lazy
        report(new=sorted(set(sys.modules) - before))
    """)
    got = child("""
        import orvelle.core
        before = set(sys.modules)
        import orvelle.core.freeze as m
        report(new=sorted(set(sys.modules) - before),
               names=names_after_builtins(m))
    """)
    assert {"typing", "orvelle.core.lazy"} <= set(baseline["new"])
    assert set(got["new"]) == set(baseline["new"]) | {NAME}
    assert not {"sax", "orvelle.core.pdk", "orvelle.logger"} & set(got["new"])
    assert got["names"] == LAZY_NAMES


def test_lazy_proxies_resolve_to_their_targets():
    got = child("""
        sys.path.insert(0, STANDINS)
        import orvelle.core.freeze as m
        unresolved = [n for n in ("sax", "orvelle.core.pdk", "orvelle.logger")
                      if n in sys.modules]
        import orvelle.core.pdk
        pdk = orvelle.core.pdk.Pdk("probe")
        orvelle.core.pdk.activate_pdk(pdk)
        import orvelle.logger
        import sax
        report(unresolved=unresolved,
               pdk=m.get_pdk() is pdk,
               log=m.log() is orvelle.logger.get_logger(),
               sax=m.sax.flatten_dict is sax.flatten_dict)
    """)
    assert got == {"unresolved": [], "pdk": True, "log": True, "sax": True}


def test_eager_start_up_binds_the_real_objects():
    got = child("""
        sys.path.insert(0, STANDINS)
        import typing
        typing.TYPE_CHECKING = True
        import orvelle.core.freeze as m
        import orvelle.core.pdk, orvelle.logger, sax
        report(names=names_after_builtins(m),
               type_checking=m.TYPE_CHECKING,
               sax=m.sax is sax,
               sax_file=sax.__file__.startswith(STANDINS),
               pdk=m.get_pdk is orvelle.core.pdk.get_pdk,
               log=m.log is orvelle.logger.get_logger,
               lazy_loaded="orvelle.core.lazy" in sys.modules)
    """)
    assert got == {
        "names": EAGER_NAMES,
        "type_checking": True,
        "sax": True,
        "sax_file": True,
        "pdk": True,
        "log": True,
        "lazy_loaded": False,
    }


# A meta path finder that refuses one module name (`refused`) even if a
# real one is installed, and the list the setups record calls in.
REFUSER = """
class Refuser:
    refused = None

    @classmethod
    def find_spec(cls, name, path=None, target=None):
        if name == cls.refused:
            raise ModuleNotFoundError(f"{{name}} refused")
        return None


sys.meta_path.insert(0, Refuser)
calls = []
"""

# Child code of a start-up failure: SETUP breaks the import, UNDO repairs
# it, and the retry must then succeed.
FAILING_START_UP = (
    REFUSER
    + """{setup}
try:
    import orvelle.core.freeze
except BaseException as exc:
    failure = [type(exc).__name__, str(exc), entries(exc)]
else:
    failure = None
registered = "orvelle.core.freeze" in sys.modules
{undo}
import orvelle.core.freeze as m
report(failure=failure, registered=registered, calls=calls,
       names=names_after_builtins(m), retried=callable(m.freeze))
"""
)

EAGER = "import typing\ntyping.TYPE_CHECKING = True\n"

REFUSE_LAZY_CALL = """
import orvelle.core.lazy as lazy
real = lazy.lazy_import


def refusing(*args, **kwargs):
    calls.append([list(args), kwargs])
    if args == {args!r}:
        raise LookupError(f"refused {{args}}")
    return real(*args, **kwargs)


lazy.lazy_import = refusing
"""

# A lazy_import that, called, removes itself from the globals of the module
# that calls it (found by its name among the dicts that refer to it).
FORGETTING_LAZY_CALL = """
import gc
import orvelle.core.lazy as lazy
real = lazy.lazy_import


def forgetting(*args, **kwargs):
    calls.append([list(args), kwargs])
    for space in gc.get_referrers(forgetting):
        if (isinstance(space, dict) and space.get("lazy_import") is forgetting
                and space.get("__name__") == "orvelle.core.freeze"):
            del space["lazy_import"]
    return real(*args, **kwargs)


lazy.lazy_import = forgetting
"""

LAZY_CALLS = [
    [["sax"], {}],
    [["orvelle.core.pdk", "get_pdk"], {}],
    [["orvelle.logger", "get_logger"], {}],
]


def typing_without_any(extra):
    """(setup, undo) of a `typing` module in sys.modules that lacks Any,
    made by `extra` (code run on it as `fake`) what it is besides."""
    setup = (
        "real_typing = sys.modules.get('typing')\n"
        "fake = type(sys)('typing')\n" + extra + "fake.TYPE_CHECKING = False\n"
        "sys.modules['typing'] = fake\n"
    )
    undo = (
        "if real_typing is None:\n"
        "    del sys.modules['typing']\n"
        "else:\n"
        "    sys.modules['typing'] = real_typing\n"
    )
    return setup, undo


# (setup, undo, exception type, message, line, lazy_import calls seen)
START_UP_FAILURES = {
    "typing-without-Any": (
        *typing_without_any(""),
        "ImportError",
        start_up_import_error("Any"),
        statement_line("from typing import"),
        [],
    ),
    # A package: the import machinery looks for the names it lacks as
    # submodules, among the names asked for.
    "typing-package-without-Any": (
        *typing_without_any("fake.__path__ = []\n"),
        "ImportError",
        start_up_import_error("Any"),
        statement_line("from typing import"),
        [],
    ),
    "TYPE_CHECKING-without-truth": (
        "import typing\n"
        "class NoTruth:\n"
        "    def __bool__(self):\n"
        "        raise ArithmeticError('no truth')\n"
        "typing.TYPE_CHECKING = NoTruth()\n",
        "typing.TYPE_CHECKING = False\n",
        "ArithmeticError",
        "no truth",
        statement_line("if TYPE_CHECKING:"),
        [],
    ),
    "lazy-module-blocked": (
        "sys.modules['orvelle.core.lazy'] = None\n",
        "del sys.modules['orvelle.core.lazy']\n",
        "ModuleNotFoundError",
        "import of orvelle.core.lazy halted; None in sys.modules",
        statement_line("from orvelle.core.lazy import"),
        [],
    ),
    "lazy-module-without-lazy_import": (
        "import orvelle.core.lazy as lazy\n"
        "real = lazy.lazy_import\n"
        "del lazy.lazy_import\n",
        "lazy.lazy_import = real\n",
        "ImportError",
        start_up_import_error("lazy_import"),
        statement_line("from orvelle.core.lazy import"),
        [],
    ),
    "lazy-module-lazy_import-raises": (
        "import importlib.machinery\n"
        "class Lazy(type(sys)):\n"
        "    @property\n"
        "    def lazy_import(self):\n"
        "        raise LookupError('no lazy_import')\n"
        "class LazyFinder:\n"
        "    @classmethod\n"
        "    def find_spec(cls, name, path=None, target=None):\n"
        "        if name == 'orvelle.core.lazy':\n"
        "            return importlib.machinery.ModuleSpec(name, cls)\n"
        "    @staticmethod\n"
        "    def create_module(spec):\n"
        "        return Lazy(spec.name)\n"
        "    @staticmethod\n"
        "    def exec_module(module):\n"
        "        pass\n"
        "real_lazy = sys.modules.pop('orvelle.core.lazy', None)\n"
        "sys.meta_path.insert(0, LazyFinder)\n",
        "sys.meta_path.remove(LazyFinder)\n"
        "sys.modules.pop('orvelle.core.lazy', None)\n"
        "if real_lazy is not None:\n"
        "    sys.modules['orvelle.core.lazy'] = real_lazy\n",
        "ImportError",
        start_up_import_error("lazy_import"),
        statement_line("from orvelle.core.lazy import"),
        [],
    ),
    "lazy_import-sax": (
        REFUSE_LAZY_CALL.format(args=("sax",)),
        "lazy.lazy_import = real\n",
        "LookupError",
        "refused ('sax',)",
        statement_line("sax = lazy_import("),
        LAZY_CALLS[:1],
    ),
    "lazy_import-get_pdk": (
        REFUSE_LAZY_CALL.format(args=("orvelle.core.pdk", "get_pdk")),
        "lazy.lazy_import = real\n",
        "LookupError",
        "refused ('orvelle.core.pdk', 'get_pdk')",
        statement_line("get_pdk = lazy_import("),
        LAZY_CALLS[:2],
    ),
    "lazy_import-log": (
        REFUSE_LAZY_CALL.format(args=("orvelle.logger", "get_logger")),
        "lazy.lazy_import = real\n",
        "LookupError",
        "refused ('orvelle.logger', 'get_logger')",
        statement_line("log = lazy_import("),
        LAZY_CALLS,
    ),
    "lazy_import-forgets-itself": (
        FORGETTING_LAZY_CALL,
        "lazy.lazy_import = real\n",
        "NameError",
        "name 'lazy_import' is not defined",
        statement_line("get_pdk = lazy_import("),
        LAZY_CALLS[:1],
    ),
    "eager-sax": (
        EAGER + "Refuser.refused = 'sax'\n",
        "Refuser.refused = None\nsys.path.insert(0, STANDINS)\n",
        "ModuleNotFoundError",
        "sax refused",
        statement_line("import sax"),
        [],
    ),
    "eager-pdk": (
        EAGER + "sys.path.insert(0, STANDINS)\nRefuser.refused = 'orvelle.core.pdk'\n",
        "Refuser.refused = None\n",
        "ModuleNotFoundError",
        "orvelle.core.pdk refused",
        statement_line("from orvelle.core.pdk import"),
        [],
    ),
    "eager-logger": (
        EAGER + "sys.path.insert(0, STANDINS)\nRefuser.refused = 'orvelle.logger'\n",
        "Refuser.refused = None\n",
        "ModuleNotFoundError",
        "orvelle.logger refused",
        statement_line("from orvelle.logger import"),
        [],
    ),
}


# Child code: the rendering executed under the module's name after the
# same setup; its failure as [type, message, lines in the rendering].
RENDERING_START_UP = (
    REFUSER
    + """{setup}
try:
    {load}
except BaseException as exc:
    failure = failure_at(exc, {path!r})
else:
    failure = None
report(failure=failure, calls=calls)
"""
)


@pytest.mark.parametrize("case", START_UP_FAILURES)
def test_start_up_failure_matches_the_rendering(case):
    setup, _, exc_type, message, line, calls = START_UP_FAILURES[case]
    load, path = LOAD_AS_THE_MODULE["rendering"]
    got = child(RENDERING_START_UP.format(setup=setup, load=load, path=path))
    assert got["failure"] is not None, "the rendering started"
    name, text, lines = got["failure"]
    assert lines == [line]
    assert got["calls"] == calls
    imported = START_UP_NAME_IMPORTS.get(case)
    if imported is None:
        assert (name, text) == (exc_type, message)
    elif imported[1] is None:
        # The interpreter's own wording of a missing name.
        assert name == "ImportError"
        assert text.startswith(f"cannot import name {imported[0]!r} from")
    else:
        # The interpreter passes on what reading the name raised.
        assert [name, text] == imported[1]


@pytest.mark.parametrize("case", START_UP_FAILURES)
def test_start_up_failure_is_located_and_retry_succeeds(case):
    setup, undo, exc_type, message, line, calls = START_UP_FAILURES[case]
    got = child(FAILING_START_UP.format(setup=setup, undo=undo))
    assert got["failure"] is not None, "the import did not fail"
    name, text, tb = got["failure"]
    # The outside error passes on unchanged, with one start-up entry.
    assert (name, text) == (exc_type, message)
    assert [e for e in tb if e[0] == INIT] == [[INIT, SOURCE, line]]
    assert got["calls"] == calls
    # A failed start-up leaves nothing behind; the retry starts afresh.
    assert got["registered"] is False
    assert got["retried"] is True
    eager = setup.startswith(EAGER)
    assert got["names"] == (EAGER_NAMES if eager else LAZY_NAMES)


def test_blocked_sibling_entry_is_innermost():
    got = child("""
        sys.modules["orvelle.core.lazy"] = None
        try:
            import orvelle.core.freeze
        except ImportError as exc:
            report(tb=entries(exc))
    """)
    assert got["tb"][-1] == [
        INIT,
        SOURCE,
        statement_line("from orvelle.core.lazy import"),
    ]


def test_reimport_returns_the_same_module():
    got = child("""
        import orvelle.core.freeze as m
        m.marker = object()
        before = dict(m.__dict__)
        del sys.modules["orvelle.core.freeze"]
        import orvelle.core.freeze as again
        # The import machinery itself rewrites these two.
        changed = [k for k, v in before.items()
                   if again.__dict__.get(k) is not v
                   and k not in ("__spec__", "__doc__")]
        spec = importlib.util.find_spec("orvelle.core.freeze")
        made = importlib.util.module_from_spec(spec)
        # A reload runs exec again, which must leave the namespace alone.
        m.get_pdk = "rebound"
        reloaded = importlib.reload(m)
        report(same=again is m,
               names=list(again.__dict__) == list(before),
               doc=again.__doc__ == before["__doc__"],
               changed=changed,
               made=made is m,
               reloaded=reloaded is m,
               get_pdk=m.get_pdk)
    """)
    assert got == {
        "same": True,
        "names": True,
        "doc": True,
        "changed": [],
        "made": True,
        "reloaded": True,
        "get_pdk": "rebound",
    }


# Spec objects handed to the loader's create step; name and origin are
# needed to find the extension file, the rest is what the module copies.
SPEC_CASES = {
    "full": (
        "loader = 'the loader'\nparent = 'the parent'\n"
        "submodule_search_locations = ['the', 'path']\n",
        {
            "__loader__": "the loader",
            "__package__": "the parent",
            "__path__": ["the", "path"],
        },
    ),
    "no-search-locations": (
        "loader = 'the loader'\nparent = 'the parent'\n",
        {
            "__loader__": "the loader",
            "__package__": "the parent",
            "__path__": "<missing>",
        },
    ),
    "search-locations-None": (
        "submodule_search_locations = None\n",
        {"__loader__": None, "__package__": None, "__path__": "<missing>"},
    ),
    "empty-search-locations": (
        "submodule_search_locations = []\n",
        {"__loader__": None, "__package__": None, "__path__": []},
    ),
}


@pytest.mark.parametrize("case", SPEC_CASES)
def test_create_copies_the_spec_attributes(case):
    body, expected = SPEC_CASES[case]
    got = child(f"""
        real = importlib.util.find_spec("orvelle.core.freeze")


        class Spec:
            name = "orvelle.core.freeze"
            origin = real.origin
{textwrap.indent(body, " " * 12)}

        module = real.loader.create_module(Spec())
        ns = module.__dict__
        report(name=ns["__name__"], file=ns["__file__"] == real.origin,
               copied={{k: ns.get(k, "<missing>")
                       for k in ("__loader__", "__package__", "__path__")}},
               exec_ran="freeze" in ns)
    """)
    assert got == {"name": NAME, "file": True, "copied": expected, "exec_ran": False}


def test_create_failure_of_a_spec_attribute_is_passed_on():
    got = child("""
        real = importlib.util.find_spec("orvelle.core.freeze")


        class Spec:
            name = "orvelle.core.freeze"
            origin = real.origin

            @property
            def parent(self):
                raise LookupError("no parent")


        try:
            real.loader.create_module(Spec())
        except LookupError as exc:
            failure = str(exc)
        else:
            failure = None
        import orvelle.core.freeze as m
        report(failure=failure, retried=callable(m.freeze))
    """)
    assert got == {"failure": "no parent", "retried": True}


def test_second_module_object_cannot_be_initialised():
    got = child("""
        spec = importlib.util.find_spec("orvelle.core.freeze")
        first = importlib.util.module_from_spec(spec)
        second = importlib.util.module_from_spec(spec)
        # exec_module leaves registering a module to its caller; this exec
        # enters the module itself when sys.modules has no entry for it.
        spec.loader.exec_module(first)
        entered = sys.modules.get("orvelle.core.freeze") is first
        try:
            spec.loader.exec_module(second)
        except RuntimeError as exc:
            failure = str(exc)
        else:
            failure = None
        # Running exec again on the initialised module does nothing.
        spec.loader.exec_module(first)
        import orvelle.core.freeze as m
        report(distinct=first is not second, failure=failure, entered=entered,
               registered=sys.modules["orvelle.core.freeze"] is first,
               imported=m is first, second_bare="freeze" not in vars(second))
    """)
    assert got == {
        "distinct": True,
        "failure": "Module 'freeze' has already been imported. "
        "Re-initialisation is not supported.",
        "entered": True,
        "registered": True,
        "imported": True,
        "second_bare": True,
    }


# A build loaded by an interpreter of another minor version warns at exec.
# The suite has one build, so the child makes its interpreter claim the
# next minor version: Py_Version, which the module reads at exec, is
# rewritten in place (its read-only page made writable first).
OTHER_RUNTIME = """
    import ctypes, mmap, warnings
    runtime = ctypes.c_ulong.in_dll(ctypes.pythonapi, "Py_Version")
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
    page = ctypes.addressof(runtime) & ~(mmap.PAGESIZE - 1)
    if libc.mprotect(page, mmap.PAGESIZE, mmap.PROT_READ | mmap.PROT_WRITE):
        raise OSError(ctypes.get_errno(), "mprotect")
    built = sys.version_info
    runtime.value = (built.major << 24) | ((built.minor + 1) << 16)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter({action!r})
        try:
            import orvelle.core.freeze as m
        except BaseException as exc:
            failure = [type(exc).__name__, str(exc)]
        else:
            failure = None
    report(failure=failure,
           warned=[[w.category.__name__, str(w.message)] for w in caught],
           registered="orvelle.core.freeze" in sys.modules)
"""


@pytest.mark.parametrize("action", ["always", "error"])
def test_other_runtime_version_warns_at_exec(action):
    got = child(OTHER_RUNTIME.format(action=action))
    major, minor = sys.version_info[:2]
    message = (
        f"compile time Python version {major}.{minor} of module "
        f"'orvelle.core.freeze' does not match runtime version {major}.{minor + 1}"
    )
    if action == "error":
        # The warning raised stops the exec before the module is entered.
        assert got == {
            "failure": ["RuntimeWarning", message],
            "warned": [],
            "registered": False,
        }
    else:
        assert got == {
            "failure": None,
            "warned": [["RuntimeWarning", message]],
            "registered": True,
        }


def test_full_exit_hook_table_fails_the_import_cleanly():
    # The host keeps a fixed table of exit hooks (Py_AtExit); filled with a
    # harmless C function, it has no room for the module's.  The creation
    # must stop there: going on with the error pending trips the debug
    # interpreter's checks.
    got = child("""
        import ctypes
        register = ctypes.pythonapi.Py_AtExit
        register.argtypes = [ctypes.c_void_p]
        hook = ctypes.cast(ctypes.CDLL(None).getpid, ctypes.c_void_p)
        taken = 0
        while taken < 1000 and register(hook) == 0:
            taken += 1
        failures = []
        for _ in range(2):
            try:
                import orvelle.core.freeze
            except BaseException as exc:
                failures.append(type(exc).__name__)
        # Once more from a module spec whose attribute reads are Python code: going
        # on past the failure would run it with the error pending, which
        # the interpreter refuses (SystemError) even in a release build.
        import importlib.util
        spec = importlib.util.find_spec("orvelle.core.freeze")

        class Watched(type(spec)):
            def __getattribute__(self, name):
                return super().__getattribute__(name)

        spec.__class__ = Watched
        try:
            importlib.util.module_from_spec(spec)
        except BaseException as exc:
            failures.append(type(exc).__name__)
        report(full=register(hook) < 0 and taken < 1000, failures=failures,
               registered="orvelle.core.freeze" in sys.modules)
    """)
    assert got == {"full": True, "failures": ["ImportError"] * 3, "registered": False}


# Host code that removes TYPE_CHECKING from the namespace right after the
# import statement bound it: a failing dict watcher (from _testcapi) on the
# module's namespace calls sys.unraisablehook as the next name is bound.
# The look-up of `if TYPE_CHECKING:` then fails as a global's look-up does.
TYPE_CHECKING_REMOVED = """
import gc, typing, _testcapi
watcher = _testcapi.add_dict_watcher(1)  # its callback fails
watched = []


def hook(unraisable):
    for ns in watched:
        if "TYPE_CHECKING" in ns:
            _testcapi.unwatch_dict(watcher, ns)
            watched.remove(ns)
            del ns["TYPE_CHECKING"]


class Typing(type(typing)):
    def __getattribute__(self, name):
        for ns in gc.get_objects():
            if (type(ns) is dict and ns.get("__name__") == "orvelle.core.freeze"
                    and ns not in watched):
                _testcapi.watch_dict(watcher, ns)
                watched.append(ns)
        return super().__getattribute__(name)


sys.unraisablehook = hook
typing.__class__ = Typing
try:
    {load}
except BaseException as exc:
    failure = failure_at(exc, {path!r})
else:
    failure = None
report(failure=failure)
"""


def test_a_global_removed_by_host_code_fails_its_look_up_at_exec():
    pytest.importorskip("_testcapi")
    got = {
        impl: child(TYPE_CHECKING_REMOVED.format(load=load, path=path))
        for impl, (load, path) in LOAD_AS_THE_MODULE.items()
    }
    want = [
        "NameError",
        "name 'TYPE_CHECKING' is not defined",
        [statement_line("if TYPE_CHECKING:")],
    ]
    assert got["rendering"]["failure"] == want
    assert got["extension"]["failure"] == want


# `from typing import TYPE_CHECKING, Any` with a `typing` package in
# sys.modules that lacks Any, and a finder that has typing.Any: as the
# interpreter's import does, the start-up imports the submodule for the
# missing name and binds it.
SUBMODULE_FOR_A_MISSING_NAME = """
import importlib.abc, importlib.machinery, types

fake = types.ModuleType("typing")
fake.__path__ = []
fake.TYPE_CHECKING = False
sys.modules["typing"] = fake


class Finder(importlib.abc.MetaPathFinder, importlib.abc.Loader):
    def find_spec(self, name, path=None, target=None):
        if name == "typing.Any":
            return importlib.machinery.ModuleSpec(name, self)
        return None

    def create_module(self, spec):
        return None

    def exec_module(self, module):
        pass


sys.meta_path.insert(0, Finder())
{load}
report(any_is_the_submodule=module.Any is sys.modules.get("typing.Any"))
"""


def test_a_missing_name_that_a_submodule_gives_is_imported_at_exec():
    got = {
        impl: child(SUBMODULE_FOR_A_MISSING_NAME.format(load=load))
        for impl, (load, _) in LOAD_AS_THE_MODULE.items()
    }
    assert got == {impl: {"any_is_the_submodule": True} for impl in LOAD_AS_THE_MODULE}


def test_failed_builtins_look_up_fails_the_exec():
    # A key of sys.modules with the hash of "builtins", placed ahead of the
    # builtins entry in its probe sequence, makes every look-up of
    # "builtins" there compare with it and fail.  The first exec in a
    # process looks the builtins module up, and must stop with that error,
    # as the interpreter's own look-up raises it, without an entry and
    # without leaving the module behind; once the key is gone it works.
    got = child("""
        from orvelle_testing.doubles import CollidingKey, module_entries


        def refuse():
            raise ZeroDivisionError("no comparison")


        def failure_of(call):
            try:
                call()
            except Exception as exc:
                return [type(exc).__name__, str(exc), module_entries(exc)]


        spec = importlib.util.find_spec("orvelle.core.freeze")
        module = importlib.util.module_from_spec(spec)
        key = CollidingKey("builtins", refuse)
        builtins_module = sys.modules.pop("builtins")
        sys.modules[key] = None
        sys.modules["builtins"] = builtins_module
        key.armed = True
        look_up = failure_of(lambda: sys.modules.get("builtins"))
        exec_failure = failure_of(lambda: spec.loader.exec_module(module))
        key.armed = False
        registered = "orvelle.core.freeze" in sys.modules
        del sys.modules[key]
        import orvelle.core.freeze as m
        report(look_up=look_up, exec_failure=exec_failure,
               registered=registered, retried=callable(m.freeze))
    """)
    assert got["look_up"][:2] == ["ZeroDivisionError", "no comparison"]
    assert got["exec_failure"] == got["look_up"][:2] + [[]]
    assert got["registered"] is False
    assert got["retried"] is True


INTERPRETER_CHANGE = (
    "Interpreter change detected - this module can only "
    "be loaded into one interpreter per process."
)


@pytest.mark.parametrize(
    "config, message",
    [
        ("legacy", INTERPRETER_CHANGE),
        # No slot declares support for several interpreters, so the host
        # itself refuses an isolated one.
        ("isolated", None),
    ],
)
def test_second_interpreter_is_refused(config, message):
    got = child(f"""
        import _interpreters
        sys.path.insert(0, STANDINS)
        import orvelle.core.freeze as m
        interp = _interpreters.create(_interpreters.new_config({config!r}))
        try:
            attempts = [_interpreters.exec(interp, "import " + m.__name__)
                        for _ in range(2)]
        finally:
            _interpreters.destroy(interp)
        failures = [None if a is None else [a.type.__name__, a.msg]
                    for a in attempts]
        try:
            m.freeze()
        except TypeError as exc:
            still_refuses = str(exc)
        report(failures=failures, still_refuses=still_refuses,
               version=m._get_maskwright_version(),
               registered=sys.modules["orvelle.core.freeze"] is m)
    """)
    for failure in got["failures"]:
        assert failure is not None, "the second interpreter imported it"
        assert failure[0] == "ImportError"
        if message is not None:
            assert failure[1] == message
    assert got["still_refuses"] == compiled_count_error("freeze", 1, 0)
    assert got["version"] == [9, 35, 1]
    assert got["registered"] is True


def failed_binding(name):
    """Child code: an exec of the module that fails binding `name`.

    A namespace key that collides with the name and refuses comparison
    makes the binding fail; the child then holds `broken` (the module)
    and `failure` (the ZeroDivisionError).
    """
    return f"""
        spec = importlib.util.find_spec("orvelle.core.freeze")
        broken = importlib.util.module_from_spec(spec)


        class Collider:
            def __hash__(self):
                return hash({name!r})

            def __eq__(self, other):
                raise ZeroDivisionError("no comparison")


        broken.__dict__[Collider()] = None
        try:
            spec.loader.exec_module(broken)
        except ZeroDivisionError as exc:
            failure = exc
"""


def test_start_up_and_call_entries_at_one_line_stay_apart():
    # A namespace key that collides with "freeze" and refuses comparison
    # makes the binding of freeze fail at start-up (its def line); a later
    # call with a wrong argument count fails at the same line under the
    # label of freeze.
    got = child(
        failed_binding("freeze")
        + """
        start_up = failure
        # The failed exec takes back the registry entry it made.
        unregistered = "orvelle.core.freeze" not in sys.modules
        import orvelle.core.freeze as m
        calls = []
        for _ in range(2):
            try:
                m.freeze()
            except TypeError as exc:
                calls.append(exc)


        from orvelle_testing.doubles import tracebacks


        def located(exc, label):
            return next(tb for tb in tracebacks(exc)
                        if tb.tb_frame.f_code.co_name == label)


        init_tb = located(start_up, "init orvelle.core.freeze")
        call_tbs = [located(c, "orvelle.core.freeze.freeze") for c in calls]
        report(fresh=m is not broken,
               unregistered=unregistered,
               init=entries(start_up)[-2:],
               calls=[entries(c)[-1] for c in calls],
               message=str(calls[0]),
               init_code_line=init_tb.tb_frame.f_code.co_firstlineno,
               distinct=init_tb.tb_frame.f_code
               is not call_tbs[0].tb_frame.f_code,
               reused=call_tbs[0].tb_frame.f_code
               is call_tbs[1].tb_frame.f_code)
    """
    )
    assert got["fresh"] is True
    assert got["unregistered"] is True
    # The start-up entry sits just outside the frame of the failing __eq__.
    def_line = function("freeze").lineno
    assert got["init"][0] == [INIT, SOURCE, def_line]
    assert got["init"][1][0] == "__eq__"
    assert got["calls"] == [[FREEZE, SOURCE, def_line]] * 2
    assert got["message"] == compiled_count_error("freeze", 1, 0)
    assert got["init_code_line"] == def_line
    assert got["distinct"] is True
    assert got["reused"] is True


@pytest.mark.parametrize(
    "name, line",
    [
        ("freeze", function("freeze").lineno),
        ("_get_maskwright_version", function("_get_maskwright_version").lineno),
        # __test__ has no statement of its own; it is bound at the docstring.
        ("__test__", TREE.body[0].lineno),
    ],
)
def test_failed_binding_of_a_published_name_is_located(name, line):
    # A namespace key that collides with the name and refuses comparison
    # makes binding that name fail; the entry names the binding's line.
    got = child(
        failed_binding(name)
        + f"""
        import orvelle.core.freeze as m
        report(init=[e for e in entries(failure) if e[0] == {INIT!r}],
               fresh=m is not broken and callable(m.freeze))
    """
    )
    assert got["init"] == [[INIT, SOURCE, line]]
    assert got["fresh"] is True
