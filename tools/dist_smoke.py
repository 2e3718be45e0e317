"""Use an installed orvelle-freeze the way a user would, from anywhere.

    python -I tools/dist_smoke.py --demo DIR --standins DIR --rendering FILE
        [--expect native|pure] [--readme README.md]

Imports the installed orvelle.core.freeze (the extension, or with
--expect pure the pure-Python module), freezes cells of the demo PDK (the
stand-ins for maskwright and sax are put on the path explicitly) and
shows the traceback of each refusal.  Every outcome is compared with the
pure-Python rendering FILE of the source tree, loaded under another name
and driven by the same PDK: the result, the logged warnings, the
exception, and the traceback entry: its path, label, line number and the
source line it shows, which must be the rendering's statement (the
extension's entries name the rendering's path in the source tree, the
pure module's frames its own installed file).  Exits non-zero on any
mismatch, and so does `python -m orvelle` naming another module than the
one imported or a build record of the other kind.  With --readme, the
Usage section's example also runs, with the installed module and with the
rendering in its place: both must print and log what the README shows.
"""

import argparse
import contextlib
import importlib.machinery
import importlib.util
import io
import logging
import re
import subprocess
import sys
import sysconfig
import traceback
import warnings
from pathlib import Path

SOURCE_PATH = "src/orvelle/core/freeze.py"

# (cell name, keyword arguments): cells that freeze, then refusals.
FROZEN = [
    ("mzi", {"delta_length": 25.0}),
    ("splitter_tap", {}),
]
REFUSED = [
    ("coupler_ring", {}),  # a netlist without instances
    ("no_such_cell", {}),  # not in the PDK
    ("ring_pass", {}),  # a YAML cell, present where PyYAML is
]


class Collect(logging.Handler):
    """Keeps the messages logged to the package logger."""

    def __init__(self) -> None:
        super().__init__()
        self.messages: list[str] = []

    def emit(self, record: logging.LogRecord) -> None:
        self.messages.append(record.getMessage())


