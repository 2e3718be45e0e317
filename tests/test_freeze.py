"""Behaviour of freeze(), run against the extension and its rendering."""

import sys
import types

import pytest
from orvelle_testing import differences
from orvelle_testing.doubles import (
    Cells,
    DictWithItems,
    EndsWith,
    Failure,
    Formats,
    FormattedStr,
    Items,
    KeywordName,
    MyStr,
    Net,
    ReplacesItsValue,
    SnoopingNet,
    SubStr,
    SuffixStr,
    innermost_code,
    module_entries,
    subclass_of,
)
from orvelle_testing.interpreter import CPYTHON_RULES, needs_cpython_rules
from orvelle_testing.scenarios import AT_WALK, FREEZE, SCENARIOS, SECTIONS
from orvelle_testing.worlds import Env

IGNORE = {"on_multi_connect": "ignore"}


def bracketed(text):
    """A value that formats as `text` followed by the format_spec in
    brackets, and whose str() is another text."""
    return Formats(lambda format_spec: f"{text}[{format_spec}]")


@pytest.fixture
def cell(env):
    """A cell "c" with one instance and no warnings."""
    return env.cell("c", {"instances": {"i0": "straight"}})


def nothing_logged(env):
    return env.logger.warnings == [] and env.log_calls == 0


# --- the returned netlist ---------------------------------------------------


def test_result_holds_six_sections_of_the_netlist(env):
    net = {
        "warnings": {"w": 1},
        "extra": 3,
        "nets": [1],
        "routes": {"r": 1},
        "placements": {"p": 1},
        "ports": {"o": 1},
        "connections": {"c": 1},
        "instances": {"i": 1},
    }
    env.cell("c", net)
    result = env.module.freeze("c")
    assert type(result) is dict
    assert result is not net
    assert tuple(result) == SECTIONS
    for key in SECTIONS:
        assert result[key] is net[key]


def test_missing_sections_are_new_distinct_empty_dicts(env):
    instances = {"i0": 1}
    env.cell("c", {"instances": instances})
    first = env.module.freeze("c")
    second = env.module.freeze("c")
    assert first["instances"] is second["instances"] is instances
    defaults = [r[k] for r in (first, second) for k in SECTIONS[1:]]
    assert all(type(d) is dict and d == {} for d in defaults)
    assert len({id(d) for d in defaults}) == len(defaults)


def test_netlist_that_is_not_a_dict_is_read_through_get(env):
    instances, ports = ["i0"], {"p": 1}
    net = Net({"instances": instances, "ports": ports})
    env.cell("c", net)
    result = env.module.freeze("c")
    assert [key for key, _ in net.calls] == [*SECTIONS, "warnings"]
    defaults = [default for _, default in net.calls]
    assert all(type(d) is dict and d == {} for d in defaults)
    assert len({id(d) for d in defaults}) == len(defaults)
    for (key, default), value in zip(net.calls, result.values()):
        expected = {"instances": instances, "ports": ports}.get(key, default)
        assert value is expected
    assert env.flatten_calls == [(defaults[-1], " ")]
    assert env.flatten_calls[0][0] is defaults[-1]


def test_netlist_dict_subclass_is_read_through_its_own_get(env):
    instances = ["from get"]
    keys = []

    def get(self, key, default, /):
        keys.append(key)
        return {"instances": instances}.get(key, default)

    net = subclass_of(dict, get=get)({"instances": ["held"], "ports": {"p": 1}})
    env.cell("c", net)
    result = env.module.freeze("c")
    assert keys == [*SECTIONS, "warnings"]
    assert result["instances"] is instances
    assert result["ports"] == {}


