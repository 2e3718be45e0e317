"""Benchmark of orvelle.core.freeze: the compiled extension against its
pure-Python rendering (src/orvelle/core/freeze.py).

Both implementations are loaded into one process and driven with the same
doubles for the PDK, the cell, the layout library, ``sax`` and the logger.
Each case is timed in several rounds; every round times both
implementations back to back, alternating which one goes first, so that
drift of the machine (frequency, other load) hits both alike.  The garbage
collector is off inside a timed loop, as timeit does.

    PYTHONPATH=src python3.14 bench/bench.py [--rounds N] [--quick]
                                             [--json] [--callgrind]

See bench/README.md for how to read the output.
"""

import argparse
import collections
import functools
import gc
import importlib.util
import itertools
import json
import os
import pathlib
import platform
import shutil
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time
import types

import orvelle.core.freeze as extension

ROOT = pathlib.Path(__file__).resolve().parents[1]
RENDERING_PATH = ROOT / "src" / "orvelle" / "core" / "freeze.py"
RENDERING_NAME = "orvelle.core._freeze_rendering"
EXT_SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")
IMPLS = ("extension", "rendering")

DEFAULT_ROUNDS = 7
# Wall time of one timed loop.
TARGET_NS = 60_000_000
QUICK_TARGET_NS = 300_000
QUICK_ROUNDS = 3
WARNING_SIZES = (0, 10, 100, 1000)
KWARG_SIZES = (0, 10, 100)
CALLGRIND_CALLS = 20_000
QUICK_CALLGRIND_CALLS = 2_000
CALLGRIND_WARMUP = 200
MASKWRIGHT_VERSION = "9.35.1"  # at or above the gate: the usual branch


class BenchError(Exception):
    """The benchmark cannot run or its implementations disagree."""


def load_rendering():
    """The pure-Python rendering, under a name of its own."""
    spec = importlib.util.spec_from_file_location(
        RENDERING_NAME, RENDERING_PATH)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def check_extension():
    if not extension.__file__.endswith(EXT_SUFFIX):
        raise BenchError(
            f"orvelle.core.freeze was imported from {extension.__file__}, "
            f"not from a compiled extension ({EXT_SUFFIX}); run 'make build'")


# --- doubles -----------------------------------------------------------------

class Doubles:
    """The outside world of one case, installed into both modules alike."""

    def __init__(self, get_pdk, flatten_dict, log, version=MASKWRIGHT_VERSION,
                 reset=None, records=None):
        self.get_pdk = get_pdk
        self.sax = types.SimpleNamespace(flatten_dict=flatten_dict)
        self.log = log
        self.maskwright = types.ModuleType("maskwright")
        self.maskwright.__version__ = version
        # Called before every timed loop (clears what the logger kept).
        self.reset = reset or (lambda: None)
        # Returns what the logger has recorded, to compare implementations.
        self.records = records or (lambda: None)

    def install(self, modules):
        sys.modules["maskwright"] = self.maskwright
        for module in modules:
            module.get_pdk = self.get_pdk
            module.sax = self.sax
            module.log = self.log


def c_netlist_source(net):
    """A C-level get_netlist: accepts on_multi_connect=..., returns a dict
    with the entries of `net` (plus the option, which freeze ignores)."""
    return functools.partial(dict, net)


def minimal_pdk(cells):
    """A PDK whose get_pdk is a C callable; `cells` maps names to cells."""
    funcs = {}
    for name, cell in cells.items():
        func = functools.partial(itertools.repeat(cell).__next__)
        func.__module__ = "bench.cells"
        funcs[name] = func
    pdk = types.SimpleNamespace(name="benchpdk", cells=funcs)
    return pdk, itertools.repeat(pdk).__next__


def c_logger():
    """A logger whose warning is a C callable that keeps nothing, and a
    C-level log() returning it."""
    logger = types.SimpleNamespace(
        warning=collections.deque(maxlen=0).append)
    return itertools.repeat(logger).__next__


def small_net(warnings=None):
    net = {"instances": {"wg_0": {"component": "straight"}},
           "connections": {}, "ports": {"o1": "wg_0,o1"},
           "placements": {"wg_0": {"x": 0.0, "y": 0.0}}}
    if warnings is not None:
        net["warnings"] = warnings
    return net


