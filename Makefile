# envelo: `make demo` runs the quickstart, `make test` runs every test.
# Each target first installs whatever is missing (scripts/bootstrap.sh).

VENV       := .venv
PY         := $(VENV)/bin/python
export PATH := $(CURDIR)/$(VENV)/bin:$(PATH)
JOBS       ?= 2
CPP_BUILD  := build/cpp
SAN_BUILD  := build/sanitize
STRICT_BUILD := build/strict
PYBIND_DIR  = $(shell $(PY) -m pybind11 --cmakedir)
SOURCES    := $(shell find src include tests/companion cmake -type f) CMakeLists.txt pyproject.toml
INSTALLED  := $(VENV)/.envelo-installed
WHEEL_TOOLS := $(VENV)/.wheel-requirements

.PHONY: all bootstrap install demo test test-cpp test-python sanitize test-strict clean
all: test

bootstrap:
	@scripts/bootstrap.sh

# The module, our client library and the companion module _envelo_testing,
# built as a wheel into $(WHEELHOUSE) (the native consumer tests install it
# into fresh environments) and installed from it into .venv; rebuilt only
# when a source changed.
WHEELHOUSE := build/wheelhouse
$(INSTALLED): $(SOURCES) | bootstrap
	@echo "== building envelo's wheel and installing it into $(VENV)"
	rm -rf $(WHEELHOUSE)
	$(PY) -m pip wheel -q --no-build-isolation --no-deps \
	    -C cmake.define.ENVELO_TESTING_MODULE=ON -w $(WHEELHOUSE) .
	$(PY) -m pip install -q --no-deps --force-reinstall $(WHEELHOUSE)/envelo-*.whl
	@touch $@

install: bootstrap $(INSTALLED)

demo: install
	@echo "== running examples/quickstart.py"
	$(PY) examples/quickstart.py

test: test-cpp test-python

