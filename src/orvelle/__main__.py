"""Say which orvelle.core.freeze this interpreter imports, and why.

    python -m orvelle

prints the distribution's version and the interpreter, the file of
orvelle.core.freeze (the C++ extension or the pure-Python module), and
the build's record of why the wheel holds that one.  pip and uv show a
build's own messages only when verbose (pip install -v), so an sdist that
fell back to the pure-Python package says so here after the fact.
"""

import importlib.machinery
import platform
import sys
from collections.abc import Iterable

# Written into every wheel by its build (pyproject.toml, generate); a
# checkout's build in place and an editable install have none.
RECORD = "core/freeze-build.txt"


def build_record(search_locations: Iterable[str]) -> str | None:
    """The record's text, from the first package directory that has it."""
    for directory in search_locations:
        try:
            with open(f"{directory}/{RECORD}", encoding="utf-8") as file:
                return file.read().strip()
        except OSError:
            continue
    return None


def main() -> int:
    import orvelle
    import orvelle.core.freeze as module

    where = module.__file__ or "?"
    native = where.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    kind = "the C++ extension" if native else "the pure-Python module"
    record = build_record(orvelle.__spec__.submodule_search_locations or ())
    print(
        f"orvelle-freeze {orvelle.__version__} on "
        f"{platform.python_implementation()} {platform.python_version()}"
    )
    print(f"orvelle.core.freeze: {kind}, {where}")
    print(f"built: {record or 'no record (a build in place or an editable install)'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