def minimal_doubles():
    """Every outside call as cheap as CPython allows: C callables
    throughout, except flatten_dict, a one-line lambda (no C callable
    accepts (d, sep=" ") and returns an empty mapping cheaply)."""
    cell = types.SimpleNamespace(get_netlist=c_netlist_source(small_net()))
    _pdk, get_pdk = minimal_pdk({"cell_a": cell})
    return Doubles(get_pdk, lambda d, sep: d, c_logger())


def warnings_doubles(count):
    """The minimal doubles with `count` flat warnings; flatten_dict returns
    them as they are, so its (constant) cost drops out of the slope."""
    warnings = {f"w{i}": f"port o{i} is not connected" for i in range(count)}
    cell = types.SimpleNamespace(
        get_netlist=c_netlist_source(small_net(warnings)))
    _pdk, get_pdk = minimal_pdk({"cell_a": cell})
    return Doubles(get_pdk, lambda d, sep: d, c_logger())


def kwargs_doubles():
    """The minimal doubles with a cell function that accepts any keywords:
    it builds a namespace of them that carries get_netlist."""
    func = functools.partial(
        types.SimpleNamespace,
        get_netlist=c_netlist_source(small_net()))
    func.__module__ = "bench.cells"
    pdk = types.SimpleNamespace(name="benchpdk", cells={"cell_a": func})
    return Doubles(itertools.repeat(pdk).__next__, lambda d, sep: d,
                   c_logger())


class Pdk:
    def __init__(self, name, cells):
        self.name = name
        self.cells = cells


class Cell:
    def __init__(self, net, settings):
        self.net = net
        self.settings = settings

    def get_netlist(self, **options):
        return self.net


class Logger:
    def __init__(self):
        self.messages = []

    def warning(self, message):
        self.messages.append(message)


def flatten(d, sep=",", prefix=None):
    flat = {}
    for key, value in d.items():
        path = key if prefix is None else f"{prefix}{sep}{key}"
        if isinstance(value, dict):
            flat.update(flatten(value, sep, path))
        else:
            flat[path] = value
    return flat


def realistic_net(size=40):
    names = [f"mmi_{i}" for i in range(size)]
    return {
        "instances": {
            name: {"component": "mmi1x2",
                   "settings": {"length": 10.0 + i, "width": 0.5}}
            for i, name in enumerate(names)},
        "connections": {
            f"{a},o2": f"{b},o1" for a, b in zip(names, names[1:])},
        "ports": {"o1": f"{names[0]},o1", "o2": f"{names[-1]},o3"},
        "placements": {
            name: {"x": 40.0 * i, "y": 0.0, "rotation": 0, "mirror": False}
            for i, name in enumerate(names)},
        "routes": {"bundle_0": {"links": {"mmi_0,o3": "mmi_1,o2"}}},
        "nets": [{"p1": f"{a},o2", "p2": f"{b},o1"}
                 for a, b in zip(names, names[1:])],
        "warnings": {
            "connections": {
                "mmi_3,o2": ["width mismatch", 0.5, 0.45],
                "mmi_7,o3": "connected twice"},
            "ports": {"o3": "unconnected", "o4": "unconnected"},
            "instances": {"mmi_12": {"overlap": "mmi_13"}},
            "placements": {"mmi_20": {"off_grid": 0.0005}},
        },
        "name": "mzi_chain",
    }


def realistic_doubles():
    """Python-level doubles throughout, a 40-instance netlist with six
    nested warnings, and a logger that keeps its messages."""
    net = realistic_net()

    def mzi_chain(**kwargs):
        return Cell(net, kwargs)

    mzi_chain.__module__ = "bench.cells"
    pdk = Pdk("benchpdk", {"mzi_chain": mzi_chain})
    logger = Logger()
    return Doubles(lambda: pdk, flatten, lambda: logger,
                   reset=logger.messages.clear,
                   records=lambda: list(logger.messages))


# --- timed loops -------------------------------------------------------------
#
# Each loop returns the elapsed perf_counter_ns of `n` calls.

