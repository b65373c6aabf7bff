# The two set-up commands: `make run` builds the program alone and starts it, `make test` builds
# everything and runs every test.
BUILD_DIR := build
JOBS := $(shell nproc)
# Arguments for the program that `make run` starts, as in `make run RUN_ARGS=--version`.
RUN_ARGS :=

.PHONY: deps configure build program run test quick-test tidy bench format format-check

# Each step leaves a stamp in the build folder and runs again only when what it depends on is
# newer: the dependency script when it or the system's package list changed, the configure step
# when the packages or this file did. Changes to the CMake files need no stamp: the build itself
# configures again when one of them changed.
STAMPS := $(BUILD_DIR)/stamps
DPKG_STATUS := $(wildcard /var/lib/dpkg/status)
CONFIGURE := cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo

$(STAMPS)/deps-program $(STAMPS)/deps-all: $(STAMPS)/deps-%: scripts/install-deps.sh $(DPKG_STATUS)
	bash scripts/install-deps.sh $*
	mkdir -p $(STAMPS) && touch $@

# The developer's build: the tests on, and warnings as errors.
$(STAMPS)/configured-all: $(STAMPS)/deps-all Makefile
	$(CONFIGURE) -DBUILD_TESTING=ON -DVANTRELLE_WERROR=ON
	touch $@

# The user's build: without the tests, and so without their tools, unless this folder was
# already configured with them, as a developer's is.
$(STAMPS)/configured-program: $(STAMPS)/deps-program Makefile
	if [ -f $(BUILD_DIR)/CMakeCache.txt ]; then $(CONFIGURE); else $(CONFIGURE) -DBUILD_TESTING=OFF; fi
	touch $@

deps: $(STAMPS)/deps-all

configure: $(STAMPS)/configured-all

build: $(STAMPS)/configured-all
	cmake --build $(BUILD_DIR) -j $(JOBS)

program: $(STAMPS)/configured-program
	cmake --build $(BUILD_DIR) -j $(JOBS) --target vantrelle

# The program starts in run/, which git ignores, so its database, images and log stay there.
run: program
	mkdir -p run
	cd run && ../$(BUILD_DIR)/bin/vantrelle $(RUN_ARGS)

test: build format-check
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# The quick tier, every test not labelled slow, while working on the code; `make test` runs them all.
quick-test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) -LE slow

# clang-tidy's checks (.clang-tidy) over the program's own files; `make test` runs them as a test.
tidy: build
	bash scripts/run-clang-tidy.sh $(BUILD_DIR) $(JOBS)

# Every test again, built with ASan, LSan and UBSan in build-sanitize; any finding fails it.
.PHONY: test-sanitize
test-sanitize: deps
	bash scripts/test-sanitize.sh $(JOBS)

bench: build
	$(BUILD_DIR)/bench/job_bench

# The Debian package, built as a packager builds it: in a folder of its own, without the tests
# and without warnings as errors: $(PACKAGE_BUILD_DIR)/vantrelle_<version>+deb<release>_<arch>.deb.
PACKAGE_BUILD_DIR := build-package
.PHONY: package
package: deps
	cmake -S . -B $(PACKAGE_BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DVANTRELLE_WERROR=OFF
	cmake --build $(PACKAGE_BUILD_DIR) -j $(JOBS)
	cd $(PACKAGE_BUILD_DIR) && cpack -G DEB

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
