# The two commands of the README: `make run` and `make test`. Each sets up everything it needs.
BUILD      ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS       ?= $(shell nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2)

.PHONY: all deps configure build run test check bench bench-large test-asan test-fuzz format clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/tonwart

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

bench: configure
	@cmake --build $(BUILD) -j $(JOBS) --target tonwart benchmarks
	$(BUILD)/bench/status_bench $(BUILD)/tonwart
	$(BUILD)/bench/scan_bench
	$(BUILD)/bench/normalize_bench
	$(BUILD)/bench/fingerprint_bench
	$(BUILD)/bench/duplicates_bench
	$(BUILD)/bench/keep_bench
	$(BUILD)/bench/proposals_bench
	$(BUILD)/bench/lookup_bench
	$(BUILD)/bench/language_bench
	$(BUILD)/bench/run_bench
	$(BUILD)/bench/load_bench $(BUILD)/tonwart

# A library of a million files (some twenty minutes, and some 30 GB of free disk for the generated
# libraries): the grouping at 100,000, 300,000 and 1,000,000 files with the duplicates view's first
# pages, every phase's memory over a million rows, and the rescan of 100,000 real files.
bench-large: configure
	@cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	$(BUILD)/bench/duplicates_bench 100000
	$(BUILD)/bench/duplicates_bench 300000
	$(BUILD)/bench/duplicates_bench 1000000
	$(BUILD)/bench/phases_bench 1000000
	$(BUILD)/bench/scan_bench 100000 --no-library

test-asan: deps
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTONWART_SANITIZE=ON >/dev/null
	@cmake --build build-asan -j $(JOBS)
	cd build-asan && LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp ctest --output-on-failure -j $(JOBS) --timeout 900

# libFuzzer targets (fuzz/), built with clang in their own folder: replays the committed seeds and
# regression inputs, then fuzzes each target for FUZZ_SECONDS (default 60). Not part of `make test`.
test-fuzz:
	@scripts/install-deps fuzz
	@CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DTONWART_FUZZ=ON -DTONWART_TESTS=OFF \
		-DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build build-fuzz -j $(JOBS) --target fuzzers
	fuzz/run.sh build-fuzz

SOURCES = $(shell find src tests bench fuzz -name '*.cpp' -o -name '*.h')

format:
	@clang-format -i $(SOURCES)

# The house rules a compiler does not check: every file as `make format` leaves it, the static
# checks of .clang-tidy on src/ (reserved names, plain bug patterns, function size; the window
# variants, of which only one is built, are left out), and the lint of the page's scripts and the
# browser tests (eslint.config.mjs). Needs the build for the compile commands and the generated
# sources.
check: build
	@clang-format --dry-run --Werror $(SOURCES)
	@find src -name '*.cpp' ! -name 'window_gtk.cpp' ! -name 'window_none.cpp' | xargs -P $(JOBS) -n 4 clang-tidy -p $(BUILD) --quiet
	@node_modules/.bin/eslint --max-warnings 0 tonwart/web tests/e2e

clean:
	rm -rf $(BUILD) build-asan build-fuzz
