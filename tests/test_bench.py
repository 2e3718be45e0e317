"""The benchmark script runs and reports every case (no timing is checked).

bench/bench.py is run as `make bench` runs it, with very short loops, so
that a change of the module, the floor or the doubles cannot leave it
broken.  Before timing a case the script checks that the module, the floor
and the rendering agree; a disagreement fails the run, and so these tests.
"""

import importlib.util
import json
import math
import os
import shutil
import sys
import sysconfig

import pytest
from orvelle_testing.interpreter import require_extension
from orvelle_testing.package import PACKAGE_ROOT, run_child, run_python
from orvelle_testing.source import ROOT

# Minutes of the suite's time: left out of the fast loop, pytest -m "not slow".
# The gate runs the script's tests on the default version only (-m "not
# bench" elsewhere); the full matrix runs them on every version.
pytestmark = [pytest.mark.slow, pytest.mark.bench]

# Every test here needs the compiled extension.
require_extension()

BENCH = ROOT / "bench" / "bench.py"
CALL_CASES = (
    "minimal",
    "realistic",
    "refusal",
    "yaml refusal",
    "empty refusal",
    "version",
)
SLOPE_CASES = {
    "per warning": [0, 10, 100, 1000, 10000],
    "per keyword argument": [0, 10, 100],
}
IMPLS = ("extension", "floor", "rendering")
RATIOS = ("module/floor", "rendering/module")
# Name column of the printed tables.
NAME_WIDTH = 24


def run_bench(*options):
    # The package the tests import, if PYTHONPATH does not say where it is.
    path = None if "PYTHONPATH" in os.environ else [PACKAGE_ROOT]
    result = run_child(
        [sys.executable, BENCH, "--quick", *options], path=path, timeout=600
    )
    return result.stdout


def is_positive(value):
    """For instruction counts, which do not depend on the machine's load."""
    return isinstance(value, (int, float)) and math.isfinite(value) and value > 0


def is_timing(value):
    """A timing is only checked to be a number: on a loaded machine a
    difference or slope of short timings may come out zero or negative."""
    return isinstance(value, float) and math.isfinite(value)


def assert_stats(item, name):
    """Best and median of each implementation are numbers, and each ratio
    is their quotient, NaN where the denominator is not positive."""
    for key in ("best", "median"):
        values = {impl: item[impl][key] for impl in IMPLS}
        for impl, value in values.items():
            assert is_timing(value), (name, impl, key)
        for ratio, (top, bottom) in zip(
            RATIOS, [("extension", "floor"), ("rendering", "extension")]
        ):
            value = item["ratio"][ratio][key]
            if values[bottom] > 0:
                assert value == values[top] / values[bottom], (name, ratio)
            else:
                assert math.isnan(value), (name, ratio)


@pytest.fixture(scope="module")
def report():
    options = ["--json", "--rounds", "2"]
    if can_callgrind():
        options.append("--callgrind")
    return json.loads(run_bench(*options))


def test_json_reports_every_case(report):
    rows = {row["name"]: row for row in report["cases"]}
    assert set(rows) == set(CALL_CASES) | set(SLOPE_CASES)
    assert report["rounds"] == 2
    assert report["extension"].endswith(".so")
    assert report["floor"].endswith(".so")
    for name in CALL_CASES:
        assert rows[name]["kind"] == "call"
        assert_stats(rows[name], name)
        for impl in IMPLS:
            rounds = rows[name]["rounds"][impl]
            assert len(rounds) == 2 and all(map(is_timing, rounds))
    for name, sizes in SLOPE_CASES.items():
        row = rows[name]
        assert row["kind"] == "slope" and row["sizes"] == sizes
        assert_stats(row, name)
        for impl in IMPLS:
            points = row["points"][impl]
            assert len(points) == len(sizes)
            assert all(is_timing(p[k]) for p in points for k in ("best", "median"))
        assert [item["size"] for item in row["per_item"]] == sizes[1:]
        for item in row["per_item"]:
            assert_stats(item, f"{name} at {item['size']}")


