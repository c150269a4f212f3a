# Developer and CI entry points. `make test` is what CI runs.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD ?= build/release
ASAN_BUILD ?= build/sanitize
VENV := .venv
PY := $(VENV)/bin/python

.PHONY: bootstrap build cpp-test sanitize module py-test test demo bench clean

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

test: cpp-test sanitize

clean:
	rm -rf build
