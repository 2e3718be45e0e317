"""Test support shared by the suite and by the child interpreters it runs.

source: the Python rendering of the module and the places in it that the
    extension's traceback entries name;
doubles: the stand-ins for the module's outside world;
differences: where the extension and the rendering differ by design;
scenarios: the one catalogue of failure scenarios.
"""
