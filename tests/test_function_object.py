"""Tests of the function objects that the compiled module publishes.

freeze and _get_maskwright_version are instances of the module's own
function type.  They carry the attributes of a Python function, pickle
by reference, bind as methods, take part in garbage collection, and have
code objects for introspection that refuse to run.  The functions are
shared by all tests, so every test that changes one restores it.
"""

import ast
import copy
import dis
import gc
import inspect
import io
import json
import pathlib
import pickle
import sys
import textwrap
import types
import warnings
import weakref
from dataclasses import dataclass

import pytest
from orvelle_testing import differences, linetable, source
from orvelle_testing.doubles import tracebacks
from orvelle_testing.interpreter import require_extension
from orvelle_testing.package import run_python
from orvelle_testing.source import SOURCE, rendering

import orvelle.core.freeze as extension

# Every test here needs the compiled extension.
require_extension()

DEFAULTS_WARNING = "do not affect the values used in calls"


@dataclass(frozen=True)
class Expected:
    name: str
    doc: str
    annotations: dict
    signature: str
    varnames: tuple
    argcount: int
    flags: int
    first_line: int
    lines: set  # the lines of the code object
    wrong_call: tuple  # arguments that the binding refuses
    wrong_call_error: str


def annotation_texts(node):
    """The function's annotations as the texts written in the source."""
    texts = {a.arg: ast.unparse(a.annotation) for a in node.args.args}
    if node.args.kwarg is not None:
        texts[node.args.kwarg.arg] = ast.unparse(node.args.kwarg.annotation)
    texts["return"] = ast.unparse(node.returns)
    return texts


def signature_with_texts(name):
    """inspect's signature of the rendering's function `name`, with the
    annotations kept as the source's texts."""
    texts = annotation_texts(source.function(name))
    plain = inspect.signature(getattr(source.rendering, name))
    return str(
        plain.replace(
            parameters=[
                p.replace(annotation=texts[p.name]) for p in plain.parameters.values()
            ],
            return_annotation=texts["return"],
        )
    )


def expected_for(name, wrong_call):
    code = source.code(name)
    return Expected(
        name=name,
        doc=differences.compiled_docstring(name),
        annotations=annotation_texts(source.function(name)),
        signature=signature_with_texts(name),
        varnames=differences.compiled_varnames(name),
        argcount=code.co_argcount,
        flags=differences.compiled_flags(name),
        first_line=code.co_firstlineno,
        lines=differences.compiled_lines(name),
        wrong_call=wrong_call,
        wrong_call_error=differences.compiled_count_error(
            name, code.co_argcount, len(wrong_call)
        ),
    )


EXPECTED = {
    "freeze": expected_for("freeze", ()),
    "_get_maskwright_version": expected_for("_get_maskwright_version", (1,)),
}


@pytest.fixture(params=sorted(EXPECTED))
def name(request):
    return request.param


@pytest.fixture
def func(name):
    return getattr(extension, name)


@pytest.fixture
def expected(name):
    return EXPECTED[name]


@pytest.fixture
def restore(func):
    """Puts back every writable attribute of `func` after the test."""
    saved = {
        attr: getattr(func, attr)
        for attr in (
            "__name__",
            "__qualname__",
            "__doc__",
            "__module__",
            "__annotations__",
            "__defaults__",
            "__kwdefaults__",
        )
    }
    own = func.__dict__
    own_items = dict(own)
    yield func
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        for attr, value in saved.items():
            setattr(func, attr, value)
    func.__dict__ = own
    own.clear()
    own.update(own_items)


# --- the type ---------------------------------------------------------------


def test_both_functions_share_the_module_type():
    kind = type(extension.freeze)
    assert kind is type(extension._get_maskwright_version)
    assert kind.__qualname__ == "compiled_function"
    assert repr(kind) == "<class 'orvelle.core.freeze.compiled_function'>"
    assert not inspect.isfunction(extension.freeze)


def test_instances_have_no_items_like_python_functions():
    assert type(extension.freeze).__itemsize__ == types.FunctionType.__itemsize__


