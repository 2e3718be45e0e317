"""Deferred imports, so heavy dependencies load only when first used.

    sax = lazy_import("sax")                         # stands for the module
    get_pdk = lazy_import("orvelle.core.pdk", "get_pdk")  # for a callable

Nothing is imported when a proxy is made.  The target is resolved on first
use and kept.  Threads may race to resolve it; each one stores a finished
object with a single assignment, so the worst case is resolving twice and
nobody ever sees a partial state.  A failed import is not remembered: the
error surfaces at each use until the import succeeds.
"""

import importlib
from types import ModuleType
from typing import Any

__all__ = ["lazy_import"]

_UNRESOLVED = object()


class _LazyModule:
    """Stands for a module; attribute access imports it."""

    __slots__ = ("_name", "_module")

    def __init__(self, name: str) -> None:
        self._name = name
        self._module: ModuleType | None = None

    def _resolve(self) -> ModuleType:
        module = self._module
        if module is None:
            module = importlib.import_module(self._name)
            self._module = module
        return module

    def __getattr__(self, name: str) -> Any:
        # Only reached for names that are not slots of the proxy itself.
        return getattr(self._resolve(), name)

    def __dir__(self) -> list[str]:
        return dir(self._resolve())

    def __repr__(self) -> str:
        state = "unresolved" if self._module is None else "resolved"
        return f"<lazy module {self._name!r} ({state})>"


class _LazyAttribute:
    """Stands for a callable attribute of a module; calling imports it."""

    __slots__ = ("_module", "_attr", "_target")

    def __init__(self, module: str, attr: str) -> None:
        self._module = module
        self._attr = attr
        self._target: Any = _UNRESOLVED

    def _resolve(self) -> Any:
        target = self._target
        if target is _UNRESOLVED:
            target = getattr(importlib.import_module(self._module), self._attr)
            self._target = target
        return target

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        return self._resolve()(*args, **kwargs)

    def __dir__(self) -> list[str]:
        return dir(self._resolve())

    def __repr__(self) -> str:
        state = "unresolved" if self._target is _UNRESOLVED else "resolved"
        return f"<lazy {self._module}.{self._attr} ({state})>"


def lazy_import(module: str, attr: str | None = None) -> _LazyModule | _LazyAttribute:
    """Return a proxy for `module`, or for `module.attr` if attr is given.

    The module proxy forwards attribute access; the attribute proxy
    forwards calls.  Both import on first use, not here.
    """
    if not isinstance(module, str):
        raise TypeError(f"module must be a str, not {type(module).__name__}")
    if attr is None:
        return _LazyModule(module)
    if not isinstance(attr, str):
        raise TypeError(f"attr must be a str, not {type(attr).__name__}")
    return _LazyAttribute(module, attr)
