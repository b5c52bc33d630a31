# `make run` and `make test` do all set-up on a fresh Debian machine.
BUILD ?= build
ASAN_BUILD ?= build-asan
POSIX_BUILD ?= build-posix
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
PREFIX ?= /usr/local

.PHONY: deps build run install package test test-posix test-asan bench fuzz format lint clean

deps:
	@scripts/install-deps.sh build

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/vantorel

# `sudo make install`; DESTDIR=/some/root stages the files there instead.
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix $(PREFIX)

# $(BUILD)/vantorel_<version>_amd64.deb, made from the same install rules.
package: build
	@scripts/install-deps.sh package
	cd $(BUILD) && cpack

test:
	@scripts/install-deps.sh test
	@scripts/lint.sh
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTOREL_BUILD_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	tests/run-fuzz.sh $(or $(FUZZ_TEST_SECONDS),15) $(BUILD)-fuzz

# The core layers again over the portable POSIX layer in place of the Linux one (posix_spawn,
# fcntl locks, no pidfd): proof that they build and pass on another operating-system layer.
# The core tests only: the desktop side exists in the Linux layer alone.
test-posix:
	@scripts/install-deps.sh test
	@cmake -S . -B $(POSIX_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTOREL_PLATFORM=posix \
	    -DVANTOREL_BUILD_APP=OFF -DVANTOREL_BUILD_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(POSIX_BUILD) -j $(JOBS)
	cd $(POSIX_BUILD) && ctest --output-on-failure -j $(JOBS) -L core

# The test suite again, built with AddressSanitizer and UndefinedBehaviorSanitizer. Asio's
# recycling allocator frees through a different operator than it allocated with, on purpose.
test-asan:
	@scripts/install-deps.sh test
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVANTOREL_SANITIZE=ON \
	    -DVANTOREL_BUILD_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=alloc_dealloc_mismatch=0 ctest --output-on-failure -j $(JOBS)

bench:
	@scripts/install-deps.sh bench
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTOREL_BUILD_BENCH=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)
	bench/run.sh $(BUILD)
	bench/http-throughput.sh $(BUILD)
	bench/ask-memory.sh $(BUILD)
	bench/tray-memory.sh $(BUILD)
	bench/warm-spare.sh $(BUILD)

# FUZZ_SECONDS per target (default 60).
fuzz:
	@scripts/install-deps.sh test
	tests/run-fuzz.sh $(or $(FUZZ_SECONDS),60)

format:
	find src tests bench -name '*.cpp' -o -name '*.h' | xargs clang-format -i

# Formatting and the naming style (clang-tidy reads every file: a few minutes on two cores).
lint:
	@scripts/install-deps.sh test
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTOREL_BUILD_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)
	scripts/lint.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(POSIX_BUILD) $(BUILD)-fuzz build-fuzz
