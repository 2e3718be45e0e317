"""How freeze and the version probe scale with threads: calls per second
with 1, 2, 4, ... threads calling at once, for the module and the
pure-Python rendering,
with the doubles of bench.py.  On a free-threaded build (the GIL off) the
threads run at the same time; with the GIL they take turns, and the
figures show that.  A measurement, not a test.

    PYTHONPATH=src python3.13t bench/threads.py [--calls N] [--threads 1,2,4,8]
"""

import argparse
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


def calls_per_second(function, args, threads, calls):
    """Total calls per second of `threads` threads making `calls` calls
    of function(*args) each, started together."""
    start = threading.Barrier(threads + 1)

    def run():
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
    parser.add_argument("--calls", type=int, default=20_000,
                        help="calls per thread (20000)")
    cores = os.cpu_count() or 1
    default = ",".join(str(n) for n in (1, 2, 4, 8, 16) if n <= max(cores, 1))
    parser.add_argument("--threads", default=default,
                        help=f"thread counts ({default}: up to the cores)")
    args = parser.parse_args()
    counts = [int(n) for n in args.threads.split(",")]
    rendering = bench.load_rendering()
    gil = "on" if getattr(sys, "_is_gil_enabled", lambda: True)() else "off"
    print(f"Python {sys.version.split()[0]}"
          f"{' free-threaded' if sysconfig.get_config_var('Py_GIL_DISABLED') else ''}"
          f", GIL {gil}, {cores} cores, {args.calls} calls per thread"
          " (the version probe 10 times as many);"
          " calls per second in all threads, and the speed-up over one thread")
    print(f"{'case':<12}{'threads':>8}{'module':>14}{'speed-up':>10}"
          f"{'rendering':>14}{'speed-up':>10}")
    for case, (make, name, call_args, factor) in CASES.items():
        doubles = make()
        doubles.install([extension, rendering])
        single = {}
        for threads in counts:
            row = []
            for module in (extension, rendering):
                rate = calls_per_second(getattr(module, name), call_args,
                                        threads, args.calls * factor)
                single.setdefault(module, rate)
                row += [rate, rate / single[module]]
            print(f"{case:<12}{threads:>8}{row[0]:>14.0f}{row[1]:>10.2f}"
                  f"{row[2]:>14.0f}{row[3]:>10.2f}")


if __name__ == "__main__":
    main()
