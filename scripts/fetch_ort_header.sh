#!/usr/bin/env bash
# Refreshes the ONNX Runtime C API headers in third_party/onnxruntime/include/ (the API header and
# the execution-provider headers it includes). Debian 12 does not package ONNX Runtime, so they are
# taken from the libonnxruntime-dev package of Debian's testing release: the .deb is downloaded through a temporary sources list and only usr/include is
# extracted; nothing is installed. The C API is append-only, so this header serves for the newer
# runtime library that the onnxruntime wheel provides at run time.
set -euo pipefail
cd "$(dirname "$0")/.."
dest=third_party/onnxruntime/include

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists/partial" "$work/cache/archives/partial"
echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian forky main" \
  > "$work/sources.list"
apt_opts=(-o "Dir::Etc::SourceList=$work/sources.list" -o Dir::Etc::SourceParts=/dev/null
          -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache"
          -o APT::Sandbox::User=root -o Debug::NoLocking=1)
apt-get "${apt_opts[@]}" update -qq
(cd "$work" && apt-get "${apt_opts[@]}" download -qq libonnxruntime-dev)
dpkg-deb -x "$work"/libonnxruntime-dev_*.deb "$work/extract"
mkdir -p "$dest"
for header in onnxruntime_c_api.h onnxruntime_ep_c_api.h onnxruntime_ep_device_ep_metadata_keys.h; do
  cp "$work/extract/usr/include/onnxruntime/$header" "$dest/"
done
echo "setup: ONNX Runtime headers in $dest"
