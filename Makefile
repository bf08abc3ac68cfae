# Everything runs from a project-local .venv built on a CPython 3.13.
SHELL := /bin/bash
.SHELLFLAGS := -eu -o pipefail -c
.DEFAULT_GOAL := help

VENV := .venv
PY := $(VENV)/bin/python
CMAKE := $(VENV)/bin/cmake
SOURCES := $(shell find include src bindings -type f) CMakeLists.txt pyproject.toml
CPP_BUILD := build/cpp

.PHONY: help demo test test-python test-cpp bench clean

help:
	@echo "make demo   - build the module and run examples/demo.py"
	@echo "make test   - build everything and run every test suite"
	@echo "make bench  - run the benchmarks in bench/"

$(VENV)/.created:
	@py="$$(scripts/find-python313)"; echo "using $$py"; "$$py" -m venv $(VENV)
	@touch $@

$(VENV)/.deps: $(VENV)/.created requirements-dev.txt
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q -r requirements-dev.txt
	@touch $@

# Rebuilt whenever a source changes; the build directory keeps it incremental.
$(VENV)/.installed: $(VENV)/.deps $(SOURCES)
	$(PY) -m pip install -q --no-build-isolation --no-deps .
	@touch $@

demo: $(VENV)/.installed
	$(PY) examples/demo.py

test: test-python test-cpp

test-python: $(VENV)/.installed
	$(PY) -m pytest -q

# GoogleTest comes from Debian's libgtest-dev.
$(CPP_BUILD)/.configured: $(VENV)/.deps CMakeLists.txt tests/cpp/CMakeLists.txt
	@dpkg -s libgtest-dev >/dev/null 2>&1 || { apt-get update -qq && apt-get install -y -qq libgtest-dev; }
	$(CMAKE) -S . -B $(CPP_BUILD) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
		-DCMAKE_BUILD_TYPE=Release -DRVX_BUILD_TESTS=ON
	@touch $@

test-cpp: $(CPP_BUILD)/.configured
	$(CMAKE) --build $(CPP_BUILD)
	$(VENV)/bin/ctest --test-dir $(CPP_BUILD) --output-on-failure

bench: $(VENV)/.installed
	$(PY) bench/speed.py
	$(PY) bench/quality.py

clean:
	rm -rf build dist $(VENV)
