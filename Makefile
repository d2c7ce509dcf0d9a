# quillmoor: one-command set-up, tests, demo and benchmarks.
#   make test    installs what is missing, builds everything, runs every test
#   make demo    the same set-up, then the report example
#   make bench   side-by-side benchmarks against the peers (ratios), also as bench/results.json
#   make docs    the documentation site in docs/_build/html (warnings are errors)
#   make wheel   the sdist and self-contained wheels for CPython 3.11-3.13 in dist/
#   make fuzz    the fuzzers (libFuzzer with ASan/UBSan, atheris), not part of make test:
#                FUZZ_TIME seconds for each libFuzzer target (or FUZZ_RUNS inputs, whichever
#                comes first), FUZZ_PY_RUNS inputs for atheris

SHELL := /bin/bash
.SHELLFLAGS := -euo pipefail -c

PYTHON ?= python3
VENV := .venv
VPY := $(VENV)/bin/python
APT_PACKAGES := g++ clang pkg-config ccache libpcre2-dev libtbb-dev libabsl-dev libgtest-dev libbenchmark-dev libfmt-dev libsimdjson-dev zlib1g-dev libdeflate-dev libisal-dev

# The same sources are compiled by several builds with the same flags (the
# development venv and the three wheels build one release core each) and
# again at every run: meson puts ccache in front of the compiler when it is
# installed (the clang builds name it themselves). Meson writes paths relative
# to the build folder, so with the folder left out of the hash a wheel built
# in a temporary folder, or a clone elsewhere, finds what another compiled.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
CLANGXX = $(shell command -v ccache >/dev/null && echo "ccache clang++" || echo clang++)
# Rebuild the installed package when any of these change.
SOURCES := $(shell find src python -type f) meson.build meson.options pyproject.toml

# The interpreters the wheels are built for and tested on (pyenv or pythonX.Y).
WHEEL_PYTHONS ?= 3.11 3.12 3.13

.PHONY: test demo bench docs deps core-test asan-test tsan-test tsa-check py-test dev clean wheel wheel-test \
  fuzz fuzz-search fuzz-search-large fuzz-writer fuzz-xlsx

test: core-test asan-test tsan-test tsa-check py-test docs wheel-test

demo: $(VENV)/.installed
	cd examples && ../$(VPY) monthly_report.py

bench: $(VENV)/.installed build-core/.built
	$(VPY) bench/compare.py --json bench/results.json

# The documentation site: guides, the API reference generated from the type
# stubs, and the charts of bench/results.json. Warnings are errors.
docs: $(VENV)/.installed
	$(VPY) -m sphinx -b html -W --keep-going -q docs docs/_build/html

