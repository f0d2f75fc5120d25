# Thin wrapper over CMake. `make run` and `make test` install missing Debian packages first.
BUILD ?= build
TYPE ?= Release
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps configure build run test bench asan clean

deps:
	@scripts/install-deps.sh

configure:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(TYPE) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Without ARGS: open the window when a display is there, else solve the example spot once
# (one DCFR configuration of the sweep mode) and print its convergence; with ARGS: run the
# program with them.
EXAMPLE ?= examples/srp-btn-bb-Ks7d2c.json
run: deps build
	@if [ -n "$(ARGS)" ]; then $(BUILD)/norvik $(ARGS); \
	elif [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ]; then $(BUILD)/norvik; \
	else NORVIK_SWEEP_LIMIT=1 $(BUILD)/norvik --dcfr-sweep $(EXAMPLE) --iters 200; fi

test: deps build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: deps build
	$(BUILD)/bench/norvik-bench $(ARGS)

# Address and undefined-behaviour sanitizers, in a build folder of their own.
asan:
	LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp $(MAKE) test BUILD=build-asan TYPE=Debug CMAKE_FLAGS="-DNORVIK_SANITIZE=ON -DNORVIK_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS_DEBUG='-O1 -g'"

debug:
	$(MAKE) build BUILD=build-debug TYPE=Debug

clean:
	rm -rf build build-asan build-debug