def can_callgrind():
    # valgrind cannot host a preloaded sanitizer runtime: GCC's libasan or
    # clang's libclang_rt.asan-<arch>.so (which refuses to start when
    # valgrind's own preloads come before it).  A debug interpreter's
    # counts are not the benchmark's, and counting them under callgrind
    # takes minutes: the release suites run that part of the script.
    preloaded = os.environ.get("LD_PRELOAD", "").replace(":", " ").split()
    return (
        bool(shutil.which("valgrind"))
        and not any("asan" in os.path.basename(path) for path in preloaded)
        and not hasattr(sys, "gettotalrefcount")
    )


def test_callgrind_counts_instructions(report):
    if not can_callgrind():
        pytest.skip(
            "valgrind is not installed, a sanitizer is preloaded, "
            "or the interpreter is a debug build"
        )
    grind = report["callgrind"]
    assert "skipped" not in grind, grind
    assert grind["object"].startswith("freeze.") and grind["calls"] > 0
    for impl in ("extension", "rendering"):
        assert is_positive(grind[impl]["total_per_call"])
    own = grind["extension"]["module_per_call"]
    assert 0 < own < grind["extension"]["total_per_call"]
    # Every case, counted inside the entry functions of module and floor.
    counted = [(item["row"], item["case"]) for item in grind["entries"]["cases"]]
    expected = [(name, name) for name in CALL_CASES]
    for row, sizes in SLOPE_CASES.items():
        prefix = "warnings" if row == "per warning" else "kwargs"
        expected += [(row, f"{prefix}={n}") for n in sizes]
    assert counted == expected
    for item in grind["entries"]["cases"]:
        assert is_positive(item["extension"]) and is_positive(item["floor"])
        assert item["ratio"] == item["extension"] / item["floor"]
    # The counts cover the whole call: far more than the module's own code.
    minimal = grind["entries"]["cases"][0]
    assert minimal["extension"] > own
    slopes = {row["row"]: row for row in grind["entries"]["slopes"]}
    assert set(slopes) == set(SLOPE_CASES)
    for row in slopes.values():
        assert is_positive(row["extension"]) and is_positive(row["floor"])


def parse_table(out):
    """The timing table's rows by name, each a list of its numbers."""
    # Rows end in their unit; scaling points are indented under their slope.
    rows = {}
    section = None
    for line in out.splitlines():
        fields = line.split()
        if not fields or not fields[-1].startswith("ns/"):
            continue
        name = line[:NAME_WIDTH].strip()
        if line.startswith(" "):
            name = f"{section} {name}"
        else:
            section = name
        rows[name] = [float(cell) for cell in line[NAME_WIDTH:].split()[:-1]]
    return rows


def load_bench_script():
    spec = importlib.util.spec_from_file_location("bench_script", BENCH)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.parametrize("scale", [1.0, 1e6, 1e9])
def test_table_cells_stay_apart_however_wide(scale):
    # A debug interpreter on a slow machine takes tens of milliseconds for
    # the largest cases: the numbers fill their columns and must still read
    # back as separate numbers.
    bench = load_bench_script()
    values = [
        1.5 * scale,
        2.25 * scale,
        10.5 * scale,
        11.75 * scale,
        100.5 * scale,
        101.25 * scale,
    ]
    stats = {
        impl: {"best": values[2 * i], "median": values[2 * i + 1]}
        for i, impl in enumerate(IMPLS)
    }
    ratio = {
        "module/floor": {"best": 1.125 * scale, "median": 0.5},
        "rendering/module": {"best": 3.5, "median": 1234.5 * scale},
    }
    row = {"name": "minimal", "unit": "ns/call", "ratio": ratio, **stats}
    cells = parse_table(bench.format_table([row]))["minimal"]
    expected = [round(v, 1) for v in values] + [
        round(1.125 * scale, 3),
        0.5,
        3.5,
        round(1234.5 * scale, 3),
    ]
    assert cells == expected


