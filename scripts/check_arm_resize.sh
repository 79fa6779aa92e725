#!/usr/bin/env bash
# The resizer's AArch64 kernels against Pillow's references, on this x86 machine: the check program
# (core/tests/resize_reference_check.cpp) built for aarch64 with the release compiler (Zig, from
# PyPI, as scripts/build_release_deps.sh installs it), statically against musl so that it needs
# no AArch64 system to run, and run under qemu-user from Debian's packages with the NEON kernels
# and again with the scalar ones. Argument: the folder of reference cases.
set -euo pipefail
cd "$(dirname "$0")/.."
references=$(realpath "$1")
scripts/install_packages.sh qemu-user-static
scripts/build_release_deps.sh --compiler-only aarch64 >/dev/null
tools=$PWD/build/release-tools
out=build/arm-check
mkdir -p "$out"
export ZIG_GLOBAL_CACHE_DIR=$tools/zig-cache ZIG_LOCAL_CACHE_DIR=$tools/zig-cache
nice -n 10 "$tools/venv/bin/python" -m ziglang c++ -target aarch64-linux-musl -static -O2 -std=c++20 \
  -ffp-contract=off -Icore/src -Icore/include core/tests/resize_reference_check.cpp core/src/vision/resize.cpp \
  core/src/platform/cpu_features.cpp core/src/base/log.cpp -o "$out/resize_reference_check"
for kernel in default scalar; do
  echo "aarch64 under qemu, kernel $kernel:"
  VELMORA_RESIZE_KERNEL=$kernel qemu-aarch64-static "$out/resize_reference_check" "$references" | grep -E "kernel|cases"
done
