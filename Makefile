# Two commands on a fresh machine: `make test` and `make demo`.
# Everything they need (a Python 3.13 virtual environment, the build) is
# created on first use.

SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
PIP := $(PY) -m pip

# Python 3.13: an explicit PYTHON wins, then python3.13 on PATH, then pyenv.
PYTHON ?= $(shell for c in python3.13 $$(command -v pyenv >/dev/null 2>&1 && pyenv root)/versions/3.13*/bin/python3.13 /root/.pyenv/versions/3.13*/bin/python3.13 python3; do \
	  if command -v $$c >/dev/null 2>&1 && $$c -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' 2>/dev/null; then command -v $$c; break; fi; done)

.PHONY: test demo build bench venv clean

$(VENV)/.ready: pyproject.toml
	@test -n "$(PYTHON)" || { echo "error: Python 3.13 not found (set PYTHON=/path/to/python3.13)" >&2; exit 1; }
	$(PYTHON) -m venv $(VENV)
	$(PIP) install -q --upgrade pip
	$(PIP) install -q "scikit-build-core>=0.10" "numpy>=2.0" scipy
	touch $@

venv: $(VENV)/.ready

# Incremental: the CMake build directory is kept under build/.
build: venv
	$(PIP) install -q --no-build-isolation -e ".[test]"

test: build
	$(PY) -m pytest -q

demo: build
	$(PY) examples/score_demo.py

bench: build
	$(PY) -m pip install -q -r bench/requirements.txt
	for b in bench/bench_*.py; do $(PY) $$b || exit 1; done

clean:
	rm -rf build $(VENV) .pytest_cache
