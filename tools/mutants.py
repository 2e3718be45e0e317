"""Mutation testing of the extension's C++ sources: make mutants.

    python tools/mutants.py --files F.cpp [F.hpp ...] [--budget SECONDS]
        [--sample N] [--seed S] [--jobs J] [--test-jobs W] [--cpus 2-9]
        [--timeout SECONDS] [--out build/mutants]

universalmutator (tools/requirements.in) writes the mutants of each file:
one changed line, or a line commented out, each as a whole copy of the
file.  Each mutant is then put into a private copy of the build tree (one
per job; the checkout is only read), the extension is rebuilt there
(release flags, no link-time optimisation) and the whole test suite runs
against it as a staged package, stopping at its first failure.  A mutant
ends as one of:

  killed        the suite failed
  timeout       the suite ran past the time limit and was stopped
                (counted as killed, listed on its own)
  not compiled  the build failed
  same binary   the extension built from it is byte for byte the one built
                from the unchanged sources, so no test can tell them apart
  survived      the suite passed

With --budget no mutant starts once the budget is spent and the ones still
running then are stopped and left out of the counts.  With --sample a
random sample of that size (drawn with --seed) is run; the order of the
run is shuffled with the same seed either way, so that a run cut short by
the budget is a random sample too.  The report (OUT/report.txt, and
OUT/report.json with every mutant) lists the survivors and the timeouts
with file, line and the line before and after; it is printed too.
"""

import argparse
import dataclasses
import difflib
import hashlib
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import sysconfig
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
# What the extension's build reads: CMake's files and the package sources.
TREE = ("CMakeLists.txt", "cmake", "src")
CXX = re.compile(r"^src/orvelle/core/.*\.(cpp|hpp)$")
EXT_SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")
OUTCOMES = ("killed", "timeout", "not compiled", "same binary", "survived")


@dataclasses.dataclass
class Mutant:
    ident: str  # file:number, number as universalmutator gave it
    file: str  # relative to the checkout
    path: Path  # the mutated copy of the file
    line: int  # first changed line of the original
    before: str
    after: str
    outcome: str = ""
    detail: str = ""
    seconds: float = 0.0


def parse_cpus(text):
    cpus = set()
    for part in text.split(","):
        low, _, high = part.partition("-")
        cpus.update(range(int(low), int(high or low) + 1))
    return cpus


def shown(lines):
    return " \u23ce ".join(line.rstrip("\n").strip() for line in lines) or "(nothing)"


def describe(original, mutated):
    """The first line that differs, with the lines before and after."""
    matcher = difflib.SequenceMatcher(None, original, mutated, autojunk=False)
    for tag, i1, i2, j1, j2 in matcher.get_opcodes():
        if tag == "insert" and i1 > 0:
            # A line added after another: shown with the line it follows.
            return (
                i1,
                shown(original[i1 - 1 : i1]),
                shown(original[i1 - 1 : i1] + mutated[j1:j2]),
            )
        if tag != "equal":
            return i1 + 1, shown(original[i1:i2]), shown(mutated[j1:j2])
    return 0, "", ""


def generate(files, out):
    """Every mutant of the files, in universalmutator's order per file."""
    mutants = []
    seen = set()
    for file in files:
        source = ROOT / file
        target = out / "generated" / file.replace("/", "_")
        shutil.rmtree(target, ignore_errors=True)
        target.mkdir(parents=True)
        log = out / "generated" / (file.replace("/", "_") + ".log")
        with open(log, "w") as stream:
            subprocess.run(
                [
                    sys.executable,
                    "-m",
                    "universalmutator.genmutants",
                    str(source),
                    "cpp",
                    "--noCheck",
                    "--mutantDir",
                    str(target),
                ],
                cwd=target,
                stdout=stream,
                stderr=subprocess.STDOUT,
                check=True,
            )
        original_text = source.read_text()
        original = original_text.splitlines(keepends=True)
        stem, suffix = source.stem, source.suffix
        pattern = re.compile(rf"^{re.escape(stem)}\.mutant\.(\d+){re.escape(suffix)}$")
        found = sorted(
            (int(m.group(1)), p)
            for p in target.iterdir()
            if (m := pattern.match(p.name))
        )
        for number, path in found:
            text = path.read_text()
            digest = hashlib.sha256(text.encode()).hexdigest()
            if text == original_text or (file, digest) in seen:
                continue
            seen.add((file, digest))
            line, before, after = describe(original, text.splitlines(keepends=True))
            mutants.append(Mutant(f"{file}:{number}", file, path, line, before, after))
    return mutants


