"""Test support shared by the suite and by the child interpreters it runs.

source: the Python rendering of the module and the places in it that the
    extension's traceback entries name;
doubles: the stand-ins for the module's outside world, and reading the
    module's tracebacks;
worlds: the one outside world that puts the doubles in place (Env), and
    its hostile form for the property-based tests;
scenarios: the one catalogue of failure scenarios;
paths: the catalogue of the other paths (the successes of freeze, the
    outcomes of the version probe) and the version strings;
differences: where the extension and the rendering differ by design;
interpreter: which side of the suite this interpreter can run;
package: the package under test, its paths and child interpreters.
"""
