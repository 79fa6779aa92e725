#!/usr/bin/env bash
# The fuzz targets' toolchain: clang with libFuzzer and the sanitizer runtimes.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install_packages.sh clang libclang-rt-14-dev
