"""Where failures are reported: the traceback entries of the module.

The extension adds one entry per failing unit, named like a function of
src/orvelle/core/freeze.py at the line of the failing statement, so its
tracebacks read like those of the Python rendering.  Every scenario of the
catalogue runs against both implementations.
"""

import json
import textwrap
import traceback

import pytest
from orvelle_testing import differences
from orvelle_testing.doubles import (
    innermost_code,
    module_entries,
    module_frames,
    tracebacks,
)
from orvelle_testing.interpreter import needs_extension
from orvelle_testing.package import run_python
from orvelle_testing.scenarios import BY_NAME, FREEZE, SCENARIOS
from orvelle_testing.source import ROOT, SOURCE, TEXT_LINES, code
from orvelle_testing.worlds import Env

import orvelle.core.freeze as extension


def induce(env, monkeypatch, name):
    """Runs the scenario `name`; the exception it raised."""
    scenario = BY_NAME[name]
    call = scenario.install(env, monkeypatch)
    with pytest.raises(BaseException) as excinfo:
        call()
    return excinfo.value


def outcome(exc):
    return type(exc), str(exc), tuple(module_entries(exc))


@pytest.mark.parametrize("scenario", SCENARIOS, ids=str)
def test_failure_is_reported_at_its_line(ext_env, monkeypatch, scenario):
    exc = induce(ext_env, monkeypatch, scenario.name)
    assert outcome(exc) == (scenario.error, scenario.message, scenario.entries)


@pytest.mark.parametrize("impl", ["rendering"], indirect=True)
@pytest.mark.parametrize("scenario", SCENARIOS, ids=str)
def test_rendering_fails_alike(env, monkeypatch, scenario):
    # The rendering's frames name the same lines: its functions are the
    # statements the extension's entries point at.
    exc = induce(env, monkeypatch, scenario.name)
    want = differences.rendering_outcome(scenario)
    if not differences.COMPREHENSIONS_INLINED and differences.from_comprehension(
        want[2]
    ):
        got = outcome(exc)
        assert got[:2] == want[:2]
        assert differences.comprehension_entries_match(got[2], want[2]), (
            got[2],
            want[2],
        )
    else:
        assert outcome(exc) == want


@pytest.mark.parametrize("scenario", [s for s in SCENARIOS if s.outside], ids=str)
def test_outside_frames_stay_below_the_module_entry(ext_env, monkeypatch, scenario):
    exc = induce(ext_env, monkeypatch, scenario.name)
    codes = [tb.tb_frame.f_code for tb in tracebacks(exc)]
    inner = [i for i, c in enumerate(codes) if c.co_filename == SOURCE][-1]
    # The outside object's own frames come after the innermost entry, and
    # the raising function's frame is last.
    assert all(c.co_filename != SOURCE for c in codes[inner + 1 :])
    assert len(codes) > inner + 1
    assert innermost_code(exc) is type(ext_env).fail.__code__


def test_a_raising_callee_follows_the_entry_at_once(ext_env, monkeypatch):
    exc = induce(ext_env, monkeypatch, "get_pdk_raises")
    codes = [tb.tb_frame.f_code for tb in tracebacks(exc)]
    [entry] = [i for i, c in enumerate(codes) if c.co_filename == SOURCE]
    assert codes.index(type(ext_env).fail.__code__) == entry + 1
    assert entry + 1 == len(codes) - 1


def test_warnings_before_a_failing_one_were_logged(ext_env, monkeypatch):
    induce(ext_env, monkeypatch, "logger_warning_raises")
    assert ext_env.logger.warnings == ["a: 1"]


def entry_frame(exc):
    [frame] = module_frames(exc)
    return frame


@pytest.mark.parametrize(
    ("first", "second"),
    [
        ("unknown_cell", "unknown_cell"),
        ("get_pdk_raises", "get_pdk_missing"),
        ("flatten_raises", "flatten_gives_none"),
        ("two_arguments", "cell_name_twice"),
    ],
)
def test_one_code_object_per_label_and_line(ext_env, monkeypatch, first, second):
    one = entry_frame(induce(ext_env, monkeypatch, first)).f_code
    other = entry_frame(induce(ext_env, monkeypatch, second)).f_code
    assert one is other


@needs_extension
def test_every_entry_keeps_its_code_object_over_all_steps(monkeypatch):
    # The process keeps one code object per line and label, found again by
    # a search among all of them: a second round over every failing step
    # meets the first round's objects, whatever order they were made in.
    def entry_codes():
        codes = {}
        for scenario in SCENARIOS:
            with monkeypatch.context() as patch:
                exc = induce(Env(extension, patch), patch, scenario.name)
            codes[scenario.name] = [frame.f_code for frame in module_frames(exc)]
        return codes

    first = entry_codes()
    second = entry_codes()
    assert len({id(c) for codes in first.values() for c in codes}) > 10
    made_again = [
        name
        for name, codes in first.items()
        if len(codes) != len(second[name])
        or any(a is not b for a, b in zip(codes, second[name]))
    ]
    assert made_again == []