test-cpp: bootstrap
	@echo "== C++ units (GoogleTest under ctest)"
	cmake -S . -B $(CPP_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DENVELO_BUILD_PYTHON=OFF -DENVELO_BUILD_TESTS=ON >/dev/null
	cmake --build $(CPP_BUILD) -j $(JOBS)
	ctest --test-dir $(CPP_BUILD) -j $(JOBS) --output-on-failure

test-python: install
	@echo "== Python behaviour (pytest, against the module installed in $(VENV))"
	$(PY) -m pytest -q

# The same C++ and Python tests with AddressSanitizer and UndefinedBehaviorSanitizer;
# the interpreter runs with the sanitizer runtimes preloaded. The package is
# installed first: the native consumer tests install its wheel into fresh
# environments (the C API tests build against the module under test).
sanitize: install
	@echo "== sanitizer build (ASan + UBSan)"
	cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DENVELO_SANITIZE=ON \
	    -DENVELO_BUILD_TESTS=ON -DENVELO_BUILD_PYTHON=ON -DENVELO_TESTING_MODULE=ON \
	    -DPython_EXECUTABLE=$(CURDIR)/$(PY) -Dpybind11_DIR=$(PYBIND_DIR) >/dev/null
	cmake --build $(SAN_BUILD) -j $(JOBS)
	@echo "== C++ units under the sanitizers"
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	    ctest --test-dir $(SAN_BUILD) -j $(JOBS) --output-on-failure
	@echo "== Python tests under the sanitizers"
	LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	PYTHONPATH=$(CURDIR)/$(SAN_BUILD)/python \
	    $(PY) -m pytest -q -p no:cacheprovider

# The core's C++ tests and the Python suite against the strict build of our
# client library (src/solclient/strict.hpp), under ASan and UBSan as in
# `make sanitize`, in both of its modes side by side (scripts/test_strict.sh).
test-strict: install
	@echo "== strict library build (ASan + UBSan)"
	cmake -S . -B $(STRICT_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DENVELO_SANITIZE=ON -DENVELO_SOLCLIENT_STRICT=ON \
	    -DENVELO_BUILD_TESTS=ON -DENVELO_BUILD_PYTHON=ON -DENVELO_TESTING_MODULE=ON \
	    -DPython_EXECUTABLE=$(CURDIR)/$(PY) -Dpybind11_DIR=$(PYBIND_DIR) >/dev/null
	cmake --build $(STRICT_BUILD) -j $(JOBS)
	STRICT_BUILD=$(STRICT_BUILD) PYTHON=$(PY) scripts/test_strict.sh

clean:
	rm -rf build $(INSTALLED)

# ---- make bench: envelo side by side with its anchors (not a test) ----
# A Release build of the module, the companion and the anchor module in
# build/bench; prints the table, writes benchmarks/results/latest.{json,png}.
# make bench BENCH_TOOLCHAIN=zig: the same, built with the wheel's toolchain
# (make wheel), in build/bench-zig.
BENCH_BUILD := build/bench
BENCH_STAMP := $(VENV)/.bench-requirements
ifeq ($(BENCH_TOOLCHAIN),zig)
BENCH_BUILD := build/bench-zig
BENCH_FLAGS := -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/zig-toolchain.cmake
BENCH_NEEDS  = $(WHEEL_TOOLS)
endif

.PHONY: bench
bench: bootstrap $(BENCH_STAMP) $(BENCH_NEEDS)
	cmake -S benchmarks -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(BENCH_FLAGS) \
	    -DPython_EXECUTABLE=$(CURDIR)/$(PY) -Dpybind11_DIR=$(PYBIND_DIR) >/dev/null
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	PYTHONPATH=$(CURDIR)/$(BENCH_BUILD)/python $(PY) benchmarks/run.py \
	    $(if $(wildcard benchmarks/results/before.json),--compare benchmarks/results/before.json)

$(BENCH_STAMP): benchmarks/requirements.txt | bootstrap
	$(PY) -m pip install -q -r benchmarks/requirements.txt
	@touch $@

# ---- make wheel: the distributable wheel in dist/ (not part of make test) ----
# Built with zig's clang from the package index (cmake/zig-toolchain.cmake):
# libc++ linked in, glibc 2.17's headers and stubs, so that it installs on
# any Linux with glibc 2.17 or later. auditwheel checks it against that
# policy and tags it; our libsolclient.so stays as built in envelo/.dylibs.
# Then installed into a fresh environment and used from elsewhere.
# The first build fills zig's cache with its C++ runtime (a few minutes).
WHEEL_BUILD := build/wheel
MANYLINUX   := manylinux_2_17_x86_64
ZIG_BUILD    = -C cmake.define.CMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/zig-toolchain.cmake \
               -C cmake.define.Python_EXECUTABLE=$(CURDIR)/$(PY)

.PHONY: wheel test-wheel
wheel: bootstrap $(WHEEL_TOOLS)
	@echo "== building the wheel in $(WHEEL_BUILD) with zig's toolchain"
	rm -rf $(WHEEL_BUILD)/raw
	$(PY) -m pip wheel -q --no-build-isolation --no-deps $(ZIG_BUILD) \
	    -C build-dir=$(WHEEL_BUILD)/cmake -w $(WHEEL_BUILD)/raw .
	@echo "== repairing it for $(MANYLINUX) into dist/"
	rm -f dist/envelo-*.whl
	auditwheel repair --plat $(MANYLINUX) --exclude libsolclient.so -w dist $(WHEEL_BUILD)/raw/envelo-*.whl
	auditwheel show dist/envelo-*.whl
	@echo "== installing it into a fresh environment"
	$(PY) -m pytest -q -p no:cacheprovider tests/wheel

# The whole Python suite against a wheel built as make wheel builds it, with
# the companion module, installed into a fresh environment: another C++
# runtime is another build.
TEST_WHEELHOUSE := $(WHEEL_BUILD)/test-wheelhouse
TEST_VENV       := $(WHEEL_BUILD)/test-venv
test-wheel: bootstrap $(WHEEL_TOOLS)
	@echo "== building the test wheel in $(WHEEL_BUILD) with zig's toolchain"
	rm -rf $(TEST_WHEELHOUSE) $(TEST_VENV)
	$(PY) -m pip wheel -q --no-build-isolation --no-deps $(ZIG_BUILD) \
	    -C cmake.define.ENVELO_TESTING_MODULE=ON -C build-dir=$(WHEEL_BUILD)/test-cmake -w $(TEST_WHEELHOUSE) .
	@echo "== the Python suite in a fresh environment holding it"
	$(PY) -m venv $(TEST_VENV)
	$(TEST_VENV)/bin/python -m pip install -q -r requirements-dev.txt $(TEST_WHEELHOUSE)/envelo-*.whl
	ENVELO_WHEELHOUSE=$(CURDIR)/$(TEST_WHEELHOUSE) PATH=$(CURDIR)/$(TEST_VENV)/bin:$(PATH) \
	    $(TEST_VENV)/bin/python -m pytest -q -p no:cacheprovider

$(WHEEL_TOOLS): requirements-wheel.txt | bootstrap
	$(PY) -m pip install -q -r requirements-wheel.txt
	@touch $@

# ---- make fuzz: coverage-guided fuzzing with libFuzzer (not part of make test) ----
# Every target of tests/fuzz, built with clang, ASan and UBSan in build/fuzz,
# run for FUZZ_SECONDS each on its seed corpus and kept regression inputs.
FUZZ_SECONDS ?= 60

.PHONY: fuzz
fuzz: bootstrap
	FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) scripts/fuzz.sh
