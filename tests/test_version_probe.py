"""The layout-library version probe, _get_maskwright_version()."""

import importlib
import importlib.util
import sys
import threading
import traceback
import types

import pytest
from orvelle_testing.doubles import (
    CountingStr,
    Failure,
    Library,
    Part,
    Version,
    block_library,
    innermost_code,
    subclass_of,
)
from orvelle_testing.interpreter import needs_cpython_rules
from orvelle_testing.paths import READABLE_VERSIONS, UNREADABLE_VERSIONS
from orvelle_testing.source import rendering

import orvelle.core.freeze as extension


@pytest.fixture
def block(env, monkeypatch):
    """Removes the layout library; returns a maker of blockers."""

    def install(error=None):
        return block_library(monkeypatch, error)

    return install


@pytest.fixture
def probe(env):
    return env.module._get_maskwright_version


@pytest.fixture
def fallback(env):
    """The shared (0, 0, 0) returned for an unreadable version."""
    return env.fallback()


def raise_error(error):
    raise error


@pytest.mark.parametrize(("text", "triple"), READABLE_VERSIONS)
def test_version_string_is_parsed(env, probe, fallback, text, triple):
    env.maskwright.__version__ = text
    result = probe()
    assert result == triple
    assert type(result) is tuple
    assert [type(n) for n in result] == [int, int, int]
    assert result is not fallback


@pytest.mark.parametrize("version", UNREADABLE_VERSIONS)
def test_unreadable_version_gives_the_shared_fallback(env, probe, fallback, version):
    env.maskwright.__version__ = version
    result = probe()
    assert result == (0, 0, 0)
    assert result is fallback


def test_missing_version_attribute_gives_the_fallback(env, probe, fallback):
    del env.maskwright.__version__
    assert probe() is fallback


def test_fallback_is_the_same_object_each_time(env, probe):
    env.maskwright.__version__ = ""
    first = probe()
    env.maskwright.__version__ = None
    second = probe()
    assert first == (0, 0, 0)
    assert first is second


def test_successive_calls_give_equal_new_triples(env, probe):
    first, second = probe(), probe()
    assert first == second == (9, 35, 1)
    assert first is not second


def test_version_is_read_on_every_call(env, probe):
    assert probe() == (9, 35, 1)
    env.maskwright.__version__ = "9.33.2"
    assert probe() == (9, 33, 2)
    del env.maskwright.__version__
    assert probe() == (0, 0, 0)
    replacement = types.SimpleNamespace(__version__="11.1.1")
    sys.modules["maskwright"] = replacement
    assert probe() == (11, 1, 1)


@pytest.mark.parametrize(
    "text",
    [
        "9.35.1",
        "256.257.0",
        "-5.-6.0",
        "1000.2000.3000",
        str(10**40) + ".0.0",
    ],
)
def test_readings_share_the_numbers_int_shares(env, probe, monkeypatch, text):
    # int() gives the interpreter's one object for a small value and a new
    # object for a larger one each time, so successive readings of one
    # version string share exactly the small numbers.  The rendering, read
    # the same way, says which ones.
    monkeypatch.setattr(env.maskwright, "__version__", text)
    env.cell("c", {"instances": {"i0": 1}})

    def shared(read):
        first = read()
        env.module.freeze("c")
        readings = [first, read(), read()]
        return [
            [a is b for a, b in zip(earlier, later)]
            for earlier, later in zip(readings, readings[1:])
        ]

    assert shared(probe) == shared(rendering._get_maskwright_version)


def test_attribute_is_read_and_parsed_on_every_call(env, probe, monkeypatch):
    library = Library("9.35.1")
    monkeypatch.setitem(sys.modules, "maskwright", library)
    results = [probe() for _ in range(3)]
    assert library.reads == 3
    # A string seen before, another one, then the first one again.
    first = library.version
    library.version = "9.33.0"
    results.append(probe())
    library.version = first
    results.append(probe())
    library.version = "bad.0"
    results.extend([probe(), probe()])
    assert results == [(9, 35, 1)] * 3 + [(9, 33, 0), (9, 35, 1)] + [(0, 0, 0)] * 2
    assert results[0] is not results[1]
    assert results[-1] is results[-2]