def test_table_has_a_row_per_case():
    out = run_bench("--rounds", "1")
    rows = parse_table(out)
    expected = {*CALL_CASES, *SLOPE_CASES}
    for case, sizes in SLOPE_CASES.items():
        expected |= {f"{case} n={n}" for n in sizes}
        expected |= {f"{case} per item at n={n}" for n in sizes[1:]}
    assert set(rows) == expected, out
    for name, cells in rows.items():
        # best and median of three implementations and of two ratios,
        # each a number; none is checked for its size or sign.
        assert len(cells) == 10, (name, out)


def test_readme_table_is_written_between_its_markers(report, tmp_path):
    # The README's short table comes from a run's own figures: each row's
    # best times and ratio, and its callgrind count over the floor's; the
    # text around the markers stays as it was.
    if not can_callgrind():
        pytest.skip("the README's table needs the callgrind counts")
    bench = load_bench_script()
    readme = tmp_path / "README.md"
    head, tail = "# title\n\nbefore\n", "\nafter\n"
    old = "| stale | table |"
    readme.write_text(f"{head}{bench.README_BEGIN}\n{old}\n{bench.README_END}{tail}")
    lines = bench.readme_table(report["cases"], report["callgrind"], report["rounds"])
    bench.write_readme(readme, lines)
    text = readme.read_text()
    assert text.startswith(head + bench.README_BEGIN) and text.endswith(
        bench.README_END + tail
    )
    assert old not in text
    rows = {row["name"]: row for row in report["cases"]}
    ratios = {
        item["case"]: item["ratio"] for item in report["callgrind"]["entries"]["cases"]
    }
    ratios.update(
        {row["row"]: row["ratio"] for row in report["callgrind"]["entries"]["slopes"]}
    )
    table = [line for line in text.splitlines() if line.startswith("| ")][2:]
    assert len(table) == len(bench.README_ROWS)
    for line, (name, label) in zip(table, bench.README_ROWS):
        cells = [cell.strip() for cell in line.strip("|").split("|")]
        row = rows[name]
        assert cells == [
            label,
            f"{row['extension']['best']:.1f}",
            f"{row['rendering']['best']:.1f}",
            f"{row['ratio']['rendering/module']['best']:.3f}",
            f"{ratios[name]:.3f}",
        ]
    readme.write_text("no markers\n")
    with pytest.raises(bench.BenchError):
        bench.write_readme(readme, lines)


THREADS = ROOT / "bench" / "threads.py"


@pytest.fixture
def threads_script(monkeypatch):
    """bench/threads.py as a module; it puts bench/ on sys.path and
    imports bench.py as `bench`, both undone afterwards."""
    monkeypatch.setattr(sys, "path", list(sys.path))
    had_bench = "bench" in sys.modules
    spec = importlib.util.spec_from_file_location("threads_script", THREADS)
    module = importlib.util.module_from_spec(spec)
    try:
        spec.loader.exec_module(module)
        yield module
    finally:
        if not had_bench:
            sys.modules.pop("bench", None)


def thread_rows(lines):
    """{(case, threads): [numbers]} of the threads table's lines; the
    closing sentence ("At 8 threads ...") is not a row."""
    rows = {}
    for line in lines:
        fields = line.split()
        if len(fields) > 2 and fields[1].isdigit() and fields[0] != "At":
            rows[fields[0], int(fields[1])] = [float(f) for f in fields[2:]]
    return rows


