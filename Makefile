# Entry points. Every target installs what it needs first (scripts/setup.sh
# does nothing when all packages are present).
JOBS ?= $(shell nproc)
BUILD := build/default
TARGET_BUILD := build/mips

.PHONY: all setup build test test-host test-asan test-target fuzz-short run bench bench-target format clean

all: build

setup:
	bash scripts/setup.sh

build: setup
	cmake --preset default >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

test-host: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

# The library for the embedded target (MIPS R3000), its unit tests under qemu-mipsel,
# and its renders compared with the host command's (hence the host build first).
test-target: build
	cmake --preset mips >/dev/null
	cmake --build $(TARGET_BUILD) -j $(JOBS)
	ctest --test-dir $(TARGET_BUILD) -j $(JOBS) --output-on-failure

# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: setup
	cmake --preset asan >/dev/null
	cmake --build build/asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir build/asan -j $(JOBS) --output-on-failure

# A bounded run of every fuzz target (FUZZ_SECONDS each, side by side).
FUZZ_SECONDS ?= 60
fuzz-short: setup
	cmake --preset fuzz >/dev/null
	cmake --build build/fuzz -j $(JOBS)
	bash fuzz/run.sh $(FUZZ_SECONDS)

test: test-host test-target test-asan fuzz-short
	@echo "make test: all suites passed"

run: build
	bash scripts/run-example.sh

bench: setup bench-target
	cmake --preset bench >/dev/null
	cmake --build build/bench -j $(JOBS)
	bash bench/run.sh

# MIPS I instruction counts on the embedded target (qemu-mipsel and a TCG plugin),
# code size and stack depth, against their goals.
bench-target: build
	cmake --preset mips >/dev/null
	cmake --build $(TARGET_BUILD) -j $(JOBS)
	bash bench/target-count.sh $(BUILD) $(TARGET_BUILD)

format:
	git ls-files '*.cpp' '*.h' '*.c' | xargs clang-format -i

clean:
	rm -rf build out