def test_the_result_is_never_seen_half_made(env):
    # Host code inside a get may look for the result through the garbage
    # collector.  As the rendering's dict display does, freeze makes the
    # dict only once every section is in hand.  The sections are lists,
    # which the collector tracks, and so would track a dict holding one.
    sections = {key: [key] for key in SECTIONS}
    net = SnoopingNet(sections)
    env.cell("c", net)
    result = env.module.freeze("c")
    # Only the warnings are read after the dict is made; the double finds
    # it then, complete.
    assert net.seen == [("warnings", sorted(SECTIONS))]
    assert list(net.handed) == [*SECTIONS, "warnings"]
    assert all(result[key] is sections[key] for key in SECTIONS)


# --- refusals ---------------------------------------------------------------


@pytest.mark.parametrize(
    ("pdk_name", "text"),
    [
        ("testpdk", "testpdk"),
        (42, "42"),
        (bracketed("named"), "named[]"),
        (FormattedStr("sub"), "formatted sub"),
    ],
)
def test_unknown_cell_is_refused_with_the_pdk_name(env, cell, pdk_name, text):
    env.pdk.name = pdk_name
    with pytest.raises(FileNotFoundError) as excinfo:
        env.module.freeze("nope")
    assert excinfo.value.args == (f"Cell nope not found in PDK {text}",)
    assert env.cell_calls == [] and cell.options == []
    assert nothing_logged(env)


@pytest.mark.parametrize("member", [False, True])
def test_the_cell_container_decides_membership(env, cell, member):
    env.pdk.cells = Cells(env.pdk.cells, member=member)
    if member:
        assert env.module.freeze("c")["instances"] == {"i0": "straight"}
    else:
        with pytest.raises(FileNotFoundError, match="^Cell c not found"):
            env.module.freeze("c")


@pytest.mark.parametrize(
    ("methods", "built"),
    [
        pytest.param({"__contains__": lambda self, name: False}, None, id="contains"),
        pytest.param(
            {"__getitem__": lambda self, name: dict.__getitem__(self, "other")},
            "other",
            id="getitem",
        ),
    ],
)
def test_a_dict_subclass_of_cells_decides_by_its_own_methods(env, methods, built):
    env.cell("c", {"instances": {"i": 1}})
    env.cell("other", {"instances": {"i": 2}})
    env.pdk.cells = subclass_of(dict, **methods)(env.pdk.cells)
    if built is None:
        with pytest.raises(FileNotFoundError, match="^Cell c not found"):
            env.module.freeze("c")
    else:
        assert env.module.freeze("c")["instances"] == {"i": 2}
    assert [name for name, _ in env.cell_calls] == ([] if built is None else [built])


@pytest.mark.parametrize(
    "module_name",
    [
        "pdk_picyml",
        "_picyml",
        "lib.cells_picyml",
    ],
)
def test_yaml_cell_is_refused_and_not_called(env, module_name):
    built = env.cell("c", {"instances": {"i": 1}}, module_name=module_name)
    with pytest.raises(RuntimeError) as excinfo:
        env.module.freeze("c")
    assert excinfo.value.args == ("Cell c is alreay a YAML cell.",)
    assert env.cell_calls == [] and built.options == []
    assert nothing_logged(env)


@pytest.mark.parametrize(
    "module_name",
    [
        "lib_picyml.cells",
        "_picyml_cells",
        "picyml",
        "pdk_picyml.",
        "pdk_PICYML",
    ],
)
def test_module_name_containing_the_yaml_suffix_elsewhere_passes(env, module_name):
    env.cell("c", {"instances": {"i": 1}}, module_name=module_name)
    assert env.module.freeze("c")["instances"] == {"i": 1}
    assert env.cell_calls == [("c", {})]


@pytest.mark.parametrize(
    ("make", "refused"),
    [
        pytest.param(lambda: SuffixStr("tests.cells"), True, id="str-subclass"),
        pytest.param(lambda: EndsWith(1), True, id="one"),
        pytest.param(lambda: EndsWith("yes"), True, id="text"),
        pytest.param(lambda: EndsWith(0), False, id="zero"),
        pytest.param(lambda: EndsWith([]), False, id="empty-list"),
    ],
)
def test_the_module_name_decides_whether_it_ends_with_the_suffix(env, make, refused):
    module_name = make()
    env.cell("c", {"instances": {"i": 1}}, module_name=module_name)
    if refused:
        with pytest.raises(RuntimeError, match="YAML"):
            env.module.freeze("c")
    else:
        env.module.freeze("c")
    if isinstance(module_name, EndsWith):
        assert module_name.asked == ["_picyml"]
    assert len(env.cell_calls) == (0 if refused else 1)


@pytest.mark.parametrize(
    "net",
    [
        {},
        {"instances": {}},
        {"instances": []},
        {"instances": None},
        {"instances": 0},
        {"connections": {"a": "b"}, "warnings": {"w": "logged?"}},
        {"instances": {}, "warnings": {"w": "logged?"}},
        {"instances": subclass_of(dict, __len__=lambda self: 0)({"i": 1})},
        {"instances": subclass_of(dict, __bool__=lambda self: False)({"i": 1})},
    ],
)
def test_netlist_without_instances_is_refused_and_nothing_logged(env, net):
    env.cell("c", net)
    with pytest.raises(RuntimeError) as excinfo:
        env.module.freeze("c")
    assert excinfo.value.args == ("Cell c has no instances.",)
    assert env.flatten_calls == []
    assert nothing_logged(env)


@pytest.mark.parametrize("by_keyword", [False, True])
@pytest.mark.parametrize(
    ("value", "type_name"),
    [
        (None, "NoneType"),
        (3, "int"),
        (b"c", "bytes"),
        (MyStr("c"), "MyStr"),
        (FormattedStr("c"), "FormattedStr"),
    ],
)
def test_cell_name_must_be_exactly_a_str(
    env, cell, monkeypatch, value, type_name, by_keyword
):
    monkeypatch.setattr(
        env.module, "get_pdk", lambda: pytest.fail("get_pdk was called")
    )
    with pytest.raises(TypeError) as excinfo:
        if by_keyword:
            env.module.freeze(cell_name=value, width=1)
        else:
            env.module.freeze(value, width=1)
    assert str(excinfo.value) == (
        f"Argument 'cell_name' has incorrect type (expected str, got {type_name})"
    )
    notes = getattr(excinfo.value, "__notes__", None)
    if isinstance(value, str):
        assert len(notes) == 1 and type(notes[0]) is str and notes[0]
    else:
        assert notes is None
    assert env.cell_calls == []


# --- cell arguments and netlist options -------------------------------------


@pytest.mark.parametrize(
    ("args", "kwargs", "passed"),
    [
        (("c",), {}, {}),
        (("c",), {"width": 2, "length": 3}, {"width": 2, "length": 3}),
        (("c",), {"length": 3, "width": 2}, {"length": 3, "width": 2}),
        ((), {"cell_name": "c", "width": 2}, {"width": 2}),
        ((), {"width": 2, "cell_name": "c", "a": None}, {"width": 2, "a": None}),
        (("c",), {"on_multi_connect": "error"}, {"on_multi_connect": "error"}),
    ],
)
def test_keyword_arguments_go_to_the_cell_function(env, cell, args, kwargs, passed):
    env.module.freeze(*args, **kwargs)
    [(name, received)] = env.cell_calls
    assert name == "c"
    assert list(received.items()) == list(passed.items())
    # The cell's arguments are not netlist options.
    assert cell.options == [IGNORE]


def test_cell_function_gets_its_own_keyword_dict(env):
    calls = []

    def cell_func(**kwargs):
        calls.append(kwargs)
        kwargs["added"] = True
        return types.SimpleNamespace(get_netlist=lambda **o: {"instances": [1]})

    cell_func.__module__ = "tests.cells"
    env.pdk.cells["c"] = cell_func
    given = {"width": 1}
    env.module.freeze("c", **given)
    env.module.freeze("c", **given)
    assert given == {"width": 1}
    assert calls[0] is not calls[1]
    assert calls[1] == {"width": 1, "added": True}


@pytest.mark.parametrize(
    ("version", "options"),
    [
        ((0, 0, 0), {}),
        ((8, 99, 99), {}),
        ((9, 33, 9), {}),
        ((9, 33, 10**30), {}),
        ((9, 34, 0), IGNORE),
        ((9, 34, 1), IGNORE),
        ((9, 35, 0), IGNORE),
        ((10, 0, 0), IGNORE),
        ((9, 34), {}),
        ((9, 34, 0, 0), IGNORE),
    ],
)
def test_version_gate_chooses_the_netlist_options(
    env, cell, monkeypatch, version, options
):
    monkeypatch.setattr(env.module, "_get_maskwright_version", lambda: version)
    env.module.freeze("c")
    assert cell.options == [options]


@pytest.mark.parametrize(
    ("version", "options"),
    [
        ("9.33.9", {}),
        ("9.33", {}),
        ("8", {}),
        ("9.34.0", IGNORE),
        ("9.34.0+local", IGNORE),
        ("9.34", IGNORE),
        ("10", IGNORE),
        ("9.34rc1", {}),
        ("", {}),
        (None, {}),
    ],
)
def test_version_gate_reads_the_layout_library(env, cell, version, options):
    env.maskwright.__version__ = version
    env.module.freeze("c")
    assert cell.options == [options]


def test_version_is_probed_on_every_call(env, cell):
    env.maskwright.__version__ = "9.33.0"
    env.module.freeze("c")
    env.maskwright.__version__ = "9.34.0"
    env.module.freeze("c")
    assert cell.options == [{}, IGNORE]


def test_version_gate_follows_each_repeated_version_string(env, cell):
    # A string seen twice in a row is not parsed the second time; the
    # decision must still follow the string in use.
    sequence = [
        "9.33.9",
        "9.33.9",
        "9.34.0",
        "9.34.0",
        "",
        "",
        "10",
        "10",
        "9.33.9",
        "9.33.9",
    ]
    for version in sequence:
        env.maskwright.__version__ = version
        env.module.freeze("c")
    assert cell.options == [{}, {}, IGNORE, IGNORE, {}, {}, IGNORE, IGNORE, {}, {}]


# --- warnings ---------------------------------------------------------------


def test_without_warnings_a_new_empty_dict_is_flattened(env, cell):
    env.module.freeze("c")
    env.module.freeze("c")
    [(first, sep1), (second, sep2)] = env.flatten_calls
    assert sep1 == sep2 == " "
    assert type(first) is dict and first == {}
    assert type(second) is dict and second == {}
    assert first is not second
    assert nothing_logged(env)


def test_warnings_are_flattened_with_a_space_and_logged(env):
    warnings = {"net": {"n1": "dangling", "n2": {"x": 1}}, "top": 2.5}
    net = {"instances": {"i": 1}, "warnings": warnings}
    env.cell("c", net)
    result = env.module.freeze("c")
    assert env.flatten_calls == [(warnings, " ")]
    assert env.flatten_calls[0][0] is warnings
    assert env.logger.warnings == [
        "net n1: dangling",
        "net n2 x: 1",
        "top: 2.5",
    ]
    assert env.log_calls == 3
    assert "warnings" not in result


@pytest.mark.parametrize(
    ("key", "value", "text"),
    [
        ("k", "v", "k: v"),
        (3, None, "3: None"),
        ((1, 2), [3, "4"], "(1, 2): [3, '4']"),
        ("", "", ": "),
        ("ключ", "värde", "ключ: värde"),
        (bracketed("key"), bracketed("value"), "key[]: value[]"),
        (FormattedStr("key"), FormattedStr("value"), "formatted key: formatted value"),
        # One exact str beside an object that formats itself.
        (3, "v", "3: v"),
        (FormattedStr("key"), "value", "formatted key: value"),
        ("key", FormattedStr("value"), "key: formatted value"),
    ],
)
def test_warning_text_is_key_and_value_formatted(env, cell, key, value, text):
    env.flatten_result = {key: value}
    env.module.freeze("c")
    assert env.logger.warnings == [text]
    assert type(env.logger.warnings[0]) is str