def test_type_makes_no_new_objects():
    # A function object without a published body behind it would crash
    # when called.
    kind = type(extension.freeze)
    with pytest.raises(TypeError):
        kind()
    with pytest.raises(TypeError):
        type("Derived", (kind,), {})


# --- reading the attributes -------------------------------------------------


def test_attribute_values(func, expected):
    assert func.__name__ == expected.name
    assert func.__qualname__ == expected.name
    assert func.__doc__ == expected.doc
    assert func.__module__ == "orvelle.core.freeze"
    assert func.__defaults__ is None
    assert func.__kwdefaults__ is None
    assert func.__closure__ is None
    assert func.__globals__ is extension.__dict__
    assert func._is_coroutine is False
    assert func.__reduce__() == expected.name


def test_annotations_are_one_dict_of_strings_in_order(func, expected):
    annotations = func.__annotations__
    assert type(annotations) is dict
    assert list(annotations.items()) == list(expected.annotations.items())
    assert func.__annotations__ is annotations


def test_name_is_interned_and_doc_kept(func):
    assert sys.intern(func.__name__) is func.__name__
    assert func.__doc__ is func.__doc__


@pytest.mark.parametrize(
    "alias, attr",
    [
        ("func_name", "__name__"),
        ("func_doc", "__doc__"),
        ("func_defaults", "__defaults__"),
        ("func_code", "__code__"),
        ("func_globals", "__globals__"),
        ("func_closure", "__closure__"),
        ("func_dict", "__dict__"),
    ],
)
def test_alias_reads_the_same_object(func, alias, attr):
    assert getattr(func, alias) is getattr(func, attr)


def test_fresh_functions_have_no_own_attributes():
    got = run_python(
        textwrap.dedent("""
        import json
        import orvelle.core.freeze as m
        print(json.dumps([m.freeze.__dict__,
                          m._get_maskwright_version.func_dict]))
    """)
    )
    assert json.loads(got.stdout) == [{}, {}]


# --- writing and deleting ---------------------------------------------------


@pytest.mark.parametrize(
    "attr, value, message",
    [
        ("__name__", 1, "__name__ must be set to a string object"),
        ("func_name", b"freeze", "__name__ must be set to a string object"),
        ("__qualname__", None, "__qualname__ must be set to a string object"),
        (
            "__annotations__",
            [("return", "dict")],
            "__annotations__ must be set to a dict object",
        ),
        (
            "__annotations__",
            types.MappingProxyType({}),
            "__annotations__ must be set to a dict object",
        ),
        ("__defaults__", ["cell_a"], "__defaults__ must be set to a tuple object"),
        ("func_defaults", {}, "__defaults__ must be set to a tuple object"),
        ("__kwdefaults__", (), "__kwdefaults__ must be set to a dict object"),
        (
            "__kwdefaults__",
            types.MappingProxyType({}),
            "__kwdefaults__ must be set to a dict object",
        ),
    ],
)
def test_setter_refuses_wrong_type(restore, attr, value, message):
    before = getattr(restore, attr)
    # The type is checked before the defaults' warning could be raised.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(TypeError) as caught:
            setattr(restore, attr, value)
    assert str(caught.value) == message
    assert getattr(restore, attr) is before


@pytest.mark.parametrize("attr", ["__name__", "func_name", "__qualname__"])
def test_names_cannot_be_deleted(restore, attr):
    before = getattr(restore, attr)
    with pytest.raises(TypeError) as caught:
        delattr(restore, attr)
    plain = "__name__" if attr == "func_name" else attr
    assert str(caught.value) == f"{plain} must be set to a string object"
    assert getattr(restore, attr) is before


def test_name_accepts_a_str_subclass(restore, expected):
    class Name(str):
        pass

    value = Name("renamed")
    restore.__name__ = value
    assert restore.__name__ is value
    assert restore.func_name is value
    assert restore.__qualname__ == expected.name


def test_qualname_is_stored(restore, expected):
    restore.__qualname__ = "Holder.renamed"
    assert restore.__qualname__ == "Holder.renamed"
    assert restore.__name__ == expected.name


