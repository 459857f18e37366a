# The two commands a newcomer needs: `make run` and `make test`. Both set up first.
BUILD ?= build
JOBS ?= $(shell nproc)
# The C++ tests mostly wait (sandboxes starting, servers, desktops) and are written to pass on a
# machine busy at several times its cores: on fewer than four cores, four still run at once.
TEST_JOBS ?= $(shell n=$$(nproc); [ $$n -lt 4 ] && echo 4 || echo $$n)
# The checking build: one folder, compiled once with clang under ASan+UBSan and the fuzzers'
# coverage, holds both the C++ tests that run under the sanitizers and the libFuzzer targets.
SAN_BUILD ?= build-check
FUZZ_SECONDS ?= 20
# make test runs the modules that take outside input (files, the bridge, the local API, model
# streams, web pages, tool calls, command lines) under the sanitizers; test-asan runs everything.
ASAN_TESTS ?= json bridge core settings chats projects llm_client proxy tokenizer native_tools untrusted \
  webfetch net util platform vault i18n code_tools shell_read diff ollama_images
CHECK_CC ?= clang-16
CHECK_CXX ?= clang++-16
# -O1 with line tables only: the sanitizers need little optimisation and no full debug info.
CHECK_FLAGS = -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELK_BENCHMARKS=OFF \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1"
# Leaks inside the desktop libraries (GTK, WebKit, GLib, fontconfig, ...) are theirs, not ours.
SAN_ENV = ASAN_OPTIONS=detect_leaks=1:handle_segv=0:handle_abort=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:allow_user_segv_handler=1:detect_stack_use_after_return=0 \
  LSAN_OPTIONS=suppressions=$(CURDIR)/cmake/lsan.supp:print_suppressions=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

space := $(empty) $(empty)

.PHONY: all setup configure build program check-deps run test test-root test-cpp test-frontend test-sanitize test-asan sanitizer-build test-asan-input test-fuzz clean

all: build

setup:
	@bash scripts/install-deps

# One build folder makes both programs from the same objects: build/velk, the program users run,
# which takes no test hook and no trusted value from its environment, and build/velk-testing, the
# same libraries with the test hooks on, which the process and end-to-end tests start.
$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja

configure: $(BUILD)/build.ninja

frontend-build:
	@if [ -f frontend/package.json ]; then cd frontend && npm run --silent build; fi

build: setup configure
	@if [ -f frontend/package.json ]; then $(MAKE) --no-print-directory frontend-build; fi
	cmake --build $(BUILD) -j $(JOBS)

# The program alone, as users run it: no test is built.
program: setup configure
	@if [ -f frontend/package.json ]; then $(MAKE) --no-print-directory frontend-build; fi
	cmake --build $(BUILD) -j $(JOBS) --target velk

run: program
	./$(BUILD)/velk

# The tests' Debian sandbox root, built from Debian's archive once per machine into the root cache
# (VELK_TEST_ROOT_CACHE, else /var/cache/velk-test): minutes where the cache is empty, with each
# step shown as it comes and no limit but the build's own. ctest's provision_root then finds it.
test-root: setup configure
	cmake --build $(BUILD) -j $(JOBS) --target provision_root_test
	@VELK_TEST_LIMIT=0 VELK_TEST_LIVE=1 cmake/run-isolated $(BUILD)/src/provision/provision_root_test

# ctest starts the entries it knows to be long first; a fresh build folder learns them from
# cmake/test-costs.txt.
COSTS = $(BUILD)/Testing/Temporary/CTestCostData.txt
test-cpp:
	@[ -f $(COSTS) ] || { mkdir -p $(dir $(COSTS)) && \
	  { grep -v '^#' cmake/test-costs.txt | awk '{print $$1, 1, $$2}'; echo ---; } > $(COSTS); }
	cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS)

test-frontend:
	@if [ -f frontend/package.json ]; then cd frontend && npm test --silent; fi

# Every header the build read, every library the program links and every program it runs comes
# from a package that scripts/install-deps names or pulls in (a hand-installed one fails here).
check-deps: build
	scripts/check-deps --build $(BUILD)

# Each stage says how long it took; the times are listed again at the end. The sandbox root (many
# minutes with an empty cache, mostly the package manager's single-threaded steps) is built beside
# the compile, and the checking build compiles while it finishes; a run that fails ends it.
STAGE = VELK_STAGE_RECORD=$(BUILD)/test-stages.txt scripts/stage
test:
	@rm -f $(BUILD)/test-stages.txt
	@trap 'scripts/root-beside stop $(BUILD)' EXIT; trap 'exit 143' INT TERM; set -e; \
	$(STAGE) "set-up and build" sh -c '$(MAKE) --no-print-directory setup configure && \
	  cmake --build $(BUILD) -j $(JOBS) --target provision_root_test && \
	  scripts/root-beside start $(BUILD) && $(MAKE) --no-print-directory build'; \
	$(STAGE) "set-up check" scripts/check-deps --build $(BUILD); \
	$(STAGE) "test-code check" sh -c 'scripts/check-test-headers --build $(BUILD) && scripts/check-test-hooks --build $(BUILD) && scripts/check-close-on-exec --build $(BUILD) && scripts/check-reach --build $(BUILD)'; \
	$(STAGE) "sanitizer build" $(MAKE) --no-print-directory sanitizer-build; \
	$(STAGE) "sandbox root" scripts/root-beside wait $(BUILD); \
	$(STAGE) "C++ tests" $(MAKE) --no-print-directory test-cpp; \
	$(STAGE) "front end tests" $(MAKE) --no-print-directory test-frontend; \
	$(STAGE) "sanitizer tests" $(MAKE) --no-print-directory test-asan-input; \
	$(STAGE) "fuzzers" $(MAKE) --no-print-directory test-fuzz; \
	echo "make test passed; its stages:"; cat $(BUILD)/test-stages.txt

# ctest under the sanitizers, then the fuzzers briefly. Builds only what the tests need (no
# benchmarks); ccache keeps repeated runs short.
test-sanitize: test-asan test-fuzz

$(SAN_BUILD)/build.ninja:
	CC=$(CHECK_CC) CXX=$(CHECK_CXX) cmake -S . -B $(SAN_BUILD) -G Ninja -DVELK_SANITIZE=ON -DVELK_FUZZ=ON $(CHECK_FLAGS)

test-asan: setup $(SAN_BUILD)/build.ninja
	cmake --build $(SAN_BUILD) -j $(JOBS)
	cd $(SAN_BUILD) && $(SAN_ENV) ctest --output-on-failure -j $(JOBS)

# The fuzzers are built here too: they share the tests' objects, so one pass over the sources
# serves both, and the fuzzers' stage only runs them.
sanitizer-build: setup $(SAN_BUILD)/build.ninja
	cmake --build $(SAN_BUILD) -j $(JOBS) --target $(addsuffix _test,$(ASAN_TESTS)) velk_fuzzers

test-asan-input: sanitizer-build
	cd $(SAN_BUILD) && $(SAN_ENV) ctest --output-on-failure -j $(JOBS) \
	  -R '^($(subst $(space),|,$(strip $(ASAN_TESTS))))$$'

test-fuzz: setup $(SAN_BUILD)/build.ninja
	cmake --build $(SAN_BUILD) -j $(JOBS) --target velk_fuzzers
	$(SAN_ENV) VELK_FUZZ_JOBS=$(JOBS) scripts/run-fuzzers $(SAN_BUILD) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(SAN_BUILD) build-asan build-fuzz
