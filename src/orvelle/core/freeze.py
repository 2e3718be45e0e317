"""Freeze a python cell as schematic netlist."""

from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    import sax

    from orvelle.core.pdk import get_pdk
    from orvelle.logger import get_logger as log
else:
    from orvelle.core.lazy import lazy_import

    sax = lazy_import("sax")
    get_pdk = lazy_import("orvelle.core.pdk", "get_pdk")
    log = lazy_import("orvelle.logger", "get_logger")


def freeze(cell_name: str, **kwargs: Any) -> dict:
    """Freeze a python cell as schematic netlist.

    Args:
        cell_name: name of the cell to freeze.
        **kwargs: the keyword arguments to create the cell with.
    """
    if type(cell_name) is not str:
        raise _cell_name_type_error(cell_name)

    pdk = get_pdk()
    if cell_name not in pdk.cells:
        msg = f"Cell {cell_name} not found in PDK {pdk.name}"
        raise FileNotFoundError(msg)

    cell_func = pdk.cells[cell_name]
    if cell_func.__module__.endswith("_picyml"):
        msg = f"Cell {cell_name} is alreay a YAML cell."
        raise RuntimeError(msg)

    cell = cell_func(**kwargs)

    kwargs = ({} if _get_maskwright_version() < (9, 34, 0) else {"on_multi_connect": "ignore"})  # noqa: E501

    net = cell.get_netlist(**kwargs)

    netlist = {"instances": net.get("instances", {}),
               "connections": net.get("connections", {}),
               "ports": net.get("ports", {}),
               "placements": net.get("placements", {}),
               "routes": net.get("routes", {}),
               "nets": net.get("nets", {})}

    if not netlist["instances"]:
        msg = f"Cell {cell_name} has no instances."
        raise RuntimeError(msg)
    warnings = [
        f"{k}: {v}"
        for k, v in sax.flatten_dict(net.get("warnings", {}), sep=" ").items()
    ]
    for warning in warnings:
        log().warning(warning)
    return netlist


# Read on every call so that an upgrade of the library is seen at once.
def _get_maskwright_version() -> tuple[int, int, int]:
    """Get the maskwright version as a tuple (major, minor, patch)."""
    try:
        import maskwright

        version_str = maskwright.__version__
        parts = version_str.split(".")
        major = int(parts[0]) if len(parts) > 0 else 0
        minor = int(parts[1]) if len(parts) > 1 else 0
        patch_str = parts[2].split("+")[0].split("-")[0] if len(parts) > 2 else "0"  # noqa: E501
        patch = int(patch_str)
    except (ValueError, IndexError, AttributeError):
        return (0, 0, 0)

    return (major, minor, patch)


def _cell_name_type_error(cell_name: object) -> TypeError:
    """The refusal of a cell name that is not exactly a str."""
    error = TypeError(
        f"Argument 'cell_name' has incorrect type "
        f"(expected str, got {type(cell_name).__name__})"
    )
    if isinstance(cell_name, str):
        error.add_note(_STRICT_STR_NOTE)
    return error


_STRICT_STR_NOTE = (
    "The annotation 'str' is enforced strictly: instances of subclasses of "
    "built-in types are refused; pass str(cell_name) instead."
)
