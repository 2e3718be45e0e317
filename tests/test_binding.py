"""Argument handling and messages that only the extension has.

The Python rendering gets these from the interpreter, whose wording
differs; the extension writes its own.
"""

import itertools

import pytest
from orvelle_testing.doubles import Items, SubStr, block_library, vectorcall
from orvelle_testing.interpreter import require_extension

import orvelle.core.freeze as extension

# Every test here needs the compiled extension.
require_extension()


@pytest.fixture
def cell(ext_env, monkeypatch):
    """A cell "c"; get_pdk records that freeze went past its binding."""
    built = ext_env.cell("c", {"instances": {"i0": 1}})
    calls = []

    def get_pdk():
        calls.append(True)
        return ext_env.pdk

    monkeypatch.setattr(extension, "get_pdk", get_pdk)
    built.pdk_calls = calls
    return built


COUNT = "freeze() takes exactly 1 positional argument ({} given)"
MULTIPLE = "freeze() got multiple values for keyword argument 'cell_name'"


@pytest.mark.parametrize(
    ("args", "kwargs", "message"),
    [
        ((), {}, COUNT.format(0)),
        (("c", "d"), {}, COUNT.format(2)),
        (("c", "d", "e"), {}, COUNT.format(3)),
        (("c",), {"cell_name": "c"}, MULTIPLE),
        (("c",), {"width": 1, "cell_name": "c"}, MULTIPLE),
        ((), {"width": 1}, COUNT.format(0)),
        ((), {"cellname": "c", "cell_name_": "c"}, COUNT.format(0)),
        (("c", "d"), {"cell_name": "c"}, COUNT.format(2)),
        (("c", "d"), {"width": 1}, COUNT.format(2)),
        ((None, None), {}, COUNT.format(2)),
        ((None,), {"cell_name": None}, MULTIPLE),
    ],
)
def test_wrong_arguments_are_refused_before_anything_runs(cell, args, kwargs, message):
    with pytest.raises(TypeError) as excinfo:
        extension.freeze(*args, **kwargs)
    assert str(excinfo.value) == message
    assert cell.pdk_calls == []


@pytest.mark.parametrize(
    "name",
    [
        pytest.param("".join(["cell", "_name"]), id="equal-not-identical"),
        pytest.param(SubStr("cell_name"), id="str-subclass"),
    ],
)
def test_cell_name_keyword_is_matched_by_equality(ext_env, cell, name):
    result = extension.freeze(**{"width": 2, name: "c", "length": 3})
    assert result["instances"] == {"i0": 1}
    assert ext_env.cell_calls == [("c", {"width": 2, "length": 3})]


def test_keyword_matched_by_equality_still_collides(cell):
    name = "".join(["cell", "_name"])
    with pytest.raises(TypeError) as excinfo:
        extension.freeze("c", **{name: "c"})
    assert str(excinfo.value) == MULTIPLE


@pytest.mark.parametrize(
    ("args", "kwnames", "message"),
    [
        (("c", 2), (1,), "freeze() keywords must be strings"),
        ((2,), (1,), "freeze() keywords must be strings"),
        ((2, "c"), (b"cell_name", "cell_name"), "freeze() keywords must be strings"),
        (("c", 1, 2), ("width", None), "freeze() keywords must be strings"),
        (("c", "d", 2), (1,), COUNT.format(2)),
    ],
)
def test_keyword_names_must_be_strings(cell, args, kwnames, message):
    with pytest.raises(TypeError) as excinfo:
        vectorcall(extension.freeze, args, kwnames)
    assert str(excinfo.value) == message
    assert cell.pdk_calls == []


def test_c_level_call_with_keywords_binds_them(ext_env, cell):
    result = vectorcall(extension.freeze, (2, "c"), ("width", "cell_name"))
    assert result["instances"] == {"i0": 1}
    assert ext_env.cell_calls == [("c", {"width": 2})]


@pytest.mark.parametrize(
    ("args", "kwargs", "message"),
    [
        ((), {"x": 1}, "takes no keyword arguments"),
        ((1,), {"x": 1}, "takes no keyword arguments"),
        ((), {"a": 1, "b": 2}, "takes no keyword arguments"),
        ((1,), {}, "takes no arguments (1 given)"),
        ((None,), {}, "takes no arguments (1 given)"),
        ((1, 2, 3), {}, "takes no arguments (3 given)"),
    ],
)
def test_version_probe_takes_no_arguments(ext_env, monkeypatch, args, kwargs, message):
    # The body must not run: it would fail to import the library.
    blocker = block_library(monkeypatch)
    with pytest.raises(TypeError) as excinfo:
        extension._get_maskwright_version(*args, **kwargs)
    assert str(excinfo.value) == f"_get_maskwright_version() {message}"
    assert blocker.attempts == 0


TOO_MANY = "too many values to unpack (expected 2)"


@pytest.mark.parametrize(
    ("make", "message"),
    [
        pytest.param(lambda: ("a", "b", "c"), TOO_MANY, id="tuple-3"),
        pytest.param(lambda: ["a", "b", "c", "d"], TOO_MANY, id="list-4"),
        pytest.param(lambda: "abc", TOO_MANY, id="str-3"),
        pytest.param(lambda: iter("abc"), TOO_MANY, id="iterator-3"),
        pytest.param(itertools.count, TOO_MANY, id="endless"),
        pytest.param(lambda: ("a",), "need more than 1 value to unpack", id="tuple-1"),
        pytest.param(lambda: ["a"], "need more than 1 value to unpack", id="list-1"),
        pytest.param(lambda: "a", "need more than 1 value to unpack", id="str-1"),
        pytest.param(lambda: (), "need more than 0 values to unpack", id="tuple-0"),
        pytest.param(lambda: [], "need more than 0 values to unpack", id="list-0"),
        pytest.param(
            lambda: iter(()), "need more than 0 values to unpack", id="iterator-0"
        ),
    ],
)
def test_warning_items_must_unpack_into_two(ext_env, make, message):
    ext_env.cell("c", {"instances": [1]})
    ext_env.flatten_result = Items([("ok", 1), make(), ("late", 2)])
    with pytest.raises(ValueError) as excinfo:
        extension.freeze("c")
    assert str(excinfo.value) == message
    assert ext_env.logger.warnings == [] and ext_env.log_calls == 0


def test_item_that_cannot_be_iterated_is_a_type_error(ext_env):
    ext_env.cell("c", {"instances": [1]})
    ext_env.flatten_result = Items([3])
    with pytest.raises(TypeError, match="'int' object is not iterable"):
        extension.freeze("c")
