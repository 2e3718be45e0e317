"""Property-based checks of freeze against hostile outside objects.

Hypothesis draws a scenario: for each outside object the extension meets
(the PDK, its cells and name, the cell function and its __module__, the
cell, get_netlist, the netlist and its get, sax.flatten_dict, its result,
the result's items, log, the logger and maskwright.__version__) it picks
ordinary behaviour, an odd type, an exception of any class, a mutation of
what the extension is iterating, or a call of freeze from inside.  Every
scenario must end in a six-key dictionary or an exception that is not a
SystemError, leave the caller's handled exception alone, keep no memory,
and, where the two are meant to agree, end like the Python rendering.

A scenario is plain data, so Hypothesis prints it readably when shrinking;
HostileWorld (orvelle_testing.worlds) turns it into fresh doubles for each
run.
"""

import gc
import os
import sys

import pytest
from hypothesis import HealthCheck, event, example, given, settings
from hypothesis import strategies as st
from orvelle_testing import differences
from orvelle_testing.doubles import module_entries
from orvelle_testing.interpreter import (
    FREE_THREADED,
    NO_LEAK_MEASURE,
    require_extension,
)
from orvelle_testing.scenarios import AT_WALK, FREEZE, SECTIONS
from orvelle_testing.source import rendering
from orvelle_testing.worlds import ERRORS, ODD_TEXTS, HostileWorld

import orvelle.core.freeze as extension

# Minutes of the suite's time: left out of the fast loop, pytest -m "not slow".
pytestmark = pytest.mark.slow

# Every test here needs the compiled extension.
require_extension()

EXAMPLES = int(os.environ.get("ORVELLE_FUZZ_EXAMPLES", "300"))
FUZZ = settings(
    max_examples=EXAMPLES,
    deadline=None,
    derandomize=True,
    database=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)


class Marker(Exception):
    """The exception the caller is handling while it calls freeze."""


# --- strategies ------------------------------------------------------------
# Each outside object behaves ordinarily most of the time, so that the
# examples reach the later steps of freeze as often as its early refusals.


def mostly(ordinary, *others, weight=12):
    """`ordinary` about `weight` times as often as each of the others.

    (st.one_of would treat repeated branches as one.)"""
    choices = [st.just(ordinary)] * weight + list(others)
    return st.sampled_from(range(len(choices))).flatmap(lambda index: choices[index])


errors = st.sampled_from(sorted(ERRORS))
raising = st.tuples(st.just("raise"), errors)
# Characters of each width a str can store: texts joined from parts of
# different widths take different routes.
words = st.text(alphabet="abc019 .+-_\xe9\u20ac\U0001d11e", max_size=6)
texts = mostly(
    "text", st.integers(-3, 2**70), st.sampled_from(ODD_TEXTS), raising, weight=3
).flatmap(lambda kind: words if kind == "text" else st.just(kind))
truths = st.one_of(st.booleans(), st.sampled_from([0, 1, "bad-bool"]), raising)

