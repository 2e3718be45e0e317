"""Stand-in for the `sax` circuit library: only its dictionary helper."""

from typing import Any

__all__ = ["flatten_dict"]


def flatten_dict(d: dict, *, sep: str = ",") -> dict[Any, Any]:
    """Flatten nested dictionaries into one level.

    Keys along a path are joined with `sep`:
    ``flatten_dict({"a": {"b": 1}, "c": 2}, sep=" ")`` gives
    ``{"a b": 1, "c": 2}``.  Only dicts are descended into; any other
    value is a leaf.  An empty nested dict has no leaves and so leaves no
    key.  Top-level keys are kept as they are; joined ones become
    strings.  Insertion order is kept and the input is not modified.
    """
    flat: dict[Any, Any] = {}
    _flatten_into(flat, d, None, sep)
    return flat


def _flatten_into(flat: dict, d: dict, prefix: str | None, sep: str) -> None:
    for key, value in d.items():
        # None marks the top level, so that an empty-string key still joins.
        path = key if prefix is None else f"{prefix}{sep}{key}"
        if isinstance(value, dict):
            _flatten_into(flat, value, path, sep)
        else:
            flat[path] = value
