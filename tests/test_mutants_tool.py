"""The mutation-testing tool's own logic (tools/mutants.py), without a run.

Which mutants it lists (universalmutator's own files are the oracle), the
sample a seed draws, how a report's mutants are found again in changed
sources, the committed list of equivalent mutants, what a killed mutant is
said to have died of (real pytest runs are the oracle), and the score.
"""

import importlib.util
import json
import os
import subprocess
import sys
import textwrap

import pytest
from orvelle_testing.source import ROOT

spec = importlib.util.spec_from_file_location("mutants", ROOT / "tools" / "mutants.py")
mutants = importlib.util.module_from_spec(spec)
spec.loader.exec_module(mutants)

# A small C++ file with what the rules act on: operators, constants,
# conditions, comments, a form feed (a line break to str.splitlines, not
# to a file's lines), and two alike lines.
CPP = textwrap.dedent("""\
    // A comment the rules leave alone.\f(a form feed)
    int bound(int code, const char* name) {
        if (code > 127 && name != nullptr) {
            return code - 1;
        }
        /* a block
           comment */
        return code;
    }

    int again(int code) {
        return code;
    }
    """)
FILE = "src/orvelle/core/example.cpp"


def listed(text=CPP, file=FILE):
    pytest.importorskip("universalmutator")
    return mutants.mutants_of(file, text)


def test_the_listed_mutants_are_the_ones_genmutants_writes(tmp_path):
    found = listed()
    source = tmp_path / "example.cpp"
    source.write_text(CPP)
    out = tmp_path / "out"
    subprocess.run(
        [
            sys.executable,
            "-m",
            "universalmutator.genmutants",
            str(source),
            "cpp",
            "--noCheck",
            "--mutantDir",
            str(out),
        ],
        cwd=tmp_path,
        check=True,
        capture_output=True,
    )
    written = sorted(p.read_text() for p in out.iterdir())
    assert sorted(mutants.materialise(CPP, m) for m in found) == written
    assert len(set(written)) == len(written) > 20


def test_alike_mutants_are_told_apart_by_their_place():
    found = listed()
    returns = [
        m for m in found if m.before == "return code;" and m.after == "/*return code;*/"
    ]
    assert [(m.line, m.nth) for m in returns] == [(8, 1), (12, 2)]
    assert len({m.key for m in found}) == len(found)


def test_a_seed_draws_the_same_sample_whatever_the_order_of_the_files():
    texts = {FILE: CPP, "src/orvelle/core/other.hpp": CPP.replace("127", "255")}
    pytest.importorskip("universalmutator")
    one = mutants.population(list(texts), read=texts.__getitem__)
    other = mutants.population(list(reversed(texts)), read=texts.__getitem__)
    drawn = [m.key for m in mutants.draw(one, 10, 7)]
    assert drawn == [m.key for m in mutants.draw(other, 10, 7)]
    assert len(set(drawn)) == 10 and set(drawn) <= {m.key for m in one}
    assert drawn != [m.key for m in mutants.draw(one, 10, 8)]
    # No sample: all of them, in an order of the seed's.
    everything = mutants.draw(one, 0, 7)
    assert sorted(m.key for m in everything) == sorted(m.key for m in one)
    assert everything != one


def test_the_sample_is_fair_to_every_mutant():
    population = list(range(40))
    seen = dict.fromkeys(population, 0)
    for seed in range(4000):
        for item in mutants.draw(population, 5, seed):
            seen[item] += 1
    # Each is drawn with probability 5/40: 500 of 4000 samples, give or
    # take four standard deviations (about 84).
    assert all(416 < count < 584 for count in seen.values()), seen


def recorded(found, wanted):
    """Report entries (as the JSON file has them) of the wanted mutants."""
    entries = [m.record() for m in found if (m.before, m.after, m.nth) in wanted]
    assert len(entries) == len(wanted)
    return json.loads(json.dumps(entries))


def test_again_finds_the_same_mutants_in_changed_sources():
    wanted = [
        (
            "if (code > 127 && name != nullptr) {",
            "if (code > 0 && name != nullptr) {",
            1,
        ),
        ("return code - 1;", "return code + 1;", 1),
        ("return code;", "/*return code;*/", 2),
    ]
    entries = recorded(listed(), wanted)
    # Lines added above move every mutant down; the mutation is the same.
    changed = "#include <cstdint>\n\n" + CPP.replace(
        "return code - 1;", "return code - 1;\n"
    )
    found, gone = mutants.find_again(entries, listed(changed))
    assert gone == []
    assert [(m.before, m.after, m.nth) for m in found] == wanted
    assert [m.line for m in found] == [5, 6, 15]
    lines = changed.split("\n")
    for m in found:
        assert lines[m.line - 1] + "\n" == m.original