def test_name_change_keeps_the_name_of_argument_errors(restore, expected):
    restore.__name__ = "renamed"
    restore.__qualname__ = "also_renamed"
    with pytest.raises(TypeError) as caught:
        restore(*expected.wrong_call)
    assert str(caught.value) == expected.wrong_call_error


@pytest.mark.parametrize("attr", ["__doc__", "func_doc", "__module__"])
def test_doc_and_module_take_any_object_and_delete_to_none(restore, attr):
    value = object()
    setattr(restore, attr, value)
    assert getattr(restore, attr) is value
    delattr(restore, attr)
    assert getattr(restore, attr) is None


def test_annotations_accept_a_dict_subclass(restore):
    class Annotations(dict):
        pass

    value = Annotations(return_="x")
    restore.__annotations__ = value
    assert restore.__annotations__ is value


@pytest.mark.parametrize("clear", ["set-None", "delete"])
def test_cleared_annotations_come_back_empty_and_kept(restore, clear):
    old = restore.__annotations__
    if clear == "delete":
        del restore.__annotations__
    else:
        restore.__annotations__ = None
    new = restore.__annotations__
    assert type(new) is dict
    assert new == {}
    assert new is not old
    assert restore.__annotations__ is new
    new["return"] = "object"
    assert restore.__annotations__ == {"return": "object"}


@pytest.mark.parametrize(
    "attr, value",
    [
        ("__defaults__", ("cell_a",)),
        ("func_defaults", ()),
        ("__defaults__", None),
        ("__kwdefaults__", {"length": 3}),
        ("__kwdefaults__", None),
    ],
)
def test_defaults_warn_and_are_stored(restore, attr, value):
    with pytest.warns(RuntimeWarning, match=DEFAULTS_WARNING) as record:
        setattr(restore, attr, value)
    # Stack level 1: the warning names the assigning line.
    assert [w.filename for w in record] == [__file__]
    assert getattr(restore, attr) is value