# Each made by its own decoding, at run time, and held by nothing else.
VERSION_BYTES = [b"9.33.0", b"9.34.0", b"9.35.1"]


def test_a_version_string_made_where_a_freed_one_was_is_read_anew(env, probe):
    # The probe remembers the last string it parsed.  Once the library
    # drops that string, a new one of the same size is likely made at its
    # address; it is still parsed as what it says.
    for n in range(30):
        env.maskwright.__version__ = VERSION_BYTES[n % 3].decode()
        assert probe() == rendering._get_maskwright_version()
        del env.maskwright.__version__


def test_str_subclass_is_split_on_every_call(env, probe, monkeypatch):
    monkeypatch.setattr(CountingStr, "splits", 0)
    env.maskwright.__version__ = CountingStr("9.34.0")
    assert [probe(), probe()] == [(9, 34, 0), (9, 34, 0)]
    assert CountingStr.splits == 2


@pytest.mark.parametrize(
    ("parts", "triple"),
    [
        ([], (0, 0, 0)),
        (("9", "35", "2"), (9, 35, 2)),
        ([9, 34], (9, 34, 0)),
        ([True, False], (1, 0, 0)),
        (["9", "34", "1", "extra"], (9, 34, 1)),
        ("9", (9, 0, 0)),
        ("934", (9, 3, 4)),
        # Item access of their own, counting from the end.
        (
            subclass_of(
                list, __getitem__=lambda self, index: list.__getitem__(self, -1 - index)
            )(["1", "34", "9"]),
            (9, 34, 1),
        ),
        (
            subclass_of(
                tuple,
                __getitem__=lambda self, index: tuple.__getitem__(self, -1 - index),
            )(("1", "34", "9")),
            (9, 34, 1),
        ),
    ],
)
def test_any_object_with_split_is_accepted(env, probe, fallback, parts, triple):
    version = Version(parts)
    env.maskwright.__version__ = version
    result = probe()
    assert result == triple
    assert [type(n) for n in result] == [int, int, int]
    # Built from the defaults, not the fallback for unreadable versions.
    assert result is not fallback
    assert version.seps == ["."]


def test_patch_is_cut_at_plus_then_minus_by_method_calls(env, probe):
    # parts[2].split("+")[0] is a Part whose split("-") gives ["7"].
    env.maskwright.__version__ = Version(["9", "34", Part(None, ["7"])])
    assert probe() == (9, 34, 7)


@pytest.mark.parametrize(
    "error_type",
    [
        ValueError,
        IndexError,
        AttributeError,
        UnicodeError,
        type("SubIndexError", (IndexError,), {}),
        type("SubAttributeError", (AttributeError,), {}),
        type("Both", (ValueError, KeyError), {}),
    ],
)
def test_unreadable_errors_are_swallowed(env, probe, fallback, error_type):
    version = types.SimpleNamespace(
        split=lambda sep: raise_error(error_type("unreadable"))
    )
    env.maskwright.__version__ = version
    assert probe() is fallback


@pytest.mark.parametrize(
    "error_type",
    [
        KeyError,
        TypeError,
        LookupError,
        RuntimeError,
        Failure,
        ImportError,
        OverflowError,
        ZeroDivisionError,
    ],
)
def test_other_errors_pass_on_unchanged(env, probe, error_type):
    error = error_type("outside")
    version = types.SimpleNamespace(split=lambda sep: raise_error(error))
    env.maskwright.__version__ = version
    with pytest.raises(error_type) as excinfo:
        probe()
    assert excinfo.value is error
    assert innermost_code(excinfo.value) is raise_error.__code__


@pytest.mark.parametrize("pieces", [[], ()], ids=["list", "tuple"])
def test_empty_split_of_the_patch_gives_the_fallback(env, probe, fallback, pieces):
    # parts[2].split("+")[0].split("-") is empty: [0] raises IndexError.
    env.maskwright.__version__ = Version(["9", "34", Part(None, pieces)])
    assert probe() is fallback


