"""Mutation testing of the extension's C++ sources: make mutants.

    python tools/mutants.py [--files F.cpp F.hpp ...] [--sample N] [--seed S]
        [--budget SECONDS] [--jobs J] [--test-jobs W] [--cpus 9-14]
        [--timeout SECONDS] [--out build/mutants]
    python tools/mutants.py --again build/mutants/reports/RUN.json [...]
    python tools/mutants.py --record build/mutants/reports/RUN.json

The mutants are universalmutator's (pinned in tools/requirements.txt): its
rules for C++ applied line by line, each mutant one line of one file
replaced.  Without --files every C++ file of src/orvelle/core and its
support/ is mutated.  The rules are run in this process over the files'
lines, which lists every mutant of the files in about a second, as a line
number and its replacement.  The random sample (--sample, drawn with
--seed from that list) is all that is made of it: each mutant's file is
written only when it runs, into a private copy of the build tree (one per
job; the checkout is only read), the extension is rebuilt there
(release flags, no link-time optimisation) and the whole test suite runs
against it as a staged package, stopping at its first failure.  A mutant ends as one of:

  killed        the suite failed: the report names the first test that
                failed, or what the suite died of
  timeout       the suite ran past the time limit and was stopped
                (counted as killed, listed on its own)
  not compiled  the build failed
  same binary   the extension built from it is byte for byte the one built
                from the unchanged sources, so no test can tell them apart
  equivalent    it survived and tools/mutants-equivalent.txt argues that
                no host code can tell it from the unchanged module
  survived      the suite passed, and it is not on that list

A mutant is known by its file, its line's text and its replacement's text
(both with the indentation stripped) and, when that line and mutation
occur more than once in the file, which of them it is (nth, counted from
the top).  --again runs the mutants of an earlier report, found by that
identity in today's sources, whatever their line numbers now; a mutant
whose line is no longer there is reported as gone.

Each run writes build/mutants/reports/<time>-<seed>.json (every mutant of
the sample and its outcome) and a .txt beside it, which is printed too;
each mutant's build and test output stays in the directory of that name.
The score is killed / (killed + survived - equivalent) (see score()).
--record writes a report's summary into DEVELOPING.md, below its marker.
"""

import argparse
import contextlib
import dataclasses
import hashlib
import io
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
# What the extension's build reads: CMake's files, the list of supported
# versions and the package sources.
TREE = ("CMakeLists.txt", "cmake", "tools/versions", "src")
CORE = "src/orvelle/core"
CXX = re.compile(rf"^{re.escape(CORE)}/(support/)?[^/]+\.(cpp|hpp)$")
EQUIVALENT = ROOT / "tools" / "mutants-equivalent.txt"
# The rule files genmutants applies to a C++ file, in its order.
RULES = ("universal.rules", "cpp.rules", "c_like.rules")
EXT_SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")
OUTCOMES = (
    "killed",
    "timeout",
    "not compiled",
    "same binary",
    "equivalent",
    "survived",
)


@dataclasses.dataclass
class Mutant:
    file: str  # relative to the checkout
    line: int  # the replaced line, counted from 1
    original: str  # that line as it is, with its newline
    replacement: str  # what replaces it (may be several lines)
    nth: int = 1  # which of the file's mutants with this identity
    outcome: str = ""
    failed: str = ""  # the first failing test, or what the suite died of
    detail: str = ""  # pytest's one-line summary of that failure
    reason: str = ""  # why it is equivalent, from the committed list
    log: str = ""
    seconds: float = 0.0

    @property
    def before(self):
        return shown(self.original)

    @property
    def after(self):
        return shown(self.replacement)

    @property
    def key(self):
        return (self.file, self.before, self.after, self.nth)

    def record(self):
        fields = dataclasses.asdict(self)
        fields.update(before=self.before, after=self.after)
        return fields


