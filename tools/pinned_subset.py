"""Print the part of tools/requirements.txt that some of its tools need.

    python tools/pinned_subset.py pytest hypothesis ... > subset.txt

The output keeps each needed entry as the lock has it (its pin, markers
and hashes), so that pip's hash-checking mode installs exactly the pinned
files: the named packages and, through the lock's "# via" notes, every
package they depend on.  An interpreter that cannot install the whole lock
(PyPy and the older CPythons that run only the pure-Python package have no
wheels of the type checkers' compiled parts) installs its test tools so.
"""

import re
import sys
from pathlib import Path

LOCK = Path(__file__).with_name("requirements.txt")
ENTRY = re.compile(r"^([A-Za-z0-9][A-Za-z0-9._-]*)==")


def normal(name: str) -> str:
    return re.sub(r"[-_.]+", "-", name).lower()


def entries(text: str) -> dict[str, tuple[list[str], set[str]]]:
    """Each pinned package: its lines and the packages it is there for."""
    found: dict[str, tuple[list[str], set[str]]] = {}
    lines: list[str] = []
    parents: set[str] = set()
    in_via = False
    for line in text.splitlines():
        match = ENTRY.match(line)
        if match:
            lines, parents, in_via = [line], set(), False
            found[normal(match.group(1))] = (lines, parents)
            continue
        if not lines:
            continue
        stripped = line.strip()
        if stripped.startswith("--hash") or stripped.startswith("\\"):
            lines.append(line)
        elif stripped.startswith("# via"):
            rest = stripped[len("# via") :].strip()
            in_via = not rest
            if rest:
                parents.add(rest)
        elif in_via and stripped.startswith("#"):
            parents.add(stripped.lstrip("#").strip())
        else:
            in_via = False
    return {
        name: (lines, {normal(p) if not p.startswith("-r") else p for p in parents})
        for name, (lines, parents) in found.items()
    }


def closure(
    pinned: dict[str, tuple[list[str], set[str]]], wanted: list[str]
) -> list[str]:
    needed = {normal(name) for name in wanted}
    missing = needed - set(pinned)
    if missing:
        raise SystemExit(f"not in {LOCK.name}: {', '.join(sorted(missing))}")
    grown = True
    while grown:
        grown = False
        for name, (_, parents) in pinned.items():
            if name not in needed and parents & needed:
                needed.add(name)
                grown = True
    return [name for name in pinned if name in needed]


def main() -> None:
    pinned = entries(LOCK.read_text(encoding="utf-8"))
    for name in closure(pinned, sys.argv[1:]):
        print("\n".join(pinned[name][0]))


if __name__ == "__main__":
    main()