class Stopped(Exception):
    """The run was interrupted or its budget ran out."""


class Runner:
    def __init__(self, args, out):
        self.args = args
        self.out = out
        self.deadline = (time.monotonic() + args.budget) if args.budget else None
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.running = {}  # thread id -> the Popen of its current step
        self.timeout = args.timeout or None  # none until the unchanged suite has run

    def remaining(self):
        if self.deadline is None:
            return None
        return self.deadline - time.monotonic()

    def run(self, command, *, cwd, log, env=None, timeout=None):
        """Runs a command in a session of its own, so that it can be stopped
        with everything it started; returns its status or "timeout"."""
        if self.stop.is_set():
            raise Stopped
        left = self.remaining()
        cut_by_budget = left is not None and (timeout is None or left < timeout)
        limit = max(left, 0) if cut_by_budget else timeout
        with open(log, "a") as stream:
            stream.write(f"$ {' '.join(map(str, command))}\n")
            stream.flush()
            process = subprocess.Popen(
                command,
                cwd=cwd,
                env=env,
                stdout=stream,
                stderr=subprocess.STDOUT,
                start_new_session=True,
            )
            with self.lock:
                self.running[threading.get_ident()] = process
            try:
                process.wait(timeout=limit)
            except subprocess.TimeoutExpired:
                self.kill(process)
                if cut_by_budget:
                    raise Stopped
                return "timeout"
            finally:
                with self.lock:
                    self.running.pop(threading.get_ident(), None)
        if self.stop.is_set() and process.returncode != 0:
            raise Stopped
        return process.returncode

    @staticmethod
    def kill(process):
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.wait()

    def stop_all(self):
        self.stop.set()
        with self.lock:
            processes = list(self.running.values())
        for process in processes:
            self.kill(process)


class Slot:
    """A private copy of the build tree with its build directory."""

    def __init__(self, runner, number):
        self.runner = runner
        self.base = runner.out / f"slot{number}"
        self.tree = self.base / "tree"
        self.build = self.base / "build"
        self.logs = self.base / "logs"
        self.extension = self.tree / "src" / "orvelle" / "core" / f"freeze{EXT_SUFFIX}"
        self.mutated = None

    def prepare(self):
        shutil.rmtree(self.tree, ignore_errors=True)
        self.tree.mkdir(parents=True)
        self.logs.mkdir(parents=True, exist_ok=True)
        # Copied with new times: the build directory may hold objects of an
        # earlier run's mutants, newer than the checkout's files.
        for name in TREE:
            source = ROOT / name
            if source.is_dir():
                shutil.copytree(
                    source,
                    self.tree / name,
                    copy_function=shutil.copy,
                    ignore=shutil.ignore_patterns("__pycache__", "*.so"),
                )
            else:
                shutil.copy(source, self.tree / name)
        log = self.logs / "configure.log"
        log.write_text("")
        generator = ["-G", "Ninja"] if shutil.which("ninja") else []
        status = self.runner.run(
            [
                "cmake",
                "-S",
                self.tree,
                "-B",
                self.build,
                *generator,
                f"-DPython_EXECUTABLE={sys.executable}",
                "-DCMAKE_BUILD_TYPE=Release",
                "-DORVELLE_LTO=OFF",
                "-DORVELLE_WERROR=OFF",
            ],
            cwd=self.base,
            log=log,
        )
        if status != 0:
            raise SystemExit(f"mutants: configuring {self.tree} failed (see {log})")
        if self.compile(log) != 0:
            raise SystemExit(f"mutants: the unchanged sources do not build (see {log})")
        self.original = self.digest()

    def compile(self, log):
        status = self.runner.run(
            ["cmake", "--build", self.build, "--", f"-j{self.runner.args.test_jobs}"]
            if shutil.which("ninja")
            else [
                "cmake",
                "--build",
                self.build,
                "-j",
                str(self.runner.args.test_jobs),
            ],
            cwd=self.base,
            log=log,
        )
        if status == 0:
            built = self.build / f"freeze{EXT_SUFFIX}"
            staged = self.extension.with_name(f".freeze.{os.getpid()}{EXT_SUFFIX}")
            shutil.copy2(built, staged)
            os.replace(staged, self.extension)
        return status

    def digest(self):
        return hashlib.sha256(self.extension.read_bytes()).hexdigest()

    def suite(self, log):
        env = dict(
            os.environ,
            PYTHONPATH=str(self.tree / "src"),
            ORVELLE_TEST_PACKAGE=str(self.tree / "src"),
            PYTHONDONTWRITEBYTECODE="1",
        )
        command = [
            sys.executable,
            "-m",
            "pytest",
            "-q",
            "-x",
            "-p",
            "no:cacheprovider",
            "-o",
            "pythonpath=",
            "tests",
        ]
        if self.runner.args.test_jobs > 1:
            command[3:3] = ["-n", str(self.runner.args.test_jobs)]
        return self.runner.run(
            command, cwd=ROOT, log=log, env=env, timeout=self.runner.timeout
        )

    def put(self, file, text):
        target = self.tree / file
        staged = target.with_name(f".{target.name}.next")
        staged.write_text(text)
        os.replace(staged, target)

    def restore(self):
        if self.mutated is not None:
            self.put(self.mutated, (ROOT / self.mutated).read_text())
            self.mutated = None

    def try_mutant(self, mutant):
        start = time.monotonic()
        log = self.logs / (mutant.ident.replace("/", "_").replace(":", "-") + ".log")
        log.write_text(
            f"{mutant.ident} line {mutant.line}\n- {mutant.before}\n+ {mutant.after}\n"
        )
        try:
            self.mutated = mutant.file
            self.put(mutant.file, mutant.path.read_text())
            if self.compile(log) != 0:
                mutant.outcome = "not compiled"
            elif self.digest() == self.original:
                mutant.outcome = "same binary"
            else:
                status = self.suite(log)
                if status == "timeout":
                    mutant.outcome = "timeout"
                elif status == 0:
                    mutant.outcome = "survived"
                elif status == 5:
                    raise SystemExit(
                        f"mutants: the suite collected no tests (see {log})"
                    )
                else:
                    mutant.outcome = "killed"
                    failed = re.findall(
                        r"^(?:FAILED|ERROR) (\S+)", log.read_text(), re.M
                    )
                    mutant.detail = failed[0] if failed else f"pytest status {status}"
        finally:
            self.restore()
        mutant.seconds = time.monotonic() - start
        if mutant.outcome in ("killed", "not compiled", "same binary"):
            log.unlink()
        else:
            mutant.detail = str(log.relative_to(ROOT))


