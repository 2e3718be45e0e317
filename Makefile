# Front door.  Every public target runs inside a toolchain with CPython 3.14
# (see tools/toolchain): an interpreter given as PYTHON=..., python3.14 on
# PATH, or the project's own build root, provisioned on first use.

PUBLIC := demo test build bench format clean-build

.PHONY: $(PUBLIC) all
all: test

ifeq ($(ORVELLE_IN_TOOLCHAIN),)

$(PUBLIC):
	@tools/toolchain $(MAKE) --no-print-directory $@

else

PYTHON ?= python3.14
export PYTHONPATH := $(CURDIR)/src
export PYTHONDONTWRITEBYTECODE := 1

build:
	@tools/build-ext $(PYTHON) build/release src/orvelle/core

demo: build
	$(PYTHON) demo/run_demo.py

test: build
	$(PYTHON) -m pytest -q tests

bench: build
	$(PYTHON) bench/bench.py

clean-build:
	rm -rf build src/orvelle/core/freeze.*.so

endif