def shown(text):
    """A line (or lines) as one line, without indentation."""
    lines = text.splitlines()
    return " \u23ce ".join(line.strip() for line in lines) or "(nothing)"


def alike(nth):
    """How a report tells apart a mutant that occurs more than once."""
    return f" (nth {nth} of its kind in the file)" if nth > 1 else ""


def where(m):
    return f"{m.file}:{m.line}{alike(m.nth)}"


def parse_cpus(text):
    cpus = set()
    for part in text.split(","):
        low, _, high = part.partition("-")
        cpus.update(range(int(low), int(high or low) + 1))
    return cpus


# --- The mutants ----------------------------------------------------------


def rule_mutants(lines):
    """universalmutator's mutants of a file's lines, as genmutants makes
    them for a C++ file (--noCheck, strings not mutated): (line number,
    replacement) pairs in its order."""
    from universalmutator import mutator

    with contextlib.redirect_stdout(io.StringIO()):
        found = mutator.mutants_regexp(
            lines,
            ruleFiles=list(RULES),
            ignorePatterns=[],
            ignoreStringOnly=True,
        )
    return [(number, replacement) for number, replacement, *_ in found]


def lines_of(text):
    """A file's lines as genmutants reads them: split at newlines only (not
    at the other line breaks str.splitlines knows), each with its own."""
    return io.StringIO(text).readlines()


def mutants_of(file, text, rules=rule_mutants):
    """Every mutant of one file, in the rules' order, each with its nth."""
    lines = lines_of(text)
    found, seen = [], {}
    for number, replacement in rules(lines):
        # genmutants writes no mutant that leaves the file as it was.
        if lines[number - 1] == replacement:
            continue
        mutant = Mutant(file, number, lines[number - 1], replacement)
        same = (mutant.before, mutant.after)
        mutant.nth = seen[same] = seen.get(same, 0) + 1
        found.append(mutant)
    return found


def population(files, read=lambda file: (ROOT / file).read_text(), **kwargs):
    """Every mutant of the files, the files taken in sorted order so that a
    seed draws the same sample whatever order they were named in."""
    return [m for file in sorted(files) for m in mutants_of(file, read(file), **kwargs)]


def draw(mutants, sample, seed):
    """The mutants to run, in the order to run them: a random sample of
    `sample` of them (all when 0), in random order, from `seed`."""
    rng = random.Random(seed)
    if sample and sample < len(mutants):
        return rng.sample(mutants, sample)
    chosen = list(mutants)
    rng.shuffle(chosen)
    return chosen


def materialise(text, mutant):
    """The file's text with the mutant's line replaced."""
    lines = lines_of(text)
    if lines[mutant.line - 1] != mutant.original:
        raise ValueError(f"{where(mutant)} no longer reads {mutant.before!r}")
    lines[mutant.line - 1] = mutant.replacement
    return "".join(lines)


def find_again(recorded, mutants):
    """Today's mutants for a report's entries: (found, gone).

    An entry is found by file, line text and replacement; among several
    alike, the one with the same nth, or the last when there are fewer
    now.  An entry whose line text no longer occurs in its file, or whose
    mutation the rules no longer make of it, is gone."""
    same = {}
    for m in mutants:
        same.setdefault(m.key[:3], []).append(m)
    found, gone, taken = [], [], set()
    for entry in recorded:
        candidates = same.get((entry["file"], entry["before"], entry["after"]))
        if candidates:
            m = candidates[min(entry.get("nth", 1), len(candidates)) - 1]
            # Two entries on the last of fewer alike lines: one is gone.
            if id(m) not in taken:
                taken.add(id(m))
                found.append(m)
                continue
        gone.append(entry)
    return found, gone


# --- The committed list of equivalent mutants -----------------------------

FIELDS = ("file", "line", "mutant", "nth", "why")


@dataclasses.dataclass
class Equivalent:
    file: str
    line: str
    mutant: str
    why: str
    nth: int = 1
    at: int = 0  # the line of the list where the entry starts

    @property
    def key(self):
        return (self.file, self.line, self.mutant, self.nth)


