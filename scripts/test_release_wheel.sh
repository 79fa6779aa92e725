#!/usr/bin/env bash
# Tests a release wheel from dist/ as users get it: installed, not the source tree.
#
#   scripts/test_release_wheel.sh x86_64 [pytest arguments]
#     a fresh virtual environment with the wheel and scripts/test-requirements.txt, then the whole
#     pytest suite against the installed package (on an x86_64 machine).
#   scripts/test_release_wheel.sh aarch64
#     an AArch64 CPython from Debian 12's arm64 packages in a root of its own, the wheel and the
#     smoke suite's dependencies (ONNX Runtime's aarch64 wheel among them) from PyPI for that
#     platform, and the smoke suite (SMOKE below) run under qemu-user.
set -euo pipefail

usage() { echo "usage: $0 x86_64|aarch64 [pytest arguments]" >&2; exit 2; }
[ $# -ge 1 ] || usage
arch=$1; shift
cd "$(dirname "$0")/.."
root=$PWD
log() { echo "release-test[$arch]: $*"; }
die() { echo "release-test[$arch]: $*" >&2; exit 1; }

wheel=$(ls -t dist/velmora_engine-*manylinux_2_28_"$arch".whl 2>/dev/null | head -n 1 || true)
[ -n "$wheel" ] || die "no release wheel for $arch in dist/; run make wheel"
work=$root/build/release-test/$arch
PYTHON=${PYTHON:-python3.11}

# The test files of the smoke suite under emulation: what every user of the wheel touches (import,
# detect, classify, the pipeline, detect_audio, visualize, the resize against Pillow's tables).
# Tests that start a child interpreter cannot run there (the emulated interpreter cannot exec
# another AArch64 program without a binfmt handler) and are deselected by name in NOT_RUN.
SMOKE=(tests/test_detect_batch.py tests/test_classify.py tests/test_pipeline.py tests/test_detect_audio.py
       tests/test_recording_formats.py tests/test_tools.py tests/test_resize.py)
# The sessions test times model runs long enough to overlap natively; emulated, they take five
# minutes, and the pool it checks is the same C++ on both (also checked under ThreadSanitizer).
# The command-line tool's tests start the interpreter again, which only the native one can.
NOT_RUN=(tests/test_detect_batch.py::TestSessions
         tests/test_recording_formats.py::test_audio_walks_every_format_and_finds_the_calls
         tests/test_recording_formats.py::test_damaged_files_are_failure_records_naming_the_format
         tests/test_recording_formats.py::test_a_document_of_a_model_without_labels_converts)

case "$arch" in
  x86_64)
    [ "$(uname -m)" = x86_64 ] || die "the x86_64 wheel is tested on an x86_64 machine"
    venv=$work/venv
    rm -rf "$venv"
    "$PYTHON" -m venv "$venv"
    log "installing $(basename "$wheel") and the test dependencies into a fresh environment"
    "$venv/bin/python" -m pip install -q --disable-pip-version-check "$wheel" -r scripts/test-requirements.txt
    # The suite must import the installed package: the tree's python/ folder is never on the path.
    installed=$(cd / && "$venv/bin/python" -c 'import velmora_engine, os; print(os.path.dirname(velmora_engine.__file__))')
    case "$installed" in
      "$venv"/*) log "velmora_engine from $installed" ;;
      *) die "velmora_engine imported from $installed, not from the installed wheel" ;;
    esac
    # A temporary folder of its own: other test stages may run pytest beside this one.
    "$venv/bin/python" -m pytest -q --basetemp="$work/pytest-tmp" tests "$@"
    ;;
  aarch64)
    scripts/install_packages.sh qemu-user-static
    sysroot=$work/root
    apt_dir=$work/apt
    # CPython 3.11 and the C and C++ runtimes, with what their modules link, from Debian 12 arm64,
    # through a private package list (the machine's apt configuration is not touched); apt checks
    # the signed Release -> Packages chain of every file it downloads.
    packages=(libc6 libgcc-s1 libstdc++6 gcc-12-base zlib1g libexpat1 libffi8 libssl3 libbz2-1.0 liblzma5
              libsqlite3-0 libuuid1 libncursesw6 libtinfo6 libreadline8 readline-common libcrypt1 libdb5.3
              libgdbm6 libnsl2 libtirpc3 libtirpc-common libgssapi-krb5-2 libkrb5-3 libk5crypto3
              libkrb5support0 libcom-err2 libkeyutils1 media-types
              python3.11-minimal libpython3.11-minimal libpython3.11-stdlib)
    stamp=$sysroot/.packages
    if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "${packages[*]}" ]; then
      rm -rf "$sysroot" "$apt_dir"
      mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/debs" "$sysroot"
      : >"$apt_dir/status"
      echo "deb [arch=arm64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main" \
        >"$apt_dir/sources.list"
      apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
                -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
                -o "Dir::State::status=$apt_dir/status" -o APT::Architecture=arm64 -o APT::Architectures=arm64
                -o APT::Sandbox::User=root -o Debug::NoLocking=1)
      log "downloading CPython 3.11 and its libraries for arm64 from Debian 12"
      apt-get "${apt_opts[@]}" update -qq
      (cd "$apt_dir/debs" && apt-get "${apt_opts[@]}" download -qq "${packages[@]/%/:arm64}")
      for deb in "$apt_dir"/debs/*.deb; do dpkg-deb -x "$deb" "$sysroot"; done
      # ONNX Runtime reads the CPU's description from /proc/cpuinfo, which qemu-user passes through
      # from the x86 host, and fails on it; qemu's -L prefix makes the emulated program open this
      # one, an ARM core's, instead.
      mkdir -p "$sysroot/proc"
      cat >"$sysroot/proc/cpuinfo" <<'EOF'
processor	: 0
BogoMIPS	: 50.00
Features	: fp asimd evtstrm aes pmull sha1 sha2 crc32 atomics fphp asimdhp cpuid asimdrdm lrcpc dcpop asimddp
CPU implementer	: 0x41
CPU architecture: 8
CPU variant	: 0x3
CPU part	: 0xd0c
CPU revision	: 1

EOF
      echo "${packages[*]}" >"$stamp"
    fi
    # The wheel and the smoke suite's dependencies for the emulated interpreter, fetched by this
    # machine's pip for that platform (binary wheels only) into a folder on its path.
    site=$work/site
    rm -rf "$site"
    log "installing $(basename "$wheel") and the smoke suite's dependencies for aarch64"
    "$PYTHON" -m pip install -q --disable-pip-version-check --root-user-action=ignore --target "$site" --only-binary=:all: \
      --platform manylinux_2_28_aarch64 --platform manylinux_2_17_aarch64 --platform manylinux2014_aarch64 \
      --python-version 3.11 --implementation cp --abi cp311 --abi abi3 --abi none \
      "$wheel" "onnxruntime>=1.24" numpy onnx Pillow pytest "av>=12" "soundfile>=0.12"
    deselect=()
    for test in "${NOT_RUN[@]}"; do deselect+=(--deselect "$test"); done
    # The interpreter is the emulated one; Python finds its standard library in the root by its
    # own path, and everything else comes from $site.
    emulated() {
      env -i PATH=/usr/bin:/bin HOME="$work" PYTHONPATH="$site" PYTHONDONTWRITEBYTECODE=1 \
        qemu-aarch64-static -L "$sysroot" "$sysroot/usr/bin/python3.11" "$@"
    }
    # The module is the wheel's, and its resizer takes the NEON kernels (logged once at DEBUG).
    probe=$(emulated -c '
import logging, platform, sys, tempfile
from pathlib import Path
import numpy as np
sys.path.insert(0, "tests")
logging.basicConfig(level=logging.DEBUG, format="%(message)s")
import velmora_engine
from support import images, models
from support.fixtures import ModelDir
from support.manifests import DETECTOR
root = Path(tempfile.mkdtemp())
ModelDir(root / "m").add("d", DETECTOR, models.constant_outputs([np.zeros((1, 1, 6), np.float32)], (640, 640)))
picture = images.write(root / "p.jpg", images.photo_like(320, 240, 1))
velmora_engine.PyEngine("cpu", str(root / "m")).detect([str(picture)], "d")
print(platform.machine(), velmora_engine._velmora_engine_core.__file__)
' 2>&1 | grep -E "^resize kernel|^aarch64")
    log "$(tr '\n' ';' <<<"$probe")"
    grep -q "^resize kernel: neon" <<<"$probe" || die "the emulated module did not take the NEON resize kernels"
    grep -q "^aarch64 $site/velmora_engine/" <<<"$probe" || die "the emulated interpreter did not import the wheel's module"
    log "running the smoke suite under qemu-user ($(qemu-aarch64-static --version | head -n 1))"
    emulated -m pytest -q -p no:cacheprovider --basetemp="$work/pytest-tmp" "${SMOKE[@]}" "${deselect[@]}" "$@"
    ;;
  *) usage ;;
esac