@pytest.mark.parametrize(
    "version",
    [
        pytest.param(b"9.34.0", id="bytes"),
        pytest.param(Version([object()]), id="major"),
        pytest.param(Version(["9", [34]]), id="minor"),
        pytest.param(Version(["9", "34", Part(None, [object()])]), id="patch"),
    ],
)
def test_type_errors_pass_on(env, probe, version):
    env.maskwright.__version__ = version
    with pytest.raises(TypeError):
        probe()


def test_missing_library_raises_the_import_error(env, probe, block):
    blocker = block()
    with pytest.raises(ModuleNotFoundError) as excinfo:
        probe()
    assert excinfo.value.name == "maskwright"
    assert blocker.attempts == 1


def test_missing_library_fails_freeze(env, block):
    built = env.cell("c", {"instances": [1]})
    block()
    with pytest.raises(ModuleNotFoundError, match="maskwright"):
        env.module.freeze("c")
    assert built.options == []
    assert env.cell_calls == [("c", {})]


@pytest.mark.parametrize("error_type", [ValueError, AttributeError])
def test_unreadable_error_while_importing_gives_fallback(
    env, probe, fallback, block, error_type
):
    blocker = block(error_type("broken library"))
    assert probe() is fallback
    assert blocker.attempts == 1


def test_other_error_while_importing_passes_on(env, probe, block):
    error = Failure("broken library")
    block(error)
    with pytest.raises(Failure) as excinfo:
        probe()
    assert excinfo.value is error


def test_registered_module_is_used_unchanged(env, probe, block):
    blocker = block()
    sys.modules["maskwright"] = types.SimpleNamespace(__version__="9.36.4")
    assert probe() == (9, 36, 4)
    assert blocker.attempts == 0


def test_a_library_still_being_imported_by_another_thread_is_waited_for(
    env, probe, monkeypatch
):
    # The import statement waits for an entry whose module spec says it is
    # being initialised; only then is its version read.
    started, release = threading.Event(), threading.Event()

    class SlowLoader:
        def create_module(self, spec):
            return None

        def exec_module(self, module):
            module.__version__ = "9.0.0"
            started.set()
            release.wait()
            module.__version__ = "9.40.0"

    class Finder:
        def find_spec(self, name, path=None, target=None):
            if name != "maskwright":
                return None
            return importlib.util.spec_from_loader(name, SlowLoader())

    monkeypatch.delitem(sys.modules, "maskwright")
    monkeypatch.setattr(sys, "meta_path", [Finder(), *sys.meta_path])
    importer = threading.Thread(target=importlib.import_module, args=("maskwright",))
    importer.start()
    started.wait()
    results = []
    reader = threading.Thread(target=lambda: results.append(probe()))
    reader.start()
    reader.join(0.2)  # a reader that does not wait has read "9.0.0" by now
    release.set()
    importer.join()
    reader.join()
    assert results == [(9, 40, 0)]


class ModuleSpec:
    """A module spec whose _initializing runs `check` at each reading."""

    def __init__(self, check):
        self.check = check

    @property
    def _initializing(self):
        return self.check()


def replace_the_entry():
    sys.modules["maskwright"] = types.SimpleNamespace(__version__="9.36.4")
    return False


def import_a_missing_module():
    return importlib.import_module("orvelle_testing_no_such_module")