def report(args, files, total, mutants, tried, baseline, elapsed, out):
    counts = {name: sum(m.outcome == name for m in tried) for name in OUTCOMES}
    lines = [
        "Mutation testing of the extension's C++ sources",
        f"files: {' '.join(files)}",
        f"mutants generated: {total}"
        + (f"; sample of {len(mutants)} with seed {args.seed}" if args.sample else "")
        + f"; run order shuffled with seed {args.seed}",
        f"budget: {f'{args.budget:.0f} s' if args.budget else 'none'}; "
        f"elapsed {elapsed:.0f} s; {args.jobs} jobs x {args.test_jobs} test workers "
        f"on cpus {args.cpus}; unchanged suite {baseline:.0f} s, timeout {args.timeout:.0f} s",
        f"tried: {len(tried)} of {len(mutants)}"
        + (
            ""
            if len(tried) == len(mutants)
            else f" ({len(mutants) - len(tried)} not run: budget or interruption)"
        ),
    ]
    lines += [f"  {name}: {counts[name]}" for name in OUTCOMES]
    for title, name in (
        ("Survivors", "survived"),
        ("Timeouts (counted as killed)", "timeout"),
    ):
        chosen = sorted(
            (m for m in tried if m.outcome == name), key=lambda m: (m.file, m.line)
        )
        lines += ["", f"{title}: {len(chosen)}"]
        for m in chosen:
            lines += [
                f"{m.file}:{m.line}  ({m.ident})",
                f"    before: {m.before}",
                f"    after:  {m.after}",
            ]
    text = "\n".join(lines) + "\n"
    (out / "report.txt").write_text(text)
    (out / "report.json").write_text(
        json.dumps(
            {
                "files": files,
                "generated": total,
                "sample": args.sample,
                "seed": args.seed,
                "budget": args.budget,
                "elapsed": elapsed,
                "counts": counts,
                "mutants": [
                    {
                        k: str(v) if isinstance(v, Path) else v
                        for k, v in dataclasses.asdict(m).items()
                    }
                    for m in tried
                ],
            },
            indent=1,
        )
        + "\n"
    )
    return text


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--files", nargs="*", default=[])
    parser.add_argument("--budget", type=float, default=0, help="seconds; 0 for none")
    parser.add_argument("--sample", type=int, default=0, help="mutants; 0 for all")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--jobs", type=int, default=4, help="mutants at once")
    parser.add_argument(
        "--test-jobs",
        type=int,
        default=2,
        help="pytest-xdist workers (and build jobs) per mutant",
    )
    parser.add_argument("--cpus", default="2-9", help="the cpus the run may use")
    parser.add_argument(
        "--timeout",
        type=float,
        default=0,
        help="seconds per suite; 0 for three times the unchanged suite's",
    )
    parser.add_argument("--out", type=Path, default=ROOT / "build" / "mutants")
    args = parser.parse_args()

    cpus = parse_cpus(args.cpus) & os.sched_getaffinity(0)
    if not cpus:
        raise SystemExit(f"mutants: none of the cpus {args.cpus} is available")
    if args.jobs * args.test_jobs > len(cpus):
        raise SystemExit(
            f"mutants: {args.jobs} jobs x {args.test_jobs} test workers "
            f"need more than the {len(cpus)} cpus of {args.cpus}"
        )
    os.sched_setaffinity(0, cpus)

    files = []
    for name in args.files:
        relative = (
            Path(name).resolve().relative_to(ROOT).as_posix()
            if os.path.isabs(name)
            else Path(name).as_posix()
        )
        if not CXX.match(relative) or not (ROOT / relative).is_file():
            raise SystemExit(f"mutants: {name} is not a C++ file of src/orvelle/core")
        if relative not in files:
            files.append(relative)
    out = args.out.resolve()
    out.mkdir(parents=True, exist_ok=True)
    if not files:
        text = "mutants: no C++ file of src/orvelle/core to mutate\n"
        (out / "report.txt").write_text(text)
        print(text, end="")
        return 0

    started = time.monotonic()
    runner = Runner(args, out)
    interrupted = []

    def on_signal(number, frame):
        interrupted.append(number)
        runner.stop_all()

    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)

    mutants = generate(files, out)
    total = len(mutants)
    rng = random.Random(args.seed)
    if args.sample and args.sample < total:
        mutants = rng.sample(mutants, args.sample)
    else:
        rng.shuffle(mutants)
    print(
        f"mutants: {total} mutants of {len(files)} files; running {len(mutants)} "
        f"({args.jobs} at once)",
        flush=True,
    )

    slots = [Slot(runner, number) for number in range(args.jobs)]
    tried, baseline = [], 0.0
    try:
        for slot in slots:
            slot.prepare()
        # The unchanged sources pass, and how long that takes sets the limit.
        log = slots[0].logs / "unchanged.log"
        log.write_text("")
        begin = time.monotonic()
        status = slots[0].suite(log)
        baseline = time.monotonic() - begin
        if status != 0:
            raise SystemExit(
                f"mutants: the suite fails on the unchanged sources ({status}; see {log})"
            )
        if not args.timeout:
            args.timeout = runner.timeout = max(3 * baseline, baseline + 60)
        queue = list(reversed(mutants))

        def work(slot):
            while True:
                with runner.lock:
                    if not queue or runner.stop.is_set():
                        return
                    mutant = queue.pop()
                try:
                    slot.try_mutant(mutant)
                except Stopped:
                    return
                with runner.lock:
                    tried.append(mutant)
                    print(
                        f"mutants: [{len(tried)}/{len(mutants)}] {mutant.outcome}: "
                        f"{mutant.file}:{mutant.line}  {mutant.before}  ==>  {mutant.after}",
                        flush=True,
                    )
                left = runner.remaining()
                if left is not None and left <= 0:
                    runner.stop_all()

        threads = [threading.Thread(target=work, args=(slot,)) for slot in slots]
        for thread in threads:
            thread.start()
        while any(thread.is_alive() for thread in threads):
            for thread in threads:
                thread.join(timeout=1)
            left = runner.remaining()
            if left is not None and left <= 0:
                runner.stop_all()
    except Stopped:
        pass
    finally:
        runner.stop_all()
        text = report(
            args,
            files,
            total,
            mutants,
            tried,
            baseline,
            time.monotonic() - started,
            out,
        )
        print("\n" + text, end="")
        print(f"mutants: report in {(out / 'report.txt').relative_to(ROOT)}")
    return 130 if interrupted else 0


if __name__ == "__main__":
    sys.exit(main())
