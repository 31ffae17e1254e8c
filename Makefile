# Entry points: `make` builds, `make test` builds and runs every test, `make run` starts the
# server in run/. See README.md.

BUILD_DIR    ?= build
SANITIZE_DIR ?= build-sanitize
FUZZ_DIR     ?= build-fuzz
FUZZ_TIME    ?= 60
JOBS         ?= $(shell nproc)
ARGS         ?=

.PHONY: all setup build test run test-sanitize fuzz clean bench bench-server bench-master bench-web \
        bench-parallel bench-compile

all: build

setup:
	@sh tools/setup.sh

$(BUILD_DIR)/build.ninja: | setup
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: setup $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

run: build
	mkdir -p run
	cp $(BUILD_DIR)/blobverse64.so run/
	cd run && ../$(BUILD_DIR)/blobverse $(ARGS)

# The same tests against an AddressSanitizer + UndefinedBehaviorSanitizer build made with
# clang (the main build uses the default compiler, so both stay warning-clean).
$(SANITIZE_DIR)/build.ninja: | setup
	CXX=clang++ CC=clang cmake -S . -B $(SANITIZE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	    -DORIEL_SANITIZE=ON

test-sanitize: setup $(SANITIZE_DIR)/build.ninja
	cmake --build $(SANITIZE_DIR) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	    ctest --test-dir $(SANITIZE_DIR) --output-on-failure -j $(JOBS)

# Every fuzz target runs for FUZZ_TIME seconds from its seed corpus under tests/fuzz/corpus,
# printing its progress every 10 seconds; CI runs them briefly (FUZZ_TIME=5).
$(FUZZ_DIR)/build.ninja: | setup
	CXX=clang++ CC=clang cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DORIEL_FUZZ=ON

fuzz: setup $(FUZZ_DIR)/build.ninja
	cmake --build $(FUZZ_DIR) --target fuzz_targets -j $(JOBS)
	sh tools/run_fuzz.sh $(FUZZ_DIR)/fuzz $(FUZZ_TIME)

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) $(FUZZ_DIR)

# Benchmarks against Lua 5.4 and LuaJIT: a Release build of the runner in build-release/, then
# every bench/oriel/NAME.orl, under machine code and under the interpreter, with bench/lua/NAME.lua
# run alternately (bench/run_bench.py). Options pass through BENCH_ARGS, e.g.
# BENCH_ARGS="--baseline old/oriel --runs 3 fib sha256".
BENCH_ARGS ?=

# Configures the Release build in build-release/ once and builds one target of it.
define release_build
	test -f build-release/build.ninja || \
	    cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build build-release --target $(1) -j $(JOBS)
endef

bench: setup
	@sh bench/setup.sh
	$(call release_build,oriel)
	/usr/bin/python3 bench/run_bench.py --oriel build-release/oriel $(BENCH_ARGS)

# Loading a 100000-line script with each engine: the time per 1000 lines of compilation and of
# translation (bench/compile_speed.cpp), on the Release build.
bench-compile: setup
	$(call release_build,compile_speed)
	build-release/bench/compile_speed

# A parallel loop over 10 million elements against the same loop run sequentially, on the
# Release build of the runner (bench/compute/parallel_loop.orl prints both times and the
# speed-up).
bench-parallel: setup
	$(call release_build,oriel)
	build-release/oriel bench/compute/parallel_loop.orl

# The game server under load: a Release build of the server, then 50, 200 and 500 bots with one
# observing player each (bench/server_bench.py); options through BENCH_SERVER_ARGS, e.g.
# BENCH_SERVER_ARGS="--bots 100 --periods 6".
BENCH_SERVER_ARGS ?=

bench-server: setup
	$(call release_build,blobverse)
	/usr/bin/python3 bench/server_bench.py --server build-release/blobverse $(BENCH_SERVER_ARGS)

# Client-info requests per second of one master server asked by concurrent game servers
# (bench/master_bench.py); options through BENCH_MASTER_ARGS, e.g. "--servers 8 --workers 4".
BENCH_MASTER_ARGS ?=

bench-master: setup
	$(call release_build,blobverse-master)
	/usr/bin/python3 bench/master_bench.py --master build-release/blobverse-master $(BENCH_MASTER_ARGS)

# The web client's drawing speed in headless Chromium: frames per second, frame interval and
# frame work p50/p99 with 500 cells and 2000 pellets in view (bench/web_client_bench.py);
# options through BENCH_WEB_ARGS, e.g. BENCH_WEB_ARGS="--cells 1000 --seconds 20".
BENCH_WEB_ARGS ?=

bench-web: build
	/usr/bin/python3 bench/web_client_bench.py --server $(BUILD_DIR)/blobverse $(BENCH_WEB_ARGS)