@pytest.mark.skipif(
    sys.version_info < (3, 13),
    reason="the import statement reads a module being initialised this way "
    "from CPython 3.13 on, the versions the extension is built for",
)
@pytest.mark.parametrize(
    ("check", "outcome"),
    [
        (lambda: False, (9, 35, 1)),
        (lambda: raise_error(Failure("reading _initializing")), Failure),
        pytest.param(
            import_a_missing_module, ModuleNotFoundError, marks=needs_cpython_rules
        ),
        pytest.param(replace_the_entry, (9, 36, 4), marks=needs_cpython_rules),
    ],
    ids=[
        "not initialising",
        "reading fails",
        "import error inside",
        "entry replaced meanwhile",
    ],
)
def test_the_initialising_check_on_every_call(env, probe, check, outcome):
    # What the import statement makes of the entry's module spec, read
    # again at each call.  A failure leaves no frame of importlib's own in
    # the traceback, as the import statement trims them from an ImportError.
    for _ in range(2):
        sys.modules["maskwright"] = env.maskwright
        env.maskwright.__spec__ = ModuleSpec(check)
        if isinstance(outcome, tuple):
            got = probe()
            # The import statement's own reading of the same entry is the
            # oracle: whether it reads a replaced entry again differs
            # between 3.13 releases.
            sys.modules["maskwright"] = env.maskwright
            env.maskwright.__spec__ = ModuleSpec(check)
            import maskwright as imported

            assert got == tuple(int(part) for part in imported.__version__.split("."))
            assert got in {outcome, (9, 35, 1)}
            continue
        with pytest.raises(outcome) as excinfo:
            probe()
        files = [frame.f_code.co_filename for frame, _ in traceback.walk_tb(excinfo.tb)]
        assert not [f for f in files if f.startswith("<frozen importlib")]


def test_none_in_the_registry_is_read_again_once_replaced(ext_env):
    # A blocked library fails (see test_interpreter_features); the next
    # call after the entry is replaced reads the new module.
    sys.modules["maskwright"] = None
    with pytest.raises(ModuleNotFoundError):
        extension._get_maskwright_version()
    ext_env.maskwright.__version__ = "9.36.4"
    sys.modules["maskwright"] = ext_env.maskwright
    assert extension._get_maskwright_version() == (9, 36, 4)


@pytest.mark.parametrize("version", ["", "9.34.0"])
def test_handled_exception_of_the_caller_is_left_alone(env, probe, version):
    env.maskwright.__version__ = version
    outer = Failure("being handled")
    try:
        raise outer
    except Failure:
        probe()
        assert sys.exception() is outer
        assert sys.exc_info()[1] is outer
        with pytest.raises(KeyError) as excinfo:
            raise KeyError("later")
        # The swallowed error never became the handled exception.
        assert excinfo.value.__context__ is outer
    probe()
    assert sys.exception() is None


def test_swallowed_error_leaves_no_trace(env, probe):
    env.maskwright.__version__ = ""
    probe()
    assert sys.exception() is None
    with pytest.raises(KeyError) as excinfo:
        raise KeyError("later")
    assert excinfo.value.__context__ is None


# A string just too long for the smallest limit the interpreter accepts,
# and one whose first piece passes the default limit.
THRESHOLD = sys.int_info.str_digits_check_threshold


@pytest.mark.parametrize(
    ("text", "digits", "tail", "limit"),
    [
        ("1" * (THRESHOLD + 1), THRESHOLD + 1, (0, 0), THRESHOLD),
        ("1" * 5000 + ".34.0", 5000, (34, 0), sys.get_int_max_str_digits()),
    ],
    ids=["threshold", "default"],
)
def test_the_digit_limit_in_force_decides_each_reading(
    env, probe, monkeypatch, text, digits, tail, limit
):
    # int() of a long piece depends on sys.set_int_max_str_digits, so the
    # same version string object is unreadable under the default limit
    # and parses once the limit is lifted; freeze asks for the option
    # only then.  The rendering, run on the same string and limits, says
    # what each reading gives.
    monkeypatch.setattr(env.maskwright, "__version__", text)
    built = env.cell("c", {"instances": {"i0": 1}})
    default = sys.get_int_max_str_digits()
    readings = []
    try:
        for each in (limit, 0, limit):
            sys.set_int_max_str_digits(each)
            got = probe()
            assert got == rendering._get_maskwright_version()
            readings.append(got)
            env.module.freeze("c")
        sys.set_int_max_str_digits(0)
        lifted = (int("1" * digits), *tail)
    finally:
        sys.set_int_max_str_digits(default)
    assert readings == [(0, 0, 0), lifted, (0, 0, 0)]
    assert built.options == [{}, {"on_multi_connect": "ignore"}, {}]
