"""How freeze and the version probe scale with threads: calls per second
with 1, 2, 4, ... threads calling at once, for the module and the
pure-Python rendering, with the doubles of bench.py, made by each thread
for itself (see ThreadDoubles) or, with --shared-doubles, one set for all.
On a free-threaded build (the GIL off) the threads run at the same time;
with the GIL they take turns, and the figures show that.  A measurement,
not a test.

    PYTHONPATH=src python3.13t bench/threads.py [--calls N] [--threads 1,2,4,8]
"""

import argparse
import functools
import os
import sys
import sysconfig
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import bench  # noqa: E402  (the doubles and the rendering's loader)
import orvelle.core.freeze as extension  # noqa: E402

# case: (doubles, the call's function name, its arguments, calls per
# thread as a multiple of --calls: the probe's calls are short)
CASES = {
    "minimal": (bench.minimal_doubles, "freeze", ("cell_a",), 1),
    "realistic": (bench.realistic_doubles, "freeze", ("mzi_chain",), 1),
    "version": (bench.minimal_doubles, "_get_maskwright_version", (), 10),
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


def calls_per_second(function, args, threads, calls, enter=None):
    """Total calls per second of `threads` threads making `calls` calls
    of function(*args) each, started together; each thread first calls
    `enter`, if given."""
    start = threading.Barrier(threads + 1)

    # The loop reads its own locals: the variables of an enclosing
    # function live in cells shared by every thread, and each read of a
    # cell takes its lock where threads run at once.
    def run(function=function, args=args, calls=calls):
        if enter is not None:
            enter()
        start.wait()
        for _ in range(calls):
            function(*args)

    workers = [threading.Thread(target=run) for _ in range(threads)]
    for worker in workers:
        worker.start()
    start.wait()
    began = time.perf_counter()
    for worker in workers:
        worker.join()
    return threads * calls / (time.perf_counter() - began)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--calls", type=int, default=20_000, help="calls per thread (20000)"
    )
    cores = os.cpu_count() or 1
    default = ",".join(str(n) for n in (1, 2, 4, 8, 16) if n <= max(cores, 1))
    parser.add_argument(
        "--threads", default=default, help=f"thread counts ({default}: up to the cores)"
    )
    parser.add_argument(
        "--shared-doubles",
        action="store_true",
        help="one set of doubles for all threads, as"
        " bench.py has them, instead of one per thread",
    )
    args = parser.parse_args()
    counts = [int(n) for n in args.threads.split(",")]
    rendering = bench.load_rendering()
    gil = "on" if getattr(sys, "_is_gil_enabled", lambda: True)() else "off"
    print(
        f"Python {sys.version.split()[0]}"
        f"{' free-threaded' if sysconfig.get_config_var('Py_GIL_DISABLED') else ''}"
        f", GIL {gil}, {cores} cores, {args.calls} calls per thread"
        " (the version probe 10 times as many),"
        f" {'shared doubles' if args.shared_doubles else 'doubles per thread'};"
        " calls per second in all threads, and the speed-up over one thread"
    )
    print(
        f"{'case':<12}{'threads':>8}{'module':>14}{'speed-up':>10}"
        f"{'rendering':>14}{'speed-up':>10}"
    )
    for case, (make, name, call_args, factor) in CASES.items():
        doubles = make() if args.shared_doubles else ThreadDoubles(make)
        doubles.install([extension, rendering])
        enter = getattr(doubles, "enter", None)
        single = {}
        for threads in counts:
            row = []
            for module in (extension, rendering):
                rate = calls_per_second(
                    getattr(module, name),
                    call_args,
                    threads,
                    args.calls * factor,
                    enter,
                )
                single.setdefault(module, rate)
                row += [rate, rate / single[module]]
            print(
                f"{case:<12}{threads:>8}{row[0]:>14.0f}{row[1]:>10.2f}"
                f"{row[2]:>14.0f}{row[3]:>10.2f}"
            )


if __name__ == "__main__":
    main()
