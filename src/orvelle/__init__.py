"""Orvelle: photonic circuit design tools.

Importing the package loads only the standard library's ``linecache``
(which imports nothing at load time; ``sys`` is always loaded already), so
that loading a submodule such as ``orvelle.core.freeze`` pulls in nothing
it does not need.
"""

import linecache as _linecache
import sys as _sys

# Refused first, with the oldest supported version named, rather than later
# with an error from code that needs a newer interpreter.  The pure-Python
# package runs from 3.11 on; the extension is built only for the CPythons it
# supports, and elsewhere the pure-Python orvelle.core.freeze is installed.
if _sys.version_info < (3, 11):
    raise ImportError(
        "orvelle needs Python 3.11 or newer; this is Python %d.%d.%d"
        % tuple(_sys.version_info[:3])
    )

del _sys

__version__ = "0.1.0"

# The compiled orvelle.core.freeze names this relative path in its
# traceback entries.  A lazy linecache entry lets tracebacks, pytest, pdb
# and inspect show the statements from any working directory and from an
# installed copy, which keeps the text as a data file that no tool imports
# as a second module.  Nothing is read until a line is asked for.
_RENDERING_NAME = "src/orvelle/core/freeze.py"
_RENDERING_FILES = ("core/freeze-rendering.txt", "core/freeze.py")


def _rendering_text() -> str | None:
    here = __spec__.submodule_search_locations or ()
    for directory in here:
        for relative in _RENDERING_FILES:
            try:
                with open(f"{directory}/{relative}", encoding="utf-8") as file:
                    return file.read()
            except OSError:
                continue
    return None


# An entry that is already there (a file found from the working directory)
# is left alone; a lazy one is a 1-tuple holding the function to call.
_linecache.cache.setdefault(_RENDERING_NAME, (_rendering_text,))