# Debian packages for the C++ side; `apt-get update` once, only when one is missing.
deps:
	@missing=""; for p in $(APT_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi

$(VENV)/bin/python:
	$(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install -q --upgrade pip

$(VENV)/.installed: $(VENV)/bin/python $(SOURCES) | deps
	$(VPY) -m pip install -q ".[test,bench,docs]"
	touch $@

build-core/.built: $(SOURCES) $(shell find tests/core bench -type f) | deps
	[ -d build-core ] || meson setup build-core -Dextension=false -Dtests=true
	meson compile -C build-core
	touch $@

core-test: build-core/.built
	meson test -C build-core --print-errorlogs

# The core suites once more under AddressSanitizer and UndefinedBehaviorSanitizer.
asan-test: | deps
	[ -d build-asan ] || meson setup build-asan -Dextension=false -Dtests=true \
	  -Dbuildtype=debug -Db_sanitize=address,undefined -Db_lundef=false
	meson compile -C build-asan
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 meson test -C build-asan --print-errorlogs

# The core suites once more under ThreadSanitizer. Debian's oneTBB is not
# instrumented, so in this build the pool runs its pieces on plain threads
# (see pool::detail::run_on_plain_threads); no suppressions are needed.
tsan-test: | deps
	[ -d build-tsan ] || meson setup build-tsan -Dextension=false -Dtests=true \
	  -Dbuildtype=debug -Db_sanitize=thread -Db_lundef=false
	meson compile -C build-tsan
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" meson test -C build-tsan --print-errorlogs

# The lock contracts (ABSL_GUARDED_BY and friends), checked by clang's
# thread-safety analysis over the core library and the bindings; the core
# suites are built too, so they stay buildable with clang. Compiled, not run.
tsa-check: | deps
	[ -d build-tsa ] || CXX="$(CLANGXX)" meson setup build-tsa -Dtests=true -Dbuildtype=debug \
	  -Doptimization=0 -Ddebug=false -Dcpp_args='-Wthread-safety -Werror'
	meson compile -C build-tsa

py-test: $(VENV)/.installed
	cd tests/python && ../../$(VPY) -m pytest -q -p no:cacheprovider .

# The sdist, and from it one wheel per interpreter, repaired by auditwheel.
wheel: dist/.built

dist/.built: $(SOURCES) tools/wheels.sh | deps
	tools/wheels.sh build $(WHEEL_PYTHONS)
	touch $@

# Each wheel installed in a fresh venv of its own interpreter, the Python
# suites run against it there.
wheel-test: dist/.built
	tools/wheels.sh test $(WHEEL_PYTHONS)

# A development build importable without installing: make dev BUILD=build-dev,
# then PYTHONPATH=build-dev/stage .venv/bin/python -m pytest tests/python
BUILD ?= build-dev
dev: | deps
	[ -d $(BUILD) ] || meson setup $(BUILD) -Dtests=false
	meson compile -C $(BUILD)
	tools/stage.sh $(BUILD)

# ---- fuzzing ---------------------------------------------------------------------------
# Each target runs its fuzzer for a time (or a number of inputs) and stops
# at the first failure, leaving the input that caused it in fuzz-out/;
# corpora grow in fuzz-out/<target>/ between runs. Targets compose: `make
# fuzz` runs them all. libFuzzer prints the inputs it ran at the end.
FUZZ_TIME ?= 600
FUZZ_RUNS ?= -1
FUZZ_LIMITS = -max_total_time=$(FUZZ_TIME) -runs=$(FUZZ_RUNS) -print_final_stats=1 -artifact_prefix=fuzz-out/
FUZZ_PY_RUNS ?= 20000
FUZZ_OPTIONS := UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ASAN_OPTIONS=detect_leaks=1

fuzz: fuzz-search fuzz-search-large fuzz-xlsx fuzz-writer

# The libFuzzer targets (fuzz/meson.build), built by clang with ASan and
# UBSan over a core compiled with coverage.
build-fuzz/.built: $(SOURCES) $(shell find fuzz -type f) | deps
	[ -d build-fuzz ] || CXX="$(CLANGXX)" meson setup build-fuzz -Dextension=false -Dtests=false \
	  -Dfuzz=true -Dbuildtype=debugoptimized -Db_sanitize=address,undefined -Db_lundef=false
	meson compile -C build-fuzz
	touch $@

# Every pattern search (prefilters, pool, snapshots) against PCRE2 on every
# cell: over small sheets, and over sheets large enough for the parallel scans.
fuzz-search fuzz-search-large: fuzz-search%: build-fuzz/.built
	mkdir -p fuzz-out/search$*
	$(FUZZ_OPTIONS) build-fuzz/fuzz/search_fuzzer$(subst -,_,$*) $(FUZZ_LIMITS) -max_len=256 \
	  -len_control=0 -dict=fuzz/search_fuzzer.dict fuzz-out/search$*

# The .xlsx reader (archive, workbook parts, sheet scanner in small windows),
# seeded from the shared corpus where there is one (read in place, never copied).
FUZZ_SEEDS := ../shared/corpus/xlsx
fuzz-xlsx: build-fuzz/.built
	mkdir -p fuzz-out/xlsx
	$(FUZZ_OPTIONS) build-fuzz/fuzz/xlsx_fuzz $(FUZZ_LIMITS) -rss_limit_mb=2560 -timeout=30 \
	  fuzz-out/xlsx $$([ -d $(FUZZ_SEEDS) ] && echo $(FUZZ_SEEDS))

# quillmoor.xlsx.write over mutated document texts: ValueError or a file.
fuzz-writer: $(VENV)/.installed
	mkdir -p fuzz-out/writer
	$(VPY) fuzz/xlsx_writer.py -runs=$(FUZZ_PY_RUNS) -max_len=8192 -artifact_prefix=fuzz-out/ \
	  fuzz-out/writer

clean:
	rm -rf build-core build-asan build-tsan build-tsa build-dev build-fuzz build-wheel dist docs/_build docs/_generated $(VENV) fuzz-out
