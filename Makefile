# Two entry points: `make example` and `make test` (and `make test-cpp-asan`, which CI runs as well).
# All install what is missing first.
#
# Python packages go into a virtual environment, never into the system interpreter (which may be
# externally managed): the active one when there is one, else the project's own in .venv, made from
# $(PYTHON) on first need and reused after.
PYTHON ?= python3
JOBS ?= $(shell nproc)
BUILD := build

ifneq ($(strip $(VIRTUAL_ENV)),)
VENV :=
PY := $(shell command -v $(PYTHON) || echo $(PYTHON))
else
VENV := $(CURDIR)/.venv
PY := $(VENV)/bin/python
# CMake and Ninja may come from pip, into the environment's bin. (The set-up script looks for
# $(PYTHON) without it: the environment is made from the user's Python, never from its own.)
export PATH := $(VENV)/bin:$(PATH)
endif
DEPS := PYTHON="$(PYTHON)" VENV="$(VENV)" MAKE_GOALS="$(MAKECMDGOALS)" scripts/install-deps.sh

.PHONY: deps test-deps build-cpp test-cpp test-cpp-asan install install-test test-py test example \
        bench bench-scale clean

deps:
	@$(DEPS)

test-deps:
	@$(DEPS) --test

# The extension and the package, installed into the environment: alone for the example, with the
# test extras for the tests. Both build in $(BUILD)/cpp, the tests with the C++ units as well, so one
# compilation of the sources serves the units, the extension and the example.
PIP_INSTALL := CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PY) -m pip install -q --no-build-isolation \
               --config-settings=build-dir=$(BUILD)/cpp

install: deps
	@echo "building kavelin's C++ engine (Release, $(JOBS) jobs) and installing it: about 2 min on 2 cores the first time, less on more"
	$(PIP_INSTALL) .

install-test: test-deps
	@echo "building kavelin's C++ engine and its unit tests (Release, $(JOBS) jobs) and installing it: about 6 min on 2 cores the first time, less on more"
	$(PIP_INSTALL) --config-settings=cmake.define.KAVELIN_TESTS=ON ".[test]"

# C++ units, plain (built with the extension).
build-cpp: install-test

test-cpp: build-cpp
	ctest --test-dir $(BUILD)/cpp -j $(JOBS) --output-on-failure

# C++ units under AddressSanitizer and UndefinedBehaviorSanitizer (without the Python module, which
# the sanitized build leaves out): a build of their own, so not part of `make test`; .ci/run runs it.
test-cpp-asan: test-deps
	@echo "building the C++ units under ASan and UBSan (Debug, $(JOBS) jobs): about 5 min on 2 cores the first time, less on more, then 1 min of tests"
	cmake -S . -B $(BUILD)/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKAVELIN_SANITIZE=ON >/dev/null
	ninja -C $(BUILD)/asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(BUILD)/asan -j $(JOBS) --output-on-failure

test-py: install-test
	$(PY) -m pytest -q tests

test: test-cpp test-py

example: install
	$(PY) examples/quickstart.py
ifneq ($(VENV),)
	@echo "(kavelin is installed in .venv: run your own scripts with .venv/bin/python, or after '. .venv/bin/activate')"
endif

# kavelin side by side with other libraries (bench/README.md): installs the peers that are missing,
# builds the benchmark programs and the extension in Release mode, writes bench/results/latest.md,
# then measures how the cost of a trial grows with studies, processes and writers (bench/scale.py;
# SCALE_ARGS=--quick gives it small sizes; compare.py runs in full either way).
bench: bench-build
	@missing=""; for m in hyperopt pymoo moocore; do $(PY) -c "import $$m" 2>/dev/null || missing="$$missing $$m"; done; \
	  if [ -n "$$missing" ]; then echo "pip installing:$$missing"; $(PY) -m pip install -q $$missing; fi
	PYTHONPATH=$(BUILD)/bench:python $(PY) bench/compare.py --driver $(BUILD)/bench/mo_driver_bench --out bench/results/latest.md
	PYTHONPATH=$(BUILD)/bench:python $(PY) bench/scale.py $(SCALE_ARGS)

bench-scale: bench-build
	PYTHONPATH=$(BUILD)/bench:python $(PY) bench/scale.py $(SCALE_ARGS)

# The benchmark programs and the extension in Release mode.
.PHONY: bench-build
bench-build: test-deps
	@$(DEPS) --test --bench
	cmake -S . -B $(BUILD)/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVELIN_PYTHON=ON -DKAVELIN_TESTS=OFF -DKAVELIN_BENCH=ON \
	  -DPython_EXECUTABLE="$(PY)" >/dev/null
	ninja -C $(BUILD)/bench -j $(JOBS)

clean:
	rm -rf $(BUILD)
