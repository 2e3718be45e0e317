# Front door.  Every public target runs inside a toolchain with CPython 3.14
# (see tools/toolchain): an interpreter given as PYTHON=..., python3.14 on
# PATH, or the project's own build root, provisioned on first use.

PUBLIC := demo test build bench clean-build test-debug test-asan test-valgrind check-install
PUBLIC += typecheck

# Release artifacts: the sdist and one wheel per supported CPython.
PUBLIC += dist check-dist
SUPPORTED_PYTHONS ?= python3.13 python3.14 python3.15

.PHONY: $(PUBLIC) all format
all: test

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

build:
	@tools/build-ext $(PYTHON) build/release src/orvelle/core

demo: build
	$(PYTHON) demo/run_demo.py

test: build
	$(PYTHON) -m pytest -q tests

# The module against the floor (bench/floor, built into build/floor) and the
# rendering; instruction counts too where valgrind is installed.
bench: build
	$(PYTHON) bench/bench.py --callgrind

# The whole suite against a debug build of the interpreter (reference
# counting and API checks), with the extension built for it beside the
# release one: the two file names differ.
PYTHON_DEBUG ?= python3.14d

test-debug:
	@command -v $(PYTHON_DEBUG) >/dev/null || { \
	  echo "test-debug: $(PYTHON_DEBUG) not found (a debug build of CPython 3.14)" >&2; exit 1; }
	@tools/build-ext $(PYTHON_DEBUG) build/debug src/orvelle/core -DCMAKE_BUILD_TYPE=Debug
	$(PYTHON_DEBUG) -m pytest -q tests

# The whole suite with the extension built with AddressSanitizer and
# UndefinedBehaviorSanitizer, from a private copy of the package so that the
# release extension in src/ stays as it is; any report fails the run (see
# tools/run-asan).
test-asan:
	@tools/stage-package $(PYTHON) build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVELLE_SANITIZE=ON
	PYTHONPATH=$(CURDIR)/build/asan/pkg tools/run-asan build/asan/reports \
	  $(PYTHON) -m pytest -q tests

# The behaviour tests and the leak and fuzz tests under valgrind's memcheck,
# which also sees what the interpreter does with objects the extension
# released too early.  The leak and fuzz tests repeat less: memcheck finds
# leaks without counting.
VALGRIND_TESTS := tests/test_freeze.py tests/test_version.py tests/test_binding.py \
  tests/test_tracebacks.py tests/test_leaks.py tests/test_fuzz.py

test-valgrind:
	@tools/stage-package $(PYTHON) build/valgrind -DCMAKE_BUILD_TYPE=RelWithDebInfo
	PYTHONPATH=$(CURDIR)/build/valgrind/pkg ORVELLE_LEAK_ROUNDS=20 ORVELLE_FUZZ_EXAMPLES=40 \
	  tools/run-valgrind build/valgrind/reports $(PYTHON) -m pytest -q $(VALGRIND_TESTS)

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
