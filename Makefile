# Front door.  Every public target runs inside a toolchain with a supported
# CPython (see tools/toolchain): PYTHON=python3.13, python3.14 (the default)
# or python3.15 from PATH or else from the project's own build root,
# provisioned on first use, or an interpreter given by its path.

PUBLIC := demo test build bench clean-build test-debug test-asan test-valgrind check-install
PUBLIC += typecheck
VERSIONS := 3.13 3.14 3.15

# Release artifacts: the sdist and one wheel per supported CPython.
PUBLIC += dist check-dist
SUPPORTED_PYTHONS ?= $(addprefix python,$(VERSIONS))

.PHONY: $(PUBLIC) all format test-versions
all: test

# The release suite once per supported version, each in its own toolchain.
test-versions:
	@set -e; for version in $(VERSIONS); do \
	  echo "test-versions: CPython $$version"; \
	  ORVELLE_IN_TOOLCHAIN= $(MAKE) --no-print-directory test PYTHON=python$$version; \
	done

# clang-format runs where it is installed (the host), not in the toolchain.
CXX_SOURCES = $(wildcard src/orvelle/core/*.cpp src/orvelle/core/support/*.[ch]pp)

format:
	clang-format -i $(CXX_SOURCES)

ifeq ($(ORVELLE_IN_TOOLCHAIN),)

$(PUBLIC):
	@tools/toolchain $(MAKE) --no-print-directory $@

else

PYTHON ?= python3.14
export PYTHONPATH := $(CURDIR)/src
export PYTHONDONTWRITEBYTECODE := 1

# Each version builds in directories of its own, so builds for several
# versions sit side by side; their extension files differ by suffix.
PY_VERSION := $(shell $(PYTHON) -c 'import sys; print("%d.%d%s" % (sys.version_info[:2] + (sys.abiflags,)))')
ifeq ($(PY_VERSION),)
$(error $(PYTHON) does not run)
endif

build:
	@tools/build-ext $(PYTHON) build/release-$(PY_VERSION) src/orvelle/core

demo: build
	$(PYTHON) demo/run_demo.py

test: build
	$(PYTHON) -m pytest -q tests

# The module against the floor (bench/floor, built into build/floor) and the
# rendering; instruction counts too where valgrind is installed.
bench: build
	$(PYTHON) bench/bench.py --callgrind

# The whole suite against a debug build of the interpreter (reference
# counting and API checks) of the same version, with the extension built for
# it beside the release one: the two file names differ.
PYTHON_DEBUG ?= $(if $(filter python$(PY_VERSION:d=),$(notdir $(PYTHON))),$(PYTHON)d,python$(PY_VERSION:d=)d)

test-debug:
	@command -v $(PYTHON_DEBUG) >/dev/null || { \
	  echo "test-debug: $(PYTHON_DEBUG) not found (a debug build of CPython $(PY_VERSION:d=))" >&2; exit 1; }
	@tools/build-ext $(PYTHON_DEBUG) build/debug-$(PY_VERSION:d=) src/orvelle/core -DCMAKE_BUILD_TYPE=Debug
	$(PYTHON_DEBUG) -m pytest -q tests

# The whole suite with the extension built with AddressSanitizer and
# UndefinedBehaviorSanitizer, from a private copy of the package so that the
# release extension in src/ stays as it is; any report fails the run (see
# tools/run-asan).
test-asan:
	@tools/stage-package $(PYTHON) build/asan-$(PY_VERSION) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVELLE_SANITIZE=ON
	PYTHONPATH=$(CURDIR)/build/asan-$(PY_VERSION)/pkg tools/run-asan build/asan-$(PY_VERSION)/reports \
	  $(PYTHON) -m pytest -q tests

# The behaviour tests and the leak and fuzz tests under valgrind's memcheck,
# which also sees what the interpreter does with objects the extension
# released too early.  The leak and fuzz tests repeat less: memcheck finds
# leaks without counting.
VALGRIND_TESTS := tests/test_freeze.py tests/test_version.py tests/test_binding.py \
  tests/test_tracebacks.py tests/test_leaks.py tests/test_fuzz.py

test-valgrind:
	@tools/stage-package $(PYTHON) build/valgrind-$(PY_VERSION) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	PYTHONPATH=$(CURDIR)/build/valgrind-$(PY_VERSION)/pkg ORVELLE_LEAK_ROUNDS=20 ORVELLE_FUZZ_EXAMPLES=40 \
	  tools/run-valgrind build/valgrind-$(PY_VERSION)/reports $(PYTHON) -m pytest -q $(VALGRIND_TESTS)

# pip install into a fresh virtual environment, offline.
check-install:
	PYTHON=$(PYTHON) tools/check-install

# The type information: stubtest against the built extension, mypy --strict
# over the package and a user's program, pyright --verifytypes.
typecheck: build
	tools/typecheck $(PYTHON)

# dist/: the sdist and a manylinux wheel per interpreter, built from the
# sdist (tools/build-dist).  check-dist installs each of them into a fresh
# virtual environment and uses it from outside the checkout.
dist:
	tools/build-dist $(SUPPORTED_PYTHONS)

check-dist:
	tools/check-dist $(SUPPORTED_PYTHONS)

clean-build:
	rm -rf build src/orvelle/core/freeze.*.so

endif