def loop_one_arg(func, arg):
    def run(n):
        repeat = itertools.repeat
        start = time.perf_counter_ns()
        for _ in repeat(None, n):
            func(arg)
        return time.perf_counter_ns() - start
    return run


def loop_kwargs(func, arg, kwargs):
    def run(n):
        repeat = itertools.repeat
        start = time.perf_counter_ns()
        for _ in repeat(None, n):
            func(arg, **kwargs)
        return time.perf_counter_ns() - start
    return run


def loop_no_args(func):
    def run(n):
        repeat = itertools.repeat
        start = time.perf_counter_ns()
        for _ in repeat(None, n):
            func()
        return time.perf_counter_ns() - start
    return run


def loop_refusal(func, arg):
    def run(n):
        repeat = itertools.repeat
        start = time.perf_counter_ns()
        for _ in repeat(None, n):
            try:
                func(arg)
            except FileNotFoundError:
                pass
        return time.perf_counter_ns() - start
    return run


def loop_empty():
    def run(n):
        repeat = itertools.repeat
        start = time.perf_counter_ns()
        for _ in repeat(None, n):
            pass
        return time.perf_counter_ns() - start
    return run


def timed(run, n):
    gc.collect()
    enabled = gc.isenabled()
    gc.disable()
    try:
        return run(n)
    finally:
        if enabled:
            gc.enable()


def calibrate(run, reset, target_ns):
    """A loop count for which `run` takes about `target_ns`."""
    n = 1
    while True:
        reset()
        elapsed = timed(run, n)
        if elapsed >= target_ns / 10 or n >= 1 << 30:
            break
        n *= 10 if elapsed < target_ns / 1000 else 2
    return max(1, round(n * target_ns / max(elapsed, 1)))


# --- cases -------------------------------------------------------------------

def outcome(call):
    """What one call yields, for comparing the implementations."""
    try:
        return ("returned", call())
    except Exception as exc:  # the refusal case expects one
        return ("raised", type(exc), str(exc))


class Case:
    """One timed workload: `make_loop(module)` gives the loop for a module
    whose namespace holds the doubles; `once(module)` makes one call."""

    def __init__(self, name, doubles, make_loop, once):
        self.name = name
        self.doubles = doubles
        self.make_loop = make_loop
        self.once = once


def freeze_case(name, doubles, cell_name, kwargs=None):
    kwargs = kwargs or {}
    if kwargs:
        def make_loop(module):
            return loop_kwargs(module.freeze, cell_name, kwargs)
    else:
        def make_loop(module):
            return loop_one_arg(module.freeze, cell_name)
    return Case(name, doubles, make_loop,
                lambda module: module.freeze(cell_name, **kwargs))


def refusal_case():
    return Case("refusal", minimal_doubles(),
                lambda module: loop_refusal(module.freeze, "no_such_cell"),
                lambda module: module.freeze("no_such_cell"))


def version_case():
    return Case("version", minimal_doubles(),
                lambda module: loop_no_args(module._get_maskwright_version),
                lambda module: module._get_maskwright_version())


def check_agreement(case, modules):
    """Both implementations must do the same thing with these doubles."""
    seen = {}
    for impl, module in modules.items():
        case.doubles.reset()
        seen[impl] = (outcome(lambda: case.once(module)),
                      case.doubles.records())
    first, second = (seen[impl] for impl in IMPLS)
    if first != second:
        raise BenchError(
            f"case {case.name}: the implementations disagree:\n"
            f"  extension: {first!r}\n  rendering: {second!r}")


def measure(case, modules, rounds, target_ns):
    """Nanoseconds per call of each implementation, one value per round."""
    case.doubles.install(modules.values())
    check_agreement(case, modules)
    loops = {impl: case.make_loop(module) for impl, module in modules.items()}
    counts = {impl: calibrate(loops[impl], case.doubles.reset, target_ns)
              for impl in IMPLS}
    per_call = {impl: [] for impl in IMPLS}
    for round_index in range(rounds):
        order = IMPLS if round_index % 2 == 0 else IMPLS[::-1]
        for impl in order:
            case.doubles.reset()
            elapsed = timed(loops[impl], counts[impl])
            per_call[impl].append(elapsed / counts[impl])
    case.doubles.reset()
    return per_call


