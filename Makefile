# Every target installs what it needs by itself (Debian packages, the free-threaded CPython, the
# test-only Python packages), caching the slow parts under $(CORVALE_CACHE).
#
#   make demo     build everything and run examples/demo.py
#   make test     build everything and run every test (engine tests, then Python tests)
#   make fuzz     run every fuzz target for FUZZ_SECONDS seconds
#   make bench    run the benchmarks
#   make sanitize engine tests and every Python test against an ASan + UBSan build (CI runs it)
#   make tsan     the thread tests against a ThreadSanitizer build
#
# PYTHON=/path/to/python3.13t builds against your own free-threaded interpreter instead.

PYTHON ?=
VENV := .venv
BUILD := build
FUZZ_BUILD := build-fuzz
BENCH_BUILD := build-bench
ASAN_BUILD := build-asan
TSAN_BUILD := build-tsan
FUZZ_SECONDS ?= 60
JOBS ?= $(shell nproc)
VPY := $(CURDIR)/$(VENV)/bin/python
PYTEST_ARGS ?= $(if $(CI),-v -ra,-q)

.PHONY: all deps venv build test test-engine test-python demo fuzz fuzz-build bench bench-configure \
        check-install ci clean sanitize tsan

all: build

deps:
	@tools/deps.sh

venv: deps
	@tools/python.sh $(VENV) $(PYTHON)

$(BUILD)/build.ninja: | venv
	cmake -S . -B $(BUILD) -G Ninja -DPython_EXECUTABLE=$(VPY)

build: venv $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)
	@$(VPY) tools/link_venv.py $(CURDIR)/$(BUILD)/python

test-engine: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) $(if $(CI),,--progress)

test-python: build
	$(VPY) -P -X faulthandler -m pytest $(PYTEST_ARGS) tests/python

test: test-engine test-python

demo: build
	$(VPY) -P examples/demo.py

$(FUZZ_BUILD)/build.ninja: | deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCORVALE_FUZZ=ON -DCORVALE_MODULE=OFF -DCORVALE_TESTS=OFF

fuzz-build: deps $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

fuzz: fuzz-build
	tools/run_fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# Configured on every run: llhttp (a benchmark-only peer) lives in the cache, which may have
# been emptied since.
bench-configure: venv
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVALE_BENCH=ON \
	  -DCORVALE_TESTS=OFF -DPython_EXECUTABLE=$(VPY) -DCORVALE_LLHTTP_DIR=$$(tools/llhttp.sh) >/dev/null

bench: bench-configure
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	tools/run_bench.sh $(BENCH_BUILD) $(VPY)

# Sanitizer builds: clang, the engine on the system allocator (as the fuzz build), the module
# loaded into the regular interpreter with the sanitizer runtime preloaded (tools/run_sanitized.sh).
$(ASAN_BUILD)/build.ninja: | venv
	CC=clang CXX=clang++ cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCORVALE_SANITIZE=ON -DPython_EXECUTABLE=$(VPY)

sanitize: venv $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	JOBS=$(JOBS) tools/run_sanitized.sh asan $(ASAN_BUILD) $(VPY)

$(TSAN_BUILD)/build.ninja: | venv
	CC=clang CXX=clang++ cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCORVALE_TSAN=ON -DCORVALE_TESTS=OFF -DPython_EXECUTABLE=$(VPY)

tsan: venv $(TSAN_BUILD)/build.ninja
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	tools/run_sanitized.sh tsan $(TSAN_BUILD) $(VPY)

# Builds the module the way a user's `pip install .` does (scikit-build-core driving CMake) into
# a throw-away environment and imports it there.
check-install: venv
	tools/check_install.sh $(VPY)

ci: test check-install sanitize
	$(MAKE) fuzz FUZZ_SECONDS=$(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD) $(BENCH_BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(VENV)