@pytest.mark.parametrize("attr", ["__defaults__", "__kwdefaults__"])
def test_deleting_defaults_warns_and_stores_none(restore, attr):
    value = () if attr == "__defaults__" else {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        setattr(restore, attr, value)
    with pytest.warns(RuntimeWarning, match=DEFAULTS_WARNING):
        delattr(restore, attr)
    assert getattr(restore, attr) is None


@pytest.mark.parametrize(
    "attr, value",
    [
        ("__defaults__", ("cell_a",)),
        ("__kwdefaults__", {"cell_name": "cell_a"}),
    ],
)
@pytest.mark.parametrize("action", ["set", "delete"])
def test_defaults_warning_as_error_stores_nothing(restore, attr, value, action):
    if action == "delete":
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            setattr(restore, attr, value)
    before = getattr(restore, attr)
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        with pytest.raises(RuntimeWarning, match=DEFAULTS_WARNING):
            if action == "set":
                setattr(restore, attr, value)
            else:
                delattr(restore, attr)
    assert getattr(restore, attr) is before


def test_stored_defaults_are_not_used_by_calls():
    func = extension.freeze
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            func.__defaults__ = ("cell_a",)
            func.__kwdefaults__ = {"cell_name": "cell_a"}
        with pytest.raises(TypeError) as caught:
            func()
        assert str(caught.value) == EXPECTED["freeze"].wrong_call_error
    finally:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            func.__defaults__ = None
            func.__kwdefaults__ = None


@pytest.mark.parametrize(
    "attr",
    [
        "__code__",
        "func_code",
        "__globals__",
        "func_globals",
        "__closure__",
        "func_closure",
        "_is_coroutine",
    ],
)
def test_read_only_attributes(func, attr):
    before = getattr(func, attr)
    with pytest.raises(AttributeError):
        setattr(func, attr, before)
    with pytest.raises(AttributeError):
        delattr(func, attr)
    assert getattr(func, attr) is before


def test_own_attributes_live_in_the_attribute_dict(restore):
    marker = object()
    restore.tag = marker
    assert restore.__dict__["tag"] is marker
    assert restore.func_dict is restore.__dict__
    del restore.tag
    with pytest.raises(AttributeError):
        restore.tag
    # The attribute table wins over an entry of the same name.
    restore.__dict__["__name__"] = "shadow"
    assert restore.__name__ != "shadow"


def test_attribute_dict_can_be_replaced_by_a_dict_only(restore):
    restore.__dict__ = {"tag": 1}
    assert restore.tag == 1
    with pytest.raises(TypeError):
        restore.__dict__ = [("tag", 2)]
    assert restore.tag == 1


# --- introspection ----------------------------------------------------------


def test_signature(func, expected):
    assert str(inspect.signature(func)) == expected.signature


def test_repr_names_qualname_and_address(func, expected):
    text = repr(func)
    assert expected.name in text
    assert format(id(func), "x") in text.lower()


# --- pickling and copying ---------------------------------------------------


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickle_round_trip_is_the_same_object(func, protocol):
    assert pickle.loads(pickle.dumps(func, protocol)) is func


def test_pickle_stores_a_reference(func, name, monkeypatch):
    # By reference: pickling looks the name up in the module and
    # insists on finding the very object.
    monkeypatch.setattr(extension, name, lambda: None)
    with pytest.raises(pickle.PicklingError):
        pickle.dumps(func)


def test_copies_are_the_same_object(func):
    assert copy.copy(func) is func
    assert copy.deepcopy(func) is func
    assert copy.deepcopy({"f": [func]})["f"][0] is func


# --- identity, weak references, methods -------------------------------------


def test_weak_references(func):
    ref = weakref.ref(func)
    assert ref() is func
    registry = weakref.WeakKeyDictionary({func: "published"})
    assert registry[func] == "published"


def test_hash_and_equality_are_by_identity(func):
    other = (
        extension._get_maskwright_version
        if func is extension.freeze
        else extension.freeze
    )
    assert hash(func) == object.__hash__(func)
    assert func == func
    assert func != other
    assert func != func.__name__
    assert {func: 1, other: 2}[func] == 1


class Holder:
    freeze = extension.freeze
    probe = extension._get_maskwright_version
    static_freeze = staticmethod(extension.freeze)


@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda h: h.freeze(),
            "Argument 'cell_name' has incorrect type (expected str, got Holder)",
        ),
        (
            lambda h: h.freeze("cell_a"),
            differences.compiled_count_error("freeze", 1, 2),
        ),
        (
            lambda h: h.freeze(cell_name="cell_a"),
            differences.compiled_multiple_error("freeze", "cell_name"),
        ),
        (
            lambda h: h.probe(),
            differences.compiled_count_error("_get_maskwright_version", 0, 1),
        ),
    ],
)
def test_instance_access_binds_the_instance_first(call, message):
    with pytest.raises(TypeError) as caught:
        call(Holder())
    assert str(caught.value) == message


def test_bound_method_parts():
    holder = Holder()
    method = holder.freeze
    assert isinstance(method, types.MethodType)
    assert method.__self__ is holder
    assert method.__func__ is extension.freeze
    assert Holder.freeze is extension.freeze
    assert Holder.__dict__["probe"] is extension._get_maskwright_version


def test_without_binding_the_call_gets_only_its_arguments(ext_env):
    ext_env.cell("cell_a", {"instances": {"i1": {}}})
    assert Holder().static_freeze("cell_a", length=3)["instances"] == {"i1": {}}
    assert ext_env.cell_calls == [("cell_a", {"length": 3})]
    with pytest.raises(FileNotFoundError, match="Cell other not found"):
        Holder().static_freeze("other")


# --- garbage collection -----------------------------------------------------


def test_gc_tracks_and_sees_the_owned_objects(restore, name):
    # Tracked exactly when the rendering's function of the same name is:
    # the free-threaded 3.13 makes top-level functions immortal once a
    # second thread starts, and its collector then stops tracking them.
    gc.collect()
    assert gc.is_tracked(restore) == gc.is_tracked(getattr(rendering, name))
    restore.tag = object()
    referents = gc.get_referents(restore)
    for owned in (
        restore.__dict__,
        restore.__code__,
        restore.__globals__,
        restore.__annotations__,
        restore.__doc__,
    ):
        assert any(r is owned for r in referents)