def parse_equivalent(text, name="tools/mutants-equivalent.txt"):
    """The entries of the list: blocks of `field: value` lines (file, line,
    mutant, why, and nth when the line and mutation occur more than once in
    the file), one blank line or more between blocks, `#` comments."""
    entries, block, start = [], {}, 0

    def close(end):
        if not block:
            return
        missing = [f for f in ("file", "line", "mutant", "why") if f not in block]
        if missing:
            raise ValueError(f"{name}:{start}: entry without {', '.join(missing)}")
        nth = block.get("nth", "1")
        if not nth.isdigit() or int(nth) < 1:
            raise ValueError(f"{name}:{start}: nth must be a whole number from 1")
        entries.append(
            Equivalent(
                block["file"],
                block["line"],
                block["mutant"],
                block["why"],
                int(nth),
                start,
            )
        )
        block.clear()

    for number, raw in enumerate(text.splitlines(), 1):
        stripped = raw.strip()
        if stripped.startswith("#"):
            continue
        if not stripped:
            close(number)
            continue
        field, colon, value = stripped.partition(":")
        if not colon or field not in FIELDS:
            raise ValueError(f"{name}:{number}: expected one of {', '.join(FIELDS)}")
        if field in block:
            raise ValueError(f"{name}:{number}: {field} given twice in one entry")
        if not block:
            start = number
        block[field] = value.strip()
    close(len(text.splitlines()) + 1)
    keys = [e.key for e in entries]
    for e in entries:
        if keys.count(e.key) > 1:
            raise ValueError(f"{name}:{e.at}: the same mutant is listed twice")
    return entries


# --- Outcomes and the score -----------------------------------------------

SUMMARY = re.compile(r"^(?:FAILED|ERROR) (.+)$", re.M)
CRASHED_FRAME = re.compile(r'^\s+File "([^"]+)", line (\d+) in (\S+)', re.M)


def split_summary(text):
    """A summary line's node id and message: "NODE - MESSAGE", where a
    parametrised node's id may hold spaces and " - " within its brackets."""
    end = 0
    # The brackets open in the node id's first word (its path has no space).
    if "[" in text.split(" ", 1)[0]:
        depth = 0
        for at, char in enumerate(text):
            if char == "[":
                depth += 1
            elif char == "]":
                depth -= 1
                if depth == 0:
                    end = at + 1
                    break
    node, separator, message = text[end:].partition(" - ")
    return text[:end] + node, message.strip() if separator else ""


def failure_of(status, output):
    """What killed a mutant, from the suite's status and output: (the first
    failing test's node id, or what else failed; pytest's line about it)."""
    if isinstance(status, int) and status < 0:
        try:
            name = signal.Signals(-status).name
        except ValueError:
            name = f"signal {-status}"
        # faulthandler's stack, innermost first: the first frame of ours.
        for path, line, function in CRASHED_FRAME.findall(output):
            if not path.startswith("<"):
                return name, f"in {function} at {path}:{line}"
        return name, ""
    # pytest's own lines about the error: "E   ..." in a test's report,
    # or the headline of a conftest that did not import.
    errors = [
        re.sub(r"^E\s+", "", line).strip()
        for line in output.splitlines()
        if line.startswith("E ")
    ]
    # The summary at the end, not a line of some test's own output.
    _, _, tail = output.rpartition("short test summary info")
    summary = SUMMARY.search(tail)
    if summary:
        node, message = split_summary(summary.group(1))
        # A collection error's summary line has no message of its own, and
        # pytest shortens a long one to the terminal's width.
        if (not message or message.endswith("...")) and errors:
            message = errors[0]
        return node, message[:300]
    # No test ran to fail: a usage error (status 4), usually a conftest or
    # the package failing to import.
    headline = next(
        (
            line.strip()
            for line in output.splitlines()
            if "while loading conftest" in line or line.startswith("INTERNALERROR")
        ),
        "",
    )
    what = " ".join(filter(None, [headline, errors[0] if errors else ""]))
    return f"pytest status {status}", what[:300]


