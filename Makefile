# The two set-up commands: `make run` starts the program, `make test` runs every test.
BUILD_DIR := build
JOBS := $(shell nproc)

.PHONY: deps configure build run test bench format format-check

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The program starts in run/, which git ignores, so its database, images and log stay there.
run: build
	mkdir -p run
	cd run && ../$(BUILD_DIR)/bin/vantrelle

test: build format-check
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# Every test again, built with ASan, LSan and UBSan in build-sanitize; any finding fails it.
.PHONY: test-sanitize
test-sanitize: deps
	bash scripts/test-sanitize.sh $(JOBS)

bench: build
	$(BUILD_DIR)/bench/job_bench

# The Debian package: $(BUILD_DIR)/vantrelle_<version>+deb<release>_<arch>.deb.
.PHONY: package
package: build
	cd $(BUILD_DIR) && cpack -G DEB

format-check: deps
	bash scripts/check-format.sh

format:
	bash scripts/check-format.sh --fix

# Each fuzz target runs for FUZZ_SECONDS on a copy of its seeds in build-fuzz, built with clang.
FUZZ_BUILD_DIR := build-fuzz
FUZZ_SECONDS ?= 60

.PHONY: fuzz

fuzz: deps
	cmake -S tests/fuzz -B $(FUZZ_BUILD_DIR) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS)
	bash tests/fuzz/run_fuzzers.sh $(FUZZ_BUILD_DIR) $(FUZZ_SECONDS)
