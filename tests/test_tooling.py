"""Tests of the package as its users' tools meet it.

Source lines of the extension's traceback entries in tracebacks, inspect,
pdb and pytest, run from a directory outside the checkout; the README's
examples as written; the logger; the version; the stub's namespace; the
typed user program.
"""

import ast
import re
import sys
import textwrap

import pytest
from orvelle_testing.interpreter import needs_extension
from orvelle_testing.package import PACKAGE_ROOT, STANDINS, run_child
from orvelle_testing.scenarios import (
    AT_GATE,
    AT_IMPORT,
    AT_NOT_FOUND,
    AT_PDK_NAME,
    AT_YAML,
)
from orvelle_testing.source import FREEZE, ROOT, SOURCE, TEXT_LINES, VERSION

import orvelle
import orvelle.core.freeze as extension

RENDERING_LINES = TEXT_LINES
README = (ROOT / "README.md").read_text()


def run_elsewhere(cwd, args, *, standins=True, check=True, env=None):
    """Runs the interpreter in `cwd` with the package (and stand-ins)."""
    path = [PACKAGE_ROOT] + ([STANDINS] if standins else [])
    return run_child([sys.executable, *args], cwd=cwd, path=path, check=check, env=env)


def statement(line):
    return RENDERING_LINES[line - 1].strip()


def shown_entry(label, line):
    """An entry as the interpreter prints it, with its source line."""
    return f'  File "{SOURCE}", line {line}, in {label}\n    {statement(line)}\n'


def test_line_40_holds_its_whole_statement():
    # Only the reported line is shown, so the statement must be complete
    # on it: parsing the line alone fails for a continued statement.
    tree = ast.parse(statement(AT_GATE))
    assert [type(node) for node in tree.body] == [ast.Assign]
    assert "_get_maskwright_version() < (9, 34, 0)" in statement(AT_GATE)


FAILURES = {
    "not in the PDK": (
        "activate_pdk(Pdk('p'))\nfreeze('mzi')",
        True,
        [(FREEZE, AT_NOT_FOUND)],
    ),
    "YAML cell": (
        "def cell():\n    pass\n"
        "cell.__module__ = 'cells_picyml'\n"
        "activate_pdk(Pdk('p', {'ring': cell}))\nfreeze('ring')",
        True,
        [(FREEZE, AT_YAML)],
    ),
    "layout library missing": (
        "activate_pdk(Pdk('p', {'mzi': lambda: None}))\nfreeze('mzi')",
        False,
        [(FREEZE, AT_GATE), (VERSION, AT_IMPORT)],
    ),
}

# Prints what inspect finds for each entry of the module, then lets the
# exception escape for the interpreter's own traceback.
FAILURE_CHILD = """\
import inspect
import json
import sys
from orvelle.core.freeze import freeze
from orvelle.core.pdk import Pdk, activate_pdk
try:
{body}
except Exception as exc:
    tb, found = exc.__traceback__, []
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == {source!r}:
            found.append([code.co_name, tb.tb_lineno,
                          inspect.getsource(code).splitlines()[0]])
        tb = tb.tb_next
    print(json.dumps(found))
    raise
"""


@needs_extension
@pytest.mark.parametrize("case", sorted(FAILURES))
def test_entries_show_their_statement_from_another_directory(tmp_path, case):
    body, standins, entries = FAILURES[case]
    (tmp_path / "fail.py").write_text(
        FAILURE_CHILD.format(body=textwrap.indent(body, "    "), source=SOURCE)
    )
    result = run_elsewhere(tmp_path, ["fail.py"], standins=standins, check=False)
    assert result.returncode == 1, result.stderr
    found = [tuple(entry) for entry in ast.literal_eval(result.stdout)]
    assert [(label, line) for label, line, _ in found] == entries
    for label, line, source in found:
        assert source.strip() == statement(line)
        assert shown_entry(label, line) in result.stderr


def test_pdb_lists_the_rendering_around_an_entry(tmp_path):
    (tmp_path / "debug.py").write_text(
        textwrap.dedent("""\
        import io
        import pdb
        import sys
        from orvelle.core.freeze import freeze
        from orvelle.core.pdk import Pdk, activate_pdk
        activate_pdk(Pdk("p"))
        try:
            freeze("mzi")
        except FileNotFoundError as exc:
            sys.stdin = io.StringIO("list\\nquit\\n")
            pdb.post_mortem(exc.__traceback__)
        """)
    )
    listed = run_elsewhere(tmp_path, ["debug.py"]).stdout
    # pdb lists the eleven lines around the failing one.
    assert f" {AT_NOT_FOUND}  ->\t{RENDERING_LINES[AT_NOT_FOUND - 1]}\n" in listed
    for line in (AT_NOT_FOUND - 5, AT_PDK_NAME, AT_NOT_FOUND + 5):
        assert f" {line}  \t{RENDERING_LINES[line - 1]}".rstrip() in listed


