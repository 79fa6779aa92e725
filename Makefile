# The commands the README names. Each runs the setup first; setup is idempotent and quick when
# everything is already in place.
.PHONY: setup test test-core test-python demo bench fuzz clean

PY := .venv/bin/python
CORE_BUILD := build/core

setup:
	scripts/setup.sh

test: setup test-core test-python

test-core:
	cmake -S . -B $(CORE_BUILD) -DVELMORA_BUILD_MODULE=OFF -DVELMORA_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(CORE_BUILD) -j2
	cd $(CORE_BUILD) && ctest --output-on-failure

test-python:
	$(PY) -m pytest -q tests

bench: setup
	$(PY) bench/run_all.py

clean:
	rm -rf build
