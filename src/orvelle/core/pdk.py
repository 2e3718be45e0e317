"""The process design kit (PDK) registry.

A PDK is any object with a `name` and a `cells` mapping of cell name to
cell function; `Pdk` is the ready-made one.  One PDK is active at a time
and `get_pdk` returns it.
"""

from collections.abc import Callable, Mapping
from typing import Any, Protocol, TypeAlias, TypeVar, overload

__all__ = ["CellFunction", "Pdk", "PdkLike", "activate_pdk", "get_pdk"]

# A plain alias rather than a `type` statement, whose alias object stubtest
# cannot match with the Callable it stands for.
CellFunction: TypeAlias = Callable[..., Any]
# A type variable of the old spelling: the pure-Python package runs on
# Python 3.11, which has no type parameter syntax.
_F = TypeVar("_F", bound=CellFunction)


class PdkLike(Protocol):
    """What a PDK must offer: a name and a mapping of its cell functions."""

    @property
    def name(self) -> object: ...

    @property
    def cells(self) -> Mapping[str, CellFunction]: ...


class Pdk:
    """A named collection of cell functions.

    >>> pdk = Pdk("demo")
    >>> @pdk.cell
    ... def straight(length=10.0):
    ...     return length
    >>> pdk.cells["straight"] is straight
    True
    >>> pdk
    Pdk('demo', cells=['straight'])
    """

    def __init__(
        self, name: str, cells: Mapping[str, CellFunction] | None = None
    ) -> None:
        self.name = name
        self.cells: dict[str, CellFunction] = dict(cells or {})

    @overload
    def cell(self, func: _F, /, *, name: str | None = None) -> _F: ...

    @overload
    def cell(
        self, func: None = None, /, *, name: str | None = None
    ) -> Callable[[_F], _F]: ...

    def cell(
        self, func: _F | None = None, /, *, name: str | None = None
    ) -> _F | Callable[[_F], _F]:
        """Register a cell function under its own name, or under `name`.

        Usable bare (``@pdk.cell``) or called (``@pdk.cell(name="x")``);
        the function is returned unchanged.
        """

        def register(func: _F) -> _F:
            key = func.__name__ if name is None else name
            if key in self.cells:
                # Silently replacing a cell hides which one a name means.
                raise ValueError(f"Cell {key} is already registered in PDK {self.name}")
            self.cells[key] = func
            return func

        return register if func is None else register(func)

    def __repr__(self) -> str:
        return f"Pdk({self.name!r}, cells={sorted(self.cells)!r})"


_active: PdkLike | None = None


def activate_pdk(pdk: PdkLike | None) -> PdkLike | None:
    """Make `pdk` the active PDK and return the one it replaces.

    Passing None deactivates.  Reading and swapping are single
    assignments, so this needs no lock.
    """
    global _active
    cells = getattr(pdk, "cells", None)
    if pdk is not None and not (hasattr(pdk, "name") and isinstance(cells, Mapping)):
        raise TypeError(
            f"a PDK needs a 'name' and a 'cells' mapping, got {type(pdk).__name__}"
        )
    previous, _active = _active, pdk
    return previous


def get_pdk() -> PdkLike:
    """Return the active PDK."""
    pdk = _active
    if pdk is None:
        raise RuntimeError(
            "No PDK is active; call orvelle.core.pdk.activate_pdk(pdk) first."
        )
    return pdk
