"""Which objects' shared reference counts the module's calls change, on
the free-threaded build: gdb watches the shared count of each object that
the module's process-wide record holds, and of the objects a call reaches
(the modules dict, the maskwright module and its version string, the
module namespace, builtins), while a second thread calls freeze or the
probe.  A count changed there is one that every calling thread changes;
the objects a thread makes for itself are left out (each thread has its
own doubles, as in bench/threads.py).  A measurement, not a test.

    make bench-counts PYTHON=python3.13t [BENCH_ARGS="--write-docs docs/performance.md"]
    PYTHONPATH=src python3.13t bench/shared_counts.py --package PKG [--write-docs PATH --docs-tag TAG]

The extension is built with debug information (RelWithDebInfo) into
build/counts-<version> for gdb to read the record's fields.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CALLS = 20  # per round
# --write-docs puts its table between these lines, named by --docs-tag.
DOCS_BEGIN = "<!-- bench/shared_counts.py --write-docs {}: begin -->"
DOCS_END = "<!-- bench/shared_counts.py --write-docs {}: end -->"


def driver(candidates, results):
    """Runs under gdb: writes the candidates, then calls in rounds that
    gdb delimits (see shared_counts_gdb.py)."""
    sys.path.insert(0, HERE)
    import gc

    import threads

    import orvelle.core.freeze as extension

    gc.disable()
    targets = {}
    for case, (make, name, args, _) in threads.CASES.items():
        targets[case] = (threads.ThreadDoubles(make), getattr(extension, name), args)
    import maskwright

    def worker():
        with open(candidates, "w") as f:
            for case, (doubles, function, args) in targets.items():
                doubles.install([extension])
                doubles.enter()
                function(*args)
                for name, obj in [
                    ("freeze", extension.freeze),
                    ("_get_maskwright_version", extension._get_maskwright_version),
                    ("sys.modules", sys.modules),
                    ("maskwright", maskwright),
                    ("maskwright.__version__", maskwright.__version__),
                    # What the doubles share: bound once for all threads.
                    ("doubles.get_pdk", doubles.get_pdk),
                    ("doubles.log", doubles.log),
                    ("doubles.sax", doubles.sax),
                ]:
                    f.write(f"{case} {name} {id(obj)}\n")
        while not os.path.exists(results):
            os.getppid()  # gdb names the round's target
            with open(results + ".target") as f:
                doubles, function, args = targets[f.read()]
            doubles.install([extension])
            doubles.enter()
            for _ in range(3):
                function(*args)
            os.getppid()  # gdb arms the watchpoints
            for _ in range(CALLS):
                function(*args)
            os.getppid()  # gdb reads them

    # The worker is the second thread, so the interpreter has made its
    # top-level functions immortal before anything is counted.
    thread = threading.Thread(target=worker)
    thread.start()
    thread.join()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--driver", nargs=2, help=argparse.SUPPRESS)
    parser.add_argument(
        "--package", help="PYTHONPATH of the package built with debug information"
    )
    parser.add_argument(
        "--write-docs", metavar="PATH", help="also write the table into PATH"
    )
    parser.add_argument(
        "--docs-tag", default="tree", help="which marked block of PATH to write (tree)"
    )
    args = parser.parse_args()
    if args.driver:
        driver(*args.driver)
        return
    with tempfile.TemporaryDirectory() as work:
        candidates = os.path.join(work, "candidates")
        results = os.path.join(work, "results")
        env = dict(
            os.environ,
            PYTHONPATH=os.pathsep.join([args.package, os.path.join(ROOT, "standins")]),
            ORVELLE_COUNTS_CANDIDATES=candidates,
            ORVELLE_COUNTS_RESULTS=results,
        )
        subprocess.run(
            [
                "gdb",
                "-nx",
                "-batch",
                "-x",
                os.path.join(HERE, "shared_counts_gdb.py"),
                "-ex",
                "run",
                "--args",
                sys.executable,
                os.path.abspath(__file__),
                "--driver",
                candidates,
                results,
            ],
            env=env,
            check=True,
            stdout=subprocess.DEVNULL,
        )
        with open(results) as f:
            rows = [line.split() for line in f]
    lines = [
        f"Python {sys.version.split()[0]}: changes of each object's shared reference count"
        f" per call, in a second thread, over {CALLS} calls (objects with none left out)",
        f"{'case':<10} {'object':<48} {'changes per call':>16}",
    ]
    changed = [(case, name, int(n) / CALLS) for case, name, _, n in rows if int(n)]
    for case, name, per_call in changed:
        lines.append(f"{case:<10} {name:<48} {per_call:>16.2f}")
    if not changed:
        lines.append(
            f"{'(all)':<10} {'none of the ' + str(len(rows)) + ' objects watched':<48} {0:>16.2f}"
        )
    lines.append(
        f"({len(rows)} objects watched in all, {len({r[2] for r in rows})} distinct)"
    )
    print("\n".join(lines))
    if args.write_docs:
        begin, end = DOCS_BEGIN.format(args.docs_tag), DOCS_END.format(args.docs_tag)
        with open(args.write_docs, encoding="utf-8") as f:
            text = f.read()
        before, rest = text.split(begin + "\n", 1)
        _, after = rest.split(end, 1)
        block = "\n".join("    " + line for line in lines)
        with open(args.write_docs, "w", encoding="utf-8") as f:
            f.write(f"{before}{begin}\n\n{block}\n\n{end}{after}")


if __name__ == "__main__":
    main()
