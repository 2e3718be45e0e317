"""Check what a package index would see of a wheel built by tools/build-dist.

    python tools/dist_metadata.py WHEEL --readme README.md --license LICENSE

- `auditwheel show` finds a native wheel consistent with a manylinux tag that
  its file name carries; the pure-Python wheel (py3-none-any) holds the
  pure module and no compiled file;
- the licence file is in the wheel, the same as the checkout's, and so is
  the package's py.typed marker;
- the metadata has the readme as its Markdown long description, the
  classifiers of the wheel's own CPython version (3.11, the oldest, for the
  pure wheel) and of a typed package,
  and no project URLs.
Exits non-zero on any mismatch.
"""

import argparse
import email.parser
import re
import subprocess
import sys
import zipfile
from pathlib import Path


def auditwheel_tag(wheel: Path) -> str:
    """The platform tag `auditwheel show` finds the wheel consistent with."""
    shown = subprocess.run(
        [sys.executable, "-m", "auditwheel", "show", str(wheel)],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    match = re.search(
        r'consistent with\s+the following platform tag:\s+"([^"]+)"', shown
    )
    if match is None:
        raise SystemExit(f"auditwheel show gave no platform tag:\n{shown}")
    return match.group(1)


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("wheel", type=Path)
    parser.add_argument("--readme", type=Path, required=True)
    parser.add_argument("--license", type=Path, required=True)
    args = parser.parse_args()
    failures = []

    # name-version-python-abi-platform.whl, platforms joined by dots.
    _, _, python_tag, abi_tag, platforms = args.wheel.name[: -len(".whl")].split("-")
    pure = (python_tag, abi_tag, platforms) == ("py3", "none", "any")
    if pure:
        # The pure-Python wheel: the rendering as orvelle.core.freeze and no
        # compiled file at all.
        tag = "none (pure)"
        with zipfile.ZipFile(args.wheel) as wheel:
            names = wheel.namelist()
        compiled = [n for n in names if n.endswith((".so", ".pyd", ".dll"))]
        if compiled or "orvelle/core/freeze.py" not in names:
            failures.append(f"not the pure module: {compiled or names}")
    else:
        tag = auditwheel_tag(args.wheel)
        if not tag.startswith("manylinux") or tag not in platforms.split("."):
            failures.append(f"auditwheel show: {tag}, the file name: {platforms}")

    with zipfile.ZipFile(args.wheel) as wheel:
        names = wheel.namelist()
        dist_info = next(
            n.split("/")[0] for n in names if n.split("/")[0].endswith(".dist-info")
        )
        licence = f"{dist_info}/licenses/{args.license.name}"
        if licence not in names:
            failures.append(f"no {licence} in the wheel")
        elif wheel.read(licence) != args.license.read_bytes():
            failures.append(f"{licence} differs from {args.license}")
        metadata = email.parser.BytesParser().parsebytes(
            wheel.read(f"{dist_info}/METADATA")
        )
        # The marker that makes type checkers read the package's types.
        if "orvelle/py.typed" not in names:
            failures.append("no orvelle/py.typed in the wheel")

    # The oldest Python the pure wheel serves, or the wheel's own CPython.
    version = "3.11" if pure else f"{python_tag[2]}.{python_tag[3:]}"
    classifiers = metadata.get_all("Classifier") or []
    for wanted in (f"Programming Language :: Python :: {version}", "Typing :: Typed"):
        if wanted not in classifiers:
            failures.append(f"classifier {wanted!r} missing")
    if metadata["Description-Content-Type"] != "text/markdown":
        failures.append(
            "long description is not Markdown: "
            f"{metadata['Description-Content-Type']!r}"
        )
    if metadata.get_payload() != args.readme.read_text(encoding="utf-8"):
        failures.append(f"long description is not {args.readme}")
    for field in ("Project-URL", "Home-page", "Download-URL"):
        if field in metadata:
            failures.append(f"{field} present: {metadata.get_all(field)}")

    print(
        f"{args.wheel.name}: auditwheel {tag}; {licence}; "
        f"{len(classifiers)} classifiers"
    )
    for failure in failures:
        print(f"FAIL: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
