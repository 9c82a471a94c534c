# The environment lives outside the clone, keyed by the pinned set, so a fresh
# clone on a machine that already built it finds it again.
PYTHON313 ?= $(shell tools/find-python313)
ENV_KEY := $(shell cat constraints.txt requirements-dev.txt | sha256sum | cut -c1-16)
VENV ?= $(HOME)/.cache/orvane-sdk/venv-$(ENV_KEY)
PY := $(VENV)/bin/python
PIP := $(PY) -m pip
SOURCES := $(shell find src python -type f) CMakeLists.txt pyproject.toml

.PHONY: env install test demo bench

env: $(VENV)/.ready

$(VENV)/.ready: constraints.txt requirements-dev.txt
	@test -x "$(PYTHON313)" || { echo "CPython 3.13 not found: set PYTHON313=/path/to/python3.13"; exit 1; }
	rm -rf $(VENV)
	$(PYTHON313) -m venv $(VENV)
	$(PIP) install -c constraints.txt -r requirements-dev.txt
	touch $@

install: $(VENV)/.installed

$(VENV)/.installed: $(VENV)/.ready $(SOURCES)
	$(PIP) install --no-build-isolation --no-deps -c constraints.txt .
	touch $@

test: install
	$(PY) -m pytest -q

demo: install
	$(PY) examples/demo.py

bench: install
	$(PY) benchmarks/run.py
