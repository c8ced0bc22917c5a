# Top-level entry points. Every target first installs what is missing.
#   make           build the host tree (firmware + sim + tests) and the target image
#   make run       build and start the printer simulator on this terminal
#   make test      build everything and run all tests (parts of them: README, "Parts of the suite")
#   make firmware  build the target image only (build/target/firmware.{elf,bin,hex,map})
#   make sanitize  build the host tree with AddressSanitizer + UBSan and run all tests
#   make test32    build the host tree for 32-bit x86 (`long` 32 bits, as on the chip)
#                  and run all tests
#   make fuzz      build the libFuzzer targets (clang) and run each for FUZZ_SECONDS
#   make demo      an owner's session at the panel, headless: screens and toolpath as
#                  pictures in build/demo/
#   make bench     Cortex-M3 instruction counts under qemu, host benchmarks, simulator speed
#                  (printed and written to docs/performance.md)
JOBS ?= $(shell nproc)
HOST_DIR := build/host
TARGET_DIR := build/target
ASAN_DIR := build/asan
HOST32_DIR := build/host32
FUZZ_DIR := build/fuzz
FUZZ_SECONDS ?= 600
# CI runs a fixed number of inputs from a fixed seed, so its result repeats:
#   make fuzz FUZZ_LIMIT="-runs=400 -seed=1"
FUZZ_LIMIT ?= -max_total_time=$(FUZZ_SECONDS)
SIM_ARGS ?=
# WERROR=ON: compiler warnings are errors in every tree (CI sets it).
WERROR ?= OFF

.PHONY: all deps host target firmware run demo test test32 sanitize fuzz bench clean

all: host target

deps:
	@bash scripts/install-deps.sh

host: deps
	@cmake -S . -B $(HOST_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWERROR=$(WERROR) >/dev/null
	@cmake --build $(HOST_DIR) -j $(JOBS)

target: deps
	@cmake -S . -B $(TARGET_DIR) -DCMAKE_BUILD_TYPE=MinSizeRel -DWERROR=$(WERROR) \
	    -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/arm-none-eabi.cmake >/dev/null
	@cmake --build $(TARGET_DIR) -j $(JOBS)

firmware: target

run: host
	@$(HOST_DIR)/sim/printer-sim $(SIM_ARGS)

demo: host
	@tools/demo/run

# Every test carries one of the four labels of tests/CMakeLists.txt.
test: all
	@cd $(HOST_DIR) && ctest -j $(JOBS) --output-on-failure --timeout 300
	@cd $(HOST_DIR) && unlabelled=$$(ctest -N -LE '^(unit|scenario|exhaustive|target)$$' | grep 'Test *#' || true); \
	    if [ -n "$$unlabelled" ]; then echo "tests without a label (tests/CMakeLists.txt):"; echo "$$unlabelled"; exit 1; fi

sanitize: deps
	@cmake -S . -B $(ASAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON -DWERROR=$(WERROR) >/dev/null
	@cmake --build $(ASAN_DIR) -j $(JOBS)
	@cd $(ASAN_DIR) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	    ctest -j $(JOBS) --output-on-failure --timeout 600

test32: deps
	@cmake -S . -B $(HOST32_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHOST32=ON -DWERROR=$(WERROR) >/dev/null
	@cmake --build $(HOST32_DIR) -j $(JOBS)
	@cd $(HOST32_DIR) && ctest -j $(JOBS) --output-on-failure --timeout 300

# New inputs a run finds go to build/fuzz/found/*; the committed seed corpora stay as they are.
fuzz: deps
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFUZZ=ON -DWERROR=$(WERROR) >/dev/null
	@cmake --build $(FUZZ_DIR) -j $(JOBS)
	@for t in serial settings card; do \
	    mkdir -p $(FUZZ_DIR)/found/$$t $(FUZZ_DIR)/artifacts; \
	    echo "fuzz_$$t: $(FUZZ_LIMIT)"; \
	    $(FUZZ_DIR)/fuzz/fuzz_$$t $(FUZZ_LIMIT) -timeout=120 -rss_limit_mb=4096 \
	        -artifact_prefix=$(FUZZ_DIR)/artifacts/ -print_final_stats=1 \
	        $(FUZZ_DIR)/found/$$t fuzz/corpus/$$t > $(FUZZ_DIR)/fuzz_$$t.log 2>&1; \
	    status=$$?; tail -n 12 $(FUZZ_DIR)/fuzz_$$t.log; [ $$status -eq 0 ] || exit 1; \
	done

bench: host
	@python3 bench/m3/report.py --root . --host-build $(HOST_DIR) --out docs/performance.md

clean:
	rm -rf build