call_styles = mostly(
    ("pos", "c"),
    st.tuples(
        st.sampled_from(["pos", "kw", "pos+kw"]),
        st.sampled_from(["c", "wide\U0001d11e"]),
    ),
    st.tuples(
        st.sampled_from(["pos", "kw", "pos+kw", "two", "dup"]),
        st.sampled_from(["nope", "n\xf3pe\u20ac", "substr", "None", 5]),
    ),
    st.just(("none", None)),
    weight=24,
)
get_pdks = mostly(
    "ok", st.sampled_from(["None", "reenter", "missing", "fresh"]), raising
)
cells_kinds = mostly(
    "dict",
    st.sampled_from(["dictsub", "list", "losing", "missing", "None"]),
    raising,
    st.tuples(st.just("container"), truths, st.one_of(st.just("ok"), raising)),
)
modules = mostly(
    "tests.cells",
    st.sampled_from(["lib_picyml", "yaml-substr", "missing", "x_picyml.not"]),
    texts,
    st.tuples(st.just("endswith"), truths),
)
cell_funcs = mostly(
    "ok",
    st.sampled_from(
        [
            "not-callable",
            "reenter",
            "self-delete",
            "drop-log",
            "drop-sax",
            "version-change",
        ]
    ),
    raising,
)
cells = mostly("ok", st.sampled_from(["no-get-netlist", "reenter"]), raising)
section_values = st.one_of(
    st.sampled_from([{"a": 1}, {}, [1], 0, None, "s"]), texts.map(lambda t: ("text", t))
)
nets = st.fixed_dictionaries(
    {
        "kind": mostly(
            "dict",
            st.sampled_from(["dictsub", "None", "list"]),
            st.tuples(
                st.just("mapping"),
                st.sampled_from([None, *SECTIONS, "warnings"]),
                errors,
            ),
        ),
        "instances": mostly(
            "full", st.sampled_from(["empty", "missing", "bad-bool", "zero", "list"])
        ),
        "sections": st.dictionaries(
            st.sampled_from(SECTIONS[1:]), section_values, max_size=5
        ),
        "warnings": st.one_of(
            st.dictionaries(
                words,
                st.one_of(texts, st.dictionaries(words, texts, max_size=3)),
                min_size=1,
                max_size=4,
            ),
            st.sampled_from(["missing", "None", "list"]),
        ),
    }
)
item_specs = st.one_of(
    st.tuples(st.just("pair"), texts, texts),
    st.tuples(st.sampled_from(["list", "iter"]), texts, texts),
    st.tuples(st.just("length"), st.integers(0, 4)),
    st.just(("not-iterable",)),
    st.tuples(st.sampled_from(["raise-iter", "raise-next"]), errors),
)
flats = mostly(
    "real",
    st.just("None"),
    st.tuples(
        st.sampled_from(["dict", "dictsub"]),
        st.lists(st.tuples(words, texts), max_size=4),
    ),
    st.tuples(
        st.just("items"),
        st.one_of(
            st.sampled_from(
                ["list", "tuple", "generator", "iterator", "not-iterable", "missing"]
            ),
            raising,
        ),
        st.lists(item_specs, max_size=4),
    ),
    weight=3,
)
saxes = mostly("ok", st.sampled_from(["missing", "no-flatten"]), raising, weight=8)
logs = mostly(
    "ok",
    st.sampled_from(["missing", "no-warning", "reenter"]),
    raising,
    st.tuples(st.just("warning-raise"), st.integers(1, 3), errors),
    weight=8,
)
version_strings = st.lists(
    st.one_of(
        st.integers(0, 99).map(str),
        st.text(alphabet="0123456789rcdevabg+- ", max_size=4),
    ),
    max_size=5,
).map(".".join)
part_specs = st.one_of(
    version_strings, st.integers(-1, 40), st.tuples(st.just("bad-int"), errors)
)
versions = st.one_of(
    st.sampled_from(["9.35.1", "9.34.0", "9.33.9"]),
    version_strings,
    st.sampled_from(
        ["None", "substr", "missing-attr", "not-installed", "none-registry"]
    ),
    st.tuples(
        st.just("split"),
        st.sampled_from(["list", "tuple"]),
        st.lists(part_specs, max_size=4),
    ),
    raising,
)
scenarios = st.fixed_dictionaries(
    {
        "call": call_styles,
        "kwargs": st.dictionaries(
            st.sampled_from(["width", "length", "x"]), st.integers(), max_size=2
        ),
        "get_pdk": get_pdks,
        "cells": cells_kinds,
        "pdk_name": texts,
        "module": modules,
        "cell_func": cell_funcs,
        "cell": cells,
        "net": nets,
        "sax": saxes,
        "flat": flats,
        "log": logs,
        "version": mostly("9.35.1", versions, weight=3),
    }
)


# --- running a scenario ----------------------------------------------------