def plain_function():
    pass


@pytest.mark.parametrize(
    "attr, value",
    [
        ("__name__", "renamed"),
        ("__qualname__", "Holder.renamed"),
        ("__defaults__", ("cell_a",)),
        ("__kwdefaults__", {"length": 3}),
    ],
)
def test_gc_sees_assigned_attributes_as_a_python_function_does(restore, attr, value):
    oracle = types.FunctionType(plain_function.__code__, {})
    setattr(oracle, attr, value)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        setattr(restore, attr, value)
    for function in (oracle, restore):
        assert any(r is value for r in gc.get_referents(function)), function


def test_cycle_through_the_attribute_dict(restore):
    class Node:
        pass

    code, namespace = restore.__code__, restore.__globals__
    node = Node()
    node.func = restore
    node.self = node
    restore.node = node
    ref = weakref.ref(node)
    del node
    gc.collect()
    # Held by the function: the collector must neither take it nor clear
    # the function.
    assert ref() is not None
    assert restore.node is ref()
    assert restore.__code__ is code
    assert restore.__globals__ is namespace
    del restore.node
    gc.collect()
    # Detached, the self-cycle is garbage and nothing else holds it.
    assert ref() is None


# --- code objects -----------------------------------------------------------


def test_code_object_shape(func, expected):
    code = func.__code__
    assert type(code) is types.CodeType
    assert func.__code__ is code
    assert code.co_varnames == expected.varnames
    assert code.co_nlocals == len(expected.varnames)
    assert code.co_argcount == expected.argcount
    assert code.co_posonlyargcount == 0
    assert code.co_kwonlyargcount == 0
    assert code.co_flags == expected.flags
    assert code.co_name == expected.name
    assert code.co_qualname == expected.name
    assert code.co_firstlineno == expected.first_line
    assert code.co_filename == SOURCE
    assert code.co_names == ()
    assert code.co_freevars == ()
    assert code.co_cellvars == ()


def test_code_object_arguments_as_inspect_reads_them(func, expected):
    args = inspect.getargs(func.__code__)
    has_kwargs = expected.argcount == 1
    assert args.args == list(expected.varnames[: expected.argcount])
    assert args.varargs is None
    assert args.varkw == ("kwargs" if has_kwargs else None)


def test_code_object_holds_only_its_refusal(func, expected):
    message, error = func.__code__.co_consts
    assert error is NotImplementedError
    assert type(message) is str
    assert f"{expected.name}()" in message
    assert "cannot be executed" in message


def test_code_lines_cover_the_def_line_and_the_body(func, expected):
    code = func.__code__
    spans = list(code.co_lines())
    # The ranges tile the instructions without gaps.
    assert spans[0][0] == 0
    assert all(a[1] == b[0] for a, b in zip(spans, spans[1:]))
    assert spans[-1][1] == len(code.co_code)
    lines = {line for _, _, line in spans}
    assert expected.first_line in lines
    assert lines == expected.lines
    node = source.function(expected.name)
    assert node.lineno == expected.first_line
    assert all(node.lineno <= line <= node.end_lineno for line in lines)
    assert len(list(code.co_positions())) == len(code.co_code) // 2


def compiled_code_objects():
    """Every code object the compiler makes of the rendering and of a few
    standard modules, nested ones included."""
    found = []
    for path in (source.RENDERING_PATH, inspect.__file__, ast.__file__, dis.__file__):
        pending = [compile(pathlib.Path(path).read_text(), str(path), "exec")]
        while pending:
            code = pending.pop()
            found.append(code)
            pending += [c for c in code.co_consts if isinstance(c, types.CodeType)]
    return found


def test_location_table_reading_and_writing_agree_with_the_interpreter():
    # The oracle of the next test: its reading gives co_positions(), and
    # its writing gives the compiler's own tables byte for byte.
    for code in compiled_code_objects():
        assert linetable.positions(code) == list(code.co_positions()), code
        assert linetable.canonical_linetable(code) == code.co_linetable, code


