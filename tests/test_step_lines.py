"""The extension's tables of step lines against the rendering.

src/orvelle/core/step_lines.hpp names each line of src/orvelle/core/freeze.py
that the steps of the extension and of the benchmark's floor report, once,
in one table per unit (freeze, _get_maskwright_version and the module body):
STEP(step, line) for a statement of the body, HEAD(step, line) for a
function's def line; a line may be given as a step of another table.  The
tables are read from that header's text, so the module exposes nothing for
them, and each step is held to the line of the rendering's statement it is
named after.  When statements of the rendering move, the tables are the one
thing to edit, and the failure names each step whose line moved.
"""

import re

import pytest
from orvelle_testing import differences
from orvelle_testing.interpreter import needs_extension
from orvelle_testing.source import (
    ROOT,
    TEXT_LINES,
    TREE,
    function,
    node_line,
    statement_line,
)

CORE = ROOT / "src" / "orvelle" / "core"
TABLES_PATH = CORE / "step_lines.hpp"
FLOOR_PATH = ROOT / "bench" / "floor" / "floor.cpp"


def _text(path):
    return path.read_text(encoding="utf-8")


# The module's own C++ (its support files name no step) and the floor.
MODULE_SOURCES = {
    path.name: _text(path)
    for pattern in ("*.cpp", "*.hpp")
    for path in sorted(CORE.glob(pattern))
}
FLOOR = _text(FLOOR_PATH)

_MACRO = re.compile(
    r"^#define (ORVELLE_\w+_LINES)\([\w, ]*\)((?:.*\\\n)*.*)$", re.MULTILINE
)
_ENTRY = re.compile(r"\b(HEAD|STEP)\((\w+),\s*(\d+|\w+::\w+)\)")
_ENUM = re.compile(r"enum class (\w+) : int \{\s*(ORVELLE_\w+_LINES)\(")


def read_tables(text):
    """{enum: {step: (kind, line)}} of the tables that the enums of `text`
    are made from; a line given as `Enum::step` is that step's line."""
    macros = {name: _ENTRY.findall(body) for name, body in _MACRO.findall(text)}
    enums = dict(_ENUM.findall(text))
    tables = {}

    def line_of(value):
        if value.isdigit():
            return int(value)
        enum, step = value.split("::")
        return table(enum)[step][1]

    def table(enum):
        if enum not in tables:
            entries = macros[enums[enum]]
            tables[enum] = {
                step: (kind, line_of(value)) for kind, step, value in entries
            }
            assert len(tables[enum]) == len(entries), enum
        return tables[enum]

    for enum in enums:
        table(enum)
    return tables


def _raise_after(message):
    return node_line("raise RuntimeError(msg)", after=message)


# Each step at the line of the rendering's statement it is named after.
EXPECTED = {
    "FreezeLine": {
        "definition": function("freeze").lineno,
        "get_pdk": statement_line("pdk = get_pdk()"),
        "cell_membership": statement_line("if cell_name not in pdk.cells:"),
        "missing_cell_message": statement_line('msg = f"Cell {cell_name} not found'),
        "raise_missing_cell": statement_line("raise FileNotFoundError(msg)"),
        "cell_function": statement_line("cell_func = pdk.cells[cell_name]"),
        "yaml_check": statement_line("if cell_func.__module__.endswith("),
        "yaml_message": statement_line('msg = f"Cell {cell_name} is alreay'),
        "raise_yaml_cell": _raise_after(
            'msg = f"Cell {cell_name} is alreay a YAML cell."'
        ),
        "build_cell": statement_line("cell = cell_func(**kwargs)"),
        "netlist_options": statement_line("kwargs = ({} if _get_maskwright_version()"),
        "get_netlist": statement_line("net = cell.get_netlist(**kwargs)"),
        "netlist_instances": statement_line('netlist = {"instances":'),
        "netlist_connections": statement_line('"connections": net.get('),
        "netlist_ports": statement_line('"ports": net.get('),
        "netlist_placements": statement_line('"placements": net.get('),
        "netlist_routes": statement_line('"routes": net.get('),
        "netlist_nets": statement_line('"nets": net.get('),
        "instances_check": statement_line('if not netlist["instances"]:'),
        "empty_message": statement_line('msg = f"Cell {cell_name} has no'),
        "raise_empty_cell": _raise_after('msg = f"Cell {cell_name} has no instances."'),
        "warnings_list": statement_line("warnings = ["),
        "warning_text": statement_line('f"{k}: {v}"'),
        "flattened_items": statement_line("for k, v in sax.flatten_dict("),
        "warnings_loop": statement_line("for warning in warnings:"),
        "log_warning": statement_line("log().warning(warning)"),
        "return_netlist": statement_line("return netlist"),
    },
    "VersionLine": {
        "definition": function("_get_maskwright_version").lineno,
        "try_block": statement_line("try:"),
        "import_maskwright": statement_line("import maskwright"),
        "version_str": statement_line("version_str = maskwright.__version__"),
        "parts": statement_line('parts = version_str.split(".")'),
        "major": statement_line("major = int(parts[0])"),
        "minor": statement_line("minor = int(parts[1])"),
        "patch_str": statement_line("patch_str = parts[2]"),
        "patch": statement_line("patch = int(patch_str)"),
        "except_clause": statement_line("except (ValueError, IndexError"),
        "fallback": statement_line("return (0, 0, 0)"),
        "triple": statement_line("return (major, minor, patch)"),
    },
    "ModuleLine": {
        "module_start": TREE.body[0].lineno,
        "import_typing": statement_line("from typing import"),
        "type_checking": statement_line("if TYPE_CHECKING:"),
        "import_sax": statement_line("import sax"),
        "import_get_pdk": statement_line("from orvelle.core.pdk import"),
        "import_log": statement_line("from orvelle.logger import"),
        "import_lazy_import": statement_line("from orvelle.core.lazy import"),
        "lazy_sax": statement_line("sax = lazy_import("),
        "lazy_get_pdk": statement_line("get_pdk = lazy_import("),
        "lazy_log": statement_line("log = lazy_import("),
        "define_freeze": function("freeze").lineno,
        "define_version": function("_get_maskwright_version").lineno,
    },
}
FUNCTIONS = {"FreezeLine": "freeze", "VersionLine": "_get_maskwright_version"}