def counts_of(mutants):
    return {name: sum(m.outcome == name for m in mutants) for name in OUTCOMES}


def score(counts):
    """killed / (killed + survived - equivalent), with a timeout killed.

    Not compiled and same binary mutants are left out: no test can run on
    the one, and none can tell the other from the unchanged module.  The
    survivors here exclude the equivalent ones already (their own outcome),
    so the score is the killed share of the mutants a test could kill; None
    when there are none."""
    killed = counts["killed"] + counts["timeout"]
    killable = killed + counts["survived"]
    return killed / killable if killable else None


def score_line(counts):
    killed = counts["killed"] + counts["timeout"]
    value = score(counts)
    survived = counts["survived"] + counts["equivalent"]
    return (
        f"score: {'n/a' if value is None else f'{100 * value:.1f}%'} = killed "
        f"{killed} (with {counts['timeout']} timeouts) / (killed {killed} + survived "
        f"{survived} - equivalent {counts['equivalent']}); not compiled and same "
        "binary left out"
    )


# --- Running them ---------------------------------------------------------


class Stopped(Exception):
    """The run was interrupted or its budget ran out."""


class Runner:
    def __init__(self, args):
        self.args = args
        self.deadline = (time.monotonic() + args.budget) if args.budget else None
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.running = {}  # thread id -> the Popen of its current step
        self.timeout = args.timeout or None  # none until the unchanged suite has run
        self.baseline = 0.0
        self.baseline_passed = threading.Event()

    def run_baseline(self, slot, log):
        """The unchanged sources pass, and how long that takes sets the
        time limit of each mutant's suite."""
        log.write_text("")
        begin = time.monotonic()
        status = slot.suite(log)
        self.baseline = time.monotonic() - begin
        if status != 0:
            raise SystemExit(
                f"mutants: the suite fails on the unchanged sources ({status}; see {log})"
            )
        if not self.args.timeout:
            self.args.timeout = self.timeout = max(
                3 * self.baseline, self.baseline + 60
            )
        print(
            f"mutants: the unchanged suite passed in {self.baseline:.0f} s",
            flush=True,
        )
        self.baseline_passed.set()

    def wait_for_baseline(self):
        while not self.baseline_passed.wait(timeout=1):
            if self.stop.is_set():
                raise Stopped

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


# pytest is started with faulthandler writing to a copy of the real
# stderr: a crash while pytest captures the output (as it does while the
# conftest imports the package) would otherwise print its stack into the
# capture, which dies with it.
PYTEST = (
    "import faulthandler, os, sys; "
    "faulthandler.enable(os.fdopen(os.dup(2), 'w')); "
    "import pytest; sys.exit(pytest.console_main())"
)


def suite_command(test_jobs, tests="tests"):
    """The suite as each mutant meets it: stop at the first failure."""
    command = [sys.executable, "-c", PYTEST, "-q", "-x", "-p", "no:cacheprovider"]
    if test_jobs > 1:
        command += ["-n", str(test_jobs)]
    return command + ["-o", "pythonpath=", tests]


