#!/usr/bin/env bash
# Runs the pytest suite against the module built with AddressSanitizer and UBSan in $1 (a CMake
# build tree): the package is staged beside a link to the onnxruntime wheel (so the library is
# found as in an installed package) and the sanitizer runtime is preloaded into the interpreter.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1
site=$build/site
rm -rf "$site"
mkdir -p "$site"
# The package's sources with their sub-packages, and no module built elsewhere.
cp -r python/velmora_engine "$site/"
find "$site/velmora_engine" \( -name '*.so' -o -name __pycache__ \) -prune -exec rm -rf {} +
cp "$build/_velmora_engine_core.abi3.so" "$site/velmora_engine/"
ort=$(.venv/bin/python -c "import onnxruntime, os; print(os.path.dirname(onnxruntime.__file__))")
ln -sfn "$ort" "$site/onnxruntime"

export LD_PRELOAD
LD_PRELOAD=$(g++ -print-file-name=libasan.so)
export ASAN_OPTIONS=detect_leaks=1
export LSAN_OPTIONS="suppressions=$PWD/tests/sanitizer.supp:print_suppressions=0"
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export VELMORA_SANITIZED=1
export PYTHONPATH=$PWD/$site
exec .venv/bin/python -m pytest -q tests -p no:cacheprovider --basetemp="$PWD/$build/pytest-tmp"