# A value, or the PDK's name, whose format() gives a str subclass (as
# markup-safe string types do): the texts made of it are canonical strs,
# as the interpreter's f-string makes them of the same exact texts: the
# same characters, and the same width (an ASCII-only one stays ASCII), so
# the same isascii() and size.
@pytest.mark.parametrize(
    "text", ["plain text", "bruit élevé", "Ωmega", "pôle 🙂"], ids=repr
)
def test_texts_formatted_as_a_str_subclass_are_canonical_strs(env, cell, text):
    env.flatten_result = {"k": Formats(SubStr(text))}
    env.pdk.name = Formats(SubStr(text))
    env.module.freeze("c")
    with pytest.raises(FileNotFoundError) as excinfo:
        env.module.freeze("nope")
    expected = [f"k: {text}", f"Cell nope not found in PDK {text}"]
    made = [*env.logger.warnings, *excinfo.value.args]
    assert [type(t) for t in made] == [str, str]
    assert made == expected
    assert [t.isascii() for t in made] == [t.isascii() for t in expected]
    if CPYTHON_RULES:  # PyPy has no sizes of objects (getsizeof raises)
        assert [sys.getsizeof(t) for t in made] == [sys.getsizeof(t) for t in expected]


def test_each_warning_gets_a_logger_of_its_own(env, cell, monkeypatch):
    other = type(env.logger)()
    module = env.module
    loggers = [env.logger, other]

    def log():
        # Rebinding `log` must reach the next warning.
        monkeypatch.setattr(module, "log", log_other)
        return loggers[0]

    def log_other():
        return loggers[1]

    monkeypatch.setattr(module, "log", log)
    env.flatten_result = {"a": 1, "b": 2, "c": 3}
    module.freeze("c")
    assert env.logger.warnings == ["a: 1"]
    assert other.warnings == ["b: 2", "c: 3"]


def test_a_failing_warning_stops_after_earlier_ones_were_logged(env, cell):
    error = Failure("logger down")
    logged = []

    def warning(message):
        if logged:
            raise error
        logged.append(message)

    env.logger.warning = warning
    env.flatten_result = {"a": 1, "b": 2, "c": 3}
    with pytest.raises(Failure) as excinfo:
        env.module.freeze("c")
    assert excinfo.value is error
    assert logged == ["a: 1"]
    assert env.log_calls == 2


def test_flatten_result_none_is_refused_naming_items(env, cell, monkeypatch):
    calls = []
    monkeypatch.setattr(
        env.module,
        "sax",
        types.SimpleNamespace(flatten_dict=lambda d, *, sep: calls.append((d, sep))),
    )
    with pytest.raises(AttributeError) as excinfo:
        env.module.freeze("c")
    assert str(excinfo.value) == ("'NoneType' object has no attribute 'items'")
    assert calls == [({}, " ")]
    assert nothing_logged(env)


def generated(pairs):
    yield from pairs