@needs_extension
def test_pytest_report_shows_the_statement(tmp_path):
    (tmp_path / "test_user_pdk.py").write_text(
        textwrap.dedent("""\
        from orvelle.core.freeze import freeze
        from orvelle.core.pdk import Pdk, activate_pdk


        def test_missing_cell():
            activate_pdk(Pdk("p"))
            freeze("mzi")
        """)
    )
    result = run_elsewhere(
        tmp_path,
        ["-m", "pytest", "-p", "no:cacheprovider", "test_user_pdk.py"],
        check=False,
        # The user's own pytest: not the options this suite was started with.
        env={"PYTEST_ADDOPTS": ""},
    )
    assert result.returncode == 1, result.stdout + result.stderr
    assert f">   {statement(AT_NOT_FOUND)}\n" in result.stdout
    assert f"{SOURCE}:{AT_NOT_FOUND}: FileNotFoundError" in result.stdout


def test_package_import_adds_only_linecache_and_reads_nothing(tmp_path):
    # The registration is a lazy linecache entry: a 1-tuple holding the
    # function that reads the text when a line is first asked for.  Run as
    # a script: "python -c" loads linecache for its own source.
    # What linecache itself loads is the interpreter's own affair (3.11's
    # imports tokenize); a script importing only linecache says what.
    (tmp_path / "plain.py").write_text(
        textwrap.dedent("""\
        import sys
        before = set(sys.modules)
        import linecache
        print(sorted(set(sys.modules) - before))
        """)
    )
    (tmp_path / "probe.py").write_text(
        textwrap.dedent(f"""\
        import sys
        before = set(sys.modules)
        import orvelle
        import linecache
        print(sorted(set(sys.modules) - before))
        print(len(linecache.cache[{SOURCE!r}]))
        print(linecache.getline({SOURCE!r}, {AT_GATE}).strip())
        """)
    )
    [plain] = run_elsewhere(tmp_path, ["plain.py"]).stdout.splitlines()
    printed = run_elsewhere(tmp_path, ["probe.py"]).stdout
    new, entry, line = printed.splitlines()
    assert "orvelle" in ast.literal_eval(new)
    assert set(ast.literal_eval(new)) <= {"orvelle"} | set(ast.literal_eval(plain))
    assert (entry, line) == ("1", statement(AT_GATE))


def readme_blocks(section, language):
    """The fenced blocks of one README section, in order."""
    text = README.split(f"\n## {section}\n", 1)[1].split("\n## ", 1)[0]
    return re.findall(rf"^```{language}\n(.*?)^```$", text, re.M | re.S)


def test_readme_usage_example_runs_as_written(tmp_path):
    [example] = readme_blocks("Usage", "python")
    printed, warned = readme_blocks("Usage", "text")
    assert ("PYTHONPATH=src:standins tools/devroot run python3.14 example.py") in README
    (tmp_path / "example.py").write_text(example)
    result = run_elsewhere(tmp_path, ["example.py"])
    assert result.stdout == printed
    assert result.stderr == warned


# A cell whose netlist carries one warning, frozen after the set-up.
LOGGED = """\
{setup}
from maskwright import Component
from orvelle.core.freeze import freeze
from orvelle.core.pdk import Pdk, activate_pdk


def cell():
    c = Component("c")
    c.add_instance("a", "straight")
    c.add_warning("a", "o2", value="not connected")
    return c


activate_pdk(Pdk("p", {{"cell": cell}}))
freeze("cell")
logger = logging.getLogger("orvelle")
print(len(logger.handlers), logger.propagate)
"""

ROUTE, SILENCE = readme_blocks("Logging", "python")


# The package logger has no handler of its own; one shows up only where
# the user adds it.
@pytest.mark.parametrize(
    ("setup", "stderr", "logfile", "logger"),
    [
        ("import logging", "a o2: not connected\n", None, "0 True"),
        (ROUTE, "", "a o2: not connected\n", "1 False"),
        (SILENCE, "", None, "0 True"),
    ],
    ids=["default", "routed", "silenced"],
)
def test_warnings_reach_the_logger_as_the_readme_says(
    tmp_path, setup, stderr, logfile, logger
):
    (tmp_path / "logged.py").write_text(LOGGED.format(setup=setup))
    result = run_elsewhere(tmp_path, ["logged.py"])
    log_path = tmp_path / "netlist-warnings.log"
    assert result.stderr == stderr
    assert (log_path.read_text() if log_path.exists() else None) == logfile
    assert result.stdout == f"{logger}\n"


def test_version_is_the_changelog_release_and_the_readme_one():
    releases = re.findall(r"^## (\S+)", (ROOT / "CHANGELOG.md").read_text(), re.M)
    assert releases[0] == orvelle.__version__
    assert f"`orvelle-freeze`, version {orvelle.__version__}" in README


@needs_extension
def test_stub_declares_the_module_namespace():
    stub = ast.parse((ROOT / "src/orvelle/core/freeze.pyi").read_text())
    declared = set()
    for node in stub.body:
        if isinstance(node, ast.ImportFrom):
            declared |= {
                alias.asname for alias in node.names if alias.asname == alias.name
            }
        elif isinstance(node, ast.AnnAssign):
            declared.add(node.target.id)
        elif isinstance(node, ast.FunctionDef):
            declared.add(node.name)
    runtime = {
        name
        for name in vars(extension)
        if not (name.startswith("__") and name != "__test__")
    }
    assert declared == runtime


def test_typed_user_program_runs(tmp_path):
    result = run_elsewhere(tmp_path, [str(ROOT / "tests/typing/user_code.py")])
    assert result.stdout == "['wg']\n"