def test_thread_table_takes_each_ratio_within_a_run(threads_script):
    # Three runs on a machine whose speed drifts between them: each ratio
    # must pair a run's k threads with the same run's one thread (and the
    # module with the same run's baseline), then take the median; the
    # ratio of the medians would give 3, 0.8 and 1.6 here.
    one = [100.0, 300.0, 200.0]
    factors = {
        "module": [4.0, 2.0, 5.0],
        "rendering": [2.0, 4.0, 2.5],
        "per-thread function": [5.0, 1.0, 5.0],
        "shared builtin": [1.0, 1.0, 1.0],
    }
    by_count = {
        1: {c: [(w, w / 2) for w in one] for c in factors},
        2: {
            c: [(w * f, w * f / 2) for w, f in zip(one, fs)]
            for c, fs in factors.items()
        },
    }
    lines = threads_script.table({"minimal": by_count}, [1, 2])
    rows = thread_rows(lines)
    # Per column: calls/s, speed-up, cpu; then module/baseline, /rendering.
    assert rows["minimal", 2][:3] == [600.0, 4.0, 4.0]
    assert rows["minimal", 2][-2:] == [1.0, 2.0]
    assert rows["minimal", 1][-2:] == [1.0, 1.0]
    assert lines[-1] == (
        "At 2 threads the module's speed-up is 1.00 of the per-thread"
        " function's and 2.00 of the rendering's (minimal)."
    )


def test_thread_script_reports_every_case_and_count(tmp_path):
    # A short run as `make bench-threads` makes it, with the doubles made
    # immortal where that applies; every ratio at one thread is a run over
    # itself.
    options = ["--seconds", "0.002", "--runs", "2", "--threads", "1,2"]
    if sys.version_info[:2] == (3, 13) and sysconfig.get_config_var("Py_GIL_DISABLED"):
        options.append("--immortal-doubles")
    docs = tmp_path / "performance.md"
    docs.write_text(
        "before\n<!-- bench/threads.py --write-docs: begin -->\nold\n"
        "<!-- bench/threads.py --write-docs: end -->\nafter\n"
    )
    path = None if "PYTHONPATH" in os.environ else [PACKAGE_ROOT]
    out = run_child(
        [sys.executable, THREADS, *options, "--write-docs", docs], path=path
    ).stdout
    rows = thread_rows(out.splitlines())
    cases = ("minimal", "realistic", "version")
    assert set(rows) == {(case, k) for case in cases for k in (1, 2)}, out
    for (case, k), cells in rows.items():
        # four columns of three numbers, then the two fractions
        assert len(cells) == 14 and all(math.isfinite(c) for c in cells), out
        if k == 1:
            assert [cells[i] for i in (1, 2, 4, 5, 7, 8, 10, 11, 12, 13)] == [1.0] * 10
    text = docs.read_text()
    assert text.startswith("before\n") and text.endswith("end -->\nafter\n")
    assert "old" not in text and "    minimal          2" in text


def test_immortal_doubles_are_what_the_interpreter_calls_immortal():
    # --immortal-doubles writes the objects' local count directly, which
    # only free-threaded 3.13 lays out as the script assumes; elsewhere it
    # must refuse.  The interpreter's own immortal count is None's.
    free_threaded_313 = sys.version_info[:2] == (3, 13) and bool(
        sysconfig.get_config_var("Py_GIL_DISABLED")
    )
    code = f"""if True:
        import functools, sys
        sys.path.insert(0, {str(THREADS.parent)!r})
        import bench, threads
        doubles = threads.ThreadDoubles(bench.minimal_doubles)
        done = doubles.immortalize()
        keywords = [c for c in bench.flatten.__code__.co_consts if isinstance(c, tuple)]
        number = bench.realistic_net()["placements"]["mmi_0"]["y"]
        assert keywords and type(number) is float
        shared = (doubles.get_pdk, doubles.log, doubles.sax,
                  vars(functools.partial)["__module__"], *keywords, number)
        print(done, all(sys.getrefcount(o) == sys.getrefcount(None) for o in shared))
    """
    path = None if "PYTHONPATH" in os.environ else [PACKAGE_ROOT]
    out = run_python(code, path=path).stdout.split()
    assert out == [str(free_threaded_313)] * 2