PAIRS = [("a", 1), ("b", 2)]
# Pairs whose unpacking goes through their own iteration, backwards.
REVERSED_TUPLE = subclass_of(tuple, __iter__=lambda self: iter(self[::-1]))
REVERSED_LIST = subclass_of(list, __iter__=lambda self: iter(self[::-1]))


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda: Items(list(PAIRS)), id="list"),
        pytest.param(lambda: Items(tuple(PAIRS)), id="tuple"),
        pytest.param(lambda: Items(generated(PAIRS)), id="generator"),
        pytest.param(lambda: Items(dict(PAIRS).items()), id="items-view"),
        pytest.param(lambda: Items([["a", 1], ["b", 2]]), id="list-pairs"),
        pytest.param(lambda: Items([iter(p) for p in PAIRS]), id="iterators"),
        pytest.param(lambda: DictWithItems({"x": 0}, list(PAIRS)), id="dict-subclass"),
        pytest.param(
            lambda: Items(
                subclass_of(list, __iter__=lambda self: iter(PAIRS))([("x", 0)])
            ),
            id="list-subclass-iter",
        ),
        pytest.param(
            lambda: Items(
                subclass_of(tuple, __iter__=lambda self: iter(PAIRS))([("x", 0)])
            ),
            id="tuple-subclass-iter",
        ),
        pytest.param(
            lambda: Items([REVERSED_TUPLE((1, "a")), REVERSED_LIST([2, "b"])]),
            id="pair-subclass-iter",
        ),
        pytest.param(
            lambda: Items(subclass_of(list, __len__=lambda self: 1)(PAIRS)),
            id="list-len-short",
        ),
        pytest.param(
            lambda: Items(subclass_of(list, __len__=lambda self: 5)(PAIRS)),
            id="list-len-long",
        ),
        pytest.param(
            lambda: Items(
                subclass_of(
                    object,
                    __len__=lambda self: 1,
                    __getitem__=lambda self, index: PAIRS[index],
                )()
            ),
            id="sequence-len-short",
        ),
    ],
)
def test_items_of_the_flatten_result_are_walked(env, cell, make):
    flat = make()
    env.flatten_result = flat
    env.module.freeze("c")
    assert env.logger.warnings == ["a: 1", "b: 2"]
    assert flat.items_calls == 1


def test_pair_of_characters_unpacks(env, cell):
    env.flatten_result = Items(["kv", "xy"])
    env.module.freeze("c")
    assert env.logger.warnings == ["k: v", "x: y"]


def test_items_list_growing_during_the_walk_is_walked_to_its_end(env, cell):
    items = []

    class Grows:
        def __format__(self, format_spec):
            if len(items) < 3:
                items.append(("more", Grows()))
            return "grown"

    items.append(("first", Grows()))
    env.flatten_result = Items(items)
    env.module.freeze("c")
    assert env.logger.warnings == [
        "first: grown",
        "more: grown",
        "more: grown",
    ]


def test_flatten_dict_changing_size_during_the_walk_is_refused(env, cell):
    flat = {}

    class Inserts:
        def __format__(self, format_spec):
            flat["late"] = 1
            return "inserted"

    flat["a"] = Inserts()
    flat["b"] = 2
    env.flatten_result = flat
    with pytest.raises(RuntimeError) as excinfo:
        env.module.freeze("c")
    assert str(excinfo.value) == "dictionary changed size during iteration"
    assert nothing_logged(env)


class Churns:
    """A value that, the first time it is formatted, runs `change` on the
    dict that holds it, then formats as "R"."""

    def __init__(self, change):
        self.change = change
        self.flat = None

    def __format__(self, format_spec):
        change, self.change = self.change, None
        if change is not None:
            change(self.flat)
        return "R"


def reinsert(key, times=1):
    def change(flat):
        for _ in range(times):
            flat[key] = flat.pop(key)

    return change


def replace(old, new):
    def change(flat):
        del flat[old]
        flat[new] = "y"

    return change


def churned_dict(keys, churn_at, change):
    churn = Churns(change)
    flat = {key: churn if key == churn_at else "x" for key in keys}
    churn.flat = flat
    return flat


class Attributes:
    """Its instances' dicts share their keys (a split dict)."""

    def __init__(self, churn):
        self.a = churn
        self.b = "x"


def churned_split_dict(change):
    churn = Churns(change)
    flat = vars(Attributes(churn))
    churn.flat = flat
    return flat


KEYS_CHANGED = "dictionary keys changed during iteration"
SIZE_CHANGED = "dictionary changed size during iteration"


