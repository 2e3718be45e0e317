"""Tests of the demo PDK and of demo/run_demo.py run as a user would."""

import importlib
import importlib.machinery
import importlib.util
import json
import logging
import os
import sys
from pathlib import Path

import pytest
from orvelle_testing.interpreter import HAVE_YAML, needs_yaml
from orvelle_testing.package import STANDINS, run_child
from orvelle_testing.source import ROOT

from orvelle.core.pdk import activate_pdk, get_pdk

DEMO = ROOT / "demo"
SCRIPT = DEMO / "run_demo.py"
SECTIONS = {"instances", "connections", "ports", "placements", "routes", "nets"}


def run_demo(cwd, **env):
    result = run_child(
        [sys.executable, SCRIPT], cwd=cwd, path=None, env=env, timeout=60
    )
    assert "Traceback" not in result.stderr
    return result.stdout


def split_sections(out):
    """Map each '== title' of the demo's output to the lines under it."""
    sections, lines = {}, None
    for line in out.splitlines():
        if line.startswith("== "):
            lines = sections[line[3:]] = []
        elif lines is not None and line:
            lines.append(line)
    return sections


def find(sections, prefix):
    [lines] = [v for k, v in sections.items() if k.startswith(prefix)]
    return lines


@pytest.fixture(scope="module")
def demo_out(tmp_path_factory):
    # Run from elsewhere: the script must find everything by itself.
    return run_demo(tmp_path_factory.mktemp("cwd"))


@pytest.fixture
def no_pdk():
    previous = activate_pdk(None)
    yield
    activate_pdk(previous)


@pytest.fixture
def demo_pdk(monkeypatch, no_pdk):
    """The demo PDK module, with maskwright/sax stand-ins if needed."""
    path = [*sys.path, str(DEMO)]
    if any(importlib.util.find_spec(n) is None for n in ("maskwright", "sax")):
        path.append(str(STANDINS))
    monkeypatch.setattr(sys, "path", path)
    added = [n for n in ("demo_pdk", "maskwright", "sax") if n not in sys.modules]
    yield importlib.import_module("demo_pdk")
    for name in added:
        sys.modules.pop(name, None)


# --- the demo PDK ---------------------------------------------------------


def test_import_does_not_activate(demo_pdk):
    with pytest.raises(RuntimeError):
        get_pdk()
    pdk = demo_pdk.activate()
    assert get_pdk() is pdk
    yaml_cells = {"ring_pass"} if HAVE_YAML else set()
    assert {"straight", "mmi1x2", "mzi", *yaml_cells} <= set(pdk.cells)
    assert ("ring_pass" in pdk.cells) is HAVE_YAML


@pytest.mark.parametrize("delta_length", [0.0, 10.0, 25.0, 103.5])
def test_mzi_arms_differ_by_delta_length(demo_pdk, delta_length):
    net = demo_pdk.mzi(delta_length=delta_length).get_netlist(on_multi_connect="error")
    instances = net["instances"]
    arms = [
        i["settings"]["length"]
        for i in instances.values()
        if i["component"] == "straight"
    ]
    splitters = [i for i in instances.values() if i["component"] == "mmi1x2"]
    assert len(arms) == 2 and len(splitters) == 2
    assert max(arms) - min(arms) == pytest.approx(delta_length)
    assert set(net["placements"]) == set(instances)
    refs = [*net["connections"], *net["connections"].values(), *net["ports"].values()]
    assert {r.split(",")[0] for r in refs} == set(instances)


@needs_yaml
def test_yaml_cell_is_marked_and_builds(demo_pdk):
    cell = demo_pdk.make_pdk().cells["ring_pass"]
    assert cell.__module__.endswith("_picyml")
    net = cell(radius=5.0).get_netlist(on_multi_connect="error")
    radii = {
        name: i["settings"]["radius"]
        for name, i in net["instances"].items()
        if "radius" in i["settings"]
    }
    assert len(radii) >= 2
    assert set(radii.values()) == {5.0}
    with pytest.raises(TypeError, match="wavelength"):
        cell(wavelength=1.55)


def test_yaml_cells_skipped_without_pyyaml(demo_pdk, monkeypatch, caplog):
    monkeypatch.setitem(sys.modules, "yaml", None)
    with caplog.at_level(logging.WARNING):
        pdk = demo_pdk.make_pdk()
    assert "ring_pass" not in pdk.cells
    assert "mzi" in pdk.cells
    assert "ring_pass.pic.yml" in caplog.text


# --- run_demo.py ----------------------------------------------------------


def test_demo_names_the_implementation_in_use(demo_out):
    [line] = [
        x
        for x in find(split_sections(demo_out), "setup")
        if x.startswith("orvelle.core.freeze: ")
    ]
    path = line.rsplit("(", 1)[1].rstrip(")")
    assert Path(path).is_file()
    compiled = path.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    assert ("compiled extension" in line) is compiled
    assert path.endswith("freeze.py") is not compiled


def test_demo_prints_frozen_mzi_as_json(demo_out):
    lines = find(split_sections(demo_out), "freeze('mzi'")
    netlist = json.loads("\n".join(lines))
    assert set(netlist) == SECTIONS
    arms = [
        i["settings"]["length"]
        for i in netlist["instances"].values()
        if i["component"] == "straight"
    ]
    # The demo passes delta_length=25.0.
    assert max(arms) - min(arms) == pytest.approx(25.0)


def test_demo_logs_netlist_warnings(demo_out, demo_pdk):
    import sax

    warnings = demo_pdk.splitter_tap().get_netlist()["warnings"]
    expected = [
        f"WARNING orvelle: {k}: {v}"
        for k, v in sax.flatten_dict(warnings, sep=" ").items()
    ]
    lines = find(split_sections(demo_out), "freeze('splitter_tap')")
    assert expected
    assert [x for x in lines if x.startswith("WARNING")] == expected


@pytest.mark.parametrize(
    "refusal",
    [
        pytest.param(
            "freeze('ring_pass') -> RuntimeError: "
            "Cell ring_pass is alreay a YAML cell.",
            marks=needs_yaml,
        ),
        "freeze('ring_double') -> FileNotFoundError: "
        "Cell ring_double not found in PDK demo",
    ],
)
def test_demo_shows_refusals(demo_out, refusal):
    assert refusal in find(split_sections(demo_out), "refusals")


def test_demo_without_pyyaml_still_runs(tmp_path):
    blocked = tmp_path / "blocked"
    blocked.mkdir()
    (blocked / "yaml.py").write_text(
        "raise ImportError('PyYAML blocked for this test')\n"
    )
    pythonpath = os.pathsep.join(
        [str(blocked), *filter(None, [os.environ.get("PYTHONPATH")])]
    )
    out = run_demo(tmp_path, PYTHONPATH=pythonpath)
    assert "skipping YAML cells: ring_pass.pic.yml" in out
    refusals = find(split_sections(out), "refusals")
    assert not any("ring_pass" in line for line in refusals)
    assert any("FileNotFoundError" in line for line in refusals)