def outcome_while_handling(call, returned):
    """Calls `call` inside an except block; ("raised", type, message,
    module entries) or ("returned", returned(result)).  The exception being
    handled must be the same afterwards, and no failure may be a
    SystemError."""
    try:
        raise Marker
    except Marker as marker:
        try:
            result = call()
        except BaseException as exc:  # anything an outside object raised
            assert not isinstance(exc, SystemError), repr(exc)
            outcome = ("raised", type(exc), str(exc), tuple(module_entries(exc)))
        else:
            outcome = ("returned", returned(result))
        assert sys.exception() is marker
    assert sys.exception() is None
    return outcome


def netlist_keys(result):
    assert type(result) is dict, type(result)
    assert tuple(result) == SECTIONS
    return tuple(result)


def version_triple(result):
    assert type(result) is tuple and len(result) == 3
    assert all(type(part) is int for part in result)
    return result


def run(module, scenario):
    """One run: the outcome and the logged warnings."""
    with pytest.MonkeyPatch.context() as monkeypatch:
        world = HostileWorld(module, monkeypatch, scenario)
        try:
            outcome = outcome_while_handling(world.call, netlist_keys)
        finally:
            logged = world.logged
            world.dismantle()
    return outcome, logged


def binding_refusal(scenario):
    """How the binding of the drawn call refuses it, or None."""
    style, name = scenario["call"]
    if style in ("none", "two"):
        return "count"
    if style == "dup":
        return "multiple"
    if name in ("None", "substr", 5):
        return "type"
    return None


def as_extension(scenario, outcome):
    """The rendering's outcome as the extension words it: the listed
    differences of argument errors and unpacking texts applied."""
    refusal = binding_refusal(scenario)
    if refusal is not None:
        assert outcome[:2] == ("raised", TypeError), outcome
        assert outcome[3] == differences.RENDERING_BINDING_ENTRIES[refusal]
        given = {"none": 0, "two": 2}.get(scenario["call"][0], 1)
        message, entries = differences.extension_binding(refusal, given, outcome[2])
        return ("raised", TypeError, message, entries)
    if outcome[0] == "raised" and outcome[1] in (TypeError, ValueError):
        compiled = differences.compiled_unpack_message(outcome[2])
        if compiled is not None:
            return (*outcome[:2], compiled, outcome[3])
    return outcome


# Neither count measures leaks on a free-threaded build (NO_LEAK_MEASURE).
DEBUG_BUILD = hasattr(sys, "gettotalrefcount") and not FREE_THREADED
# Under the system allocator (memory checkers) blocks are not counted.
COUNTS_BLOCKS = sys.getallocatedblocks() > 0 and not FREE_THREADED
# Release builds: the blocks of one example in this many, since each
# measurement needs a full collection.
BLOCK_SAMPLE = 5
_examples = {"freeze": 0, "probe": 0}


def references():
    # Exact: freelists hold objects without references.
    return sys.gettotalrefcount()


def blocks():
    # The full collection also empties the freelists, which would
    # otherwise fill up over the first runs of an example.
    gc.collect()
    return sys.getallocatedblocks()


# Repeated runs of one scenario after warm-up: a leak of one block or
# reference per call grows a batch by at least REPEATS.
WARMUP = 3
REPEATS = 12
BATCHES = 3


def assert_keeps_nothing(call, kind):
    _examples[kind] += 1
    if DEBUG_BUILD:
        assert_batches_keep_nothing(call, references)
    elif COUNTS_BLOCKS and _examples[kind] % BLOCK_SAMPLE == 1:
        assert_batches_keep_nothing(call, blocks)


def batch_growth(call, measure):
    """What `measure` gains over each batch of REPEATS calls, after WARMUP
    calls, the collector off meanwhile; up to BATCHES batches."""
    # A run leaves no cycles (HostileWorld.dismantle), so nothing needs to be
    # collected between the runs.
    gc.disable()
    try:
        for _ in range(WARMUP):
            call()
        for _ in range(BATCHES):
            before = measure()
            for _ in range(REPEATS):
                call()
            yield measure() - before
    finally:
        gc.enable()