class Slot:
    """A private copy of the build tree with its build directory."""

    def __init__(self, runner, base, logs):
        self.runner = runner
        self.base = base
        self.tree = self.base / "tree"
        self.build = self.base / "build"
        self.logs = logs
        self.extension = self.tree / CORE / f"freeze{EXT_SUFFIX}"
        self.mutated = None

    def prepare(self):
        shutil.rmtree(self.tree, ignore_errors=True)
        self.tree.mkdir(parents=True)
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
                (self.tree / name).parent.mkdir(parents=True, exist_ok=True)
                shutil.copy(source, self.tree / name)
        log = self.logs / f"configure-{self.base.name}.log"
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
        jobs = str(self.runner.args.test_jobs)
        status = self.runner.run(
            ["cmake", "--build", self.build, "--", f"-j{jobs}"]
            if shutil.which("ninja")
            else ["cmake", "--build", self.build, "-j", jobs],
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
        return self.runner.run(
            suite_command(self.runner.args.test_jobs),
            cwd=ROOT,
            log=log,
            env=env,
            timeout=self.runner.timeout,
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

    def try_mutant(self, mutant, number):
        start = time.monotonic()
        log = self.logs / f"{number:04d}.log"
        log.write_text(f"{where(mutant)}\n- {mutant.before}\n+ {mutant.after}\n")
        mutant.log = str(log.relative_to(ROOT))
        try:
            self.mutated = mutant.file
            self.put(mutant.file, materialise((ROOT / mutant.file).read_text(), mutant))
            if self.compile(log) != 0:
                mutant.outcome = "not compiled"
            elif self.digest() == self.original:
                mutant.outcome = "same binary"
            else:
                self.runner.wait_for_baseline()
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
                    mutant.failed, mutant.detail = failure_of(status, log.read_text())
        finally:
            self.restore()
        mutant.seconds = time.monotonic() - start


# --- The report -----------------------------------------------------------


def classify(mutants, equivalent):
    """Marks the survivors on the equivalent list, and returns the entries
    that disagree with the run: (listed but killed, listed but not among
    the population at all)."""
    reasons = {e.key: e for e in equivalent}
    contradicted = []
    for m in mutants:
        entry = reasons.get(m.key)
        if entry is None:
            continue
        m.reason = entry.why
        if m.outcome == "survived":
            m.outcome = "equivalent"
        elif m.outcome in ("killed", "timeout"):
            contradicted.append(m)
    return contradicted


def stale_entries(equivalent, mutants, files):
    """The entries for these files that match none of their mutants."""
    keys = {m.key for m in mutants}
    return [e for e in equivalent if e.file in files and e.key not in keys]


def report_text(run):
    counts = run["counts"]
    lines = [
        "Mutation testing of the extension's C++ sources",
        f"command: {run['command']}",
        f"files: {len(run['files'])} ({' '.join(run['files'])})",
    ]
    if run["again"]:
        lines.append(
            f"again: the mutants of {run['again']}, found in today's sources: "
            f"{len(run['mutants'])} found, {len(run['gone'])} gone"
        )
    else:
        lines.append(
            f"mutants: {run['population']}; "
            + (f"sample of {run['sample']}" if run["sample"] else "all")
            + f", drawn and ordered with seed {run['seed']}"
        )
    budget = f"{run['budget']:.0f} s" if run["budget"] else "none"
    lines += [
        f"budget: {budget}; "
        f"elapsed {run['elapsed']:.0f} s; {run['jobs']} jobs x {run['test_jobs']} test "
        f"workers on cpus {run['cpus']}; unchanged suite {run['baseline']:.0f} s, "
        f"timeout {run['timeout']:.0f} s",
        f"set-up: mutants listed and drawn in {run['drawn_after']:.1f} s, the "
        f"first mutant started after {run['first_after']:.1f} s",
        f"tried: {run['tried']} of {len(run['mutants'])}",
    ]
    lines += [f"  {name}: {counts[name]}" for name in OUTCOMES]
    lines.append(score_line(counts))
    by_place = sorted(
        (m for m in run["mutants"] if m["outcome"]),
        key=lambda m: (m["file"], m["line"]),
    )

    def listing(title, chosen, extra):
        nonlocal lines
        lines += ["", f"{title}: {len(chosen)}"]
        for m in chosen:
            lines += [
                f"{m['file']}:{m['line']}{alike(m['nth'])}",
                f"    before: {m['before']}",
                f"    after:  {m['after']}",
            ]
            lines += [f"    {line}" for line in extra(m) if line]

    listing(
        "Survivors",
        [m for m in by_place if m["outcome"] == "survived"],
        lambda m: [f"log: {m['log']}"],
    )
    listing(
        "Listed equivalent but killed (the list is wrong)",
        [m for m in by_place if m["reason"] and m["outcome"] in ("killed", "timeout")],
        lambda m: [f"killed by: {m['failed']}", f"listed as: {m['reason']}"],
    )
    listing(
        "Timeouts (counted as killed)",
        [m for m in by_place if m["outcome"] == "timeout"],
        lambda m: [f"log: {m['log']}"],
    )
    listing(
        "Equivalent (tools/mutants-equivalent.txt)",
        [m for m in by_place if m["outcome"] == "equivalent"],
        lambda m: [f"why: {m['reason']}"],
    )
    listing(
        "Killed",
        [m for m in by_place if m["outcome"] == "killed"],
        lambda m: [f"by: {m['failed']}" + (f" ({m['detail']})" if m["detail"] else "")],
    )
    if run["again"]:
        lines += ["", f"Gone (their line is no longer in the file): {len(run['gone'])}"]
        for m in run["gone"]:
            lines += [
                f"{m['file']} (was line {m['line']}, {m['outcome'] or 'not run'})",
                f"    before: {m['before']}",
                f"    after:  {m['after']}",
            ]
    if run["stale"]:
        lines += ["", "Entries of tools/mutants-equivalent.txt no mutant matches:"]
        lines += [f"    line {e['at']}: {e['file']}: {e['line']}" for e in run["stale"]]
    return "\n".join(lines) + "\n"


def write_report(run, path):
    path.with_suffix(".json").write_text(json.dumps(run, indent=1) + "\n")
    text = report_text(run)
    path.with_suffix(".txt").write_text(text)
    return text


RECORD_MARKER = "<!-- written by tools/mutants.py --record -->"


def summary_of(run, equivalent=()):
    """One paragraph of a report for DEVELOPING.md: what ran, how, and
    what came of it, and what today's list of equivalent mutants makes of
    its survivors."""
    counts = dict(run["counts"])
    value = run["score"]
    what = (
        f"the mutants of {Path(run['again']).name} again"
        if run["again"]
        else f"a sample of {run['sample'] or 'all'} with seed {run['seed']}"
    )
    make = " ".join(run["make"].split()) or "tools/mutants.py " + run["command"]
    text = (
        f"`{make}` at commit {run['commit'] or 'unknown'} ({run['date']}): {what}, "
        f"of the {run['population']} mutants of {len(run['files'])} files, listed "
        f"and drawn in {run['drawn_after']:.1f} s; the first mutant started after "
        f"{run['first_after']:.0f} s and the run took {run['elapsed']:.0f} s "
        f"({run['jobs']} jobs of {run['test_jobs']} workers, unchanged suite "
        f"{run['baseline']:.0f} s). Of {run['tried']} tried: "
        + ", ".join(f"{counts[name]} {name}" for name in OUTCOMES)
        + f"; score {'n/a' if value is None else f'{100 * value:.1f}%'}."
    )
    listed = {e.key for e in equivalent}
    now = (
        sum(
            m["outcome"] == "survived"
            and (m["file"], m["before"], m["after"], m["nth"]) in listed
            for m in run["mutants"]
        )
        if listed
        else 0
    )
    if now:
        counts["survived"] -= now
        counts["equivalent"] += now
        value = score(counts)
        text += (
            f" {now} of its survivors are on today's list of equivalent mutants, "
            f"which makes the score {100 * value:.1f}%."
        )
    return text


def record(report, document, equivalent=()):
    """Rewrites the line after the marker in the document with the summary
    of the report."""
    run = json.loads(report.read_text())
    lines = document.read_text().splitlines(keepends=True)
    if lines.count(RECORD_MARKER + "\n") != 1:
        raise SystemExit(f"mutants: {document} needs one line {RECORD_MARKER}")
    at = lines.index(RECORD_MARKER + "\n") + 1
    lines[at : at + 1] = [summary_of(run, equivalent) + "\n"]
    document.write_text("".join(lines))


def commit():
    """The checkout's commit, as the Makefile found it on the host (the
    build root has no git), or from git here."""
    found = os.environ.get("ORVELLE_MUTANT_COMMIT", "")
    if not found and shutil.which("git"):
        described = subprocess.run(
            ["git", "-C", ROOT, "describe", "--always", "--dirty"],
            capture_output=True,
            text=True,
        )
        found = described.stdout.strip() if described.returncode == 0 else ""
    return found


# --- The command ----------------------------------------------------------


def chosen_files(names):
    if names is None:
        return sorted(
            p.relative_to(ROOT).as_posix()
            for p in (ROOT / CORE).rglob("*.[ch]pp")
            if CXX.match(p.relative_to(ROOT).as_posix())
        )
    files = []
    for name in names:
        relative = (
            Path(name).resolve().relative_to(ROOT).as_posix()
            if os.path.isabs(name)
            else Path(name).as_posix()
        )
        if not CXX.match(relative) or not (ROOT / relative).is_file():
            raise SystemExit(f"mutants: {name} is not a C++ file of {CORE}")
        if relative not in files:
            files.append(relative)
    return sorted(files)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--files", nargs="*", default=None, help=f"all of {CORE} when not given"
    )
    parser.add_argument("--again", type=Path, help="a report whose mutants to run")
    parser.add_argument(
        "--only",
        default="",
        help="with --again: only the report's mutants of these outcomes (a,b,...)",
    )
    parser.add_argument(
        "--record",
        type=Path,
        help="write this report's summary into DEVELOPING.md, and run nothing",
    )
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
    started = time.monotonic()
    if args.record:
        equivalent = parse_equivalent(EQUIVALENT.read_text())
        record(args.record, ROOT / "DEVELOPING.md", equivalent)
        return 0

    cpus = parse_cpus(args.cpus) & os.sched_getaffinity(0)
    if not cpus:
        raise SystemExit(f"mutants: none of the cpus {args.cpus} is available")
    if args.jobs * args.test_jobs > len(cpus):
        raise SystemExit(
            f"mutants: {args.jobs} jobs x {args.test_jobs} test workers "
            f"need more than the {len(cpus)} cpus of {args.cpus}"
        )
    os.sched_setaffinity(0, cpus)
    equivalent = parse_equivalent(EQUIVALENT.read_text())

    gone = []
    if args.again:
        earlier = json.loads(args.again.read_text())
        files = earlier["files"]
        missing = [f for f in files if not (ROOT / f).is_file()]
        everything = population([f for f in files if f not in missing])
        recorded = earlier["mutants"]
        if args.only:
            wanted = set(args.only.split(","))
            unknown = wanted - set(OUTCOMES) - {"not run"}
            if unknown:
                raise SystemExit(f"mutants: no outcome {', '.join(sorted(unknown))}")
            recorded = [e for e in recorded if (e["outcome"] or "not run") in wanted]
        chosen, gone = find_again(recorded, everything)
        seed = earlier["seed"]
        name = (
            f"{time.strftime('%Y%m%dT%H%M%SZ', time.gmtime())}-again-{args.again.stem}"
        )
    else:
        files = chosen_files(args.files)
        if not files:
            print(f"mutants: no C++ file of {CORE} to mutate")
            return 0
        everything = population(files)
        chosen = draw(everything, args.sample, args.seed)
        seed = args.seed
        name = f"{time.strftime('%Y%m%dT%H%M%SZ', time.gmtime())}-{seed}"
    drawn_after = time.monotonic() - started
    reports = args.out.resolve() / "reports"
    logs = reports / name
    shutil.rmtree(logs, ignore_errors=True)
    logs.mkdir(parents=True)
    print(
        f"mutants: {len(everything)} mutants of {len(files)} files, listed in "
        f"{drawn_after:.1f} s; running {len(chosen)} ({args.jobs} at once)"
        + (f"; {len(gone)} of the report's are gone" if args.again else ""),
        flush=True,
    )

    runner = Runner(args)
    interrupted = []

    def on_signal(number, frame):
        interrupted.append(number)
        runner.stop_all()

    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)

    slots = [
        Slot(runner, args.out.resolve() / f"slot{n}", logs) for n in range(args.jobs)
    ]
    tried, failures, first = [], [], []
    queue = list(enumerate(chosen, 1))[::-1]

    def work(slot):
        """Builds the slot, runs the unchanged suite in the first one (the
        other slots start on mutants meanwhile, and wait for it only before
        a suite of their own), then mutants until none is left."""
        try:
            slot.prepare()
            if slot is slots[0]:
                runner.run_baseline(slot, logs / "unchanged.log")
            while True:
                with runner.lock:
                    if not queue or runner.stop.is_set():
                        return
                    number, mutant = queue.pop()
                    if not first:
                        first.append(time.monotonic() - started)
                        print(
                            f"mutants: the first mutant started after {first[0]:.1f} s",
                            flush=True,
                        )
                slot.try_mutant(mutant, number)
                with runner.lock:
                    tried.append(mutant)
                    print(
                        f"mutants: [{len(tried)}/{len(chosen)}] {mutant.outcome}"
                        + (f" by {mutant.failed}" if mutant.failed else "")
                        + f": {where(mutant)}  {mutant.before}  ==>  {mutant.after}",
                        flush=True,
                    )
                left = runner.remaining()
                if left is not None and left <= 0:
                    runner.stop_all()
        except Stopped:
            return
        except SystemExit as failure:
            failures.append(failure)
            runner.stop_all()

    try:
        threads = [threading.Thread(target=work, args=(slot,)) for slot in slots]
        for thread in threads:
            thread.start()
        while any(thread.is_alive() for thread in threads):
            for thread in threads:
                thread.join(timeout=1)
            left = runner.remaining()
            if left is not None and left <= 0:
                runner.stop_all()
        if failures:
            raise failures[0]
    except Stopped:
        pass
    finally:
        runner.stop_all()
        baseline, first_after = runner.baseline, first[0] if first else 0.0
        # The outcomes mean nothing unless the suite passes unchanged.
        if runner.baseline_passed.is_set() and not failures:
            contradicted = classify(chosen, equivalent)
            run = {
                "command": " ".join(sys.argv[1:]),
                "make": os.environ.get("ORVELLE_MUTANT_MAKE", ""),
                "commit": commit(),
                "date": time.strftime("%Y-%m-%d", time.gmtime()),
                "again": str(args.again) if args.again else "",
                "files": files,
                "population": len(everything),
                "sample": args.sample,
                "seed": seed,
                "budget": args.budget,
                "jobs": args.jobs,
                "test_jobs": args.test_jobs,
                "cpus": args.cpus,
                "baseline": baseline,
                "timeout": args.timeout,
                "drawn_after": drawn_after,
                "first_after": first_after,
                "elapsed": time.monotonic() - started,
                "tried": len(tried),
                "counts": counts_of(tried),
                "score": score(counts_of(tried)),
                "contradicted": len(contradicted),
                "mutants": [m.record() for m in chosen],
                "gone": gone,
                "stale": [
                    dataclasses.asdict(e)
                    for e in stale_entries(equivalent, everything, files)
                ],
            }
            text = write_report(run, reports / name)
            print("\n" + text, end="")
            print(
                f"mutants: report in {(reports / name).relative_to(ROOT)}.txt and .json"
            )
    return 130 if interrupted else 0


if __name__ == "__main__":
    sys.exit(main())
