# Entry points. Every target installs what it needs first (scripts/setup.sh
# does nothing when all packages are present).
JOBS ?= $(shell nproc)
BUILD := build/default
TARGET_BUILD := build/mips

.PHONY: all setup build test test-host test-asan test-target fuzz-short run bench format clean

all: build

setup:
	bash scripts/setup.sh

build: setup
	cmake --preset default >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

test-host: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

# The library for the embedded target (MIPS R3000), its unit tests under qemu-mipsel.
test-target: setup
	cmake --preset mips >/dev/null
	cmake --build $(TARGET_BUILD) -j $(JOBS)
	ctest --test-dir $(TARGET_BUILD) -j $(JOBS) --output-on-failure

test: test-host test-target
	@echo "make test: all suites passed"

run: build
	bash scripts/run-example.sh

bench: setup
	cmake --preset bench >/dev/null
	cmake --build build/bench -j $(JOBS)
	bash bench/run.sh

format:
	git ls-files '*.cpp' '*.h' '*.c' | xargs clang-format -i

clean:
	rm -rf build out
