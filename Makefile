# Front door: `make help` lists the public targets.  Every one runs inside
# a toolchain with a supported CPython (see tools/toolchain): PYTHON=
# python3.13, python3.14 (the default) or python3.15 from PATH or else from
# the project's own build root (tools/devroot), which each target provisions
# with what it needs on first use, or an interpreter given by its path.
# `make -n TARGET` prints the inner make's commands; the build root is
# still provisioned first, since that make runs inside it.

# The supported versions, one home: tools/versions.
versions_of = $(shell sed -n 's/^$(1):[[:space:]]*//p' tools/versions)
VERSIONS := $(call versions_of,supported)
DEFAULT_VERSION := $(call versions_of,default)
FREE_THREADED_VERSIONS := $(call versions_of,free-threaded)

PUBLIC := demo test build bench bench-threads bench-counts clean-build test-debug test-asan test-valgrind test-pypy check-install
PUBLIC += typecheck test-clang test-asan-clang check-lto check-free-threaded-headers

# Release artifacts: the sdist and one wheel per supported CPython, and one
# for the free-threaded 3.13 of the build root (x86_64 only: tools/cross
# builds SUPPORTED_PYTHONS).
PUBLIC += dist check-dist
SUPPORTED_PYTHONS ?= $(addprefix python,$(VERSIONS))
FREE_THREADED_PYTHONS ?= $(addsuffix t,$(addprefix python,$(FREE_THREADED_VERSIONS)))
# The interpreters of the toolchain that get the pure-Python wheel in
# check-dist; Python 3.11 is checked on the host (tools/check-host).
PURE_PYTHONS ?= $(SUPPORTED_PYTHONS) pypy3

# Mutation testing (tools/mutants.py): make mutants mutates every C++ file
# of src/orvelle/core (and support/), or the FILES given, or with BASE the
# files that differ from BASE (tools/mutants-changed asks git on the host,
# the build root has none), and runs the whole suite against each mutant.
# MUTANT_BUDGET (seconds), MUTANT_SAMPLE and MUTANT_SEED bound the run;
# MUTANT_JOBS mutants at once with MUTANT_TEST_JOBS xdist workers each, on
# MUTANT_CPUS (CI has cores 0-1).  make mutants-again REPORT=... runs the
# mutants of an earlier run's report on today's sources.
PUBLIC += mutants mutants-again
ifeq ($(ORVELLE_IN_TOOLCHAIN),)
ifneq ($(filter mutants mutants-again,$(MAKECMDGOALS)),)
# The commit and the make command each report names, found here: the
# build root has no git, and sees the command's variables as the
# environment's.
export ORVELLE_MUTANT_COMMIT := $(shell git describe --always --dirty 2>/dev/null)
export ORVELLE_MUTANT_MAKE := make $(MAKECMDGOALS) $(strip $(foreach v,FILES BASE REPORT \
  $(sort $(filter MUTANT_%,$(.VARIABLES))),$(if $(filter command line,$(origin $(v))),$(v)=$(if \
  $(word 2,$($(v))),"$($(v))",$($(v))))))
endif
endif
ifneq ($(BASE),)
ifeq ($(ORVELLE_IN_TOOLCHAIN)$(FILES),)
ifneq ($(filter mutants,$(MAKECMDGOALS)),)
export ORVELLE_MUTANT_FILES := $(shell tools/mutants-changed $(BASE))
ifneq ($(.SHELLSTATUS),0)
$(error tools/mutants-changed $(BASE) failed)
endif
endif
endif
endif

.PHONY: $(PUBLIC) all help format check-format test-versions check-all
all: test

help: ## list the public targets
	@echo "make TARGET [PYTHON=python3.NN|/path/to/python] [TEST_JOBS=N|auto] [PYTEST_ARGS=...]"
	@sed -n 's/^\([a-z0-9-]*\):.*## \(.*\)/\1\t\2/p' $(MAKEFILE_LIST) | sort | \
	  awk -F '\t' '{ printf "  %-28s %s\n", $$1, $$2 }'

# The release suite once per supported version, each in its own toolchain.
test-versions: ## the release suite on every supported CPython in turn
	@set -e; for version in $(VERSIONS); do \
	  echo "test-versions: CPython $$version"; \
	  ORVELLE_IN_TOOLCHAIN= $(MAKE) --no-print-directory test PYTHON=python$$version; \
	done

