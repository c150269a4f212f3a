# Developer and CI entry points. `make test` is what CI runs.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD ?= build/release
ASAN_BUILD ?= build/sanitize
VENV := .venv
PY := $(VENV)/bin/python

.PHONY: bootstrap build cpp-test sanitize module numpy1-test py-test test demo bench clean

bootstrap:
	@scripts/bootstrap.sh

build: bootstrap
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESRA_BUILD_TESTS=ON > /dev/null
	@cmake --build $(BUILD) -j $(JOBS)

cpp-test: build
	@ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

# The C++ tests once more under AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize: bootstrap
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESRA_SANITIZE=ON -DKESRA_BUILD_TESTS=ON > /dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir $(ASAN_BUILD) -j $(JOBS) --output-on-failure

# The Python extension, built as a wheel against the NumPy 2 headers and
# installed into .venv. The same wheel is tested once more under NumPy 1.26,
# where NumPy 1.26 has a build for .venv's CPython (3.12 at most); NumPy is never
# built from source.
WHEEL_DIR := build/wheel
NP1_VENV := .venv-np1

module: bootstrap
	@rm -rf $(WHEEL_DIR)
	@CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PY) -m pip wheel -q --no-build-isolation --no-deps -w $(WHEEL_DIR) .
	@$(PY) -m pip install -q --no-deps --force-reinstall $(WHEEL_DIR)/kesra-*.whl

# The wheel of the last `make module` under NumPy 1.26, in .venv-np1, which
# follows .venv's interpreter: it is made again when another one made it.
numpy1-test:
	@scripts/numpy1_venv.sh $(NP1_VENV) $(PY)
	@$(NP1_VENV)/bin/python -m pip install -q --no-deps --force-reinstall $(WHEEL_DIR)/kesra-*.whl
	@$(NP1_VENV)/bin/python -m pytest -q tests/python

# Then once more under CPython 3.13 with NumPy 2, from a wheel built by that
# interpreter, where one is found (scripts/second_python_suite.sh).
py-test: module
	@$(PY) -m pytest -q tests/python
	@if $(PY) -c 'import sys; raise SystemExit(sys.version_info[:2] > (3, 12))'; then \
	  $(MAKE) --no-print-directory numpy1-test; \
	else \
	  echo "make: no run under NumPy 1.26, which has no build for CPython $$($(PY) -c 'import sys; print("%d.%d" % sys.version_info[:2])')"; \
	fi
	@JOBS=$(JOBS) scripts/second_python_suite.sh

demo: module
	@$(PY) examples/demo.py

test: cpp-test sanitize py-test

# Times kesra against the libraries users would pick instead; report in bench/results/.
# BENCH_ARGS="--quick" makes a small smoke run.
bench: module
	@bench/setup.sh
	@KESRA_BENCH_FROM_MAKE=1 $(PY) -m bench.runner $(BENCH_ARGS)

clean:
	rm -rf build
