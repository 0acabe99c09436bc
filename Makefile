# Two entry points: `make example` and `make test`. Both install what is missing first.
PYTHON ?= python3
JOBS ?= $(shell nproc)
BUILD := build

.PHONY: deps build-cpp test-cpp test-cpp-asan install test-py test example bench clean

deps:
	scripts/install-deps.sh

# C++ units, plain.
build-cpp: deps
	cmake -S . -B $(BUILD)/cpp -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVELIN_PYTHON=OFF >/dev/null
	ninja -C $(BUILD)/cpp -j $(JOBS)

test-cpp: build-cpp
	ctest --test-dir $(BUILD)/cpp -j $(JOBS) --output-on-failure

# C++ units under AddressSanitizer and UndefinedBehaviorSanitizer.
test-cpp-asan: deps
	cmake -S . -B $(BUILD)/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKAVELIN_SANITIZE=ON >/dev/null
	ninja -C $(BUILD)/asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(BUILD)/asan -j $(JOBS) --output-on-failure

# The extension and the package, installed into the current interpreter.
install: deps
	$(PYTHON) -m pip install -q --no-build-isolation ".[test]"

test-py: install
	$(PYTHON) -m pytest -q tests

test: test-cpp test-cpp-asan test-py

example: install
	$(PYTHON) examples/quickstart.py

# kavelin side by side with other libraries (bench/README.md): installs the peers that are missing,
# builds the benchmark programs and the extension in Release mode, writes bench/results/latest.md.
bench: deps
	scripts/install-deps.sh --bench
	@missing=""; for m in hyperopt pymoo moocore; do $(PYTHON) -c "import $$m" 2>/dev/null || missing="$$missing $$m"; done; \
	  if [ -n "$$missing" ]; then echo "pip installing:$$missing"; $(PYTHON) -m pip install -q $$missing; fi
	cmake -S . -B $(BUILD)/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVELIN_PYTHON=ON -DKAVELIN_TESTS=OFF -DKAVELIN_BENCH=ON \
	  -DPython_EXECUTABLE="$$(command -v $(PYTHON))" >/dev/null
	ninja -C $(BUILD)/bench -j $(JOBS)
	PYTHONPATH=$(BUILD)/bench:python $(PYTHON) bench/compare.py --driver $(BUILD)/bench/mo_driver_bench --out bench/results/latest.md

clean:
	rm -rf $(BUILD)