# Every check CI's gate runs and the rest of the matrix, each step run
# even after another failed, ending with the table of steps (.ci/run).
check-all: ## the full matrix of checks, with a table of steps and their times
	.ci/run --all

# The C++ in the committed style (.clang-format), with the build root's
# clang-format, and the Python files linted and formatted by ruff (pinned
# in tools/requirements.txt; its settings in pyproject.toml): `make format`
# rewrites the files, `make check-format` fails on any that differ.
CXX_SOURCES = $(wildcard src/orvelle/core/*.[ch]pp src/orvelle/core/support/*.[ch]pp bench/floor/*.[ch]pp)
FORMAT_ROOT = ORVELLE_NEEDS="clang-format tools-python$(DEFAULT_VERSION)" tools/devroot run

format: ## apply clang-format and ruff to the sources
	$(FORMAT_ROOT) sh -ec 'clang-format -i $(CXX_SOURCES); ruff check --fix --quiet .; ruff format --quiet .'
check-format: ## check the C++ style (clang-format) and the Python lint and format (ruff)
	@$(FORMAT_ROOT) sh -ec 'clang-format --dry-run -Werror $(CXX_SOURCES); ruff check --quiet .; ruff format --check --quiet .'
	@echo "check-format: $(words $(CXX_SOURCES)) C++ files as clang-format writes them; the Python files as ruff lints and formats them"

# Other architectures (tools/cross): the extension cross-compiled in the
# build root and its test suite run in a Debian root of that architecture
# through qemu-user (tools/arch-root), outside the toolchain, which cannot
# hold those roots.  test-aarch64 takes PYTHON=python3.13, python3.14 (the
# default) or python3.15; test-s390x (big-endian) has python3.14 only.
# TEST_JOBS spreads either over pytest-xdist workers.
CROSS_PYTHON = $(if $(filter python3.%,$(PYTHON)),$(PYTHON),python$(DEFAULT_VERSION))
.PHONY: test-aarch64 test-s390x arch-roots
test-aarch64: ## the suite on aarch64 under qemu-user (cross-compiled extension)
	tools/cross arm64 test $(CROSS_PYTHON)
test-s390x: ## the suite on big-endian s390x under qemu-user
	tools/cross s390x test python$(DEFAULT_VERSION)
# Build (or just find) both roots.
arch-roots: ## build (or find) the arm64 and s390x roots
	tools/arch-root arm64 path
	tools/arch-root s390x path

# ThreadSanitizer: the concurrency tests on the free-threaded 3.13 built
# with it (tools/devroot tsan builds it on first use), against the
# extension built with -fsanitize=thread, with the interpreter's own
# suppressions of the races it knows of and tools/tsan-suppressions.txt
# (races of the interpreter's code it does not list yet); any report fails
# the run.
.PHONY: test-tsan
TSAN_NEEDS = ORVELLE_NEEDS="tools-$(FREE_THREADED_PYTHONS)"
test-tsan: ## the concurrency tests on the free-threaded 3.13 under ThreadSanitizer
	@tsan=$$($(TSAN_NEEDS) tools/devroot tsan) && $(TSAN_NEEDS) tools/devroot run env ORVELLE_IN_TOOLCHAIN=1 \
	  ORVELLE_TSAN_PREFIX=$$tsan PYTHON=$$tsan/bin/$(FREE_THREADED_PYTHONS) $(MAKE) --no-print-directory \
	  $(MAKE_DRY_RUN) test-tsan-run

# The aarch64 wheels (tools/cross dist) join the x86_64 artifacts of dist
# and check-dist; set CROSS_DIST= to leave them out.
CROSS_DIST ?= arm64

ifeq ($(ORVELLE_IN_TOOLCHAIN),)

# What each target needs of the build root besides the chosen interpreter
# with its pinned tools (tools/devroot builds each on first use; the words
# are those of its ORVELLE_NEEDS).  Where PYTHON is a path or a usable
# interpreter on PATH, no build root is used.
PY_NAME := $(or $(PYTHON),python$(DEFAULT_VERSION))
ALL_TOOLS := $(addprefix tools-,$(SUPPORTED_PYTHONS) $(FREE_THREADED_PYTHONS))
NEEDS_demo := $(PY_NAME)
NEEDS_build := $(PY_NAME)
NEEDS_clean-build := $(PY_NAME)
NEEDS_test := valgrind
NEEDS_bench := valgrind
NEEDS_bench-counts := valgrind
NEEDS_mutants := valgrind
NEEDS_mutants-again := valgrind
NEEDS_test-valgrind := valgrind
NEEDS_test-debug := tools-$(PY_NAME)d
NEEDS_test-asan := $(if $(findstring clang,$(notdir $(CXX))),clang)
NEEDS_test-asan-clang := clang
NEEDS_test-clang := clang
NEEDS_check-lto := clang
NEEDS_test-pypy := tools-pypy3
NEEDS_dist := $(ALL_TOOLS) dist
NEEDS_check-dist := $(ALL_TOOLS) tools-pypy3 dist
needs = $(if $(filter $(1),demo build clean-build),,tools-$(PY_NAME) )$(NEEDS_$(1))

# make -n: the inner make prints its commands and runs none.
MAKE_DRY_RUN := $(if $(findstring n,$(firstword -$(MAKEFLAGS))),-n)

$(filter-out demo dist check-dist,$(PUBLIC)):
	@ORVELLE_NEEDS="$(call needs,$@)" tools/toolchain $(MAKE) --no-print-directory $(MAKE_DRY_RUN) $@

# The set-up first (the build root, when it is used, and what the demo
# needs of it), timed on its own for the closing line.
demo:
	@set -e; start=$$(date +%s); \
	ORVELLE_NEEDS="$(call needs,$@)" tools/toolchain true; \
	setup=$$(($$(date +%s) - start)); \
	ORVELLE_NEEDS="$(call needs,$@)" tools/toolchain $(MAKE) --no-print-directory $(MAKE_DRY_RUN) $@; \
	echo "make demo: the set-up took $$setup s, the build and the demo $$(($$(date +%s) - start - setup)) s"

dist check-dist:
	@ORVELLE_NEEDS="$(call needs,$@)" tools/toolchain $(MAKE) --no-print-directory $(MAKE_DRY_RUN) $@
	@set -e; for arch in $(CROSS_DIST); do tools/cross $$arch $@ $(SUPPORTED_PYTHONS); done

else

PYTHON ?= python$(DEFAULT_VERSION)
export PYTHONPATH := $(CURDIR)/src
export PYTHONDONTWRITEBYTECODE := 1

# Each interpreter builds in directories of its own, so builds for several
# versions sit side by side (their extension files differ by suffix) and
# two interpreters of one version (the build root's, a host's) never share
# a CMake cache: PY_BUILD is the version and a short hash of the
# interpreter's real path, as in build/release-3.13-1a2b3c4d.
PY_ID := $(shell $(PYTHON) -c 'import hashlib, os, sys; print("%d.%d%s" % (sys.version_info[:2] + (sys.abiflags,)), hashlib.sha256(os.path.realpath(sys.executable).encode()).hexdigest()[:8])')
PY_VERSION := $(word 1,$(PY_ID))
ifeq ($(PY_VERSION),)
$(error $(PYTHON) does not run)
endif
PY_BUILD := $(PY_VERSION)-$(word 2,$(PY_ID))
# The debug build of PYTHON's version (test-debug), under PYTHON's hash.
PY_DEBUG_BUILD := $(PY_VERSION:d=)-$(word 2,$(PY_ID))

# TEST_JOBS=N (or auto) spreads a suite over N pytest-xdist workers.
XDIST := $(if $(TEST_JOBS),-n $(TEST_JOBS))

# Runs against a staged copy of the package (PYTHONPATH=BUILD/pkg) must not
# get src/ from pyproject.toml's pytest pythonpath, which comes first on
# sys.path and would test the in-place build or the rendering instead.
# Since pytest 9 that setting is part of pytest's core, so -p no:python_path
# no longer turns it off; an empty value does.  ORVELLE_TEST_PACKAGE names
# the copy, and the suite refuses to start from any other.
STAGED := -o pythonpath=

build:
	@tools/build-ext $(PYTHON) build/release-$(PY_BUILD) src/orvelle/core

demo: build ## build, then freeze the demo cells
	$(PYTHON) demo/run_demo.py

test: build ## build and run the whole test suite (PYTEST_ARGS='-m "not slow"' for the fast loop)
	$(PYTHON) -m pytest -q $(XDIST) $(PYTEST_ARGS) tests

# The module against the floor (bench/floor, built into build/floor) and the
# rendering; instruction counts too where valgrind is installed.
bench: build ## the module against the floor and the rendering, with instruction counts
	$(PYTHON) bench/bench.py --callgrind $(BENCH_ARGS)

# Calls per second with 1, 2, 4 ... threads calling freeze at once
# (bench/threads.py); with PYTHON=python3.13t the threads run in parallel.
bench-threads: build ## calls per second with 1, 2, 4 ... threads (PYTHON=python3.13t for parallel threads)
	$(PYTHON) bench/threads.py $(BENCH_ARGS)

# Which shared reference counts the calls change, watched by gdb in an
# extension built with debug information (bench/shared_counts.py).
bench-counts: ## the shared reference counts a call changes, from gdb (PYTHON=python3.13t)
	@tools/stage-package $(PYTHON) build/counts-$(PY_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVELLE_LTO=OFF
	$(PYTHON) bench/shared_counts.py --package $(CURDIR)/build/counts-$(PY_BUILD)/pkg $(BENCH_ARGS)

# The whole suite against a debug build of the interpreter (reference
# counting and API checks) of the same version, with the extension built for
# it beside the release one: the two file names differ.
PYTHON_DEBUG ?= $(if $(filter python$(PY_VERSION:d=),$(notdir $(PYTHON))),$(PYTHON)d,python$(PY_VERSION:d=)d)

test-debug: ## the suite against the debug build of PYTHON's version
	@command -v $(PYTHON_DEBUG) >/dev/null || { \
	  echo "test-debug: $(PYTHON_DEBUG) not found (a debug build of CPython $(PY_VERSION:d=))" >&2; exit 1; }
	@tools/build-ext $(PYTHON_DEBUG) build/debug-$(PY_DEBUG_BUILD) src/orvelle/core -DCMAKE_BUILD_TYPE=Debug
	$(PYTHON_DEBUG) -m pytest -q $(XDIST) tests

# The whole suite against the release extension built by clang with LLVM's
# C++ library (libc++), warnings as errors and link-time optimisation
# required (configure fails where the toolchain cannot do it), from a
# private copy of the package so that the release extension in src/ stays
# as it is.  tools/check-clang-build first checks the file: compiled by
# clang, libc++ among its needed libraries, no libstdc++.
CLANGXX ?= clang++
CLANG_STDLIB ?= -stdlib=libc++
EXT_SUFFIX := $(shell $(PYTHON) -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')

test-clang: ## the suite against a clang and libc++ build, warnings as errors, LTO
	@tools/stage-package $(PYTHON) build/clang-$(PY_BUILD) -DCMAKE_BUILD_TYPE=Release -DORVELLE_LTO=ON \
	  -DORVELLE_WERROR=ON -DCMAKE_CXX_COMPILER=$(CLANGXX) -DCMAKE_CXX_FLAGS=$(CLANG_STDLIB)
	@tools/check-clang-build build/clang-$(PY_BUILD)/pkg/orvelle/core/freeze$(EXT_SUFFIX)
	PYTHONPATH=$(CURDIR)/build/clang-$(PY_BUILD)/pkg ORVELLE_TEST_PACKAGE=$(CURDIR)/build/clang-$(PY_BUILD)/pkg \
	  $(PYTHON) -m pytest -q $(XDIST) $(STAGED) tests

# The whole suite with the extension built with AddressSanitizer and
# UndefinedBehaviorSanitizer, from a private copy of the package so that the
# release extension in src/ stays as it is; any report fails the run (see
# tools/run-asan).  With a clang CXX (make test-asan CXX=clang++, or
# test-asan-clang) the extension is built by clang with libc++ in a
# directory of its own, linked against clang's sanitizer runtime, which
# tools/run-asan then preloads in place of GCC's; tools/check-run-asan
# first shows that faults of each kind fail a run with that runtime.
ASAN_CLANG := $(findstring clang,$(notdir $(CXX)))
ASAN_BUILD := build/asan$(if $(ASAN_CLANG),-clang)-$(PY_BUILD)
ASAN_CMAKE := $(if $(ASAN_CLANG),-DCMAKE_CXX_COMPILER=$(CXX) -DCMAKE_CXX_FLAGS=$(CLANG_STDLIB))

test-asan: ## the suite with AddressSanitizer and UndefinedBehaviorSanitizer
	@tools/stage-package $(PYTHON) $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVELLE_SANITIZE=ON $(ASAN_CMAKE)
	$(if $(ASAN_CLANG),@tools/check-clang-build $(ASAN_BUILD)/pkg/orvelle/core/freeze$(EXT_SUFFIX) \
	  $$(basename $$($(CXX) -print-file-name=libclang_rt.asan-$$($(CXX) -dumpmachine | cut -d- -f1).so)))
	$(if $(ASAN_CLANG),@tools/check-run-asan $(PYTHON) $(CXX))
	PYTHONPATH=$(CURDIR)/$(ASAN_BUILD)/pkg ORVELLE_TEST_PACKAGE=$(CURDIR)/$(ASAN_BUILD)/pkg CXX=$(CXX) tools/run-asan $(ASAN_BUILD)/reports \
	  $(PYTHON) -m pytest -q $(XDIST) $(STAGED) tests

# Inside the build root, from test-tsan.  The test tools are the ones of
# the free-threaded 3.13's environment, of the same ABI.
TSAN_TESTS := tests/test_concurrency.py tests/test_free_threading.py
TSAN_BUILD = build/tsan-$(PY_BUILD)
test-tsan-run:
	@tools/stage-package $(PYTHON) $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVELLE_TSAN=ON
	@cat $(ORVELLE_TSAN_PREFIX)/suppressions_free_threading.txt tools/tsan-suppressions.txt \
	  >$(TSAN_BUILD)/suppressions.txt
	@rm -rf $(TSAN_BUILD)/reports && mkdir -p $(TSAN_BUILD)/reports
	@status=0; \
	PYTHONPATH=$(CURDIR)/$(TSAN_BUILD)/pkg:$$(python3.13t -c 'import sysconfig; print(sysconfig.get_path("purelib"))') \
	  ORVELLE_TEST_PACKAGE=$(CURDIR)/$(TSAN_BUILD)/pkg \
	  TSAN_OPTIONS="suppressions=$(CURDIR)/$(TSAN_BUILD)/suppressions.txt halt_on_error=1 exitcode=66 log_path=$(CURDIR)/$(TSAN_BUILD)/reports/tsan" \
	  $(PYTHON) -m pytest -q -p no:cacheprovider $(STAGED) $(TSAN_TESTS) || status=$$?; \
	for report in $(TSAN_BUILD)/reports/*; do \
	  [ -e "$$report" ] || continue; printf '\n==== %s\n' "$$report"; cat "$$report"; status=1; \
	done; \
	echo "test-tsan: $$(ls $(TSAN_BUILD)/reports | wc -l) ThreadSanitizer report(s), exit status $$status"; exit $$status

test-asan-clang: ## test-asan with clang's sanitizers and libc++
	@$(MAKE) --no-print-directory test-asan CXX=$(CLANGXX)

# Debian ships no free-threaded 3.14 or 3.15: the extension is built for
# them against the default build's headers with Py_GIL_DISABLED defined,
# which gives the free-threaded object layout and API.  The file cannot be
# loaded; the check is that it compiles and links warning-free and takes
# the free-threaded paths (it calls the critical-section functions).
check-free-threaded-headers: ## build for a free-threaded PYTHON version from the default headers
	@tools/stage-package $(PYTHON) build/free-threaded-headers-$(PY_BUILD) \
	  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-DPy_GIL_DISABLED=1
	@nm -D --undefined-only build/free-threaded-headers-$(PY_BUILD)/pkg/orvelle/core/freeze$(EXT_SUFFIX) | \
	  grep -q PyCriticalSection_Begin || { echo "check-free-threaded-headers: the free-threaded paths were not built" >&2; exit 1; }
	@echo "check-free-threaded-headers: built for a free-threaded $(PY_VERSION) from the default headers"

# The LTO switch both ways (tools/check-lto): on for g++ and clang++ release
# builds; with a clang++ lacking LLVM's gold plugin, ORVELLE_LTO=ON stops at
# configure time and the default warns and builds without it.
check-lto: ## the link-time optimisation switch both ways
	tools/check-lto $(PYTHON)

# The behaviour tests and the leak and fuzz tests under valgrind's memcheck,
# which also sees what the interpreter does with objects the extension
# released too early.  The leak and fuzz tests repeat less: memcheck finds
# leaks without counting.
VALGRIND_TESTS := tests/test_freeze.py tests/test_version_probe.py \
  tests/test_binding.py tests/test_tracebacks.py tests/test_leaks.py \
  tests/test_fuzz.py

test-valgrind: ## the behaviour, leak and fuzz tests under valgrind's memcheck
	@tools/stage-package $(PYTHON) build/valgrind-$(PY_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	PYTHONPATH=$(CURDIR)/build/valgrind-$(PY_BUILD)/pkg ORVELLE_TEST_PACKAGE=$(CURDIR)/build/valgrind-$(PY_BUILD)/pkg \
	  ORVELLE_LEAK_ROUNDS=20 ORVELLE_FUZZ_EXAMPLES=40 \
	  tools/run-valgrind build/valgrind-$(PY_BUILD)/reports $(PYTHON) -m pytest -q $(XDIST) $(STAGED) $(VALGRIND_TESTS)

# The suite on PyPy, where orvelle.core.freeze is the pure-Python module:
# the rendering's side runs, the extension's tests skip with the reason.
test-pypy: ## the suite on PyPy (the pure-Python module)
	pypy3 -m pytest -q $(XDIST) tests

# The README's install commands, each in a fresh copy and environment.
check-install: ## the README's install commands, each in a fresh environment
	PYTHON=$(PYTHON) tools/check-install

# The type information: stubtest against the built extension, mypy --strict
# over the package and a user's program, basedpyright --verifytypes, all under PYTHON.
typecheck: build ## stubtest, mypy --strict and basedpyright over the types
	tools/typecheck $(PYTHON)

# dist/: the sdist and a manylinux wheel per interpreter, built from the
# sdist (tools/build-dist).  check-dist installs each of them into a fresh
# virtual environment and uses it from outside the checkout.
dist: ## the sdist and every wheel into dist/
	tools/build-dist $(SUPPORTED_PYTHONS) $(FREE_THREADED_PYTHONS)

check-dist: ## install and use every artifact of dist/
	tools/check-dist $(addprefix --pure ,$(PURE_PYTHONS)) $(SUPPORTED_PYTHONS) $(FREE_THREADED_PYTHONS)

MUTANT_SEED ?= 0
MUTANT_JOBS ?= 4
MUTANT_TEST_JOBS ?= 2
MUTANT_CPUS ?= 2-9

MUTANT_RUN = --jobs $(MUTANT_JOBS) --test-jobs $(MUTANT_TEST_JOBS) --cpus $(MUTANT_CPUS) \
  $(if $(MUTANT_BUDGET),--budget $(MUTANT_BUDGET)) $(if $(MUTANT_TIMEOUT),--timeout $(MUTANT_TIMEOUT))

mutants: ## mutation testing of the C++ (all of it, FILES=... or the files changed from BASE=...)
	$(PYTHON) tools/mutants.py $(if $(or $(FILES),$(BASE)),--files $(or $(FILES),$(ORVELLE_MUTANT_FILES))) \
	  $(if $(MUTANT_SAMPLE),--sample $(MUTANT_SAMPLE)) --seed $(MUTANT_SEED) $(MUTANT_RUN)

mutants-again: ## the mutants of an earlier run's REPORT=build/mutants/reports/....json, on today's sources
	$(if $(REPORT),,$(error make mutants-again needs REPORT=build/mutants/reports/....json))
	$(PYTHON) tools/mutants.py --again $(REPORT) $(if $(MUTANT_ONLY),--only $(MUTANT_ONLY)) $(MUTANT_RUN)

clean-build: ## remove the build directories and built extensions
	rm -rf build src/orvelle/core/freeze.*.so

endif
