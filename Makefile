# Two entry points: `make example` and `make test`. Both install what is missing first.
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
# CMake and Ninja may come from pip, into the environment's bin.
export PATH := $(VENV)/bin:$(PATH)
endif
DEPS := PYTHON="$(PYTHON)" VENV="$(VENV)" scripts/install-deps.sh

.PHONY: deps test-deps build-cpp test-cpp test-cpp-asan install install-test test-py test example \
        bench bench-scale clean

deps:
	@$(DEPS)

test-deps:
	@$(DEPS) --test

# C++ units, plain.
build-cpp: test-deps
	cmake -S . -B $(BUILD)/cpp -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVELIN_PYTHON=OFF >/dev/null
	ninja -C $(BUILD)/cpp -j $(JOBS)

test-cpp: build-cpp
	ctest --test-dir $(BUILD)/cpp -j $(JOBS) --output-on-failure

# C++ units under AddressSanitizer and UndefinedBehaviorSanitizer (without the Python module, which
# the sanitized build leaves out).
test-cpp-asan: test-deps
	cmake -S . -B $(BUILD)/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKAVELIN_SANITIZE=ON >/dev/null
	ninja -C $(BUILD)/asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(BUILD)/asan -j $(JOBS) --output-on-failure

# The extension and the package, installed into the environment: alone for the example, with the
# test extras for the tests.
install: deps
	$(PY) -m pip install -q --no-build-isolation .

install-test: test-deps
	$(PY) -m pip install -q --no-build-isolation ".[test]"

test-py: install-test
	$(PY) -m pytest -q tests

test: test-cpp test-cpp-asan test-py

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
