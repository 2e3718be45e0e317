"""Freeze a python cell as schematic netlist."""

import logging
from collections.abc import Callable
from typing import TYPE_CHECKING as TYPE_CHECKING
from typing import Any as Any

from orvelle.core.lazy import lazy_import as lazy_import
from orvelle.core.pdk import PdkLike

# Bound at import to lazy proxies: `sax` stands for the sax module, the
# other two for the functions they are named after.
sax: Any
get_pdk: Callable[[], PdkLike]
log: Callable[[], logging.Logger]

__test__: dict[str, Any]

def freeze(cell_name: str, **kwargs: Any) -> dict[str, Any]:
    """Freeze a python cell as schematic netlist.

    Args:
        cell_name: name of the cell to freeze.
        **kwargs: the keyword arguments to create the cell with.
    """

def _get_maskwright_version() -> tuple[int, int, int]:
    """Get the maskwright version as a tuple (major, minor, patch)."""
