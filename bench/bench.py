"""Benchmark of orvelle.core.freeze: the compiled extension (the module)
against the floor (bench/floor/floor.cpp: the same outside calls and
nothing else) and against the pure-Python rendering
(src/orvelle/core/freeze.py).

The three implementations are loaded into one process and driven with the
same doubles for the PDK, the cell, the layout library, ``sax`` and the
logger.  Each case is timed in several rounds; every round times all three
back to back, rotating which one goes first, so that drift of the machine
(frequency, other load) hits them alike.  The garbage collector is off
inside a timed loop, as timeit does.  With --callgrind, valgrind counts the
instructions of each case inside the module's and the floor's entry
functions.

    PYTHONPATH=src python3.14 bench/bench.py [--rounds N] [--quick]
                                             [--json] [--callgrind]

See bench/README.md for how to read the output.
"""

import argparse
import collections
import contextlib
import fcntl
import functools
import gc
import glob
import importlib.machinery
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
FLOOR_SOURCE = ROOT / "bench" / "floor"
FLOOR_NAME = "orvelle_bench_floor"
EXT_SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")
IMPLS = ("extension", "floor", "rendering")
LABELS = {"extension": "module", "floor": "floor", "rendering": "rendering"}

DEFAULT_ROUNDS = 7
# Wall time of one timed loop.
TARGET_NS = 60_000_000
QUICK_TARGET_NS = 300_000
QUICK_ROUNDS = 3
WARNING_SIZES = (0, 10, 100, 1000, 10000)
KWARG_SIZES = (0, 10, 100)
CALLGRIND_CALLS = 20_000
QUICK_CALLGRIND_CALLS = 2_000
CALLGRIND_WARMUP = 200
# Calls per case in the module/floor count, divided by the case's weight.
CASE_CALLS = 2_000
QUICK_CASE_CALLS = 100
CASE_WARMUP = 5
MASKWRIGHT_VERSION = "9.35.1"  # at or above the gate: the usual branch
# The functions whose inclusive instructions are counted, per implementation.
ENTRY_FUNCTIONS = {
    "extension": ("*freeze_vectorcall*", "*get_maskwright_version_vectorcall*"),
    "floor": ("floor_freeze", "floor_version"),
}
MARK_FUNCTION = "orvelle_floor_mark"


class BenchError(Exception):
    """The benchmark cannot run or its implementations disagree."""


def load_rendering():
    """The pure-Python rendering, under a name of its own."""
    spec = importlib.util.spec_from_file_location(RENDERING_NAME, RENDERING_PATH)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def check_extension():
    if not extension.__file__.endswith(EXT_SUFFIX):
        raise BenchError(
            f"orvelle.core.freeze was imported from {extension.__file__}, "
            f"not from a compiled extension ({EXT_SUFFIX}); run 'make build'"
        )


def floor_build_dir():
    return ROOT / "build" / "floor" / EXT_SUFFIX.strip(".").replace(".so", "")


def clean_build_env():
    """The environment for the compiler: no sanitizer runtime preloaded
    (the compiler's own leaks would be reported) and no test settings."""
    env = dict(os.environ)
    for name in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC"):
        env.pop(name, None)
    return env


