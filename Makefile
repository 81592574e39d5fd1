# Entry points. Every target installs what it needs first (scripts/setup.sh
# does nothing when all packages are present).
JOBS ?= $(shell nproc)
BUILD := build/default
TARGET_BUILD := build/mips

.PHONY: all setup setup-run build build-host test test-host test-asan test-target fuzz-short \
	run bench bench-target format clean package test-package check

all: build

setup:
	bash scripts/setup.sh

# `make run` needs only the host build: no cross toolchain, qemu, clang or valgrind.
setup-run:
	bash scripts/setup.sh core host

build-host:
	cmake --preset default >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

build: setup
	$(MAKE) --no-print-directory build-host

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

# A bounded run of every fuzz target (FUZZ_SECONDS each), as many side by side
# as there are cores (JOBS).
FUZZ_SECONDS ?= 60
fuzz-short: setup
	cmake --preset fuzz >/dev/null
	cmake --build build/fuzz -j $(JOBS)
	FUZZ_JOBS=$(JOBS) bash fuzz/run.sh $(FUZZ_SECONDS)

# Debian packages from a plain Release build, the way a packager builds it:
# no preset, so warnings are not errors. The suite has run on the same sources
# in test-host; the packages' own test is test-package.
package: setup
	cmake -S . -B build/package -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
	  -DKELVORA_TESTS=OFF >/dev/null
	cmake --build build/package -j $(JOBS)
	cd build/package && cpack >/dev/null && ls *.deb

# Checks the packages, unpacks them into a temporary root (nothing is installed
# on this machine), builds clients against that root and runs them there.
test-package: package
	bash scripts/package-test.sh

test: check test-host test-target test-asan fuzz-short test-package
	@echo "make test: all suites passed"

run: setup-run
	$(MAKE) --no-print-directory build-host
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

# The house rules: clang-format over every source; the small clang-tidy set
# of .clang-tidy over the library, the host code, the tests and the fuzz
# targets (whose compile commands come from the fuzz preset, configured only);
# and the core compiled as the target compiles it, as one translation unit, so
# that two files' helpers of one name clash here rather than in the target run.
check: build
	git ls-files '*.cpp' '*.h' '*.c' | xargs clang-format --dry-run -Werror
	cmake -S . -B build/unity -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVORA_WERROR=ON \
	  -DKELVORA_CORE_ONLY=ON -DKELVORA_TESTS=OFF -DKELVORA_CORE_UNITY=ON >/dev/null
	cmake --build build/unity -j $(JOBS) >/dev/null
	cmake --preset fuzz >/dev/null
	run-clang-tidy -quiet -p $(BUILD) -j $(JOBS) -extra-arg=-Wno-unknown-warning-option "$(CURDIR)/(frame|midi|song|platform|host|cli|tests)/" >build/clang-tidy.log 2>&1 \
	  || { grep -E "(warning|error):" build/clang-tidy.log; exit 1; }
	run-clang-tidy -quiet -p build/fuzz -j $(JOBS) -extra-arg=-Wno-unknown-warning-option "$(CURDIR)/fuzz/" >build/clang-tidy-fuzz.log 2>&1 \
	  || { grep -E "(warning|error):" build/clang-tidy-fuzz.log; exit 1; }
	@echo "make check: formatting and clang-tidy clean"
