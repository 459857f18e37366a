# The two commands a newcomer needs: `make run` and `make test`. Both set up first.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all setup configure build run test test-cpp test-frontend clean

all: build

setup:
	@bash scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja

configure: $(BUILD)/build.ninja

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

test: build
	$(MAKE) --no-print-directory test-cpp
	$(MAKE) --no-print-directory test-frontend

clean:
	rm -rf $(BUILD)