def load_rendering(path: Path):
    """The rendering as a module of its own, beside the installed package."""
    spec = importlib.util.spec_from_file_location("orvelle_rendering", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def run(func, name: str, kwargs: dict):
    """Call func(name, **kwargs): (result, exception, logged messages)."""
    collect = Collect()
    logger = logging.getLogger("orvelle")
    logger.addHandler(collect)
    try:
        return func(name, **kwargs), None, collect.messages
    except Exception as error:  # noqa: BLE001 - compared below
        return None, error, collect.messages
    finally:
        logger.removeHandler(collect)


def readme_example(readme: Path) -> tuple[str, str, list[str]]:
    """The Usage section's example: its code, printed lines, logged lines."""
    text = readme.read_text(encoding="utf-8")
    usage = text.split("\n## Usage\n", 1)[1].split("\n## ", 1)[0]
    code = re.search(r"```python\n(.*?)```", usage, re.S).group(1)
    printed, logged = re.findall(r"```text\n(.*?)```", usage, re.S)[:2]
    return code, printed, logged.splitlines()


def run_example(code: str, freeze_module) -> tuple[str, list[str]]:
    """Run the example with freeze_module as orvelle.core.freeze."""
    saved = sys.modules["orvelle.core.freeze"]
    sys.modules["orvelle.core.freeze"] = freeze_module
    collect = Collect()
    logger = logging.getLogger("orvelle")
    logger.addHandler(collect)
    out = io.StringIO()
    try:
        with contextlib.redirect_stdout(out):
            exec(compile(code, "example.py", "exec"), {"__name__": "example"})
    finally:
        logger.removeHandler(collect)
        sys.modules["orvelle.core.freeze"] = saved
    return out.getvalue(), collect.messages


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--demo", type=Path, required=True)
    parser.add_argument("--standins", type=Path, required=True)
    parser.add_argument("--rendering", type=Path, required=True)
    parser.add_argument("--expect", choices=("native", "pure"), default="native")
    parser.add_argument("--readme", type=Path)
    args = parser.parse_args()
    sys.path.append(str(args.demo))
    sys.path.append(str(args.standins))
    rendering_lines = args.rendering.read_text(encoding="utf-8").splitlines()

    # A free-threaded interpreter turns the GIL back on, with a
    # RuntimeWarning, for an extension that does not declare that it runs
    # without it: as an error here, the import fails.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        import orvelle.core.freeze as module
    free_threaded = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
    gil = sys._is_gil_enabled() if free_threaded else True

    platlib = Path(sysconfig.get_path("platlib")).resolve()
    where = Path(module.__file__).resolve()
    failures = []
    if where.parent != platlib / "orvelle" / "core":
        failures.append(f"imported from {where}, not from {platlib}")
    pure = args.expect == "pure"
    if pure and where.name != "freeze.py":
        failures.append(f"{where.name} is not the pure-Python module")
    if not pure and not where.name.endswith(importlib.machinery.EXTENSION_SUFFIXES[0]):
        failures.append(f"{where.name} is not this interpreter's extension")
    if free_threaded and gil:
        failures.append("the GIL is on after the import")
    print(
        f"orvelle.core.freeze: {where} ({args.expect})"
        f"{'; free-threaded, the GIL ' + ('on' if gil else 'off') if free_threaded else ''}"
    )

    # What `python -m orvelle` says of this installation: the module it
    # imports, and the build's record of why, which must name the same kind
    # where there is one (an editable install has none).
    said = subprocess.run(
        [sys.executable, "-I", "-m", "orvelle"],
        capture_output=True,
        text=True,
        check=False,
    )
    print(said.stdout, end="")
    kind = "the pure-Python module" if pure else "the C++ extension"
    record_kind = "the pure-Python package" if pure else "the C++ extension"
    lines = dict(line.split(": ", 1) for line in said.stdout.splitlines()[1:])
    if (
        said.returncode != 0
        or lines.get("orvelle.core.freeze") != f"{kind}, {module.__file__}"
    ):
        failures.append(f"python -m orvelle says {said.stdout!r} {said.stderr!r}")
    built = lines.get("built", "")
    if not built.startswith((record_kind, "no record")):
        failures.append(f"python -m orvelle: the build's record says {built!r}")

    import demo_pdk

    pdk = demo_pdk.activate()
    rendering = load_rendering(args.rendering)

    for name, kwargs in FROZEN:
        got, error, logged = run(module.freeze, name, kwargs)
        want, want_error, want_logged = run(rendering.freeze, name, kwargs)
        if error is not None or want_error is not None:
            failures.append(
                f"freeze({name!r}) raised {error!r}, the rendering {want_error!r}"
            )
            continue
        if got != want or not got["instances"]:
            failures.append(f"freeze({name!r}) gave {got!r}, the rendering {want!r}")
        if logged != want_logged:
            failures.append(
                f"freeze({name!r}) logged {logged!r}, the rendering {want_logged!r}"
            )
        print(
            f"freeze({name!r}): instances {', '.join(got['instances'])}; "
            f"{len(logged)} warning(s) logged"
        )

    for name, kwargs in REFUSED:
        if name == "ring_pass" and name not in pdk.cells:
            print(f"\n{name}: not in the PDK (no PyYAML here)")
            continue
        _, error, _ = run(module.freeze, name, kwargs)
        _, want_error, _ = run(rendering.freeze, name, kwargs)
        if error is None or want_error is None:
            failures.append(
                f"freeze({name!r}) raised {error!r}, the rendering {want_error!r}"
            )
            continue
        print(f"\nfreeze({name!r}):")
        print("".join(traceback.format_exception(error)), end="")
        if (type(error), str(error)) != (type(want_error), str(want_error)):
            failures.append(
                f"freeze({name!r}) raised {error!r}, the rendering {want_error!r}"
            )
        # The extension's entries carry qualified labels and the source
        # tree's path where the rendering's frames carry bare function
        # names and their own file.
        entry = traceback.extract_tb(error.__traceback__)[-1]
        want_entry = traceback.extract_tb(want_error.__traceback__)[-1]
        got_entry = (entry.filename, entry.name, entry.lineno, entry.line)
        expected = (
            module.__file__ if pure else SOURCE_PATH,
            want_entry.name if pure else f"{module.__name__}.{want_entry.name}",
            want_entry.lineno,
            rendering_lines[want_entry.lineno - 1].strip(),
        )
        if got_entry != expected:
            failures.append(
                f"freeze({name!r}): traceback entry {got_entry}, expected {expected}"
            )

    if args.readme is not None:
        code, printed, logged = readme_example(args.readme)
        got = run_example(code, module)
        want = run_example(code, rendering)
        print(f"\nthe README's example printed {got[0]!r}, logged {got[1]!r}")
        if got != want:
            failures.append(f"the README's example gave {got}, the rendering {want}")
        if got != (printed, logged):
            failures.append(
                f"the README's example gave {got}, the README shows {(printed, logged)}"
            )

    for failure in failures:
        print(f"FAIL: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
