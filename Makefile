# Entry points: `make run` (set up, build the two programs, run the self-check),
# `make test` (set up, build everything the tests need, ctest) and `make bench`.
# Each builds only what it runs.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: setup configure build build-tests run test test-asan test-tsan bench fuzz clean

setup:
	@sh scripts/setup.sh

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

configure: setup $(BUILD)/CMakeCache.txt

# The command line and the self-check only.
build: configure
	cmake --build $(BUILD) -j $(JOBS) --target lirn-cli lirn-selfcheck

# Everything ctest runs: the programs and the test programs (benchmarks excluded).
build-tests: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/lirn-selfcheck

test: build-tests
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: setup
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DLIRN_SANITIZE=address,undefined
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
		ctest --output-on-failure -j $(JOBS)

test-tsan: setup
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLIRN_SANITIZE=thread
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp ctest --output-on-failure -j $(JOBS)

bench: configure
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	@for b in $(BUILD)/bench_*; do [ -x $$b ] && $$b; done

fuzz: setup
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLIRN_FUZZ=ON \
		-DLIRN_SANITIZE=address,undefined,fuzzer-no-link -DBUILD_TESTING=OFF
	cmake --build build-fuzz -j $(JOBS)

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz
