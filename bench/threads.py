"""How freeze and the version probe scale with threads: calls per second
with 1, 2, 4, ... threads calling at once, for the module and the
pure-Python rendering, with the doubles of bench.py, made by each thread
for itself (see ThreadDoubles) or, with --shared-doubles, one set for all.
The per-thread doubles are reached through a few objects that all threads
share (get_pdk, log, sax), whose reference counts every call changes, in
both implementations; --immortal-doubles makes those immortal on
free-threaded 3.13, so that host code shares nothing else.
Beside them, in the same run, two baselines that show the interpreter's own
limit: a loop over a tiny Python function that each thread makes for
itself, and a loop over a builtin that all threads share and that is
immortal (int(), which gives the shared 0).  Each thread is pinned to a
core of its own, from the cores the process may use (taskset), while there
are enough.  On a free-threaded build (the GIL off) the threads run at the
same time; with the GIL they take turns, and the figures show that.  A
measurement, not a test.

    PYTHONPATH=src python3.13t bench/threads.py [--seconds S] [--threads 1,2,4,8]
        [--runs N] [--immortal-doubles] [--write-docs docs/performance.md]
"""

import argparse
import ctypes
import functools
import os
import statistics
import sys
import sysconfig
import threading
import time
import types

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import bench  # noqa: E402  (the doubles and the rendering's loader)
import orvelle.core.freeze as extension  # noqa: E402

# case: (doubles, the call's function name, its arguments)
CASES = {
    "minimal": (bench.minimal_doubles, "freeze", ("cell_a",)),
    "realistic": (bench.realistic_doubles, "freeze", ("mzi_chain",)),
    "version": (bench.minimal_doubles, "_get_maskwright_version", ()),
}


class ThreadDoubles:
    """The doubles of a case, made by each thread for itself behind one
    set of globals: get_pdk(), log() and sax.flatten_dict give the calling
    thread's own PDK, logger and flatten_dict, through C callables and a
    thread-local object.  Shared doubles would make the threads take turns
    for the doubles themselves: copying one netlist dict (the minimal
    case's get_netlist) or formatting one warning's list (the realistic
    case's) locks that object, and appending to one logger's list locks
    it; every thread also changes the reference counts of the same
    objects."""

    def __init__(self, make):
        self.make = make
        self.own = threading.local()
        self.enter()  # the main thread's, for a first call there
        shared = make()  # for its library module, which is one for all
        self.maskwright = shared.maskwright
        self.get_pdk = functools.partial(getattr, self.own, "pdk")
        self.sax = self.own
        self.log = functools.partial(getattr, self.own, "logger")

    def enter(self):
        """Makes the calling thread's doubles."""
        doubles = self.make()
        self.own.pdk = doubles.get_pdk()
        self.own.logger = doubles.log()
        self.own.flatten_dict = doubles.sax.flatten_dict

    # Binds the same four names as the shared doubles do.
    install = bench.Doubles.install

    def immortalize(self):
        """Makes the objects that all threads reach (get_pdk's and log's
        partials, the thread-local object that stands for sax) immortal,
        as free-threaded 3.13 makes its functions, modules and classes
        once a second thread starts: then a call shares no reference
        count through them.  So too the text that functools.partial's
        type gives as its __module__, which reading a C-level cell's
        __module__ counts, where a Python function's would count nothing,
        and the constants of the doubles' Python code that 3.13t leaves
        mortal: floats and tuples, such as flatten's keyword names, which
        each of its calls counts, and the numbers in every thread's
        netlist.  Host code cannot ask for that, so by default
        they stay as they are.  False where it does not apply."""
        if sys.version_info[:2] != (3, 13) or not sysconfig.get_config_var(
            "Py_GIL_DISABLED"
        ):
            return False
        # struct _object there: ob_tid (a pointer), _padding (2 bytes),
        # ob_mutex and ob_gc_bits (1 each), ob_ref_local (4), which is
        # UINT32_MAX for an immortal object.
        offset = ctypes.sizeof(ctypes.c_void_p) + 4
        partial_module = vars(functools.partial)["__module__"]
        shared = (self.get_pdk, self.log, self.own, partial_module)
        for obj in shared + tuple(doubles_constants()):
            ctypes.c_uint32.from_address(id(obj) + offset).value = 0xFFFFFFFF
        return True


def doubles_constants():
    """The constants of bench.py's functions and methods, nested code
    included, but for the code objects themselves."""
    codes = []
    for value in vars(bench).values():
        members = vars(value).values() if isinstance(value, type) else [value]
        codes += [m.__code__ for m in members if isinstance(m, types.FunctionType)]
    while codes:
        for const in codes.pop().co_consts:
            if isinstance(const, types.CodeType):
                codes.append(const)
            else:
                yield const


IMPLEMENTATIONS = ("module", "rendering")