def summary(values):
    return {"best": min(values), "median": statistics.median(values)}


def ratios(stats):
    ext, ren = stats["extension"], stats["rendering"]
    return {key: ren[key] / ext[key] if ext[key] > 0 else float("nan")
            for key in ("best", "median")}


def slope(sizes, values):
    """Least-squares slope of values against sizes."""
    mean_x = statistics.fmean(sizes)
    mean_y = statistics.fmean(values)
    num = sum((x - mean_x) * (y - mean_y) for x, y in zip(sizes, values))
    den = sum((x - mean_x) ** 2 for x in sizes)
    return num / den


def simple_row(name, unit, per_call):
    stats = {impl: summary(per_call[impl]) for impl in IMPLS}
    return {"name": name, "kind": "call", "unit": unit,
            **stats, "ratio": ratios(stats),
            "rounds": {impl: per_call[impl] for impl in IMPLS}}


def scaling_row(name, unit, sizes, cases, modules, rounds, target_ns):
    """Cost per added item: the least-squares slope of the best (and of the
    median) ns per call over the sizes."""
    points = {impl: [] for impl in IMPLS}
    for case in cases:
        per_call = measure(case, modules, rounds, target_ns)
        for impl in IMPLS:
            points[impl].append(summary(per_call[impl]))
    stats = {impl: {key: slope(sizes, [p[key] for p in points[impl]])
                    for key in ("best", "median")}
             for impl in IMPLS}
    return {"name": name, "kind": "slope", "unit": unit,
            **stats, "ratio": ratios(stats),
            "sizes": list(sizes), "points": points}


def run_benchmark(modules, rounds, target_ns, progress):
    rows = []
    plain = [
        ("minimal", freeze_case("minimal", minimal_doubles(), "cell_a")),
        ("realistic", freeze_case(
            "realistic", realistic_doubles(), "mzi_chain",
            {"length": 10.0, "width": 0.5, "stages": 40})),
        ("refusal", refusal_case()),
        ("version", version_case()),
    ]
    for name, case in plain:
        progress(name)
        rows.append(simple_row(name, "ns/call",
                               measure(case, modules, rounds, target_ns)))
    progress("scaling: warnings")
    rows.append(scaling_row(
        "per warning", "ns/warning", WARNING_SIZES,
        [freeze_case(f"warnings={n}", warnings_doubles(n), "cell_a")
         for n in WARNING_SIZES],
        modules, rounds, target_ns))
    progress("scaling: keyword arguments")
    doubles = kwargs_doubles()
    rows.append(scaling_row(
        "per keyword argument", "ns/kwarg", KWARG_SIZES,
        [freeze_case(f"kwargs={n}", doubles, "cell_a",
                     {f"p{i}": i for i in range(n)})
         for n in KWARG_SIZES],
        modules, rounds, target_ns))
    return rows


def loop_overhead(target_ns):
    run = loop_empty()
    n = calibrate(run, lambda: None, target_ns)
    return min(timed(run, n) for _ in range(3)) / n


# --- callgrind ---------------------------------------------------------------

def callgrind_child(impl, calls):
    """Body of the process run under valgrind: the minimal loop only."""
    modules = {"extension": extension}
    if impl == "rendering":
        modules["rendering"] = load_rendering()
    module = modules[impl]
    doubles = minimal_doubles()
    doubles.install([module])
    run = loop_one_arg(module.freeze, "cell_a")
    # Warm-up in both the measured and the baseline run, so that one-time
    # costs (first look-ups, caches) cancel in the difference.
    run(CALLGRIND_WARMUP)
    gc.disable()
    run(calls)


