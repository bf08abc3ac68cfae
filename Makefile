# Everything runs from a project-local .venv built on a CPython 3.13.
SHELL := /bin/bash
.SHELLFLAGS := -eu -o pipefail -c
.DEFAULT_GOAL := help

VENV := .venv
PY := $(VENV)/bin/python
CMAKE := $(VENV)/bin/cmake
SOURCES := $(shell find include src bindings rvx -type f -not -name '*.pyc') CMakeLists.txt pyproject.toml _rvx_native.pyi
CPP_BUILD := build/cpp
# The tests under real PyTorch live in tests/pytorch and run only in test-torch.
PYTEST_LIGHT := --ignore=tests/pytorch

.PHONY: help demo test test-python test-cpp test-stubs test-types test-cpp-example test-torch bench clean

help:
	@echo "make demo   - build the module and run examples/demo.py"
	@echo "make test   - build everything and run every test suite (without PyTorch);"
	@echo "              the C++ tests need GoogleTest (Debian: sudo apt-get install libgtest-dev)"
	@echo "make test-torch - install PyTorch into .venv and run the tests under it"
	@echo "make bench  - run the benchmarks in bench/ and record them in bench/RESULTS.md"
	@echo "make bench-disk-reads - measure reads from a cold file (bench/disk_reads.py)"
	@echo "make bench-remote - records/s over HTTP and S3 against reads in flight (bench/remote.py)"
	@echo "make test-sanitize - run the C++ and Python suites under ASan and UBSan"

$(VENV)/.created:
	@py="$$(scripts/find-python313)"; echo "using $$py"; "$$py" -m venv $(VENV)
	@touch $@

$(VENV)/.deps: $(VENV)/.created requirements-dev.txt
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q -r requirements-dev.txt
	@touch $@

# Rebuilt whenever a source changes; the build directory keeps it incremental.
# It is not the one a plain `pip install .` uses: that one builds with its own
# isolated pybind11 and CMake, and sharing a directory would make each
# reconfigure the other from scratch.
$(VENV)/.installed: $(VENV)/.deps $(SOURCES)
	$(PY) -m pip install -q --no-build-isolation --no-deps -C build-dir='build/make-{wheel_tag}' .
	@touch $@

# The demo's picture needs matplotlib, the optional extra "plot". After the
# module's install, so that two pip runs never share the venv at once.
$(VENV)/.plot: $(VENV)/.installed
	$(PY) -m pip install -q 'matplotlib>=3.8'
	@touch $@

# PyTorch (a build of several GB) and its stateful DataLoader, for test-torch only.
$(VENV)/.torch: $(VENV)/.installed requirements-torch.txt
	$(PY) -m pip install -q -r requirements-torch.txt
	@touch $@

demo: $(VENV)/.installed $(VENV)/.plot
	$(PY) examples/demo.py

test: test-python test-cpp test-stubs test-types test-cpp-example

test-python: $(VENV)/.installed
	@$(NEED_NGINX)
	$(PY) -m pytest -q $(PYTEST_LIGHT)

# DataLoader workers, torchrun ranks, stateful resume: real PyTorch, on the
# CPU. The examples and README blocks run again, now with their torch paths.
test-torch: $(VENV)/.installed $(VENV)/.torch
	@$(NEED_NGINX)
	$(PY) -m pytest -q tests/pytorch tests/test_examples.py

# The C++ tests need GoogleTest, from Debian's libgtest-dev. Installing it
# needs root: as root, make says what it installs and why, then installs it;
# otherwise it stops and prints the sudo command.
NEED_GTEST = dpkg -s libgtest-dev >/dev/null 2>&1 || { \
	echo "The C++ tests (tests/cpp) need GoogleTest, which is not installed: Debian's package libgtest-dev." >&2; \
	if [ "$$(id -u)" -ne 0 ]; then \
		echo "Installing it needs root. Run: sudo apt-get install libgtest-dev (then run make again)" >&2; exit 1; \
	fi; \
	echo "Installing libgtest-dev with apt-get (running as root) ..." >&2; \
	apt-get update -qq && apt-get install -y -qq libgtest-dev; }

