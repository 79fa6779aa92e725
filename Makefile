# The commands the README names. Each runs the setup first; setup is idempotent and quick when
# everything is already in place.
.PHONY: setup test test-format test-core test-python test-fuzz fuzz-build demo bench clean

PY := .venv/bin/python
CORE_BUILD := build/core

setup:
	scripts/setup.sh

test: setup test-format test-core test-python test-fuzz

# Layout of our own C++ sources, checked against .clang-format (apply with `make format`).
FORMAT_SOURCES = $(shell git ls-files 'core/*.cpp' 'core/*.hpp' 'binding/*.cpp' 'binding/*.hpp' 'fuzz/*.cpp' 'bench/*.cpp')

test-format:
	@clang-format --dry-run -Werror $(FORMAT_SOURCES)

format:
	clang-format -i $(FORMAT_SOURCES)

test-core:
	cmake -S . -B $(CORE_BUILD) -DVELMORA_BUILD_MODULE=OFF -DVELMORA_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(CORE_BUILD) -j2
	$(PY) tests/support/resize_references.py $(CORE_BUILD)/resize-references
	cd $(CORE_BUILD) && VELMORA_RESIZE_REFERENCES=$$PWD/resize-references ctest --output-on-failure

test-python:
	$(PY) -m pytest -q tests

FUZZ_BUILD := build/fuzz
FUZZ_SECONDS ?= 15
FUZZ_FLAGS := -O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined

# Fuzz targets under AddressSanitizer and UBSan, asserts on, run briefly from the committed seeds.
fuzz-build:
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DVELMORA_BUILD_MODULE=OFF -DVELMORA_BUILD_FUZZERS=ON \
	  -DCMAKE_BUILD_TYPE=None "-DCMAKE_CXX_FLAGS=$(FUZZ_FLAGS)" "-DCMAKE_C_FLAGS=$(FUZZ_FLAGS)" >/dev/null
	cmake --build $(FUZZ_BUILD) -j2

test-fuzz: fuzz-build
	@for f in manifest labels image; do \
	  rm -rf $(FUZZ_BUILD)/work/$$f && mkdir -p $(FUZZ_BUILD)/work/$$f && \
	  echo "fuzzing $$f for $(FUZZ_SECONDS) s" && \
	  $(FUZZ_BUILD)/$${f}_fuzzer -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=2048 -timeout=10 \
	    -artifact_prefix=$(FUZZ_BUILD)/work/$$f- $(FUZZ_BUILD)/work/$$f fuzz/corpus/$$f 2>$(FUZZ_BUILD)/work/$$f.log \
	    || { tail -40 $(FUZZ_BUILD)/work/$$f.log; exit 1; }; \
	  grep -E "^Done|^#[0-9]+ *DONE" $(FUZZ_BUILD)/work/$$f.log | tail -1; \
	done

demo: setup
	$(PY) scripts/demo.py

BENCH_BUILD := build/bench

bench: setup
	cmake -S . -B $(BENCH_BUILD) -DVELMORA_BUILD_MODULE=OFF -DVELMORA_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(BENCH_BUILD) -j2 --target native_baseline
	VELMORA_NATIVE_BASELINE=$(BENCH_BUILD)/native_baseline $(PY) bench/run_all.py

clean:
	rm -rf build
