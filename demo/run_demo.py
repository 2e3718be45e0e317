"""Freeze cells of the demo PDK into netlists and show what comes out.

Runs from a source checkout, from any directory:

    python3 demo/run_demo.py

The real maskwright and sax are used when installed; otherwise the
stand-ins in standins/ fill in for them.
"""

import importlib
import importlib.machinery
import importlib.util
import json
import logging
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent


def setup_paths() -> None:
    """Make orvelle, the demo PDK and the outside libraries importable."""
    if importlib.util.find_spec("orvelle") is None:
        sys.path.insert(0, str(ROOT / "src"))
    if str(HERE) not in sys.path:
        sys.path.insert(0, str(HERE))
    # Appended, so an installed library always wins over its stand-in.
    if any(importlib.util.find_spec(name) is None for name in ("maskwright", "sax")):
        sys.path.append(str(ROOT / "standins"))


def implementation(module) -> str:
    """Say whether `module` is a compiled extension or Python source."""
    path = module.__file__ or "?"
    if path.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)):
        return f"compiled extension ({path})"
    return f"pure-Python twin ({path})"


def section(title: str) -> None:
    print(f"\n== {title}")


def main() -> int:
    setup_paths()
    # Warnings go to stdout, so they appear in order with the rest.
    logging.basicConfig(
        level=logging.WARNING,
        stream=sys.stdout,
        format="%(levelname)s %(name)s: %(message)s",
    )

    import demo_pdk
    import maskwright
    import sax

    freeze_module = importlib.import_module("orvelle.core.freeze")
    freeze = freeze_module.freeze

    pdk = demo_pdk.activate()
    section("setup")
    print(f"orvelle.core.freeze: {implementation(freeze_module)}")
    print(f"maskwright {maskwright.__version__} from {maskwright.__file__}")
    print(f"sax from {sax.__file__}")
    print(f"PDK {pdk.name}: {', '.join(sorted(pdk.cells))}")

    section("freeze('mzi', delta_length=25.0)")
    netlist = freeze("mzi", delta_length=25.0)
    print(json.dumps(netlist, indent=2))

    section("freeze('splitter_tap') logs the warnings of its netlist")
    netlist = freeze("splitter_tap")
    print(f"instances: {', '.join(netlist['instances'])}")

    section("refusals")
    refused = ["ring_pass"] if "ring_pass" in pdk.cells else []
    refused.append("ring_double")
    for name in refused:
        try:
            freeze(name)
        except Exception as e:
            print(f"freeze({name!r}) -> {type(e).__name__}: {e}")
        else:
            print(f"freeze({name!r}) was not refused")
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
