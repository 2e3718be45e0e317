"""Orvelle: photonic circuit design tools.

Kept free of imports so that loading a submodule such as
``orvelle.core.freeze`` pulls in nothing it does not need; ``sys`` is
always loaded already.
"""

import sys as _sys

# Refused here, with the supported versions named, rather than later with
# a SyntaxError from a module that uses newer syntax.  Written so that even
# a very old interpreter can read this file.
if _sys.version_info < (3, 13):
    raise ImportError(
        "orvelle needs CPython 3.13, 3.14 or 3.15; this is Python %d.%d.%d"
        % tuple(_sys.version_info[:3]))

del _sys