# The flattened warnings changed while one of their values is formatted,
# walked as the interpreter's dict iterator walks them: (RuntimeError text
# or None, the warnings logged).  A size changed is refused; at the same
# size, an item met when as many as the dict held have been walked is too.
@needs_cpython_rules
@pytest.mark.parametrize(
    ("make", "refusal", "logged"),
    [
        pytest.param(
            lambda: churned_dict("ab", "a", reinsert("a")),
            KEYS_CHANGED,
            [],
            id="first-key-deleted-and-inserted-again",
        ),
        pytest.param(
            lambda: churned_dict("ab", "b", reinsert("b")),
            KEYS_CHANGED,
            [],
            id="last-key-deleted-and-inserted-again",
        ),
        pytest.param(
            lambda: churned_dict("ab", "a", replace("a", "c")),
            KEYS_CHANGED,
            [],
            id="key-walked-replaced-by-another",
        ),
        pytest.param(
            lambda: churned_dict("abc", "a", replace("b", "d")),
            None,
            ["a: R", "c: x", "d: y"],
            id="key-ahead-replaced-by-another",
        ),
        pytest.param(
            lambda: churned_dict("ab", "a", reinsert("a", times=10)),
            None,
            ["a: R", "a: R"],
            id="reinserted-until-the-dict-is-compacted",
        ),
        pytest.param(
            lambda: churned_dict("ab", "a", lambda flat: flat.update(c=1)),
            SIZE_CHANGED,
            [],
            id="grows",
        ),
        pytest.param(
            lambda: churned_dict("ab", "a", lambda flat: flat.pop("b")),
            SIZE_CHANGED,
            [],
            id="shrinks",
        ),
        pytest.param(
            lambda: churned_split_dict(reinsert("a")),
            None,
            ["a: R", "a: R"],
            id="split-dict-key-deleted-and-inserted-again",
        ),
        pytest.param(
            lambda: churned_split_dict(replace("a", "c")),
            None,
            ["a: R", "c: y"],
            id="split-dict-key-walked-replaced-by-another",
        ),
    ],
)
def test_flatten_dict_changed_while_a_value_is_formatted(
    env, cell, make, refusal, logged
):
    env.flatten_result = make()
    if refusal is None:
        env.module.freeze("c")
    else:
        with pytest.raises(RuntimeError) as excinfo:
            env.module.freeze("c")
        assert str(excinfo.value) == refusal
        entries = module_entries(excinfo.value)
        if differences.COMPREHENSIONS_INLINED:
            assert entries == [(FREEZE, AT_WALK)]
        else:
            # The walk runs in the comprehension's own function there.
            assert differences.comprehension_entries_match(
                entries, [(FREEZE, AT_WALK)]
            ), entries
    assert env.logger.warnings == logged


@pytest.mark.parametrize("holder", ["dict", "list-item"])
def test_a_key_replacing_its_own_value_while_formatted(env, cell, holder):
    # The value in hand is written, although nothing else holds it any
    # more: an object of a class of its own, freed when its last reference
    # goes (no free list keeps it).
    key = ReplacesItsValue()
    if holder == "dict":
        key.holder = env.flatten_result = {key: Formats("old")}
    else:
        key.holder = [key, Formats("old")]
        env.flatten_result = Items([key.holder])
    env.module.freeze("c")
    assert env.logger.warnings == ["key: old"]
    assert key.holder[key if holder == "dict" else 1] == "new"


# --- keyword names with an __eq__ of their own -----------------------------

EQ_FAILURE = Failure("eq")


def says(text, names):
    return KeywordName(text, names)