def read_callgrind(path, object_name):
    """Total Ir, and self Ir of code in the object named `object_name`
    (a file name), from a callgrind output file."""
    names = {"ob": {}, "fl": {}, "fn": {}}
    kinds = {"ob": "ob", "cob": "ob", "fl": "fl", "fi": "fl", "fe": "fl",
             "cfi": "fl", "cfl": "fl", "fn": "fn", "cfn": "fn"}
    positions = 1
    total = None
    own = 0
    current_ob = ""
    in_call = False
    with open(path, encoding="utf-8", errors="replace") as stream:
        for line in stream:
            line = line.rstrip("\n")
            if not line:
                continue
            head, sep, rest = line.partition("=")
            if sep and head in kinds:
                table = names[kinds[head]]
                if rest.startswith("("):
                    ident, _, name = rest.partition(")")
                    name = name.strip()
                    if name:
                        table[ident] = name
                    else:
                        name = table.get(ident, "")
                else:
                    name = rest
                if head == "ob":
                    current_ob = name
                continue
            if line.startswith("calls="):
                in_call = True
                continue
            if line[0].isdigit() or line[0] in "+-*":
                if in_call:
                    # The inclusive cost of a call: not self cost.
                    in_call = False
                    continue
                fields = line.split()
                if len(fields) > positions:
                    cost = int(fields[positions])
                    if os.path.basename(current_ob) == object_name:
                        own += cost
                continue
            if line.startswith("positions:"):
                positions = len(line.split()) - 1
            elif line.startswith(("summary:", "totals:")):
                total = int(line.split()[1])
    if total is None:
        raise BenchError(f"no total in callgrind output {path}")
    return total, own


def run_callgrind(calls):
    """Instructions per call of the minimal loop under callgrind."""
    valgrind = os.environ.get("ORVELLE_VALGRIND") or shutil.which("valgrind")
    if not valgrind or not shutil.which(valgrind):
        return {"skipped": "valgrind not found (install it, or set "
                           "ORVELLE_VALGRIND to its path)"}
    object_name = os.path.basename(extension.__file__)
    result = {"calls": calls, "object": object_name}
    with tempfile.TemporaryDirectory(prefix="orvelle-callgrind-") as tmp:
        # The four runs are independent and instruction counts do not
        # depend on load, so they run side by side.
        runs = {}
        # A fixed hash seed keeps dictionary probing, and so the counts,
        # the same from run to run.
        env = dict(os.environ, PYTHONHASHSEED="0")
        for impl in IMPLS:
            for n in (0, calls):
                out = os.path.join(tmp, f"{impl}-{n}.out")
                command = [
                    valgrind, "--tool=callgrind", "--quiet",
                    f"--callgrind-out-file={out}",
                    sys.executable, os.path.abspath(__file__),
                    "--callgrind-child", impl, str(n)]
                child = subprocess.Popen(
                    command, stdout=subprocess.DEVNULL,
                    stderr=subprocess.PIPE, text=True, env=env)
                runs[impl, n] = (command, child, out)
        counts = {}
        for key, (command, child, out) in runs.items():
            _, stderr = child.communicate()
            if child.returncode != 0:
                raise BenchError(
                    f"callgrind run failed ({child.returncode}): "
                    f"{' '.join(command)}\n{stderr}")
            counts[key] = read_callgrind(out, object_name)
        for impl in IMPLS:
            (total0, own0), (total, own) = counts[impl, 0], counts[impl, calls]
            result[impl] = {"total_per_call": (total - total0) / calls,
                            "module_per_call": (own - own0) / calls}
    return result


# --- output ------------------------------------------------------------------

def format_table(rows):
    header = (f"{'case':<22}{'extension':>20}{'rendering':>20}"
              f"{'ratio ren/ext':>18}")
    sub = (f"{'':<22}{'best':>10}{'median':>10}{'best':>10}{'median':>10}"
           f"{'best':>9}{'median':>9}")
    lines = [header, sub, "-" * len(sub)]
    for row in rows:
        ext, ren, ratio = row["extension"], row["rendering"], row["ratio"]
        lines.append(
            f"{row['name']:<22}"
            f"{ext['best']:>10.1f}{ext['median']:>10.1f}"
            f"{ren['best']:>10.1f}{ren['median']:>10.1f}"
            f"{ratio['best']:>9.2f}{ratio['median']:>9.2f}"
            f"  {row['unit']}")
        for size, index in zip(row.get("sizes", ()), itertools.count()):
            e = row["points"]["extension"][index]
            r = row["points"]["rendering"][index]
            lines.append(
                f"{'  n=' + str(size):<22}"
                f"{e['best']:>10.1f}{e['median']:>10.1f}"
                f"{r['best']:>10.1f}{r['median']:>10.1f}"
                f"{r['best'] / e['best']:>9.2f}"
                f"{r['median'] / e['median']:>9.2f}  ns/call")
    return "\n".join(lines)