# nginx (Debian's nginx-light) is the HTTP server with range requests that the
# tests of rvx.ObjectRecords and bench/remote.py start on 127.0.0.1, each with
# a configuration of its own in a temporary directory. Installing it needs
# root; without it those tests skip, saying so. The package's own system
# service is not wanted: where one was started, it is stopped again.
NEED_NGINX = command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ] || { \
	if [ "$$(id -u)" -ne 0 ]; then \
		echo "nginx is missing, so the HTTP read tests will skip. Install it with: sudo apt-get install nginx-light" >&2; \
	else \
		echo "installing nginx-light: the HTTP server the remote-read tests start on 127.0.0.1"; \
		apt-get update -qq && apt-get install -y -qq nginx-light; \
		if command -v systemctl >/dev/null 2>&1; then systemctl disable --now nginx >/dev/null 2>&1 || true; fi; \
	fi; }

$(CPP_BUILD)/.configured: $(VENV)/.deps CMakeLists.txt tests/cpp/CMakeLists.txt
	@$(NEED_GTEST)
	$(CMAKE) -S . -B $(CPP_BUILD) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
		-DCMAKE_BUILD_TYPE=Release -DRVX_BUILD_TESTS=ON
	@touch $@

# Builds run with a leading "+" so that ninja joins make's job pool under -j.
test-cpp: $(CPP_BUILD)/.configured
	+$(CMAKE) --build $(CPP_BUILD)
	$(VENV)/bin/ctest --test-dir $(CPP_BUILD) --output-on-failure

# The stubs as installed beside the modules, checked against them. stubtest
# runs outside the tree so that the working copy of the stubs cannot stand in
# for the installed ones.
test-stubs: $(VENV)/.installed
	cd $(VENV) && bin/python -m mypy.stubtest _rvx_native --allowlist $(abspath tests/stubtest-allowlist.txt)
	cd $(VENV) && bin/python -m mypy.stubtest rvx._engine

# The rvx package, strictly typed (settings in pyproject.toml).
test-types: $(VENV)/.installed
	$(PY) -m mypy

# examples/cpp built the way a C++ user builds it: the core installed into a
# scratch prefix, then found there with find_package(rvx). Its epochs must be
# the Python module's.
CPP_CORE_BUILD := build/cpp-core
CPP_INSTALL := build/cpp-install
CPP_EXAMPLE_BUILD := build/cpp-example
CPP_EXAMPLE_EPOCHS := import _rvx_native as r; s = r.Sampler(20, 4, 42); \
	[(s.set_epoch(e), print(f"epoch {e}:", *(s[p] for p in range(len(s))))) for e in (0, 1)]

test-cpp-example: $(VENV)/.installed
	$(CMAKE) -S . -B $(CPP_CORE_BUILD) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
		-DCMAKE_BUILD_TYPE=Release -DRVX_BUILD_TESTS=OFF -DCMAKE_INSTALL_PREFIX=$(abspath $(CPP_INSTALL))
	+$(CMAKE) --build $(CPP_CORE_BUILD)
	rm -rf $(CPP_INSTALL)
	$(CMAKE) --install $(CPP_CORE_BUILD)
	$(CMAKE) -S examples/cpp -B $(CPP_EXAMPLE_BUILD) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
		-DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH=$(abspath $(CPP_INSTALL))
	+$(CMAKE) --build $(CPP_EXAMPLE_BUILD)
	$(CPP_EXAMPLE_BUILD)/sampler_epoch | tee $(CPP_EXAMPLE_BUILD)/output.txt
	diff <(grep '^epoch' $(CPP_EXAMPLE_BUILD)/output.txt) <($(PY) -c '$(CPP_EXAMPLE_EPOCHS)')
	@echo "examples/cpp matches the Python module"

# Each script rewrites its own section of bench/RESULTS.md (--results).
bench: $(VENV)/.installed bench-kernels bench-lib
	$(PY) bench/speed.py --results
	$(PY) bench/quality.py --results
	$(PY) bench/samplers.py --results

# Reads from a cold file: sequential, random, map-style DataLoader and
# rvx.BlockReader per block size (bench/disk_reads.py). Writes 3 GiB of data files
# into build/io-bench once; the figure goes to docs/throughput.png.
.PHONY: bench-disk-reads
bench-disk-reads: $(VENV)/.installed $(VENV)/.plot
	$(PY) bench/disk_reads.py --plot docs/throughput.png --results

# Records per second from nginx and moto's S3 server on 127.0.0.1, each with
# 0, 10 and 50 ms added per request, against reads in flight (bench/remote.py).
.PHONY: bench-remote
bench-remote: $(VENV)/.installed
	@$(NEED_NGINX)
	$(PY) bench/remote.py --results

