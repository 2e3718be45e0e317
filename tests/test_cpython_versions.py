"""What differs between the supported CPythons (3.13, 3.14, 3.15).

The instruction areas of the published functions' code objects are checked
against the running interpreter's own description of its instruction set:
the extension assembles them for the CPython it was built for, and a wrong
count of inline cache entries makes the interpreter read an instruction as
a cache entry and run on a short stack.  The package itself refuses older
interpreters.
"""

import dis
import json
import opcode

import pytest
from orvelle_testing.interpreter import require_extension
from orvelle_testing.package import run_python

import orvelle
import orvelle.core.freeze as extension

# Every test here needs the compiled extension.
require_extension()

NAMES = ["freeze", "_get_maskwright_version"]
PROLOGUE = ["RESUME", "LOAD_CONST", "PUSH_NULL", "LOAD_CONST", "CALL", "RAISE_VARARGS"]
CACHE = dis.opmap["CACHE"]


def units(code):
    """The (opcode, argument) code units of `code`, caches included."""
    raw = code.co_code
    return [(raw[i], raw[i + 1]) for i in range(0, len(raw), 2)]


def cache_entries(name):
    # A dict before 3.15, a frozendict since; both leave out zero counts.
    return opcode._inline_cache_entries.get(name, 0)


@pytest.fixture(params=NAMES)
def code(request):
    return getattr(extension, request.param).__code__


def test_each_instruction_is_followed_by_its_cache_entries(code):
    seen = []
    pending = 0
    for op, arg in units(code):
        if pending:
            assert (op, arg) == (CACHE, 0), (seen, dis.opname[op])
            pending -= 1
            continue
        assert op != CACHE, seen
        name = dis.opname[op]
        seen.append(name)
        pending = cache_entries(name)
    assert pending == 0, seen
    assert seen[: len(PROLOGUE)] == PROLOGUE
    body = seen[len(PROLOGUE) :]
    assert body and set(body) == {"NOP"}


def test_dis_reads_the_same_instructions(code):
    instructions = list(dis.get_instructions(code))
    assert [i.opname for i in instructions][: len(PROLOGUE)] == PROLOGUE
    assert instructions[0].offset == 0
    for this, following in zip(instructions, instructions[1:]):
        cached = sum(size for _, size, _ in this.cache_info or ())
        assert cached == cache_entries(this.opname)
        assert following.offset == this.offset + 2 + 2 * cached
    last = instructions[-1]
    assert last.offset + 2 == len(code.co_code)


def test_constants_and_stack_depth(code):
    instructions = list(dis.get_instructions(code))
    loads = [i.argval for i in instructions if i.opname == "LOAD_CONST"]
    message, error = code.co_consts
    assert loads == [error, message]
    assert error is NotImplementedError
    [call] = [i for i in instructions if i.opname == "CALL"]
    assert call.arg == 1
    depth = deepest = 0
    for i in instructions:
        depth += dis.stack_effect(i.opcode, i.arg)
        deepest = max(deepest, depth)
    assert deepest == code.co_stacksize == 3


# Enough calls for the adaptive interpreter to specialise the instructions,
# which writes into their cache entries; a child, so that a misread cache
# ends one process and not the run.
WARM_CODE = """
import dis, io, json, types
import orvelle.core.freeze as m

out = {}
for name, args in (("freeze", ("cell_a",)), ("_get_maskwright_version", ())):
    code = getattr(m, name).__code__
    run = types.FunctionType(code, {})
    refused = 0
    for _ in range(2000):
        try:
            run(*args)
        except NotImplementedError:
            refused += 1
    text = io.StringIO()
    dis.dis(run, adaptive=True, file=text)
    out[name] = {"refused": refused, "dis": text.getvalue()}
print(json.dumps(out))
"""


def test_the_code_runs_warm_and_disassembles_adapted():
    got = json.loads(run_python(WARM_CODE).stdout)
    for name in NAMES:
        assert got[name]["refused"] == 2000
        [message, _] = getattr(extension, name).__code__.co_consts
        assert repr(message) in got[name]["dis"]


# The package's own check, seen by an interpreter that reports an older
# version: the module cache is given a stand-in for sys while the package
# is imported.
OLD_INTERPRETER_CODE = """
import sys, types
real = sys.modules["sys"]
sys.modules["sys"] = types.SimpleNamespace(version_info=VERSION)
try:
    import orvelle
    print("imported", orvelle.__version__)
except ImportError as exc:
    print(exc)
finally:
    sys.modules["sys"] = real
"""


@pytest.mark.parametrize(
    ("version", "printed"),
    [
        (
            (3, 10, 9, "final", 0),
            "orvelle needs Python 3.11 or newer; this is Python 3.10.9",
        ),
        # The pure-Python package serves 3.11 and 3.12.
        ((3, 11, 0, "final", 0), f"imported {orvelle.__version__}"),
        ((3, 12, 9, "final", 0), f"imported {orvelle.__version__}"),
    ],
)
def test_interpreters_older_than_3_11_are_refused_at_import(version, printed):
    out = run_python(OLD_INTERPRETER_CODE.replace("VERSION", repr(version)))
    assert out.stdout == printed + "\n"
