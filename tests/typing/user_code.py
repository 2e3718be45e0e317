"""A user's program as the type checkers see it (tools/typecheck).

It also runs as it is (tests/test_tooling.py runs it).  Each
`type: ignore` marks a misuse that must stay an error; mypy --strict
reports an ignore that is no longer needed.
"""

import logging
from typing import TYPE_CHECKING, Any, assert_type

import orvelle
from orvelle.core.freeze import _get_maskwright_version, freeze
from orvelle.core.pdk import CellFunction, Pdk, PdkLike, activate_pdk, get_pdk
from orvelle.logger import get_logger


class Component:
    """A user's own cell type: anything with get_netlist(**options)."""

    def __init__(self, instances: dict[str, str]) -> None:
        self.instances = instances

    def get_netlist(self, **options: str) -> dict[str, object]:
        return {"instances": self.instances}


pdk = Pdk("userpdk")


@pdk.cell
def straight(length: float = 10.0) -> Component:
    return Component({})


@pdk.cell(name="arm")
def make_arm(length: float = 10.0) -> Component:
    return Component({"wg": f"straight {length}"})


assert_type(straight(2.0), Component)
assert_type(make_arm(length=3.0), Component)
assert_type(activate_pdk(pdk), PdkLike | None)
assert_type(get_pdk(), PdkLike)
assert_type(get_pdk().cells["arm"], CellFunction)

netlist = freeze("arm", length=25.0)
assert_type(netlist, dict[str, Any])
assert_type(_get_maskwright_version(), tuple[int, int, int])
assert_type(get_logger(), logging.Logger)
assert_type(orvelle.__version__, str)
print(sorted(netlist["instances"]))

if TYPE_CHECKING:
    freeze(b"arm")  # type: ignore[arg-type]
    freeze()  # type: ignore[call-arg]
    make_arm("long")  # type: ignore[arg-type]
    activate_pdk(object())  # type: ignore[arg-type]
    _get_maskwright_version(1)  # type: ignore[call-arg]