def format_callgrind(result):
    if "skipped" in result:
        return f"callgrind: skipped: {result['skipped']}"
    ext, ren = result["extension"], result["rendering"]
    share = ext["module_per_call"] / ext["total_per_call"]
    speed = ren["total_per_call"] / ext["total_per_call"]
    return "\n".join([
        f"callgrind, minimal case: instructions per call over "
        f"{result['calls']} calls, less a run with 0 calls",
        f"  {'extension, total':<28}{ext['total_per_call']:>8.0f}",
        f"  {'extension, its own code':<28}{ext['module_per_call']:>8.0f}"
        f"  ({share:.0%}, in {result['object']})",
        f"  {'rendering, total':<28}{ren['total_per_call']:>8.0f}"
        f"  ({speed:.2f} x the extension)",
    ])


def parse_args(argv):
    parser = argparse.ArgumentParser(
        description="Time orvelle.core.freeze: compiled extension against "
                    "its pure-Python rendering.")
    parser.add_argument(
        "--rounds", type=int, default=None,
        help=f"timed rounds per case (default {DEFAULT_ROUNDS}, "
             f"{QUICK_ROUNDS} with --quick; env ORVELLE_BENCH_ROUNDS)")
    parser.add_argument("--quick", action="store_true",
                        help="very short loops: checks that it runs, "
                             "the numbers mean little")
    parser.add_argument("--json", action="store_true",
                        help="print the results as JSON")
    parser.add_argument("--callgrind", action="store_true",
                        help="also count instructions per call of the "
                             "minimal case under valgrind's callgrind")
    parser.add_argument("--callgrind-child", nargs=2,
                        metavar=("IMPL", "CALLS"), help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.rounds is None and os.environ.get("ORVELLE_BENCH_ROUNDS"):
        try:
            args.rounds = int(os.environ["ORVELLE_BENCH_ROUNDS"])
        except ValueError:
            parser.error("ORVELLE_BENCH_ROUNDS must be an integer")
    if args.rounds is None:
        args.rounds = QUICK_ROUNDS if args.quick else DEFAULT_ROUNDS
    if args.rounds < 1:
        parser.error("--rounds must be at least 1")
    return args


def main(argv=None):
    args = parse_args(argv)
    try:
        check_extension()
        if args.callgrind_child:
            impl, calls = args.callgrind_child
            callgrind_child(impl, int(calls))
            return 0
        modules = {"extension": extension, "rendering": load_rendering()}
        target_ns = QUICK_TARGET_NS if args.quick else TARGET_NS

        def progress(name):
            if not args.json:
                print(f"  timing {name} ...", file=sys.stderr, flush=True)

        rows = run_benchmark(modules, args.rounds, target_ns, progress)
        overhead = loop_overhead(target_ns)
        grind = None
        if args.callgrind:
            progress("callgrind")
            grind = run_callgrind(
                QUICK_CALLGRIND_CALLS if args.quick else CALLGRIND_CALLS)
    except BenchError as exc:
        print(f"bench: {exc}", file=sys.stderr)
        return 1
    if args.json:
        json.dump({"python": sys.version, "machine": platform.machine(),
                   "extension": extension.__file__,
                   "rendering": str(RENDERING_PATH),
                   "rounds": args.rounds, "quick": args.quick,
                   "loop_overhead_ns": overhead, "cases": rows,
                   "callgrind": grind}, sys.stdout, indent=2)
        print()
        return 0
    print(f"orvelle.core.freeze: {extension.__file__}")
    print(f"Python {platform.python_version()} ({platform.machine()}), "
          f"{args.rounds} rounds{' (quick)' if args.quick else ''}; "
          f"ns per call unless noted, ratio > 1: the extension is faster; "
          f"loop overhead {overhead:.1f} ns per call (included)")
    print()
    print(format_table(rows))
    if grind is not None:
        print()
        print(format_callgrind(grind))
    return 0


if __name__ == "__main__":
    sys.exit(main())
