# Set-up, build, run and test. `make run` and `make test` install what is missing first.
BUILD_DIR ?= build
FUZZ_DIR ?= build-fuzz
ASAN_DIR ?= build-asan
TSAN_DIR ?= build-tsan
# The test peers from npm, one copy for the build trees of this checkout.
PEERS_DIR ?= build-peers
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# A compiler cache, when the machine has one, makes rebuilds in fresh trees cheap.
LAUNCHER := $(if $(shell command -v ccache 2>/dev/null),-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

# Sanitizer builds of the tests, Debug so that -O0 shows what inlining hides
# (two inline helpers of one name). The first report ends the test with a
# failure; the sanitizer canary test shows that it does.
# Full stacks at each allocation (fast_unwind_on_malloc=0) let a leak
# suppression name the system library that leaks; frame-pointer unwinding
# stops in glib.
ASAN_ENV := ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=0:exitcode=23:fast_unwind_on_malloc=0 \
  LSAN_OPTIONS=suppressions=$(abspath tests/sanitizer/lsan.supp) \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
TSAN_ENV := TSAN_OPTIONS=halt_on_error=1:exitcode=66:second_deadlock_stack=1
# The suites that run threads of their own (the ledger executor, the socket
# server, the state ledger adapter, the backend's event path); the rest is
# single-threaded.
TSAN_SUITES := platform_tests ledger_tests intake_tests state_tests backend_tests
TSAN_LABELS := ^(platform|ledger|intake|state|backend|sanitizer)$$
# The load tests (8,000 socket connections; many helpers at once into the
# backend) run in the plain and ASan builds; under TSan they take 20 s to six
# minutes and their deadlines measure the sanitizer's slowness. The other
# tests of the server and the backend run here.
TSAN_EXCLUDE := ManyConcurrentClients|ConcurrentHelpersLoseNoEvent
# Under ASan the backend's load test (10,000 real helper runs) takes minutes,
# and the tests that start the whole application as a process measure its
# sanitized start and exit against their time limits; they run in the plain
# build, the code they drive runs here through the backend and app suites.
ASAN_EXCLUDE := ConcurrentHelpersLoseNoEvent|^ApplicationTest\.|/IslandOnDisplayTest\.|/IslandScreenshotsTest\.

# The load tests (8,000 socket connections; thousands of real helper
# processes into the backend and into the running application) run alone
# after the others, in the plain and the ASan build: beside a full parallel
# run their hang guards measured the other tests' load, not the code.
LOAD_TESTS := ManyConcurrentClients|ConcurrentHelpersLoseNoEvent|KillNineDuringABurst

.PHONY: all deps configure build run test fuzz asan tsan clean

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DVELMORAN_WERROR=ON -DVELMORAN_FUZZERS_DIR=$(abspath $(FUZZ_DIR))/tests/fuzz \
	  -DVELMORAN_PEERS_DIR=$(abspath $(PEERS_DIR)) $(LAUNCHER) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

fuzz: deps
	@cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVELMORAN_FUZZ=ON -DVELMORAN_GUI=OFF $(LAUNCHER) >/dev/null
	@cmake --build $(FUZZ_DIR) -j $(JOBS)

asan: deps
	@cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMORAN_WERROR=ON \
	  -DVELMORAN_SANITIZE=address,undefined -DVELMORAN_PEERS_DIR=$(abspath $(PEERS_DIR)) $(LAUNCHER) >/dev/null
	@$(ASAN_ENV) cmake --build $(ASAN_DIR) -j $(JOBS)

tsan: deps
	@cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMORAN_WERROR=ON \
	  -DVELMORAN_SANITIZE=thread -DVELMORAN_GUI=OFF $(LAUNCHER) >/dev/null
	@$(TSAN_ENV) cmake --build $(TSAN_DIR) -j $(JOBS) --target velmoran sanitizer_canary $(TSAN_SUITES)

run: build
	@$(BUILD_DIR)/src/velmoran

test: build fuzz asan tsan
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600 -E '$(LOAD_TESTS)'
	@cd $(BUILD_DIR) && ctest --output-on-failure --timeout 900 -R '$(LOAD_TESTS)'
	@cd $(ASAN_DIR) && $(ASAN_ENV) ctest --output-on-failure -j $(JOBS) --timeout 600 -E '$(ASAN_EXCLUDE)|$(LOAD_TESTS)'
	@cd $(ASAN_DIR) && $(ASAN_ENV) ctest --output-on-failure --timeout 900 -R '$(LOAD_TESTS)' -E '$(ASAN_EXCLUDE)'
	@cd $(TSAN_DIR) && $(TSAN_ENV) ctest --output-on-failure -j $(JOBS) --timeout 600 -L '$(TSAN_LABELS)' -E '$(TSAN_EXCLUDE)'

clean:
	@rm -rf $(BUILD_DIR) $(FUZZ_DIR) $(ASAN_DIR) $(TSAN_DIR) $(PEERS_DIR)
