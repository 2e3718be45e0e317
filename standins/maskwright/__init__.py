"""Stand-in for the `maskwright` layout library: hierarchical components.

Only the netlist side is here, no geometry.  A component holds instances
of other components, connections between their ports, its own ports
(each one an instance port brought out), placements and warnings.
Instance ports are written ``"instance,port"``, e.g. ``"mmi_in,o2"``.

`Component.get_netlist` always returns "instances", "connections",
"ports" and "placements"; "routes", "nets" and "warnings" are present
only when not empty, as in the real library.
"""

import copy
from typing import Any

__all__ = ["Component", "__version__"]

__version__ = "9.35.1"

_MULTI_CONNECT_MODES = ("ignore", "warn", "error")


class Component:
    """A cell: a named component with instances and their connections."""

    def __init__(self, name: str, settings: dict[str, Any] | None = None) -> None:
        self.name = name
        self.settings: dict[str, Any] = dict(settings or {})
        self.instances: dict[str, dict[str, Any]] = {}
        # Kept as pairs, not a dict, so a port used twice can be detected.
        self.connections: list[tuple[str, str]] = []
        self.ports: dict[str, str] = {}
        self.placements: dict[str, dict[str, Any]] = {}
        self.routes: dict[str, Any] = {}
        self.nets: list[dict[str, str]] = []
        self.warnings: dict[str, Any] = {}

    def add_instance(
        self,
        name: str,
        component: "str | Component",
        settings: dict[str, Any] | None = None,
    ) -> str:
        """Add an instance of `component` (a Component or a cell name).

        A Component lends its name and settings; `settings` override them.
        Returns the instance name.
        """
        if name in self.instances:
            raise ValueError(f"{self.name}: duplicate instance {name!r}")
        if isinstance(component, Component):
            cell = component.name
            merged = {**component.settings, **(settings or {})}
        else:
            cell, merged = component, dict(settings or {})
        self.instances[name] = {"component": cell, "settings": merged}
        return name

    def connect(self, port1: str, port2: str) -> None:
        """Connect two instance ports, e.g. ``connect("a,o2", "b,o1")``."""
        self.connections.append((self._check_ref(port1), self._check_ref(port2)))

    def add_port(self, name: str, port: str) -> None:
        """Bring the instance port `port` out as the component port."""
        if name in self.ports:
            raise ValueError(f"{self.name}: duplicate port {name!r}")
        self.ports[name] = self._check_ref(port)

    def place(
        self,
        instance: str,
        x: float = 0.0,
        y: float = 0.0,
        rotation: float = 0,
        mirror: bool = False,
    ) -> None:
        """Place an instance; rotation in degrees, counterclockwise."""
        if instance not in self.instances:
            raise ValueError(f"{self.name}: no instance {instance!r}")
        self.placements[instance] = {
            "x": x,
            "y": y,
            "rotation": rotation,
            "mirror": mirror,
        }

    def add_warning(self, *path: str, value: Any) -> None:
        """Record a warning under a nested key path of `warnings`."""
        if not path:
            raise TypeError("add_warning() needs at least one key")
        node = self.warnings
        for key in path[:-1]:
            node = node.setdefault(key, {})
        node[path[-1]] = value

    def get_netlist(self, *, on_multi_connect: str = "warn") -> dict[str, Any]:
        """Return the netlist as plain dictionaries (a copy).

        on_multi_connect says what to do with an instance port used by
        more than one connection: "error" raises ValueError; "warn" keeps
        the first connection and records the others under
        warnings["connections"]["multi_connect"]; "ignore" keeps the
        first one silently.
        """
        if on_multi_connect not in _MULTI_CONNECT_MODES:
            raise ValueError(
                f"on_multi_connect must be one of {_MULTI_CONNECT_MODES}, "
                f"got {on_multi_connect!r}"
            )
        connections: dict[str, str] = {}
        used: set[str] = set()
        dropped: dict[str, list[str]] = {}
        for port1, port2 in self.connections:
            taken = [p for p in (port1, port2) if p in used]
            if taken:
                if on_multi_connect == "error":
                    raise ValueError(
                        f"{self.name}: port {taken[0]} is connected more than once"
                    )
                for port in taken:
                    dropped.setdefault(port, []).append(
                        port2 if port == port1 else port1
                    )
                continue
            used.update((port1, port2))
            connections[port1] = port2

        net: dict[str, Any] = {
            "instances": self.instances,
            "connections": connections,
            "ports": self.ports,
            "placements": self.placements,
        }
        warnings = copy.deepcopy(self.warnings)
        if dropped and on_multi_connect == "warn":
            warnings.setdefault("connections", {})["multi_connect"] = dropped
        for key, value in (
            ("routes", self.routes),
            ("nets", self.nets),
            ("warnings", warnings),
        ):
            if value:
                net[key] = value
        return copy.deepcopy(net)

    def _check_ref(self, port: str) -> str:
        instance, sep, name = port.partition(",")
        if not sep or not name:
            raise ValueError(f"{self.name}: port must be 'instance,port', got {port!r}")
        if instance not in self.instances:
            raise ValueError(f"{self.name}: no instance {instance!r}")
        return port

    def __repr__(self) -> str:
        return f"Component({self.name!r}, instances={list(self.instances)!r})"
