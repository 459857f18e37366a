# The two commands a newcomer needs: `make run` and `make test`. Both set up first.
BUILD ?= build
JOBS ?= $(shell nproc)
# The checking builds: every C++ test under ASan+UBSan, and the libFuzzer targets (clang).
SAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 20
# make test runs the modules that take outside input (files, the bridge, the local API, model
# streams, web pages, tool calls, command lines) under the sanitizers; test-asan runs everything.
ASAN_TESTS ?= json bridge core settings chats projects llm_client proxy tokenizer toolcalls untrusted \
  webfetch net util platform vault i18n code_tools shell_read diff ollama_images
FUZZ_CC ?= clang-16
FUZZ_CXX ?= clang++-16
# -O1 with line tables only: the sanitizers need little optimisation and no full debug info.
CHECK_FLAGS = -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELK_BENCHMARKS=OFF -DVELK_TEST_BUILD=ON \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1"
# Leaks inside the desktop libraries (GTK, WebKit, GLib, fontconfig, ...) are theirs, not ours.
SAN_ENV = ASAN_OPTIONS=detect_leaks=1:handle_segv=0:handle_abort=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:allow_user_segv_handler=1:detect_stack_use_after_return=0 \
  LSAN_OPTIONS=suppressions=$(CURDIR)/cmake/lsan.supp:print_suppressions=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

space := $(empty) $(empty)

.PHONY: all setup configure build check-deps run test test-cpp test-frontend test-sanitize test-asan test-asan-input test-fuzz clean

all: build

setup:
	@bash scripts/install-deps

# The tests' build: the environment may replace the trusted keys and digests there (tests sign
# their own images). A build for shipping is configured without VELK_TEST_BUILD.
$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DVELK_TEST_BUILD=ON

# A build folder made before the option existed gets it on its next build.
configure: $(BUILD)/build.ninja
	@grep -q '^VELK_TEST_BUILD:BOOL=ON' $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) -DVELK_TEST_BUILD=ON >/dev/null

frontend-build:
	@if [ -f frontend/package.json ]; then cd frontend && npm run --silent build; fi

build: setup configure
	@if [ -f frontend/package.json ]; then $(MAKE) --no-print-directory frontend-build; fi
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/velk

test-cpp:
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-frontend:
	@if [ -f frontend/package.json ]; then cd frontend && npm test --silent; fi

# Every header the build read, every library the program links and every program it runs comes
# from a package that scripts/install-deps names or pulls in (a hand-installed one fails here).
check-deps: build
	scripts/check-deps --build $(BUILD)

test: build
	scripts/check-deps --build $(BUILD)
	scripts/check-test-headers --build $(BUILD)
	$(MAKE) --no-print-directory test-cpp
	$(MAKE) --no-print-directory test-frontend
	$(MAKE) --no-print-directory test-asan-input
	$(MAKE) --no-print-directory test-fuzz

# ctest under the sanitizers, then the fuzzers briefly. Builds only what the tests need (no
# benchmarks); ccache keeps repeated runs short.
test-sanitize: test-asan test-fuzz

$(SAN_BUILD)/build.ninja:
	cmake -S . -B $(SAN_BUILD) -G Ninja -DVELK_SANITIZE=ON $(CHECK_FLAGS)

test-asan: setup $(SAN_BUILD)/build.ninja
	@grep -q '^VELK_TEST_BUILD:BOOL=ON' $(SAN_BUILD)/CMakeCache.txt || cmake -S . -B $(SAN_BUILD) -DVELK_TEST_BUILD=ON >/dev/null
	cmake --build $(SAN_BUILD) -j $(JOBS)
	cd $(SAN_BUILD) && $(SAN_ENV) ctest --output-on-failure -j $(JOBS)

test-asan-input: setup $(SAN_BUILD)/build.ninja
	cmake --build $(SAN_BUILD) -j $(JOBS) --target $(addsuffix _test,$(ASAN_TESTS))
	cd $(SAN_BUILD) && $(SAN_ENV) ctest --output-on-failure -j $(JOBS) \
	  -R '^($(subst $(space),|,$(strip $(ASAN_TESTS))))$$'

$(FUZZ_BUILD)/build.ninja:
	CC=$(FUZZ_CC) CXX=$(FUZZ_CXX) cmake -S . -B $(FUZZ_BUILD) -G Ninja -DVELK_FUZZ=ON $(CHECK_FLAGS)

test-fuzz: setup $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target velk_fuzzers
	$(SAN_ENV) scripts/run-fuzzers $(FUZZ_BUILD) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(FUZZ_BUILD)
