# The commands the README names. Each runs the setup first; setup is idempotent and quick when
# everything is already in place.
.PHONY: setup test test-format format test-core test-python test-sanitize test-tsan test-wheel test-fuzz fuzz-build wheel demo bench clean

PY := .venv/bin/python
CORE_BUILD := build/core

setup:
	scripts/setup.sh

# The test stages are independent once the set-up is done: they run side by side (TEST_JOBS at a
# time, by default as many as there are CPUs up to 4; each stage's output printed whole when it
# ends), which also overlaps one stage's waiting on child processes with another's work.
TEST_JOBS ?= $(shell n=$$(nproc); [ $$n -gt 4 ] && n=4; echo $$n)
# The longest chain (the release wheels, then the suite on them) first, so that it starts at once.
TEST_STAGES = test-python test-wheel test-sanitize test-format test-core test-tsan test-fuzz

test: setup
	$(MAKE) --no-print-directory --output-sync=target -j$(TEST_JOBS) SETUP_DONE=1 $(TEST_STAGES)

# Layout of our own C++ sources, checked against .clang-format (apply with `make format`).
FORMAT_SOURCES = $(shell git ls-files --cached --others --exclude-standard 'core/*.cpp' 'core/*.hpp' 'binding/*.cpp' 'binding/*.hpp' 'fuzz/*.cpp' 'bench/*.cpp')

# The Python sources: ruff's formatter and its lint rules (pyflakes, pycodestyle, import order,
# bugbear), configured in pyproject.toml.
PY_SOURCES = python tests bench scripts

test-format:
	@clang-format --dry-run -Werror $(FORMAT_SOURCES)
	@$(PY) -m ruff format --check --quiet $(PY_SOURCES)
	@$(PY) -m ruff check --quiet $(PY_SOURCES)

format:
	clang-format -i $(FORMAT_SOURCES)
	$(PY) -m ruff format --quiet $(PY_SOURCES)
	$(PY) -m ruff check --quiet --fix $(PY_SOURCES)

test-core:
	cmake -S . -B $(CORE_BUILD) -DVELMORA_BUILD_MODULE=OFF -DVELMORA_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(CORE_BUILD) -j2
	$(PY) tests/support/resize_references.py $(CORE_BUILD)/resize-references
	$(PY) tests/support/audio_references.py $(CORE_BUILD)/audio-references
	cd $(CORE_BUILD) && VELMORA_RESIZE_REFERENCES=$$PWD/resize-references \
	  VELMORA_AUDIO_REFERENCES=$$PWD/audio-references ctest --output-on-failure
	# The scalar kernels too (the default is the best the CPU offers), and the AArch64 ones under qemu.
	VELMORA_RESIZE_KERNEL=scalar $(CORE_BUILD)/resize_reference_check $(CORE_BUILD)/resize-references
	scripts/check_arm_resize.sh $(CORE_BUILD)/resize-references

# The whole pytest suite against the x86_64 release wheel, installed into a fresh environment (the
# suite runs against the development install in .venv with `.venv/bin/python -m pytest tests`).
test-python: wheel
	scripts/test_release_wheel.sh x86_64

# The GoogleTest suite and the whole pytest suite again, with the core and the Python module built
# under AddressSanitizer and UBSan (the interpreter gets the runtime preloaded).
ASAN_BUILD := build/asan
SAN_FLAGS := -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined -g -O1

test-sanitize:
	cmake -S . -B $(ASAN_BUILD) -DVELMORA_BUILD_MODULE=ON -DVELMORA_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=None \
	  "-DCMAKE_CXX_FLAGS=$(SAN_FLAGS)" "-DCMAKE_C_FLAGS=$(SAN_FLAGS)" -DPython_EXECUTABLE=$(CURDIR)/$(PY) >/dev/null
	cmake --build $(ASAN_BUILD) -j2
	$(PY) tests/support/resize_references.py $(ASAN_BUILD)/resize-references
	$(PY) tests/support/audio_references.py $(ASAN_BUILD)/audio-references
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 VELMORA_RESIZE_REFERENCES=$$PWD/resize-references \
	  VELMORA_AUDIO_REFERENCES=$$PWD/audio-references ctest --output-on-failure
	scripts/sanitized_pytest.sh $(ASAN_BUILD)