def test_again_reports_a_mutant_whose_line_is_gone():
    wanted = [
        ("return code - 1;", "return code + 1;", 1),
        ("return code;", "/*return code;*/", 1),
        ("return code;", "/*return code;*/", 2),
    ]
    entries = recorded(listed(), wanted)
    # One of the two alike lines is left: both entries find it, so the
    # second is gone; the changed line is gone too.
    changed = CPP.replace("return code - 1;", "return code - 2;").replace(
        "int again(int code) {\n    return code;\n}\n", ""
    )
    found, gone = mutants.find_again(entries, listed(changed))
    assert [(m.before, m.nth) for m in found] == [("return code;", 1)]
    assert [(e["before"], e["nth"]) for e in gone] == [
        ("return code - 1;", 1),
        ("return code;", 2),
    ]


LIST = """\
# comment
file: src/orvelle/core/example.cpp
line:   return code - 1;
mutant: return code + 1;
why: the caller adds it back

# another comment
file: src/orvelle/core/example.cpp
line: return code;
mutant: /*return code;*/
nth: 2
why: the value is the same either way: a colon: kept
"""


def test_the_equivalent_list_parses_into_entries():
    entries = mutants.parse_equivalent(LIST)
    assert [(e.key, e.why, e.at) for e in entries] == [
        (
            (FILE, "return code - 1;", "return code + 1;", 1),
            "the caller adds it back",
            2,
        ),
        (
            (FILE, "return code;", "/*return code;*/", 2),
            "the value is the same either way: a colon: kept",
            8,
        ),
    ]


@pytest.mark.parametrize(
    ("text", "message"),
    [
        ("file: a\nline: b\nmutant: c\n", r":1: entry without why"),
        ("file: a\nline: b\nwhy: d\n", r":1: entry without mutant"),
        ("file: a\nline: b\nmutant: c\nwhy: d\nreason: e\n", r":5: expected one of"),
        ("file: a\nno colon here\n", r":2: expected one of"),
        ("file: a\nfile: b\n", r":2: file given twice"),
        ("file: a\nline: b\nmutant: c\nwhy: d\nnth: 0\n", r":1: nth must be"),
        (
            "\n" + LIST.split("\n\n")[0] + "\n\n" + LIST.split("\n\n")[0],
            r":3: the same",
        ),
    ],
)
def test_the_equivalent_list_refuses_a_malformed_entry(text, message):
    with pytest.raises(ValueError, match=message):
        mutants.parse_equivalent(text)


def test_the_committed_equivalent_list_parses():
    entries = mutants.parse_equivalent(mutants.EQUIVALENT.read_text())
    for entry in entries:
        assert mutants.CXX.match(entry.file) and (ROOT / entry.file).is_file(), entry
        assert entry.why


def run_with(outcome, before="return code;", nth=1):
    return mutants.Mutant(FILE, 1, before + "\n", "/*" + before + "*/\n", nth, outcome)


def test_survivors_on_the_list_are_equivalent_and_kills_on_it_are_reported():
    entries = mutants.parse_equivalent(LIST)
    tried = [
        run_with("survived", nth=2),  # listed
        run_with("survived"),  # the first of the alike lines: not listed
        run_with("killed", "return code - 1;"),
    ]
    tried[2].replacement = "return code + 1;\n"
    contradicted = mutants.classify(tried, entries)
    assert [m.outcome for m in tried] == ["equivalent", "survived", "killed"]
    assert contradicted == [tried[2]]
    assert mutants.counts_of(tried)["equivalent"] == 1


@pytest.mark.parametrize(
    ("counts", "expected"),
    [
        # 144 that could be told apart: 119 killed, 25 survived, 16 of
        # them equivalent: 119 of 128.
        ({"killed": 119, "survived": 9, "equivalent": 16}, 119 / 128),
        ({"killed": 10, "timeout": 2, "survived": 3}, 12 / 15),
        ({"killed": 5, "not compiled": 40, "same binary": 7}, 1.0),
        ({"equivalent": 4, "not compiled": 1}, None),
        ({"survived": 2}, 0.0),
    ],
)
def test_the_score_leaves_out_the_mutants_no_test_can_kill(counts, expected):
    full = dict.fromkeys(mutants.OUTCOMES, 0) | counts
    assert mutants.score(full) == expected
    shown = mutants.score_line(full)
    assert shown.startswith(
        "score: n/a" if expected is None else f"score: {100 * expected:.1f}%"
    )