# Where --write-docs puts its table: between these lines of the file.
DOCS_BEGIN = "<!-- bench/threads.py --write-docs: begin -->"
DOCS_END = "<!-- bench/threads.py --write-docs: end -->"


def per_thread_function():
    """The calling thread's own tiny Python function: no other thread
    touches it or its reference count."""

    def tiny():
        return None

    return tiny, ()


def shared_builtin():
    """One object for all threads, immortal, as is its result."""
    return int, ()


# The baselines: column, and what each thread calls.
BASELINES = {
    "per-thread function": per_thread_function,
    "shared builtin": shared_builtin,
}
COLUMNS = IMPLEMENTATIONS + tuple(BASELINES)


def measure(target, threads, calls, cores, enter=None):
    """Runs `threads` threads that each make `calls` calls of the
    function(*args) that target() gives in that thread, started together,
    each pinned to a core of `cores` of its own while there are enough;
    each thread first calls `enter`, if given.  Returns the calls per
    second of wall time in all threads and the calls per second of CPU
    time that the threads used."""
    start = threading.Barrier(threads)
    cpu = [0.0] * threads
    # Each thread reads the clock itself: the main thread may be scheduled
    # late on a busy core.
    spans = [(0.0, 0.0)] * threads

    # The loop reads its own locals: the variables of an enclosing
    # function live in cells shared by every thread, and each read of a
    # cell takes its lock where threads run at once.
    def run(index, calls=calls):
        if cores:
            os.sched_setaffinity(0, {cores[index % len(cores)]})
        if enter is not None:
            enter()
        function, args = target()
        # The thread's own tuple: a call through one that all threads share
        # changes its reference count, where a call with constant
        # arguments in Python code would not.
        args = (*args,)
        start.wait()
        began, began_cpu = time.perf_counter(), time.thread_time()
        for _ in range(calls):
            function(*args)
        cpu[index] = time.thread_time() - began_cpu
        spans[index] = (began, time.perf_counter())

    workers = [threading.Thread(target=run, args=(i,)) for i in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    wall = max(end for _, end in spans) - min(begin for begin, _ in spans)
    return threads * calls / wall, threads * calls / sum(cpu)


def usable_cores():
    """The cores this process may run on, in order, or [] where the
    platform cannot pin threads."""
    if not hasattr(os, "sched_getaffinity"):
        return []
    return sorted(os.sched_getaffinity(0))


def calls_for(target, seconds, cores, enter):
    """The calls that one thread makes in about `seconds`, timed before
    the runs: every column then times spans of the same length, which
    the fixed costs of a measurement (waking the threads, the first and
    last of them being late) weigh on alike."""
    calls = 100
    while True:
        rate = measure(target, 1, calls, cores, enter)[0]
        if calls / rate >= seconds / 10:
            return max(1, round(rate * seconds))
        calls *= 4


def run_all(counts, runs, seconds, cores, shared_doubles, rendering, immortal_doubles):
    """{case: {threads: {column: [(wall rate, cpu rate) per run]}}}; every
    run measures every case, thread count and column in turn, so that a
    burst of other load on the machine falls on all of them alike, and
    the runs rotate the order of the columns."""
    results = {case: {k: {c: [] for c in COLUMNS} for k in counts} for case in CASES}
    baseline_calls = {
        label: calls_for(target, seconds, cores, None)
        for label, target in BASELINES.items()
    }
    # case: (doubles, {column: (target, calls per thread, what each
    # thread calls first)})
    plans = {}
    for case, (make, name, call_args) in CASES.items():
        doubles = make() if shared_doubles else ThreadDoubles(make)
        if immortal_doubles and not doubles.immortalize():
            raise SystemExit("--immortal-doubles: free-threaded 3.13 only")
        doubles.install([extension, rendering])
        enter = getattr(doubles, "enter", None)
        plan = {
            label: (target, baseline_calls[label], None)
            for label, target in BASELINES.items()
        }
        for label, module in zip(IMPLEMENTATIONS, (extension, rendering)):
            # Bound now: the runs call it after the loop has moved on.
            def target(function=getattr(module, name), args=call_args):
                return function, args

            plan[label] = (target, calls_for(target, seconds, cores, enter), enter)
        plans[case] = (doubles, plan)
    for run in range(runs):
        for case, (doubles, plan) in plans.items():
            doubles.install([extension, rendering])
            # Each run starts from the next column, so that none is always
            # measured first, right after the thread count changed.
            order = COLUMNS[run % len(COLUMNS) :] + COLUMNS[: run % len(COLUMNS)]
            for k in counts:
                for label in order:
                    target, calls, first = plan[label]
                    results[case][k][label].append(
                        measure(target, k, calls, cores, first)
                    )
    return results


def table(results, counts):
    """The lines of the table: per case and thread count, each column's
    median calls per second, its speed-up over one thread, and its calls
    per CPU-second relative to one thread's; then the module's speed-up
    as a fraction of the per-thread function's and of the rendering's;
    last, a line that reads those two at the most threads.  Every ratio
    is taken within a run (k threads over one thread of the same run,
    the module over a baseline of the same run) and then the median over
    the runs, so that the machine's drift between runs cancels out."""

    head = f"{'case':<10}{'threads':>8}"
    for column in COLUMNS:
        head += f"  {column + ' calls/s':>28}{'speed-up':>9}{'cpu':>6}"
    head += f"{'module/baseline':>17}{'module/rendering':>18}"
    lines = [head]
    most = {}
    for case, by_count in results.items():
        single = by_count[counts[0]]
        for k in counts:
            line = f"{case:<10}{k:>8}"
            # speed-ups[column][run], each over that run's one thread
            speedups = {}
            for column in COLUMNS:
                runs = list(zip(by_count[k][column], single[column]))
                speedups[column] = [many[0] / one[0] for many, one in runs]
                wall = statistics.median(r[0] for r in by_count[k][column])
                cpu = statistics.median(many[1] / one[1] for many, one in runs)
                line += f"  {wall:>28.0f}{statistics.median(speedups[column]):>9.2f}{cpu:>6.2f}"
            over = {
                against: statistics.median(
                    m / b for m, b in zip(speedups["module"], speedups[against])
                )
                for against in ("per-thread function", "rendering")
            }
            line += f"{over['per-thread function']:>17.2f}{over['rendering']:>18.2f}"
            lines.append(line)
            if k == counts[-1]:
                most[case] = (over["per-thread function"], over["rendering"])
    names = ", ".join(most)
    lines.append(
        f"At {counts[-1]} threads the module's speed-up is"
        f" {', '.join(f'{b:.2f}' for b, _ in most.values())} of the per-thread"
        f" function's and {', '.join(f'{r:.2f}' for _, r in most.values())}"
        f" of the rendering's ({names})."
    )
    return lines


def write_docs(path, lines):
    """Replaces the table between the markers of `path` by `lines`."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    before, rest = text.split(DOCS_BEGIN + "\n", 1)
    _, after = rest.split(DOCS_END, 1)
    block = "\n".join("    " + line if line else "" for line in lines)
    with open(path, "w", encoding="utf-8") as f:
        f.write(f"{before}{DOCS_BEGIN}\n\n{block}\n\n{DOCS_END}{after}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--seconds",
        type=float,
        default=0.5,
        help="each thread makes the calls that one makes alone in that time (0.5)",
    )
    cores = usable_cores()
    available = len(cores) or os.cpu_count() or 1
    default = ",".join(str(n) for n in (1, 2, 4, 8, 16) if n <= available)
    parser.add_argument(
        "--threads", default=default, help=f"thread counts ({default}: up to the cores)"
    )
    parser.add_argument(
        "--runs", type=int, default=5, help="runs, of which the median (5)"
    )
    parser.add_argument(
        "--shared-doubles",
        action="store_true",
        help="one set of doubles for all threads, as"
        " bench.py has them, instead of one per thread",
    )
    parser.add_argument(
        "--immortal-doubles",
        action="store_true",
        help="make the doubles that all threads reach immortal (free-threaded 3.13)",
    )
    parser.add_argument(
        "--write-docs",
        metavar="PATH",
        help="also write the table into PATH (docs/performance.md) between its markers",
    )
    args = parser.parse_args()
    counts = [int(n) for n in args.threads.split(",")]
    rendering = bench.load_rendering()
    gil = "on" if getattr(sys, "_is_gil_enabled", lambda: True)() else "off"
    pinned = (
        f"each thread pinned to one of cores {cores[0]}-{cores[-1]}"
        if cores
        else "unpinned"
    )
    lines = [
        f"Python {sys.version.split()[0]}"
        f"{' free-threaded' if sysconfig.get_config_var('Py_GIL_DISABLED') else ''}"
        f", GIL {gil}, {len(cores) or available} cores usable, {pinned};"
        f" each thread makes the calls one thread makes alone in {args.seconds:g} s,"
        f" {'shared doubles' if args.shared_doubles else 'doubles per thread'}"
        f"{', the shared ones immortal' if args.immortal_doubles else ''};"
        f" median of {args.runs} runs.",
        "calls/s: in all threads; speed-up: over one thread; cpu: calls per CPU-second"
        " over one thread's; module/baseline, module/rendering: the module's"
        " speed-up over the per-thread function's, over the rendering's;"
        " each ratio taken within a run, then the median over the runs.",
        "",
    ]
    print("\n".join(lines), flush=True)
    results = run_all(
        counts,
        args.runs,
        args.seconds,
        cores,
        args.shared_doubles,
        rendering,
        args.immortal_doubles,
    )
    rows = table(results, counts)
    print("\n".join(rows))
    if args.write_docs:
        write_docs(args.write_docs, lines + rows)


if __name__ == "__main__":
    main()