def test_location_table_is_written_as_the_compiler_writes_it(func, expected):
    # Not only co_lines(): hashing and comparing code objects read the raw
    # table, in which a line written in a longer form than the compiler's
    # (a zero delta as "minus zero") reads back the same.
    code = func.__code__
    assert linetable.positions(code) == list(code.co_positions())
    assert code.co_linetable == linetable.canonical_linetable(code)


def argument_bytes_of_argumentless_instructions(code):
    raw = code.co_code
    return [raw[i + 1] for i in range(0, len(raw), 2) if raw[i] not in dis.hasarg]


def test_instructions_without_an_argument_have_a_zero_argument_byte(func, expected):
    # The compiler's rule, seen on the rendering's function, and the same
    # for the code object shown for inspection.
    rendered = getattr(source.rendering, expected.name).__code__
    for code in (rendered, func.__code__):
        assert set(argument_bytes_of_argumentless_instructions(code)) == {0}


RUN_CODE = """
import dis
import io
import json
import sys
import types

import orvelle.core.freeze as m

results = {}
for name, args in (("freeze", ("cell_a",)),
                   ("_get_maskwright_version", ())):
    code = getattr(m, name).__code__
    out = io.StringIO()
    dis.dis(code, file=out)
    attempts = []
    lines = []

    def tracer(frame, event, arg):
        if frame.f_code is code and event == "line":
            lines.append(frame.f_lineno)
        return tracer

    for traced in (False, True):
        sys.settrace(tracer if traced else None)
        try:
            types.FunctionType(code, {})(*args)
        except NotImplementedError as exc:
            attempts.append(str(exc))
        finally:
            sys.settrace(None)
    if not args:
        for run in (exec, eval):
            try:
                run(code, {})
            except NotImplementedError as exc:
                attempts.append(str(exc))
    results[name] = {"attempts": attempts, "lines": lines,
                     "dis": out.getvalue()}
print(json.dumps(results))
"""


@pytest.fixture(scope="module")
def runs_in_child():
    """What running the code objects did in a fresh interpreter."""
    return json.loads(run_python(RUN_CODE).stdout)


def test_running_the_code_is_refused_in_a_child(runs_in_child, name, expected, func):
    got = runs_in_child[name]
    message, _ = func.__code__.co_consts
    attempts = 4 if expected.argcount == 0 else 2
    assert got["attempts"] == [message] * attempts
    # A trace function sees the def line, where the refusal is raised.
    assert got["lines"] == [expected.first_line]
    assert message in got["dis"]
    assert str(expected.first_line) in got["dis"]


@pytest.mark.parametrize(
    "name, args, kwargs",
    [
        ("freeze", ("cell_a",), {}),
        ("freeze", (), {"cell_name": "cell_a", "length": 3}),
        ("_get_maskwright_version", (), {}),
    ],
)
def test_running_the_code_is_refused(runs_in_child, name, args, kwargs):
    code = getattr(extension, name).__code__
    runner = types.FunctionType(code, {})
    message, _ = code.co_consts
    with pytest.raises(NotImplementedError) as caught:
        runner(*args, **kwargs)
    assert str(caught.value) == message
    # The refusal happens on the def line of the code object.
    *_, tb = tracebacks(caught.value)
    assert tb.tb_frame.f_code is code
    assert tb.tb_lineno == EXPECTED[name].first_line


def test_exec_of_the_probe_code_is_refused(runs_in_child):
    code = extension._get_maskwright_version.__code__
    with pytest.raises(NotImplementedError, match="cannot be executed"):
        exec(code, {})


def test_disassembly(runs_in_child, func, expected):
    out = io.StringIO()
    dis.dis(func.__code__, file=out)
    text = out.getvalue()
    assert text.split()[0] == str(expected.first_line)
    info = dis.code_info(func.__code__)
    assert f"Name:              {expected.name}" in info
    instructions = list(dis.get_instructions(func.__code__))
    assert instructions[0].positions.lineno == expected.first_line