CONFTEST_FAILS = "import no_such_module_here\n"
TESTS = {
    "a failing test": (
        {
            "test_a.py": "def test_passes():\n    pass\n\ndef test_fails():\n    assert 1 == 2\n"
        },
        ("test_a.py::test_fails", "assert 1 == 2"),
    ),
    "a parametrised test with ' - ' in its id": (
        {
            "test_p.py": (
                "import pytest\n\n"
                "@pytest.mark.parametrize('text', ['one - two] x'])\n"
                "def test_p(text):\n    assert text == 'one'\n"
            )
        },
        (
            "test_p.py::test_p[one - two] x]",
            "AssertionError: assert 'one - two] x' == 'one'",
        ),
    ),
    "a test module that does not import": (
        {"test_b.py": "import no_such_module_here\n\ndef test_x():\n    pass\n"},
        ("test_b.py", "No module named 'no_such_module_here'"),
    ),
    "a conftest that does not import": (
        {"conftest.py": CONFTEST_FAILS, "test_c.py": "def test_x():\n    pass\n"},
        ("pytest status 4", "No module named 'no_such_module_here'"),
    ),
    # A signal of its own: a read of address 0 need not fault under
    # emulation (qemu-user maps low guest memory).
    "a crash at import": (
        {
            "conftest.py": "import os\nimport signal\n\n\n"
            "def crash():\n    os.kill(os.getpid(), signal.SIGSEGV)\n\n\ncrash()\n"
        },
        ("SIGSEGV", "in crash at "),
    ),
}


@pytest.mark.parametrize("case", sorted(TESTS))
def test_a_killed_mutant_names_what_failed(tmp_path, case):
    files, (failed, detail) = TESTS[case]
    if failed.startswith("SIG") and (
        "asan" in os.environ.get("LD_PRELOAD", "")
        or sys.implementation.name != "cpython"
    ):
        # A preloaded AddressSanitizer, or PyPy, reports the crash its own
        # way; mutants run on CPython's release builds, where the signal
        # ends the suite.
        pytest.skip("AddressSanitizer or PyPy takes the signal")
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    # Without the installed plugins: hypothesis alone takes seconds to load.
    env = dict(
        os.environ, PYTHONDONTWRITEBYTECODE="1", PYTEST_DISABLE_PLUGIN_AUTOLOAD="1"
    )
    for name in ("PYTHONFAULTHANDLER", "PYTEST_ADDOPTS", "PYTEST_XDIST_WORKER"):
        env.pop(name, None)
    result = subprocess.run(
        mutants.suite_command(1, str(tmp_path)),
        cwd=tmp_path,
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
    )
    assert result.returncode != 0, result.stdout
    found = mutants.failure_of(result.returncode, result.stdout)
    assert found[0] == failed, result.stdout
    assert detail in found[1], result.stdout


def test_entries_that_match_no_mutant_of_their_file_are_stale():
    entries = mutants.parse_equivalent(LIST)
    found = listed(CPP.replace("return code - 1;", "return code - 2;"))
    stale = mutants.stale_entries(entries, found, [FILE])
    assert [e.line for e in stale] == ["return code - 1;"]
    # An entry for a file the run did not mutate is not judged.
    assert mutants.stale_entries(entries, [], ["src/orvelle/core/other.cpp"]) == []


def test_record_rewrites_the_line_below_its_marker(tmp_path):
    run = {
        "make": "make mutants MUTANT_SAMPLE=3",
        "command": "--sample 3",
        "commit": "abc1234",
        "date": "2026-12-19",
        "again": "",
        "sample": 3,
        "seed": 5,
        "population": 100,
        "files": [FILE],
        "drawn_after": 1.2,
        "first_after": 10.4,
        "elapsed": 300.0,
        "jobs": 3,
        "test_jobs": 2,
        "baseline": 80.0,
        "tried": 3,
        "counts": dict.fromkeys(mutants.OUTCOMES, 0) | {"killed": 2, "survived": 1},
        "score": 2 / 3,
    }
    report = tmp_path / "run.json"
    report.write_text(json.dumps(run))
    document = tmp_path / "DEVELOPING.md"
    head, tail = "# Title\n\ntext\n", "\nmore text\n"
    document.write_text(f"{head}{mutants.RECORD_MARKER}\nan older line\n{tail}")
    mutants.record(report, document)
    text = document.read_text()
    assert text.startswith(
        f"{head}{mutants.RECORD_MARKER}\n`make mutants MUTANT_SAMPLE=3`"
    )
    assert text.endswith(tail) and "an older line" not in text
    assert "2 killed, 0 timeout" in text and "score 66.7%." in text
    assert "today's list" not in text
    # A survivor that the list now argues equivalent is counted as such.
    survivor = run_with("survived", "return code - 1;")
    survivor.replacement = "return code + 1;\n"
    run["mutants"] = [survivor.record(), run_with("killed").record()]
    report.write_text(json.dumps(run))
    mutants.record(report, document, mutants.parse_equivalent(LIST))
    assert document.read_text().endswith(
        "score 66.7%. 1 of its survivors are on today's list of equivalent mutants, "
        f"which makes the score 100.0%.\n{tail}"
    )
    document.write_text(head)
    with pytest.raises(SystemExit, match="needs one line"):
        mutants.record(report, document)
