#!/usr/bin/env bash
# Brings a fresh Debian 12 machine to a working build: system packages, the ONNX Runtime C API
# header (a build-only input, never installed or committed), and the virtual environment at .venv
# with the package and the test dependencies. Idempotent and quick when everything is in place.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

packages=(
  build-essential cmake pkg-config
  libjpeg62-turbo-dev libturbojpeg0-dev libspng-dev libpng-dev
  libtomlplusplus-dev libexpected-dev libssl-dev libsndfile1-dev libkissfft-dev libfreetype-dev fonts-dejavu-core
  libgtest-dev clang clang-format libclang-rt-14-dev
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=""; [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

scripts/fetch_ort_header.sh

python=${PYTHON:-python3.11}
command -v "$python" >/dev/null || python=python3
if [ ! -x .venv/bin/python ]; then
  "$python" -m venv .venv
fi
stamp=.venv/.velmora-deps
want=$(sha256sum pyproject.toml | cut -c1-16)
if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  .venv/bin/python -m pip install -q --upgrade pip
  .venv/bin/python -m pip install -q "scikit-build-core>=0.10" "cmake>=3.24" ninja \
    "onnxruntime>=1.24" pytest numpy onnx Pillow
  echo "$want" > "$stamp"
fi

# Build and install the package (incremental: the build tree lives in build/).
.venv/bin/python -m pip install -q --no-build-isolation --no-deps .