TABLES = read_tables(_text(TABLES_PATH))


def moved_steps(tables, expected):
    """The steps of `tables` whose line is not that of their statement, as
    text: the step, its line in the table and the rendering's line (with
    the statement there)."""
    moved = []
    for enum, steps in expected.items():
        for step, line in steps.items():
            kind_and_line = tables.get(enum, {}).get(step)
            table_line = kind_and_line[1] if kind_and_line else None
            if table_line != line:
                moved.append(
                    f"{enum}::{step}: table {table_line}, rendering "
                    f"{line} ({TEXT_LINES[line - 1].strip()})"
                )
    return moved


def test_every_unit_has_its_table():
    assert set(TABLES) == set(EXPECTED)


@pytest.mark.parametrize("enum", sorted(EXPECTED))
def test_each_step_is_at_the_line_of_its_statement(enum):
    assert set(TABLES[enum]) == set(EXPECTED[enum]), (
        f"steps of {enum} in {TABLES_PATH.name} and here differ"
    )
    moved = moved_steps(TABLES, {enum: EXPECTED[enum]})
    assert not moved, (
        f"statements of src/orvelle/core/freeze.py moved; update "
        f"{TABLES_PATH.relative_to(ROOT)}:\n  " + "\n  ".join(moved)
    )


def test_a_moved_line_is_named_with_both_lines():
    # The failure message of the test above, for one step moved by one.
    line = EXPECTED["VersionLine"]["patch"]
    tables = {"VersionLine": dict(TABLES["VersionLine"], patch=("STEP", line + 1))}
    moved = moved_steps(tables, {"VersionLine": EXPECTED["VersionLine"]})
    want = (
        f"VersionLine::patch: table {line + 1}, rendering {line} "
        "(patch = int(patch_str))"
    )
    assert moved == [want]


# The lines of the code objects that the extension builds are those that
# CPython 3.12 and later compile the rendering to.
@needs_extension
@pytest.mark.parametrize("enum", sorted(FUNCTIONS))
def test_a_function_table_holds_the_lines_of_its_code(enum):
    # The def line heads the table and the code object; the statements of
    # the body are the rest of the lines that the code object lists.
    table = TABLES[enum]
    name = FUNCTIONS[enum]
    heads = {step for step, (kind, _) in table.items() if kind == "HEAD"}
    assert heads == {"definition"}
    assert table["definition"][1] == function(name).lineno
    assert {line for _, line in table.values()} == differences.compiled_lines(name)


def _calls_given_a_number(text, functions):
    """The arguments of each call of `functions` in `text` that hold a
    digit."""
    calls = re.compile(rf"\b(?:{'|'.join(functions)})\(([^;{{}}]*?)\)\s*[;:)]")
    found = calls.findall(text)
    assert found, functions
    return [args for args in found if re.search(r"\d", args)]


def test_no_step_line_is_written_outside_the_tables():
    # Every report of the module goes through the one helper that takes a
    # table's step; no reporting call is handed a number.
    sources = "\n".join(
        text for name, text in MODULE_SOURCES.items() if name != TABLES_PATH.name
    )
    assert sources.count("add_traceback_entry(") == 1
    assert (
        _calls_given_a_number(
            sources,
            ["report", "fail", "fail_status", "fail_in_try", "add_traceback_entry"],
        )
        == []
    )
    # Nor is any of the floor's (raise_text takes its two lines as steps
    # of the table), and its failing step in the version parse is a step
    # of the table too.
    assert _calls_given_a_number(FLOOR, ["fail", "add_entry"]) == []
    assert re.findall(r"\bline\s*=\s*\d", FLOOR) == []
