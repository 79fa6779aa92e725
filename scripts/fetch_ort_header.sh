#!/usr/bin/env bash
# Refreshes third_party/onnxruntime/include/onnxruntime_c_api.h. Debian 12 does not package
# ONNX Runtime, so the header is taken from the libonnxruntime-dev package of the next Debian
# release: the .deb is downloaded through a temporary sources list and only usr/include is
# extracted; nothing is installed. The C API is append-only, so this header serves for the newer
# runtime library that the onnxruntime wheel provides at run time.
set -euo pipefail
cd "$(dirname "$0")/.."
dest=third_party/onnxruntime/include

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists/partial" "$work/cache/archives/partial"
echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian trixie main" \
  > "$work/sources.list"
apt_opts=(-o "Dir::Etc::SourceList=$work/sources.list" -o Dir::Etc::SourceParts=/dev/null
          -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache"
          -o APT::Sandbox::User=root -o Debug::NoLocking=1)
apt-get "${apt_opts[@]}" update -qq
(cd "$work" && apt-get "${apt_opts[@]}" download -qq libonnxruntime-dev)
dpkg-deb -x "$work"/libonnxruntime-dev_*.deb "$work/extract"
mkdir -p "$dest"
cp "$work"/extract/usr/include/onnxruntime/onnxruntime_c_api.h "$dest/"
echo "setup: ONNX Runtime header in $dest"