# _testcapi's code watcher 2 fails on every new code object, which the host
# reports through sys.unraisablehook: host code run while the extension makes
# an entry's code object.  Once, that code fails at the same place (which
# caches its own code object first) and drops the traceback of the
# exception the entry is being made for.
HOST_CODE_WHILE_CODE_IS_MADE = textwrap.dedent("""
    import json, sys, _testcapi
    import orvelle.core.freeze as m
    from orvelle_testing.doubles import (innermost_code, module_entries,
                                         module_frames)

    outer = LookupError("outer")
    armed = []
    inner = []

    def get_pdk():
        if armed == ["outer"]:
            raise outer
        raise LookupError("inner")

    def hook(unraisable):
        if armed == ["outer"]:
            armed[:] = ["inner"]
            outer.__traceback__ = None
            try:
                m.freeze("c")
            except LookupError as exc:
                inner.append(exc)

    m.get_pdk = get_pdk
    sys.unraisablehook = hook
    watcher = _testcapi.add_code_watcher(2)
    armed.append("outer")
    try:
        m.freeze("c")
    except LookupError as exc:
        got = exc
    _testcapi.clear_code_watcher(watcher)
    armed.clear()
    try:
        m.freeze("c")
    except LookupError as exc:
        later = exc
    [inner] = inner
    codes = [module_frames(e)[0].f_code for e in (got, inner, later)]
    print(json.dumps({
        "entries": [module_entries(e) for e in (got, inner, later)],
        "innermost": [innermost_code(e) is get_pdk.__code__
                      for e in (got, inner, later)],
        "one_code": codes[0] is codes[1] is codes[2],
    }))
""")


@needs_extension
def test_host_code_run_while_an_entry_code_object_is_made():
    got = json.loads(run_python(HOST_CODE_WHILE_CODE_IS_MADE).stdout)
    entries = [list(e) for e in BY_NAME["get_pdk_raises"].entries]
    assert got == {"entries": [entries] * 3, "innermost": [True] * 3, "one_code": True}


def test_code_objects_differ_by_line_and_label(ext_env, monkeypatch):
    exc = induce(ext_env, monkeypatch, "missing_library")
    codes = [frame.f_code for frame in module_frames(exc)]
    unknown = entry_frame(induce(ext_env, monkeypatch, "unknown_cell"))
    assert len({id(c) for c in [*codes, unknown.f_code]}) == 3
    # An entry is not the code object the function shows for inspection.
    assert extension.freeze.__code__ not in codes


def test_live_tracebacks_never_share_an_entry_frame(ext_env, monkeypatch):
    # Failures whose tracebacks are alive at once each get a frame of their
    # own, even at the same label and line.
    kept = [induce(ext_env, monkeypatch, "unknown_cell") for _ in range(3)]
    frames_kept = [entry_frame(exc) for exc in kept]
    assert len({id(frame) for frame in frames_kept}) == 3
    expected = BY_NAME["unknown_cell"].entries
    assert [tuple(module_entries(exc)) for exc in kept] == [expected] * 3


def test_entry_frames_run_in_the_module_namespace(ext_env, monkeypatch):
    frame = entry_frame(induce(ext_env, monkeypatch, "unknown_cell"))
    assert frame.f_globals is vars(extension)
    assert frame.f_code.co_qualname == FREEZE


def test_formatted_traceback_shows_the_source_line(ext_env, monkeypatch):
    monkeypatch.chdir(ROOT)
    exc = induce(ext_env, monkeypatch, "unknown_cell")
    [(label, line)] = BY_NAME["unknown_cell"].entries
    text = "".join(traceback.format_exception(exc))
    assert (
        f'File "{SOURCE}", line {line}, in {label}\n'
        f"    {TEXT_LINES[line - 1].strip()}\n"
    ) in text
    assert text.endswith("FileNotFoundError: Cell unknown not found in PDK testpdk\n")


def reported_lines():
    """Every (label, line) the catalogue's scenarios report."""
    return sorted({entry for s in SCENARIOS for entry in s.entries})


@needs_extension
@pytest.mark.parametrize(("label", "line"), reported_lines())
def test_reported_line_is_a_line_of_the_function(label, line):
    # Each line an entry names is one the rendering's function of that
    # label runs (or its def line).
    name = label.rsplit(".", 1)[1]
    lines = {ln for _, _, ln in code(name).co_lines()}
    assert line in lines
    assert line in {ln for _, _, ln in getattr(extension, name).__code__.co_lines()}


@needs_extension
def test_the_catalogue_covers_every_step_of_the_rendering():
    # Every line of the rendering's functions at which a statement can
    # fail is reported by some scenario; the rest are listed with the
    # reason why none can.
    reported = set(reported_lines())
    for name in ("freeze", "_get_maskwright_version"):
        label = f"{extension.__name__}.{name}"
        lines = differences.compiled_lines(name)
        missing = {ln for ln in lines if (label, ln) not in reported}
        assert missing == UNREPORTED[name], (name, sorted(missing))


def _unreported():
    from orvelle_testing import source

    # Lines that no outside object can make fail: the lines that only run
    # out of memory (the list of warnings, the version triple), the
    # message texts, the loop header over a list, the returns and the
    # probe's own try/except.  (The message of an unknown cell reads the
    # PDK's name, which can fail.)
    freeze = {
        source.node_line(
            "warnings = [f'{k}: {v}' for k, v in "
            "sax.flatten_dict(net.get('warnings', {}), "
            "sep=' ').items()]"
        ),
        source.statement_line('msg = f"Cell {cell_name} is alreay'),
        source.statement_line('msg = f"Cell {cell_name} has no'),
        source.statement_line("for warning in warnings:"),
        source.statement_line("return netlist"),
    }
    probe = {
        source.function("_get_maskwright_version").lineno,
        source.statement_line("try:"),
        source.statement_line("except (ValueError, IndexError"),
        source.statement_line("return (0, 0, 0)"),
        source.statement_line("return (major, minor, patch)"),
    }
    return {"freeze": freeze, "_get_maskwright_version": probe}


UNREPORTED = _unreported()