def build_floor():
    """Builds the floor extension for this interpreter if its source is
    newer than the built file; returns the file's path."""
    build = floor_build_dir()
    build.mkdir(parents=True, exist_ok=True)
    target = build / f"{FLOOR_NAME}{EXT_SUFFIX}"
    core = ROOT / "src" / "orvelle" / "core"
    sources = [
        FLOOR_SOURCE / "floor.cpp",
        FLOOR_SOURCE / "CMakeLists.txt",
        core / "step_lines.hpp",
        core / "support" / "locations.hpp",
    ]
    # Runs that share the build directory take turns.
    with open(build / ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        newest = max(path.stat().st_mtime for path in sources)
        if target.exists() and target.stat().st_mtime >= newest:
            return target
        if not shutil.which("cmake"):
            raise BenchError("cmake not found: it builds bench/floor")
        generator = ["-G", "Ninja"] if shutil.which("ninja") else []
        for command in (
            [
                "cmake",
                "-S",
                str(FLOOR_SOURCE),
                "-B",
                str(build),
                *generator,
                f"-DPython_EXECUTABLE={sys.executable}",
            ],
            ["cmake", "--build", str(build)],
        ):
            result = subprocess.run(
                command, capture_output=True, text=True, env=clean_build_env()
            )
            if result.returncode != 0:
                raise BenchError(
                    f"building the floor failed: {' '.join(command)}\n"
                    f"{result.stdout}{result.stderr}"
                )
        os.utime(target)
    return target


class Floor:
    """The floor extension seen as a module: its functions' globals are a
    copy of the module's namespace (so that look-ups in it cost the same),
    holding the floor's own functions in place of the module's; attributes
    set here go into that namespace, as they would for the module."""

    def __init__(self, extension_module, path):
        self.__dict__["_floor"] = extension_module
        self.__dict__["_ns"] = ns = dict(vars(extension))
        ns["freeze"] = extension_module.freeze
        ns["_get_maskwright_version"] = extension_module._get_maskwright_version
        self.__dict__["__file__"] = str(path)
        extension_module.use_namespace(ns)

    def __getattr__(self, name):
        try:
            return self._ns[name]
        except KeyError:
            return getattr(self._floor, name)

    def __setattr__(self, name, value):
        self._ns[name] = value


def load_floor():
    path = build_floor()
    loader = importlib.machinery.ExtensionFileLoader(FLOOR_NAME, str(path))
    spec = importlib.util.spec_from_file_location(FLOOR_NAME, path, loader=loader)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return Floor(module, path)


# --- doubles -----------------------------------------------------------------


class Doubles:
    """The outside world of one case, installed into both modules alike."""

    def __init__(
        self,
        get_pdk,
        flatten_dict,
        log,
        version=MASKWRIGHT_VERSION,
        reset=None,
        records=None,
    ):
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
    logger = types.SimpleNamespace(warning=collections.deque(maxlen=0).append)
    return itertools.repeat(logger).__next__


def small_net(warnings=None):
    net = {
        "instances": {"wg_0": {"component": "straight"}},
        "connections": {},
        "ports": {"o1": "wg_0,o1"},
        "placements": {"wg_0": {"x": 0.0, "y": 0.0}},
    }
    if warnings is not None:
        net["warnings"] = warnings
    return net


def minimal_doubles():
    """Every outside call as cheap as CPython allows: C callables
    throughout, except flatten_dict, a one-line lambda (no C callable
    accepts (d, sep=" ") and returns an empty mapping cheaply)."""
    cell = types.SimpleNamespace(get_netlist=c_netlist_source(small_net()))
    _pdk, get_pdk = minimal_pdk({"cell_a": cell})
    return Doubles(get_pdk, lambda d, *, sep: d, c_logger())


def refusal_doubles():
    """The minimal doubles, with a YAML cell (its function's module ends in
    "_picyml") and a cell whose netlist has no instances beside cell_a."""
    cell = types.SimpleNamespace(get_netlist=c_netlist_source(small_net()))
    empty = types.SimpleNamespace(
        get_netlist=c_netlist_source({"instances": {}, "ports": {"o1": "wg_0,o1"}})
    )
    pdk, get_pdk = minimal_pdk({"cell_a": cell, "cell_yaml": cell, "cell_empty": empty})
    pdk.cells["cell_yaml"].__module__ = "bench.cells_picyml"
    return Doubles(get_pdk, lambda d, *, sep: d, c_logger())


def warnings_doubles(count):
    """The minimal doubles with `count` flat warnings; flatten_dict returns
    them as they are, so its (constant) cost drops out of the slope."""
    warnings = {f"w{i}": f"port o{i} is not connected" for i in range(count)}
    cell = types.SimpleNamespace(get_netlist=c_netlist_source(small_net(warnings)))
    _pdk, get_pdk = minimal_pdk({"cell_a": cell})
    return Doubles(get_pdk, lambda d, *, sep: d, c_logger())


def kwargs_doubles():
    """The minimal doubles with a cell function that accepts any keywords:
    it builds a namespace of them that carries get_netlist."""
    func = functools.partial(
        types.SimpleNamespace, get_netlist=c_netlist_source(small_net())
    )
    func.__module__ = "bench.cells"
    pdk = types.SimpleNamespace(name="benchpdk", cells={"cell_a": func})
    return Doubles(itertools.repeat(pdk).__next__, lambda d, *, sep: d, c_logger())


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


def flatten(d, *, sep=",", prefix=None):
    flat = {}
    for key, value in d.items():
        path = key if prefix is None else f"{prefix}{sep}{key}"
        if isinstance(value, dict):
            flat.update(flatten(value, sep=sep, prefix=path))
        else:
            flat[path] = value
    return flat


def realistic_net(size=40):
    names = [f"mmi_{i}" for i in range(size)]
    return {
        "instances": {
            name: {
                "component": "mmi1x2",
                "settings": {"length": 10.0 + i, "width": 0.5},
            }
            for i, name in enumerate(names)
        },
        "connections": {f"{a},o2": f"{b},o1" for a, b in zip(names, names[1:])},
        "ports": {"o1": f"{names[0]},o1", "o2": f"{names[-1]},o3"},
        "placements": {
            name: {"x": 40.0 * i, "y": 0.0, "rotation": 0, "mirror": False}
            for i, name in enumerate(names)
        },
        "routes": {"bundle_0": {"links": {"mmi_0,o3": "mmi_1,o2"}}},
        "nets": [{"p1": f"{a},o2", "p2": f"{b},o1"} for a, b in zip(names, names[1:])],
        "warnings": {
            "connections": {
                "mmi_3,o2": ["width mismatch", 0.5, 0.45],
                "mmi_7,o3": "connected twice",
            },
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
    return Doubles(
        lambda: pdk,
        flatten,
        lambda: logger,
        reset=logger.messages.clear,
        records=lambda: list(logger.messages),
    )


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


def loop_refusal(func, arg, error):
    def run(n):
        repeat = itertools.repeat
        start = time.perf_counter_ns()
        for _ in repeat(None, n):
            try:
                func(arg)
            except error:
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


def innermost_entry(exc):
    tb = exc.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    code = tb.tb_frame.f_code
    return code.co_name, code.co_filename, tb.tb_lineno


def outcome(call, exact):
    """What two calls yield, for comparing the implementations.  `exact`
    adds what only the module and the floor share: which values of the
    result are the netlist's own objects (the same in both calls, unlike a
    new default), with their identities, and the innermost traceback
    entry."""
    try:
        first = call()
        second = call()
    except Exception as exc:  # the refusal cases expect one
        seen = ("raised", type(exc), str(exc))
        return seen + (innermost_entry(exc),) if exact else seen
    if exact and isinstance(second, dict):
        kept = [
            id(value) if value is first.get(key) else None
            for key, value in second.items()
        ]
        return ("returned", second, kept)
    return ("returned", second)


class RecordingLogger:
    def __init__(self):
        self.messages = []

    def warning(self, message):
        self.messages.append(message)


class Case:
    """One timed workload: `make_loop(module)` gives the loop for a module
    whose namespace holds the doubles; `once(module)` makes one call.
    `weight` scales down the number of calls counted under callgrind."""

    def __init__(self, name, doubles, make_loop, once, weight=1):
        self.name = name
        self.doubles = doubles
        self.make_loop = make_loop
        self.once = once
        self.weight = weight


def freeze_case(name, doubles, cell_name, kwargs=None, weight=1):
    kwargs = kwargs or {}
    if kwargs:

        def make_loop(module):
            return loop_kwargs(module.freeze, cell_name, kwargs)
    else:

        def make_loop(module):
            return loop_one_arg(module.freeze, cell_name)

    return Case(
        name,
        doubles,
        make_loop,
        lambda module: module.freeze(cell_name, **kwargs),
        weight,
    )


def refusal_case(name, cell_name, error):
    return Case(
        name,
        refusal_doubles(),
        lambda module: loop_refusal(module.freeze, cell_name, error),
        lambda module: module.freeze(cell_name),
    )


def version_case():
    return Case(
        "version",
        minimal_doubles(),
        lambda module: loop_no_args(module._get_maskwright_version),
        lambda module: module._get_maskwright_version(),
    )


def plain_cases():
    return [
        freeze_case("minimal", minimal_doubles(), "cell_a"),
        freeze_case(
            "realistic",
            realistic_doubles(),
            "mzi_chain",
            {"length": 10.0, "width": 0.5, "stages": 40},
            weight=5,
        ),
        refusal_case("refusal", "no_such_cell", FileNotFoundError),
        refusal_case("yaml refusal", "cell_yaml", RuntimeError),
        refusal_case("empty refusal", "cell_empty", RuntimeError),
        version_case(),
    ]


def scaling_cases():
    """(row name, unit, sizes, cases) of each scaling row."""
    kwargs = kwargs_doubles()
    return [
        (
            "per warning",
            "ns/warning",
            WARNING_SIZES,
            [
                freeze_case(
                    f"warnings={n}", warnings_doubles(n), "cell_a", weight=1 + n // 10
                )
                for n in WARNING_SIZES
            ],
        ),
        (
            "per keyword argument",
            "ns/kwarg",
            KWARG_SIZES,
            [
                freeze_case(
                    f"kwargs={n}",
                    kwargs,
                    "cell_a",
                    {f"p{i}": i for i in range(n)},
                    weight=1 + n // 20,
                )
                for n in KWARG_SIZES
            ],
        ),
    ]


@contextlib.contextmanager
def recording_logs(modules):
    """Every module logs to one recording logger while the block runs."""
    logger = RecordingLogger()
    saved = {name: module.log for name, module in modules.items()}
    for module in modules.values():
        module.log = lambda: logger
    try:
        yield logger
    finally:
        for name, module in modules.items():
            module.log = saved[name]


def check_agreement(case, modules):
    """All implementations must do the same thing with these doubles: the
    module and the floor down to the objects in the result and the
    innermost traceback entry, the module and the rendering in the result,
    exception and message.  All must log the same texts."""
    seen = {}
    for impl, module in modules.items():
        case.doubles.reset()
        exact = impl != "rendering"
        with recording_logs({impl: module}) as logger:
            result = outcome(lambda: case.once(module), exact)
        seen[impl] = (result, case.doubles.records(), logger.messages)
    case.doubles.reset()
    ext = seen["extension"]
    for impl in ("floor", "rendering"):
        if impl not in seen:
            continue
        other = seen[impl]
        if impl == "rendering":
            ext_plain = (ext[0][:3] if ext[0][0] == "raised" else ext[0][:2],) + ext[1:]
            same = ext_plain == other
        else:
            same = ext == other
        if not same:
            raise BenchError(
                f"case {case.name}: the module and the {LABELS[impl]} "
                f"disagree:\n  module: {ext!r}\n  {LABELS[impl]}: {other!r}"
            )


def measure(case, modules, rounds, target_ns):
    """Nanoseconds per call of each implementation, one value per round."""
    case.doubles.install(modules.values())
    check_agreement(case, modules)
    loops = {impl: case.make_loop(module) for impl, module in modules.items()}
    counts = {
        impl: calibrate(loops[impl], case.doubles.reset, target_ns) for impl in IMPLS
    }
    per_call = {impl: [] for impl in IMPLS}
    for round_index in range(rounds):
        shift = round_index % len(IMPLS)
        for impl in IMPLS[shift:] + IMPLS[:shift]:
            case.doubles.reset()
            elapsed = timed(loops[impl], counts[impl])
            per_call[impl].append(elapsed / counts[impl])
    case.doubles.reset()
    return per_call


def summary(values):
    return {"best": min(values), "median": statistics.median(values)}


def ratio(numerator, denominator):
    return {
        key: numerator[key] / denominator[key] if denominator[key] > 0 else float("nan")
        for key in ("best", "median")
    }


def ratios(stats):
    """module/floor (at least 1 unless the floor is slower) and
    rendering/module (above 1: the module is faster)."""
    return {
        "module/floor": ratio(stats["extension"], stats["floor"]),
        "rendering/module": ratio(stats["rendering"], stats["extension"]),
    }


def slope(sizes, values):
    """Least-squares slope of values against sizes."""
    mean_x = statistics.fmean(sizes)
    mean_y = statistics.fmean(values)
    num = sum((x - mean_x) * (y - mean_y) for x, y in zip(sizes, values))
    den = sum((x - mean_x) ** 2 for x in sizes)
    return num / den


def simple_row(name, unit, per_call):
    stats = {impl: summary(per_call[impl]) for impl in IMPLS}
    return {
        "name": name,
        "kind": "call",
        "unit": unit,
        **stats,
        "ratio": ratios(stats),
        "rounds": {impl: per_call[impl] for impl in IMPLS},
    }


def per_item(points, sizes, index, key):
    """The cost per item at sizes[index] above the first size."""
    return (points[index][key] - points[0][key]) / (sizes[index] - sizes[0])


def scaling_row(name, unit, sizes, cases, modules, rounds, target_ns, progress):
    """Cost per added item: the least-squares slope of the best (and of the
    median) ns per call over the sizes, and the cost per item at each size
    above the smallest."""
    points = {impl: [] for impl in IMPLS}
    for case in cases:
        progress(f"{name}: {case.name}")
        per_call = measure(case, modules, rounds, target_ns)
        for impl in IMPLS:
            points[impl].append(summary(per_call[impl]))
    stats = {
        impl: {
            key: slope(sizes, [p[key] for p in points[impl]])
            for key in ("best", "median")
        }
        for impl in IMPLS
    }
    at_size = []
    for index in range(1, len(sizes)):
        item = {
            impl: {
                key: per_item(points[impl], sizes, index, key)
                for key in ("best", "median")
            }
            for impl in IMPLS
        }
        at_size.append({"size": sizes[index], **item, "ratio": ratios(item)})
    return {
        "name": name,
        "kind": "slope",
        "unit": unit,
        **stats,
        "ratio": ratios(stats),
        "sizes": list(sizes),
        "points": points,
        "per_item": at_size,
    }


def run_benchmark(modules, rounds, target_ns, progress):
    rows = []
    for case in plain_cases():
        progress(case.name)
        rows.append(
            simple_row(case.name, "ns/call", measure(case, modules, rounds, target_ns))
        )
    for name, unit, sizes, cases in scaling_cases():
        rows.append(
            scaling_row(name, unit, sizes, cases, modules, rounds, target_ns, progress)
        )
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


def all_cases():
    """(row name, case) of every case counted under callgrind, in order."""
    named = [(case.name, case) for case in plain_cases()]
    for name, _unit, _sizes, cases in scaling_cases():
        named += [(name, case) for case in cases]
    return named


def entries_child(impl, calls):
    """Body of the process run under valgrind for the entry-function
    counts: every case in turn, a warm-up and then `calls` / weight calls,
    each phase closed by floor.mark(), where callgrind dumps its counters."""
    floor = load_floor()
    module = {"extension": extension, "floor": floor}[impl]
    gc.disable()
    for _row, case in all_cases():
        case.doubles.install([module])
        run = case.make_loop(module)
        run(CASE_WARMUP)
        floor.mark()
        case.doubles.reset()
        run(max(5, calls // case.weight))
        floor.mark()
        case.doubles.reset()


def read_callgrind(path, object_name):
    """Total Ir, and self Ir of code in the object named `object_name`
    (a file name), from a callgrind output file."""
    names = {"ob": {}, "fl": {}, "fn": {}}
    kinds = {
        "ob": "ob",
        "cob": "ob",
        "fl": "fl",
        "fi": "fl",
        "fe": "fl",
        "cfi": "fl",
        "cfl": "fl",
        "fn": "fn",
        "cfn": "fn",
    }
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


def read_total(path):
    with open(path, encoding="utf-8", errors="replace") as stream:
        for line in stream:
            if line.startswith(("summary:", "totals:")):
                return int(line.split()[1])
    raise BenchError(f"no total in callgrind output {path}")


def find_valgrind():
    valgrind = os.environ.get("ORVELLE_VALGRIND") or shutil.which("valgrind")
    if not valgrind or not shutil.which(valgrind):
        return None
    return valgrind


def start_child(valgrind, options, out, child_args, env):
    command = [
        valgrind,
        "--tool=callgrind",
        "--quiet",
        *options,
        f"--callgrind-out-file={out}",
        sys.executable,
        os.path.abspath(__file__),
        *child_args,
    ]
    child = subprocess.Popen(
        command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=env
    )
    return command, child


def wait_child(command, child):
    _, stderr = child.communicate()
    if child.returncode != 0:
        raise BenchError(
            f"callgrind run failed ({child.returncode}): {' '.join(command)}\n{stderr}"
        )


def run_callgrind(calls, case_calls):
    """Instructions per call: of the minimal loop in all (module and
    rendering), and of every case inside the entry functions (module and
    floor)."""
    valgrind = find_valgrind()
    if valgrind is None:
        return {
            "skipped": "valgrind not found (install it, or set "
            "ORVELLE_VALGRIND to its path)"
        }
    object_name = os.path.basename(extension.__file__)
    result = {"calls": calls, "object": object_name}
    with tempfile.TemporaryDirectory(prefix="orvelle-callgrind-") as tmp:
        # The runs are independent and instruction counts do not depend on
        # load, so they run side by side.  A fixed hash seed keeps
        # dictionary probing, and so the counts, the same from run to run.
        env = dict(os.environ, PYTHONHASHSEED="0")
        runs = {}
        for impl in ("extension", "rendering"):
            for n in (0, calls):
                out = os.path.join(tmp, f"{impl}-{n}.out")
                runs[impl, n] = (
                    out,
                    *start_child(
                        valgrind, [], out, ["--callgrind-child", impl, str(n)], env
                    ),
                )
        for impl, patterns in ENTRY_FUNCTIONS.items():
            out = os.path.join(tmp, f"entries-{impl}.out")
            options = [
                "--collect-atstart=no",
                f"--dump-before={MARK_FUNCTION}",
                *(f"--toggle-collect={p}" for p in patterns),
            ]
            runs[impl, "entries"] = (
                out,
                *start_child(
                    valgrind,
                    options,
                    out,
                    ["--entries-child", impl, str(case_calls)],
                    env,
                ),
            )
        counts = {}
        for key, (out, command, child) in runs.items():
            wait_child(command, child)
            if key[1] == "entries":
                dumps = sorted(
                    glob.glob(glob.escape(out) + ".*"),
                    key=lambda p: int(p.rsplit(".", 1)[1]),
                )
                counts[key] = [read_total(p) for p in dumps]
            else:
                counts[key] = read_callgrind(out, object_name)
        for impl in ("extension", "rendering"):
            (total0, own0), (total, own) = counts[impl, 0], counts[impl, calls]
            result[impl] = {
                "total_per_call": (total - total0) / calls,
                "module_per_call": (own - own0) / calls,
            }
        result["entries"] = entry_counts(counts, case_calls)
    return result


def entry_counts(counts, case_calls):
    """Per case: instructions per call in the entry function of the module
    and of the floor (the dumps alternate warm-up, measured phase)."""
    named = all_cases()
    per_case = []
    for index, (row, case) in enumerate(named):
        item = {
            "row": row,
            "case": case.name,
            "calls": max(5, case_calls // case.weight),
        }
        for impl in ENTRY_FUNCTIONS:
            dumps = counts[impl, "entries"]
            if len(dumps) < 2 * len(named):
                raise BenchError(
                    f"callgrind wrote {len(dumps)} dumps for {impl}, "
                    f"expected {2 * len(named)}: did the entry functions "
                    f"or {MARK_FUNCTION} lose their names?"
                )
            total = dumps[2 * index + 1]
            if total <= 0:
                raise BenchError(
                    f"callgrind counted nothing in the {LABELS[impl]}'s "
                    f"entry functions for case {case.name}"
                )
            item[impl] = total / item["calls"]
        item["ratio"] = item["extension"] / item["floor"]
        per_case.append(item)
    return {"cases": per_case, "slopes": entry_slopes(per_case)}


def entry_slopes(per_case):
    slopes = []
    for name, _unit, sizes, _cases in scaling_cases():
        points = [item for item in per_case if item["row"] == name]
        row = {"row": name, "sizes": list(sizes)}
        for impl in ENTRY_FUNCTIONS:
            row[impl] = slope(sizes, [p[impl] for p in points])
        row["ratio"] = row["extension"] / row["floor"]
        slopes.append(row)
    return slopes


# --- output ------------------------------------------------------------------

NAME_WIDTH = 24


def cell(value, width, fmt):
    """A right-aligned number that keeps a space before it however wide it
    grows (a debug interpreter on a slow machine takes tens of ms a call)."""
    return f" {value:>{width - 1}{fmt}}"


def stat_cells(stats):
    return cell(stats["best"], 10, ".1f") + cell(stats["median"], 10, ".1f")


def ratio_cells(ratio_pair):
    return cell(ratio_pair["best"], 9, ".3f") + cell(ratio_pair["median"], 9, ".3f")


def table_line(name, stats, ratio_pair, unit):
    return (
        f"{name:<{NAME_WIDTH}}"
        + "".join(stat_cells(stats[impl]) for impl in IMPLS)
        + ratio_cells(ratio_pair["module/floor"])
        + ratio_cells(ratio_pair["rendering/module"])
        + f"  {unit}"
    )


def format_table(rows):
    header = (
        f"{'case':<{NAME_WIDTH}}"
        + "".join(f"{LABELS[impl]:>20}" for impl in IMPLS)
        + f"{'module/floor':>18}{'rendering/module':>18}"
    )
    sub = (
        f"{'':<{NAME_WIDTH}}"
        + f"{'best':>10}{'median':>10}" * 3
        + f"{'best':>9}{'median':>9}" * 2
    )
    lines = [header, sub, "-" * len(sub)]
    for row in rows:
        lines.append(table_line(row["name"], row, row["ratio"], row["unit"]))
        for index, size in enumerate(row.get("sizes", ())):
            point = {impl: row["points"][impl][index] for impl in IMPLS}
            lines.append(table_line(f"  n={size}", point, ratios(point), "ns/call"))
        for item in row.get("per_item", ()):
            lines.append(
                table_line(
                    f"  per item at n={item['size']}", item, item["ratio"], row["unit"]
                )
            )
    return "\n".join(lines)


def format_callgrind(result):
    if "skipped" in result:
        return f"callgrind: skipped: {result['skipped']}"
    ext, ren = result["extension"], result["rendering"]
    share = ext["module_per_call"] / ext["total_per_call"]
    speed = ren["total_per_call"] / ext["total_per_call"]
    lines = [
        "callgrind, instructions per call inside the entry function "
        "(freeze or _get_maskwright_version, everything it calls included)",
        f"{'case':<{NAME_WIDTH}}{'module':>12}{'floor':>12}{'module/floor':>14}",
    ]
    for item in result["entries"]["cases"]:
        name = item["case"] if item["row"] == item["case"] else f"  {item['case']}"
        if item["row"] != item["case"] and item is next(
            i for i in result["entries"]["cases"] if i["row"] == item["row"]
        ):
            lines.append(item["row"])
        lines.append(
            f"{name:<{NAME_WIDTH}}"
            + cell(item["extension"], 12, ".0f")
            + cell(item["floor"], 12, ".0f")
            + cell(item["ratio"], 14, ".3f")
        )
    for row in result["entries"]["slopes"]:
        lines.append(
            f"{row['row'] + ' (slope)':<{NAME_WIDTH}}"
            + cell(row["extension"], 12, ".1f")
            + cell(row["floor"], 12, ".1f")
            + cell(row["ratio"], 14, ".3f")
        )
    lines += [
        "",
        f"callgrind, minimal case: instructions per call over "
        f"{result['calls']} calls, less a run with 0 calls",
        f"  {'module, total':<28}{ext['total_per_call']:>8.0f}",
        f"  {'module, its own code':<28}{ext['module_per_call']:>8.0f}"
        f"  ({share:.0%}, in {result['object']})",
        f"  {'rendering, total':<28}{ren['total_per_call']:>8.0f}"
        f"  ({speed:.2f} x the module)",
    ]
    return "\n".join(lines)


# Where --write-readme puts its short table: between these lines of the file.
README_BEGIN = "<!-- bench/bench.py --write-readme: begin -->"
README_END = "<!-- bench/bench.py --write-readme: end -->"
# The README's rows: the table's case, and its name in the callgrind counts.
README_ROWS = (
    ("minimal", "minimal"),
    ("realistic", "realistic"),
    ("version", "version probe"),
    ("per warning", "per added warning"),
)


def readme_table(rows, grind, rounds):
    """The README's short table: best times of the module and the rendering,
    and the module's instructions over the floor's."""
    by_name = {row["name"]: row for row in rows}
    ratios_of = {item["case"]: item["ratio"] for item in grind["entries"]["cases"]}
    ratios_of.update({row["row"]: row["ratio"] for row in grind["entries"]["slopes"]})
    lines = [
        "The extension against the pure-Python module and a floor that makes "
        'only the outside calls, written by `make bench BENCH_ARGS="--write-readme '
        f'README.md"` (CPython {platform.python_version()}, {platform.machine()}): '
        f"best of {rounds} rounds in ns per call, and callgrind's instructions over "
        "the floor's ([docs/performance.md](docs/performance.md) has the rest):",
        "",
        "| case | extension | pure Python | pure / extension | instructions / floor's |",
        "| --- | ---: | ---: | ---: | ---: |",
    ]
    for name, label in README_ROWS:
        row = by_name[name]
        ext, ren = row["extension"]["best"], row["rendering"]["best"]
        lines.append(
            f"| {label} | {ext:.1f} | {ren:.1f} | "
            f"{row['ratio']['rendering/module']['best']:.3f} | {ratios_of[name]:.3f} |"
        )
    return lines


def write_readme(path, lines):
    """Replaces the text between the markers of `path` by `lines`."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    if README_BEGIN not in text or README_END not in text:
        raise BenchError(f"{path} has no {README_BEGIN} ... {README_END} lines")
    before, rest = text.split(README_BEGIN, 1)
    _, after = rest.split(README_END, 1)
    block = "\n".join(lines)
    with open(path, "w", encoding="utf-8") as f:
        f.write(f"{before}{README_BEGIN}\n{block}\n{README_END}{after}")


def parse_args(argv):
    parser = argparse.ArgumentParser(
        description="Time orvelle.core.freeze: compiled extension against "
        "the floor and its pure-Python rendering."
    )
    parser.add_argument(
        "--rounds",
        type=int,
        default=None,
        help=f"timed rounds per case (default {DEFAULT_ROUNDS}, "
        f"{QUICK_ROUNDS} with --quick; env ORVELLE_BENCH_ROUNDS)",
    )
    parser.add_argument(
        "--quick",
        action="store_true",
        help="very short loops: checks that it runs, the numbers mean little",
    )
    parser.add_argument("--json", action="store_true", help="print the results as JSON")
    parser.add_argument(
        "--write-readme",
        metavar="PATH",
        help="write the short table into PATH between its marker lines"
        " (needs --callgrind)",
    )
    parser.add_argument(
        "--callgrind",
        action="store_true",
        help="also count instructions per call under valgrind's callgrind",
    )
    parser.add_argument(
        "--callgrind-child", nargs=2, metavar=("IMPL", "CALLS"), help=argparse.SUPPRESS
    )
    parser.add_argument(
        "--entries-child", nargs=2, metavar=("IMPL", "CALLS"), help=argparse.SUPPRESS
    )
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
    if args.write_readme and not args.callgrind:
        parser.error("--write-readme needs --callgrind")
    return args


def main(argv=None):
    args = parse_args(argv)
    try:
        check_extension()
        if args.callgrind_child:
            impl, calls = args.callgrind_child
            callgrind_child(impl, int(calls))
            return 0
        if args.entries_child:
            impl, calls = args.entries_child
            entries_child(impl, int(calls))
            return 0
        floor = load_floor()
        modules = {
            "extension": extension,
            "floor": floor,
            "rendering": load_rendering(),
        }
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
                QUICK_CALLGRIND_CALLS if args.quick else CALLGRIND_CALLS,
                QUICK_CASE_CALLS if args.quick else CASE_CALLS,
            )
    except BenchError as exc:
        print(f"bench: {exc}", file=sys.stderr)
        return 1
    if args.json:
        json.dump(
            {
                "python": sys.version,
                "machine": platform.machine(),
                "extension": extension.__file__,
                "floor": floor.__file__,
                "rendering": str(RENDERING_PATH),
                "rounds": args.rounds,
                "quick": args.quick,
                "loop_overhead_ns": overhead,
                "cases": rows,
                "callgrind": grind,
            },
            sys.stdout,
            indent=2,
        )
        print()
        return 0
    print(f"orvelle.core.freeze: {extension.__file__}")
    print(f"floor: {floor.__file__}")
    print(
        f"Python {platform.python_version()} ({platform.machine()}), "
        f"{args.rounds} rounds{' (quick)' if args.quick else ''}; "
        f"ns per call unless noted; module/floor above 1: the module is "
        f"slower than the floor; rendering/module above 1: the module is "
        f"faster; loop overhead {overhead:.1f} ns per call (included)"
    )
    print()
    print(format_table(rows))
    if grind is not None:
        print()
        print(format_callgrind(grind))
    if args.write_readme:
        if "skipped" in grind:
            print(f"bench: not written: {grind['skipped']}", file=sys.stderr)
            return 1
        try:
            write_readme(args.write_readme, readme_table(rows, grind, args.rounds))
        except BenchError as exc:
            print(f"bench: {exc}", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