# The core's concurrency tests (engine locks, deferred log events) under ThreadSanitizer. The model
# cache's own tests need ONNX Runtime, whose uninstrumented thread pools TSan cannot judge; they run
# in the stress test of the pytest suite instead.
TSAN_BUILD := build/tsan

test-tsan:
	cmake -S . -B $(TSAN_BUILD) -DVELMORA_BUILD_MODULE=OFF -DVELMORA_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=None \
	  "-DCMAKE_CXX_FLAGS=-fsanitize=thread -g -O1" "-DCMAKE_C_FLAGS=-fsanitize=thread -g -O1" >/dev/null
	cmake --build $(TSAN_BUILD) -j2 --target core_tests
	TSAN_OPTIONS=halt_on_error=1 $(TSAN_BUILD)/core_tests --gtest_filter='Locks.*:Log.*:SanitizerCanary.*'

FUZZ_BUILD := build/fuzz
FUZZ_SECONDS ?= 15
FUZZ_FLAGS := -O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined

# Fuzz targets under AddressSanitizer and UBSan, asserts on, run briefly from the committed seeds.
fuzz-build:
	scripts/setup_fuzz.sh
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DVELMORA_BUILD_MODULE=OFF -DVELMORA_BUILD_FUZZERS=ON \
	  -DCMAKE_BUILD_TYPE=None "-DCMAKE_CXX_FLAGS=$(FUZZ_FLAGS)" "-DCMAKE_C_FLAGS=$(FUZZ_FLAGS)" >/dev/null
	cmake --build $(FUZZ_BUILD) -j2

test-fuzz: fuzz-build
	@for f in manifest labels image wav exif; do \
	  rm -rf $(FUZZ_BUILD)/work/$$f && mkdir -p $(FUZZ_BUILD)/work/$$f && \
	  echo "fuzzing $$f for $(FUZZ_SECONDS) s" && \
	  $(FUZZ_BUILD)/$${f}_fuzzer -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=2048 -timeout=10 \
	    -artifact_prefix=$(FUZZ_BUILD)/work/$$f- $(FUZZ_BUILD)/work/$$f fuzz/corpus/$$f 2>$(FUZZ_BUILD)/work/$$f.log \
	    || { tail -40 $(FUZZ_BUILD)/work/$$f.log; exit 1; }; \
	  grep -E "^Done|^#[0-9]+ *DONE" $(FUZZ_BUILD)/work/$$f.log | tail -1; \
	done

# The release wheels, x86_64 and aarch64, for manylinux_2_28 (glibc 2.28: RHEL 8 and newer, Ubuntu
# 20.04 and newer, Debian 10 and newer): the module and the C libraries it links statically, built
# with the pinned Zig compiler from PyPI; the libraries from Debian's source packages, built once
# per clone and kept in build/release-deps. Into dist/.
# Inside make test the set-up has run already (SETUP_DONE): it is not run a second time.
wheel: $(if $(SETUP_DONE),,setup)
	scripts/build_release_deps.sh x86_64
	scripts/build_release_wheel.sh x86_64
	scripts/build_release_deps.sh aarch64
	scripts/build_release_wheel.sh aarch64

# Both wheels checked as a packager would (tags, what they need, what they export), and the aarch64
# one installed with an arm64 CPython and ONNX Runtime's aarch64 wheel, its smoke suite run under
# qemu-user. (test-python runs the whole suite on the installed x86_64 wheel.)
test-wheel: wheel
	$(PY) tests/check_wheel.py dist
	scripts/test_release_wheel.sh aarch64

demo: setup
	$(PY) scripts/demo.py

BENCH_BUILD := build/bench

bench: setup
	cmake -S . -B $(BENCH_BUILD) -DVELMORA_BUILD_MODULE=OFF -DVELMORA_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(BENCH_BUILD) -j2 --target native_baseline
	VELMORA_NATIVE_BASELINE=$(BENCH_BUILD)/native_baseline $(PY) bench/run_all.py

clean:
	rm -rf build
