# Every target runs scripts/setup first, so a fresh Debian 12 machine needs
# nothing else.
# Compile jobs: one per core, bounded by the free memory and the control
# groups' limits at 3.5 GiB a job (scripts/jobs), since a unity batch peaks
# near 3.3 GB and the kernel kills compilers on a machine without swap.
# Tests run one per core. `make test JOBS=4 TEST_JOBS=8` sets either.
ifeq ($(origin JOBS), undefined)
JOBS := $(shell scripts/jobs)
endif
TEST_JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 30
CMAKE_GEN = -G Ninja -Wno-dev

.PHONY: all setup build run run-x11 test test-tsan bench fuzz sim gallery clean

all: build

setup:
	@scripts/setup
	@echo "make: $(JOBS) compile jobs (JOBS=n to change), tests $(TEST_JOBS) at a time (TEST_JOBS=n)" >&2

build: setup
	cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVA_TESTS=OFF
	cmake --build build/release -j $(JOBS)

# The daemon in development mode in the foreground (scripts/dev-run says how
# to connect); Ctrl-C stops it. `run` shows the fake agent's synthetic
# display; `run-x11` runs the real agent on the X server in DISPLAY, or on an
# Xvfb desktop of its own when DISPLAY is unset.
run: build
	scripts/dev-run build/release

run-x11: build
	scripts/dev-run --x11 build/release

test: setup
	cmake -S . -B build/asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-Og -g1" -DKOVA_SANITIZE=ON
	cmake --build build/asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build/asan --output-on-failure -j $(TEST_JOBS)

# Reports wholly inside libraries built without the sanitizer are suppressed
# by name in tools/tsan.supp, each with its reason.
test-tsan: setup
	cmake -S . -B build/tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DKOVA_TSAN=ON
	cmake --build build/tsan -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tools/tsan.supp ctest --test-dir build/tsan --output-on-failure -j $(TEST_JOBS)

bench: setup
	cmake -S . -B build/bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DKOVA_TESTS=OFF -DKOVA_BENCH=ON
	cmake --build build/bench -j $(JOBS)
	@for b in $$(find build/bench/benchmarks -maxdepth 1 -type f -executable | sort); do echo "== $$b"; $$b $(BENCH_ARGS) || exit 1; done

# Every fuzz target builds and runs for FUZZ_SECONDS on its seeds; a target
# that does not build, or that crashes, is reported at the end without
# stopping the others (crash inputs land in build/fuzz/artifacts).
fuzz: setup
	CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVA_TESTS=OFF -DKOVA_FUZZ=ON
	@failed=""; \
	cmake --build build/fuzz -j $(JOBS) --target kova-fuzzers -- -k 0 || failed="$$failed (build)"; \
	mkdir -p build/fuzz/artifacts; ran=0; \
	for f in $$(find build/fuzz/fuzzers -maxdepth 1 -type f -executable | sort); do \
	  name=$$(basename $$f); mkdir -p build/fuzz/corpus/$$name; \
	  echo "== $$name ($(FUZZ_SECONDS)s)"; ran=$$((ran + 1)); \
	  $$f -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 -artifact_prefix=build/fuzz/artifacts/$$name- \
	    build/fuzz/corpus/$$name fuzz/corpus/$$name || failed="$$failed $$name"; \
	done; \
	echo "== $$ran fuzz targets ran"; \
	if [ -n "$$failed" ]; then echo "fuzz failures:$$failed"; exit 1; fi

# Every network scenario of the media transport at full length (the test
# suite runs them shortened): CSV, PNG plot and summary per scenario in build/sim.
sim: setup
	cmake -S . -B build/simrel $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVA_TESTS=ON
	cmake --build build/simrel -j $(JOBS) --target kova-sim
	build/simrel/tools/kova-sim/kova-sim build/sim
	@cat build/sim/summary.txt

# The design gallery, light and dark, and each of its sections as PNG files
# in build/asan/app/KovaDesign/gallery.
gallery: setup
	cmake -S . -B build/asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-Og -g1" -DKOVA_SANITIZE=ON
	cmake --build build/asan -j $(JOBS) --target gallery

clean:
	rm -rf build