def assert_batches_keep_nothing(call, measure):
    growth = []
    for grown in batch_growth(call, measure):
        growth.append(grown)
        if grown < REPEATS // 2:
            return
    raise AssertionError(f"{measure.__name__} kept per batch: {growth}")


# Everything ordinary; the version probe's test varies only the version.
ORDINARY = {
    "call": ("pos", "c"),
    "kwargs": {},
    "get_pdk": "ok",
    "cells": "dict",
    "pdk_name": "p",
    "module": "tests.cells",
    "cell_func": "ok",
    "cell": "ok",
    "net": {"kind": "dict", "instances": "full", "sections": {}, "warnings": "missing"},
    "sax": "ok",
    "flat": "real",
    "log": "ok",
    "version": "9.35.1",
}


# Keys swapped during the walk, in the flattened warnings and in a dict the
# module is handed: the dict iterator then meets an extra key.
SWAPS = [
    dict(ORDINARY, flat=("dict", [("a", "swap"), ("b", "x")])),
    dict(
        ORDINARY, net=dict(ORDINARY["net"], warnings={"a": "x", "b": "swap", "c": "y"})
    ),
]


@FUZZ
@given(scenarios)
@example(SWAPS[0])
@example(SWAPS[1])
def test_freeze_survives_hostile_outside_objects(scenario):
    outcome, logged = run(extension, scenario)
    expected, expected_log = run(rendering, scenario)
    # Shown by --hypothesis-show-statistics: how the examples ended.
    ending = outcome[1].__name__ if outcome[0] == "raised" else "a netlist"
    event(f"{outcome[0]} {ending}")
    assert outcome == as_extension(scenario, expected)
    assert logged == expected_log
    assert_keeps_nothing(lambda: run(extension, scenario), "freeze")


@pytest.mark.parametrize("scenario", SWAPS)
def test_swapped_keys_are_refused_as_the_rendering_refuses_them(scenario):
    # A key is deleted and another inserted while a value is formatted: the
    # size is the same, but the dict iterator meets one item more than the
    # dict held, and both stop there.
    outcome, logged = run(extension, scenario)
    plain, plain_log = run(rendering, scenario)
    assert plain == (
        "raised",
        RuntimeError,
        "dictionary keys changed during iteration",
        ((FREEZE, AT_WALK),),
    )
    assert outcome == plain
    assert logged == plain_log == []


# Why the counts are not taken on a free-threaded build (NO_LEAK_MEASURE):
# there they grow for the rendering too, plain Python code, in the
# scenarios whose dicts change while they are walked.  With the GIL they
# stay put for it.
def plain_measure():
    if hasattr(sys, "gettotalrefcount"):
        return references
    if sys.getallocatedblocks() == 0:
        pytest.skip("this interpreter counts neither blocks nor references")
    return blocks


@pytest.mark.skipif(FREE_THREADED, reason=NO_LEAK_MEASURE)
@pytest.mark.parametrize("scenario", SWAPS)
def test_the_counts_stay_put_for_plain_python_code(scenario):
    assert_batches_keep_nothing(lambda: run(rendering, scenario), plain_measure())


@pytest.mark.skipif(
    not FREE_THREADED, reason="the counts grow so only on a free-threaded build"
)
@pytest.mark.parametrize("scenario", SWAPS)
def test_the_counts_grow_for_plain_python_code_without_the_gil(scenario):
    # By as much in every batch after the first, which may also shrink
    # when memory freed late is given back.
    growth = list(batch_growth(lambda: run(rendering, scenario), plain_measure()))
    assert min(growth[1:]) >= REPEATS // 2, growth


@FUZZ
@given(versions)
def test_version_probe_survives_any_version(version):
    scenario = dict(ORDINARY, version=version)

    def probe(module):
        with pytest.MonkeyPatch.context() as monkeypatch:
            world = HostileWorld(module, monkeypatch, scenario)
            try:
                outcome = outcome_while_handling(
                    module._get_maskwright_version, version_triple
                )
            finally:
                world.dismantle()
        return outcome

    assert probe(extension) == probe(rendering)
    assert_keeps_nothing(lambda: probe(extension), "probe")
