"""A small silicon photonics PDK for the demo.

Leaf cells (straight, bend_circular, mmi1x2, coupler_ring) have no
instances; mzi and splitter_tap are built of them.  Cells defined in YAML
are read from cells/*.pic.yml.  Call `activate()` to make the PDK and
make it the active one; importing this module does neither.
"""

import logging
from collections.abc import Callable
from pathlib import Path
from typing import Any

from maskwright import Component

from orvelle.core.pdk import Pdk, activate_pdk

CELLS_DIR = Path(__file__).resolve().parent / "cells"

_log = logging.getLogger("demo_pdk")


def straight(length: float = 10.0, width: float = 0.5) -> Component:
    """A straight waveguide with ports o1 (in) and o2 (out)."""
    return Component("straight", {"length": length, "width": width})


def bend_circular(
    radius: float = 10.0, angle: float = 90.0, width: float = 0.5
) -> Component:
    """A circular bend with ports o1 and o2."""
    return Component(
        "bend_circular", {"radius": radius, "angle": angle, "width": width}
    )


def mmi1x2(
    width: float = 0.5,
    width_taper: float = 1.0,
    length_taper: float = 10.0,
    length_mmi: float = 5.5,
    width_mmi: float = 2.5,
    gap_mmi: float = 0.25,
) -> Component:
    """A 1x2 multimode interference splitter: o1 in, o2/o3 out."""
    return Component(
        "mmi1x2",
        {
            "width": width,
            "width_taper": width_taper,
            "length_taper": length_taper,
            "length_mmi": length_mmi,
            "width_mmi": width_mmi,
            "gap_mmi": gap_mmi,
        },
    )


def coupler_ring(
    gap: float = 0.2, radius: float = 10.0, length_x: float = 4.0, width: float = 0.5
) -> Component:
    """The bus side of a ring: bus ports o1/o4, ring ports o2/o3."""
    return Component(
        "coupler_ring",
        {"gap": gap, "radius": radius, "length_x": length_x, "width": width},
    )


def mzi(
    delta_length: float = 10.0,
    length_x: float = 0.1,
    length_y: float = 2.0,
    width: float = 0.5,
) -> Component:
    """A Mach-Zehnder interferometer: two splitters and two arms.

    The bottom arm is longer than the top one by `delta_length`.
    """
    c = Component(
        "mzi",
        {
            "delta_length": delta_length,
            "length_x": length_x,
            "length_y": length_y,
            "width": width,
        },
    )
    splitter = mmi1x2(width=width)
    s = splitter.settings
    length_splitter = s["length_mmi"] + 2 * s["length_taper"]
    length_top = length_x
    length_bot = length_x + delta_length

    c.add_instance("cp1", splitter)
    c.add_instance("arm_top", straight(length_top, width))
    c.add_instance("arm_bot", straight(length_bot, width))
    # The combiner is the same splitter turned around.
    c.add_instance("cp2", splitter)

    c.connect("cp1,o2", "arm_top,o1")
    c.connect("cp1,o3", "arm_bot,o1")
    c.connect("arm_top,o2", "cp2,o3")
    c.connect("arm_bot,o2", "cp2,o2")
    c.add_port("o1", "cp1,o1")
    c.add_port("o2", "cp2,o1")

    x_arms = length_splitter
    x_end = x_arms + max(length_top, length_bot) + length_splitter
    c.place("cp1", 0.0, 0.0)
    c.place("arm_top", x_arms, length_y)
    c.place("arm_bot", x_arms, -length_y)
    c.place("cp2", x_end, 0.0, rotation=180)
    return c


def splitter_tap(length: float = 10.0, width: float = 0.5) -> Component:
    """A splitter feeding one straight; its second output is left open.

    The open output loses half the light, so the netlist warns about it.
    """
    c = Component("splitter_tap", {"length": length, "width": width})
    c.add_instance("split", mmi1x2(width=width))
    c.add_instance("wg", straight(length, width))
    c.connect("split,o2", "wg,o1")
    c.add_port("o1", "split,o1")
    c.add_port("o2", "wg,o2")
    s = c.instances["split"]["settings"]
    c.place("split", 0.0, 0.0)
    c.place("wg", s["length_mmi"] + 2 * s["length_taper"], 0.0)
    c.add_warning(
        "optical", "unconnected_ports", "message", value="1 unconnected optical port"
    )
    c.add_warning("optical", "unconnected_ports", "ports", value=["split,o3"])
    return c


def load_yaml_cell(path: Path) -> Callable[..., Component]:
    """Read a .pic.yml file into a cell function.

    Its `settings` are the parameters with their defaults; an instance
    setting written "$name" takes the value of parameter `name`.  The
    function's __module__ ends in "_picyml", which marks a YAML cell.
    """
    import yaml

    with open(path, encoding="utf-8") as f:
        data = yaml.safe_load(f)
    name = data["name"]
    defaults = dict(data.get("settings") or {})

    def cell(**kwargs: Any) -> Component:
        unknown = sorted(set(kwargs) - set(defaults))
        if unknown:
            raise TypeError(f"{name}() got unexpected keyword arguments {unknown}")
        params = {**defaults, **kwargs}
        c = Component(name, params)
        for inst, item in (data.get("instances") or {}).items():
            settings = {
                k: (params[v[1:]] if isinstance(v, str) and v.startswith("$") else v)
                for k, v in (item.get("settings") or {}).items()
            }
            c.add_instance(inst, item["component"], settings)
        for port1, port2 in (data.get("connections") or {}).items():
            c.connect(port1, port2)
        for port, ref in (data.get("ports") or {}).items():
            c.add_port(port, ref)
        for inst, where in (data.get("placements") or {}).items():
            c.place(inst, **where)
        return c

    cell.__name__ = cell.__qualname__ = name
    cell.__module__ = f"{name}_picyml"
    cell.__doc__ = data.get("doc", f"Cell {name}, defined in {path.name}.")
    return cell


def make_pdk() -> Pdk:
    """Build the demo PDK, with its YAML cells if PyYAML is available."""
    pdk = Pdk("demo")
    for func in (straight, bend_circular, mmi1x2, coupler_ring, mzi, splitter_tap):
        pdk.cell(func)
    yaml_files = sorted(CELLS_DIR.glob("*.pic.yml"))
    try:
        import yaml  # noqa: F401
    except ImportError:
        _log.warning(
            "PyYAML is not installed; skipping YAML cells: %s",
            ", ".join(p.name for p in yaml_files),
        )
        return pdk
    for path in yaml_files:
        pdk.cell(load_yaml_cell(path))
    return pdk


def activate() -> Pdk:
    """Make the demo PDK and activate it."""
    pdk = make_pdk()
    activate_pdk(pdk)
    return pdk