# Each SIMD variant of the batch fill forced in turn, one thread: what machines
# without AVX-512 or AVX2 get. A C++ program, since the module always takes
# the widest variant.
BENCH_BUILD := build/bench
.PHONY: bench-kernels
bench-kernels: $(VENV)/.deps
	$(CMAKE) -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
		-DCMAKE_BUILD_TYPE=Release -DRVX_BUILD_BENCH=ON -DRVX_BUILD_TESTS=OFF -DRVX_INSTALL=OFF
	+$(CMAKE) --build $(BENCH_BUILD) --target rvx_bench_kernels
	$(BENCH_BUILD)/rvx_bench_kernels | tee $(BENCH_BUILD)/kernels.md
	$(PY) -m rvxbench.common kernels.cpp "$(BENCH_BUILD)/rvx_bench_kernels" < $(BENCH_BUILD)/kernels.md

# The batch fill at any round count as a small shared library, which
# bench/speed.py loads to time rounds other than the module's fixed 6.
.PHONY: bench-lib
bench-lib: $(VENV)/.deps
	$(CMAKE) -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) \
		-DCMAKE_BUILD_TYPE=Release -DRVX_BUILD_BENCH=ON -DRVX_BUILD_TESTS=OFF -DRVX_INSTALL=OFF
	+$(CMAKE) --build $(BENCH_BUILD) --target rvx_bench_fill

# AddressSanitizer and UndefinedBehaviorSanitizer over the C++ tests and the
# whole Python suite. Both builds have their own directories; the sanitized
# modules shadow the installed ones through PYTHONPATH (rvx._engine from an
# rvx directory there, which the rvx package searches before the installed
# one), and the ASan runtime is preloaded into the interpreter, which is not
# built with it.
ASAN_CPP_BUILD := build/asan-cpp
ASAN_MODULE_BUILD := build/asan-module
SANITIZE_CXX := g++
SANITIZE_FLAGS := -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
SANITIZE_CMAKE = -G Ninja -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV)/bin/ninja) -DCMAKE_CXX_COMPILER=$(SANITIZE_CXX) \
	-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF -DRVX_INSTALL=OFF \
	-DCMAKE_CXX_FLAGS="$(SANITIZE_FLAGS)"
UBSAN_ENV := UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The C++ runtime is preloaded with ASan so that ASan finds the real
# __cxa_throw (the interpreter itself does not link it). The interpreter and
# NumPy leave their own allocations behind at exit, so leak checking is off for
# the interpreter only (the C++ tests keep it); malloc calls that cannot be
# served return NULL (MemoryError) instead of aborting.
PY_ASAN_ENV = LD_PRELOAD="$$($(SANITIZE_CXX) -print-file-name=libasan.so) $$($(SANITIZE_CXX) -print-file-name=libstdc++.so)" \
	ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 $(UBSAN_ENV) \
	PYTHONPATH=$(abspath $(ASAN_MODULE_BUILD)) RVX_SANITIZED_MODULE_DIR=$(abspath $(ASAN_MODULE_BUILD))

.PHONY: test-sanitize
test-sanitize: $(VENV)/.installed
	@$(NEED_GTEST)
	@$(NEED_NGINX)
	$(CMAKE) -S . -B $(ASAN_CPP_BUILD) $(SANITIZE_CMAKE) -DRVX_BUILD_TESTS=ON
	+$(CMAKE) --build $(ASAN_CPP_BUILD)
	$(UBSAN_ENV) $(VENV)/bin/ctest --test-dir $(ASAN_CPP_BUILD) --output-on-failure
	$(CMAKE) -S . -B $(ASAN_MODULE_BUILD) $(SANITIZE_CMAKE) -DSKBUILD=ON \
		-Dpybind11_DIR="$$($(PY) -m pybind11 --cmakedir)" -DPython_EXECUTABLE=$(abspath $(PY))
	+$(CMAKE) --build $(ASAN_MODULE_BUILD) --target _rvx_native _engine
	mkdir -p $(ASAN_MODULE_BUILD)/rvx
	cp $(ASAN_MODULE_BUILD)/_engine$$($(PY) -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))') \
		$(ASAN_MODULE_BUILD)/rvx/
	$(PY_ASAN_ENV) $(PY) -c 'import os, _rvx_native as m, rvx._engine as e; \
		d = os.environ["RVX_SANITIZED_MODULE_DIR"]; \
		assert os.path.dirname(m.__file__) == d, m.__file__; print("sanitized module:", m.__file__); \
		assert os.path.dirname(e.__file__) == os.path.join(d, "rvx"), e.__file__; print("sanitized module:", e.__file__)'
	$(PY_ASAN_ENV) $(PY) -m pytest -q $(PYTEST_LIGHT)

clean:
	rm -rf build dist $(VENV)
