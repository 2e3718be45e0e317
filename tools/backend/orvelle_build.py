"""The package's build backend: scikit-build-core's, plus one line on the
terminal when an installation falls back to the pure-Python package.

pip and uv show a successful build's output only when verbose, so the
fallback message of pyproject.toml (and CMake's reason above it) is hidden
from a plain `pip install .`.  When the native build failed and the pure
wheel was built instead, build_wheel writes the wheel's own record of why
(orvelle/core/freeze-build.txt) to the controlling terminal, which the
installer does not capture.  Without a terminal (CI, a pipe) nothing is
written: the record stays in the package, for `python -m orvelle`.
"""

import zipfile

from scikit_build_core import build as _backend
from scikit_build_core.build import *  # noqa: F403  the other hooks, unchanged

RECORD = "orvelle/core/freeze-build.txt"
# The record's opening when the pure wheel replaced a failed native build.
FAILED = "the pure-Python package: the C++ extension's build failed"


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    name = _backend.build_wheel(wheel_directory, config_settings, metadata_directory)
    with zipfile.ZipFile(f"{wheel_directory}/{name}") as wheel:
        record = wheel.read(RECORD).decode() if RECORD in wheel.namelist() else ""
    if record.startswith(FAILED):
        try:
            with open("/dev/tty", "w") as terminal:
                # On a line of its own, after the installer's progress.
                terminal.write(f"\norvelle-freeze: {' '.join(record.split())}\n")
        except OSError:
            pass
    return name