# A keyword name is matched with cell_name as the interpreter matches it
# with a parameter: by identity, then by its own ==.  Each call: positional
# arguments, the keywords (in order), and the outcome: the cell name and
# the keywords passed on to the cell (as (text, type name, value)), or the
# exception that refuses the call.  The interpreter matches the keywords
# before it counts the positional arguments.
@needs_cpython_rules
@pytest.mark.parametrize(
    ("args", "keywords", "outcome"),
    [
        pytest.param(
            (), lambda: [(says("zz", True), "c")], ("c", []), id="eq-true-names-it"
        ),
        pytest.param(
            (),
            lambda: [("width", 1), (says("zz", True), "c"), ("length", 2)],
            ("c", [("width", "str", 1), ("length", "str", 2)]),
            id="eq-true-among-others",
        ),
        pytest.param(
            ("c",),
            lambda: [(says("cell_name", False), 5)],
            ("c", [("cell_name", "KeywordName", 5)]),
            id="eq-false-is-a-keyword",
        ),
        pytest.param(
            (),
            lambda: [(says("cell_name", NotImplemented), "c")],
            ("c", []),
            id="eq-not-implemented-falls-back-to-the-text",
        ),
        pytest.param(
            (),
            lambda: [(says("cell_name", False), "c")],
            TypeError,
            id="eq-false-leaves-cell-name-missing",
        ),
        pytest.param(
            ("c",),
            lambda: [(says("zz", True), "d")],
            TypeError,
            id="eq-true-collides-with-the-positional",
        ),
        pytest.param(
            (),
            lambda: [(says("zz", True), "c"), (says("yy", True), "d")],
            TypeError,
            id="eq-true-twice-collides",
        ),
        pytest.param(
            (),
            lambda: [(says("cell_name", EQ_FAILURE), "c")],
            EQ_FAILURE,
            id="eq-raises",
        ),
        pytest.param(
            ("c",),
            lambda: [("width", 1), (says("zz", EQ_FAILURE), "d")],
            EQ_FAILURE,
            id="eq-raises-after-a-keyword",
        ),
        pytest.param(
            (),
            lambda: [(says("zz", True), "c"), (says("yy", EQ_FAILURE), "d")],
            EQ_FAILURE,
            id="eq-raises-after-cell-name",
        ),
        pytest.param(
            ("c",),
            lambda: [(says("zz", True), "d"), (says("yy", EQ_FAILURE), "e")],
            TypeError,
            id="collision-stops-before-a-raising-eq",
        ),
        pytest.param(
            ("c", "d"),
            lambda: [(says("zz", EQ_FAILURE), "e")],
            EQ_FAILURE,
            id="eq-raises-before-the-count-is-checked",
        ),
        pytest.param(
            ("c", "d"),
            lambda: [(says("zz", False), "e")],
            TypeError,
            id="too-many-positional-after-the-keywords",
        ),
    ],
)
def test_keyword_names_are_matched_by_their_own_eq(env, cell, args, keywords, outcome):
    kwargs = dict(keywords())
    if isinstance(outcome, tuple):
        env.module.freeze(*args, **kwargs)
        [(name, passed)] = env.cell_calls
        got = [(str.__str__(k), type(k).__name__, v) for k, v in passed.items()]
        assert (name, got) == outcome
        return
    expected = outcome if isinstance(outcome, type) else type(outcome)
    with pytest.raises(expected) as excinfo:
        env.module.freeze(*args, **kwargs)
    assert env.cell_calls == []
    if not isinstance(outcome, type):
        # The key's own error, without an entry of the module, as the
        # interpreter's binding passes it on.
        assert excinfo.value is outcome
        assert module_entries(excinfo.value) == []


# --- exceptions of outside objects ------------------------------------------

# The catalogue's failures of outside objects, outside the version probe
# (which swallows some exception types on purpose).
PASSED_ON = [
    scenario
    for scenario in SCENARIOS
    if scenario.outside and all(label == FREEZE for label, _ in scenario.entries)
]


@pytest.mark.parametrize("scenario", PASSED_ON, ids=str)
@pytest.mark.parametrize(
    "error_type",
    [
        Failure,
        ValueError,
        KeyError,
        FileNotFoundError,
        RuntimeError,
    ],
)
def test_outside_exceptions_pass_through_unchanged(
    env, monkeypatch, scenario, error_type
):
    error = error_type("outside")
    env.make_error = lambda: error
    call = scenario.install(env, monkeypatch)
    with pytest.raises(error_type) as excinfo:
        call()
    assert excinfo.value is error
    assert excinfo.value.args == ("outside",)
    # The raising function's own frame is still there, innermost.
    assert innermost_code(excinfo.value) is Env.fail.__code__
