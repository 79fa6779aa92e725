#!/usr/bin/env bash
# Builds the C libraries that the release wheels link statically (zlib, libjpeg-turbo, libspng,
# kissfft, FreeType, OpenSSL's libcrypto, and libsndfile with the codec libraries it reads FLAC,
# Ogg Vorbis, Opus and MP3 with: libogg, libFLAC, libvorbis, libopus, libmpg123, libmp3lame) as
# position-independent static archives for manylinux_2_28, i.e. objects that need nothing newer
# than glibc 2.28.
#
#   scripts/build_release_deps.sh [--compiler-only] x86_64|aarch64
#
# Headers, archives and pkg-config files go to build/release-deps/<arch>/{include,lib}. The module
# itself is not built here: point CMake at that prefix (CMAKE_PREFIX_PATH, OPENSSL_ROOT_DIR and
# PKG_CONFIG_LIBDIR=<prefix>/lib/pkgconfig).
#
# The compiler is Zig's clang, from the ziglang package on PyPI at a pinned version, installed
# into build/release-tools/ and called through small wrappers that fix the target triple with its
# glibc version. The sources are Debian 12's source packages at pinned versions, fetched through a
# private sources list under build/ (the machine's apt configuration is not touched); apt checks
# the signed Release -> Sources -> .dsc chain, and each file is checked again here against the
# SHA-256 sums in its .dsc before dpkg-source unpacks it with Debian's patches applied. Configure
# scripts are used as the source packages ship them, without autoreconf: Debian's patches to the
# autotools packages built here change C sources only, but for lame's (see build_lame).
#
# A library that built once is skipped the next time (one stamp file per library, arch, source
# version, Zig version and the text of its build function); remove build/release-deps/<arch> to start over. Every step runs under
# nice -n 19, with RELEASE_JOBS parallel jobs (default: the usable CPUs).
set -euo pipefail

usage() { echo "usage: $0 [--compiler-only] x86_64|aarch64" >&2; exit 2; }
compiler_only=0
if [ "${1:-}" = "--compiler-only" ]; then compiler_only=1; shift; fi
[ $# -eq 1 ] || usage
arch=$1
case "$arch" in
  x86_64) openssl_target=linux-x86_64 ;;
  aarch64) openssl_target=linux-aarch64 ;;
  *) usage ;;
esac
zig_target="$arch-linux-gnu.2.28"

cd "$(dirname "$0")/.."
build_root=$PWD/build
tools=$build_root/release-tools
sources=$build_root/release-sources
work=$build_root/release-work/$arch
prefix=$build_root/release-deps/$arch
stamps=$prefix/.stamps

# Pinned inputs: the versions in bookworm's main suite (point release 12.15), or in the suite that
# DEBIAN_SUITE names. Debian keeps only the newest version of a package in a suite, so when a pin
# below stops resolving after a point release, move it to the version that `apt-cache showsrc`
# lists against the private sources list of its suite (build/release-sources/apt*/sources.list).
ZIGLANG_VERSION=0.15.2
# SHA-256 of its wheels for x86_64 and aarch64 build machines (pip checks the one it installs).
ZIGLANG_WHEEL_SHA256=(
  806316453d1ede7174ed3fefb8e5348154629089c3bb5fe812dfd0e172fac130  # manylinux_2_12_x86_64
  edc0aa60ec964a4cf462d40f68d7de242ddf37fd9a80f2afaee6397059463230  # manylinux_2_17_aarch64
)
declare -A DEBIAN_VERSION=(
  [zlib]='1:1.2.13.dfsg-1'
  [libjpeg-turbo]='1:2.1.5-2'
  [libspng]='0.7.3-3'
  [kissfft]='131.1.0-4.1~deb12u1'
  [freetype]='2.12.1+dfsg-5+deb12u4'
  [openssl]='3.0.20-1~deb12u2'
  [libogg]='1.3.5-3'
  [flac]='1.4.2+ds-2'
  [libvorbis]='1.3.7-1'
  [opus]='1.3.1-3'
  [mpg123]='1.31.2-1+deb12u1'
  [lame]='3.100-6'
  [libsndfile]='1.2.0-1+deb12u1'
)
# The suite a source package is fetched from, where it is not bookworm's main suite.
declare -A DEBIAN_SUITE=(
  # This version is a security update, in the main suite too, but the main suite's pool has no
  # copy of the upstream signature (mpg123_1.31.2.orig.tar.bz2.asc: 404) that its .dsc lists;
  # the security archive's pool has every file.
  [mpg123]=bookworm-security
)
# Build order: libspng and FreeType need zlib; libFLAC and libvorbis need libogg; libsndfile needs
# libogg, libFLAC, libvorbis, libopus, libmpg123 and libmp3lame.
LIBRARIES=(zlib libjpeg-turbo libspng kissfft freetype openssl libogg flac libvorbis opus mpg123
           lame libsndfile)

CFLAGS_COMMON="-O2 -fPIC -ffp-contract=off"
NICE=(nice -n 19)
# Parallel jobs: RELEASE_JOBS, by default the usable CPUs (1 to share the machine with other work).
JOBS=${RELEASE_JOBS:-$(nproc)}

log() { echo "release-deps[$arch]: $*"; }

# Runs a build step with its output in a log file; on failure shows the end of that log.
run_logged() {
  local logfile=$1; shift
  if ! "${NICE[@]}" "$@" >>"$logfile" 2>&1; then
    echo "release-deps[$arch]: failed: $*" >&2
    tail -n 40 "$logfile" >&2
    echo "release-deps[$arch]: full log: $logfile" >&2
    exit 1
  fi
}

# --- Compiler -------------------------------------------------------------------------------------
# Writes standard input to $1 through a temporary file and a rename, so that a build running the
# file meanwhile (another stage of make test, for the same arch) reads the old one or the new one.
# With "exec" as $2 the file is made executable before it takes the name.
write_file() {
  cat >"$1.tmp.$$"
  if [ "${2:-}" = exec ]; then chmod +x "$1.tmp.$$"; fi
  mv -f "$1.tmp.$$" "$1"
}

setup_zig() {
  local venv=$tools/venv
  mkdir -p "$tools"
  # One installer at a time: the test stages that need the compiler may start side by side.
  exec 8>"$tools/.lock"
  flock 8
  if [ ! -f "$tools/.ziglang-$ZIGLANG_VERSION" ]; then
    log "installing ziglang==$ZIGLANG_VERSION into $venv"
    rm -rf "$venv"
    python3 -m venv "$venv"
    local requirement="ziglang==$ZIGLANG_VERSION" sha
    for sha in "${ZIGLANG_WHEEL_SHA256[@]}"; do requirement+=" --hash=sha256:$sha"; done
    echo "$requirement" >"$tools/requirements.txt"
    "$venv/bin/python" -m pip install -q --disable-pip-version-check --only-binary=:all: \
      --require-hashes -r "$tools/requirements.txt"
    touch "$tools/.ziglang-$ZIGLANG_VERSION"
  fi
  # The wrappers pin the target (and with it the baseline CPU of the arch and the glibc version)
  # and the flags every object must have; Zig's caches stay inside the build tree.
  local bin=$tools/$arch/bin
  mkdir -p "$bin" "$tools/zig-cache"
  local tool
  for tool in cc c++; do
    write_file "$bin/$tool" exec <<EOF
#!/bin/sh
export ZIG_GLOBAL_CACHE_DIR="$tools/zig-cache" ZIG_LOCAL_CACHE_DIR="$tools/zig-cache"
exec "$venv/bin/python" -m ziglang $tool -target $zig_target $CFLAGS_COMMON "\$@"
EOF
  done
  for tool in ar ranlib; do
    write_file "$bin/$tool" exec <<EOF
#!/bin/sh
export ZIG_GLOBAL_CACHE_DIR="$tools/zig-cache" ZIG_LOCAL_CACHE_DIR="$tools/zig-cache"
exec "$venv/bin/python" -m ziglang $tool "\$@"
EOF
  done
  CC=$bin/cc CXX=$bin/c++ AR=$bin/ar RANLIB=$bin/ranlib

  # A toolchain file, so that CMake treats the build as a cross build and looks for its
  # dependencies in the prefix only, never in the machine's /usr.
  toolchain=$tools/$arch/toolchain.cmake
  write_file "$toolchain" <<EOF
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR $arch)
set(CMAKE_C_COMPILER "$CC")
set(CMAKE_CXX_COMPILER "$CXX")
set(CMAKE_AR "$AR" CACHE FILEPATH "")
set(CMAKE_RANLIB "$RANLIB" CACHE FILEPATH "")
set(CMAKE_FIND_ROOT_PATH "$prefix")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF
  flock -u 8
}

# --- Sources --------------------------------------------------------------------------------------
# One private sources list per suite, each naming that suite alone, so that a pinned version
# resolves in the suite chosen for it and nowhere else. Sets apt_opts for the suite given.
apt_opts=()
declare -A apt_ready=()
setup_apt() {
  local suite=$1 apt=$sources/apt archive=http://deb.debian.org/debian
  [ "$suite" = bookworm ] || apt=$sources/apt-$suite
  case "$suite" in *-security) archive=http://deb.debian.org/debian-security ;; esac
  apt_opts=(-o "Dir::Etc::SourceList=$apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
            -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache"
            -o APT::Sandbox::User=root -o Debug::NoLocking=1)
  [ -n "${apt_ready[$suite]:-}" ] && return
  mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial"
  local keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  cat >"$apt/sources.list" <<EOF
deb-src [signed-by=$keyring] $archive $suite main
EOF
  log "updating the private source package lists ($suite)"
  apt-get "${apt_opts[@]}" update -qq
  apt_ready[$suite]=1
}

# The .dsc of a pinned source package (epoch dropped, as in Debian's file names).
dsc_path() {
  local pkg=$1 version=${DEBIAN_VERSION[$1]}
  echo "$sources/files/${pkg}_${version#*:}.dsc"
}

# Checks every file that the .dsc lists against its SHA-256 sum there.
verify_dsc() {
  local dsc=$1 dir sum size name checked=0
  dir=$(dirname "$dsc")
  while read -r sum size name; do
    [ -n "$name" ] || continue
    echo "$sum  $dir/$name" | sha256sum --check --quiet - || { echo "bad checksum: $name" >&2; return 1; }
    checked=$((checked + 1))
  done < <(sed -n '/^Checksums-Sha256:/,/^[^ ]/{/^ /p}' "$dsc")
  [ "$checked" -gt 0 ] || { echo "no SHA-256 sums in $dsc" >&2; return 1; }
}

fetch_source() {
  local pkg=$1 dsc
  dsc=$(dsc_path "$pkg")
  if [ ! -f "$dsc.verified" ]; then
    setup_apt "${DEBIAN_SUITE[$pkg]:-bookworm}"
    mkdir -p "$sources/files"
    log "downloading $pkg=${DEBIAN_VERSION[$pkg]}"
    (cd "$sources/files" && apt-get "${apt_opts[@]}" source --download-only -qq "$pkg=${DEBIAN_VERSION[$pkg]}")
    verify_dsc "$dsc"
    touch "$dsc.verified"
  fi
}

# Unpacks a fresh copy of the source (with Debian's patches) into $work/<pkg>/src.
unpack_source() {
  local pkg=$1 dsc
  dsc=$(dsc_path "$pkg")
  verify_dsc "$dsc"
  rm -rf "$work/$pkg"
  mkdir -p "$work/$pkg"
  run_logged "$work/$pkg.log" dpkg-source -x "$dsc" "$work/$pkg/src"
  [ -d "$work/$pkg/src/debian" ] || { echo "dpkg-source left no tree for $pkg" >&2; exit 1; }
}

# --- Libraries ------------------------------------------------------------------------------------
# Configures, builds and installs a CMake project. With "--target NAME" first, only that target is
# built, for a project that builds programs or helper libraries whatever its options say.
cmake_build() {
  local pkg=$1; shift
  local src=$work/$pkg/src bld=$work/$pkg/build target=()
  if [ "${1:-}" = --target ]; then target=(--target "$2"); shift 2; fi
  run_logged "$work/$pkg.log" cmake -S "$src" -B "$bld" -G "Unix Makefiles" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DCMAKE_POLICY_VERSION_MINIMUM=3.5 \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR="$prefix/lib" \
    -DCMAKE_INSTALL_INCLUDEDIR="$prefix/include" -DBUILD_SHARED_LIBS=OFF "$@"
  run_logged "$work/$pkg.log" cmake --build "$bld" -j"$JOBS" "${target[@]}"
  # Absolute install directories: libjpeg-turbo's own GNUInstallDirs takes a relative one as
  # relative to the current directory. Anything installed outside the prefix is an error.
  (cd "$bld" && run_logged "$work/$pkg.log" cmake --install .)
  if grep -v "^$prefix/" "$bld/install_manifest.txt"; then
    echo "release-deps[$arch]: $pkg installed files outside $prefix (listed above)" >&2
    exit 1
  fi
}

# Runs an autotools package's configure script in its source tree, for static archives only. The
# build triplet is given beside the host's, so that configure sees a cross build for aarch64 only
# and runs its test programs for x86_64 (those run here: they need glibc 2.28 at most).
configure_autotools() {
  local pkg=$1; shift
  (cd "$work/$pkg/src" && run_logged "$work/$pkg.log" env CC="$CC" AR="$AR" RANLIB="$RANLIB" \
     CFLAGS="-O2" ./configure --build="$(uname -m)-linux-gnu" --host="$arch-linux-gnu" \
       --prefix="$prefix" --libdir="$prefix/lib" --includedir="$prefix/include" \
       --enable-static --disable-shared --with-pic --disable-dependency-tracking "$@")
}

build_zlib() {
  local src=$work/zlib/src
  # zlib's own configure script; --static leaves out the shared library.
  (cd "$src" && run_logged "$work/zlib.log" env CC="$CC" AR="$AR" RANLIB="$RANLIB" CFLAGS="-O2" \
     ./configure --static --prefix="$prefix" --libdir="$prefix/lib" --includedir="$prefix/include")
  run_logged "$work/zlib.log" make -C "$src" -j"$JOBS" libz.a
  run_logged "$work/zlib.log" make -C "$src" -j"$JOBS" install
}

build_libjpeg_turbo() {
  # The x86 SIMD code is NASM source; NASM comes from Debian (install_packages.sh). The Arm SIMD
  # code is C with Neon intrinsics, which Zig's clang builds itself.
  if [ "$arch" = x86_64 ]; then
    scripts/install_packages.sh nasm
  fi
  local simd=(-DWITH_SIMD=ON -DREQUIRE_SIMD=ON)
  [ "$arch" = x86_64 ] && simd+=(-DCMAKE_ASM_NASM_COMPILER="$(command -v nasm)")
  cmake_build libjpeg-turbo -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF \
    -DWITH_JAVA=OFF "${simd[@]}"
  # The command-line tools and documentation that come with the library are not wanted here.
  rm -rf "${prefix:?}/bin" "$prefix/share"
}

build_libspng() {
  # libspng is one C file; its CMake file cannot build the static library alone, so it is
  # compiled here directly. Like Debian's build (enable_opt=false), without the SSE filter code,
  # so release wheels and development builds (Debian's libspng-dev) run the same code.
  local src=$work/libspng/src
  run_logged "$work/libspng.log" "$CC" -std=c99 -DNDEBUG -DSPNG_STATIC -DSPNG_DISABLE_OPT=1 \
    -I"$prefix/include" -c "$src/spng/spng.c" -o "$work/libspng/spng.o"
  rm -f "$prefix/lib/libspng.a"
  run_logged "$work/libspng.log" "$AR" rcs "$prefix/lib/libspng.a" "$work/libspng/spng.o"
  cp "$src/spng/spng.h" "$prefix/include/"
  write_pc spng "PNG decoding and encoding library" "0.7.3" "-lspng" "-I\${includedir}" "zlib"
}

build_kissfft() {
  # Without clang's SLP vectoriser: it packs each complex value's two floats into one register, and
  # the butterflies then stall on stores forwarded to the next loads; a 1024-point real FFT took
  # 1.45x as long as with GCC (Debian's build), and as long once it is off. Same results either way.
  cmake_build kissfft -DKISSFFT_DATATYPE=float -DKISSFFT_STATIC=ON -DKISSFFT_OPENMP=OFF \
    -DKISSFFT_TEST=OFF -DKISSFFT_TOOLS=OFF -DKISSFFT_PKGCONFIG=ON -DCMAKE_C_FLAGS=-fno-slp-vectorize
}

build_freetype() {
  # Only outlines of an embedded TrueType font are used: no colour bitmaps or shaping, so none of
  # FreeType's optional libraries but zlib. FreeType's gzip support is on in any case, and without
  # a zlib of its own it compiles in a copy whose inflate* symbols clash with libz.a.
  cmake_build freetype -DFT_REQUIRE_ZLIB=ON -DZLIB_ROOT="$prefix" -DZLIB_USE_STATIC_LIBS=ON \
    -DFT_DISABLE_BZIP2=ON -DFT_DISABLE_PNG=ON -DFT_DISABLE_HARFBUZZ=ON -DFT_DISABLE_BROTLI=ON
  rm -rf "$prefix/lib/cmake/freetype"
}

build_openssl() {
  local src=$work/openssl/src
  # libcrypto alone (the module only hashes with EVP): no shared library, no loadable modules or
  # engines, no legacy provider. Headers and archive are copied by hand, so the install prefix
  # given to Configure is only what gets compiled in as the (unused) module and engine folders;
  # /usr/local keeps paths of this build tree out of the archive. The configuration folder stays
  # OpenSSL's own default, /usr/local/ssl, rather than a distribution's: a system openssl.cnf
  # written for the distribution's libcrypto (providers to activate) is not read by this one.
  (cd "$src" && run_logged "$work/openssl.log" env CC="$CC" CXX="$CXX" AR="$AR" RANLIB="$RANLIB" \
     CFLAGS="-O2" CXXFLAGS="-O2" \
     perl ./Configure "$openssl_target" no-shared no-module no-dso no-engine no-legacy no-tests \
       no-ui-console no-afalgeng --prefix=/usr/local --libdir=lib)
  run_logged "$work/openssl.log" make -C "$src" -j"$JOBS" build_generated
  run_logged "$work/openssl.log" make -C "$src" -j"$JOBS" libcrypto.a
  mkdir -p "$prefix/include/openssl"
  cp "$src"/include/openssl/*.h "$prefix/include/openssl/"
  cp "$src/libcrypto.a" "$prefix/lib/"
  local version
  version=$(sed -n 's/^# *define OPENSSL_VERSION_STR "\(.*\)"$/\1/p' "$src/include/openssl/opensslv.h")
  write_pc libcrypto "OpenSSL cryptography library" "$version" "-lcrypto" "-I\${includedir}" ""
  sed -i 's/^Libs: .*/& -pthread/' "$prefix/lib/pkgconfig/libcrypto.pc"
}

# The codec libraries and libsndfile. Their CMake package files are not installed: the libraries
# find one another through pkg-config or their own find modules, and so does the module's CMake
# file; the package files would hold this build tree's paths.
build_libogg() {
  cmake_build libogg -DINSTALL_DOCS=OFF -DBUILD_TESTING=OFF -DINSTALL_CMAKE_PACKAGE_MODULE=OFF
}

build_flac() {
  # libFLAC alone, with Ogg FLAC. The project builds the programs' helper libraries and a
  # benchmark program in any case, so only the library's target is built; its install rules
  # put the libFLAC++ headers in even without libFLAC++.
  cmake_build flac --target FLAC -DWITH_OGG=ON -DBUILD_CXXLIBS=OFF -DBUILD_PROGRAMS=OFF \
    -DBUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF -DBUILD_DOCS=OFF -DINSTALL_MANPAGES=OFF \
    -DINSTALL_CMAKE_CONFIG_MODULE=OFF
  rm -rf "$prefix/include/FLAC++"
}

build_libvorbis() {
  # libvorbis, libvorbisenc and libvorbisfile. Its CMake file leaves vorbis.pc's Libs.private
  # (configure's VORBIS_LIBS, -lm) empty; a static link needs it.
  cmake_build libvorbis -DINSTALL_CMAKE_PACKAGE_MODULE=OFF -DVORBIS_LIBS=-lm
}

build_opus() {
  # The release tarball of Opus 1.3.1 lacks files that its CMake file includes, so it is built
  # with its configure script (as Debian does), the library target alone: the default target
  # builds test and demo programs too.
  local src=$work/opus/src
  configure_autotools opus --disable-doc --disable-extra-programs
  run_logged "$work/opus.log" make -C "$src" -j"$JOBS" libopus.la
  run_logged "$work/opus.log" make -C "$src" install-libLTLIBRARIES install-pkgincludeHEADERS \
    install-pkgconfigDATA
  rm -f "$prefix"/lib/*.la  # libtool's, with this build tree's paths; nothing here uses them
}

build_mpg123() {
  # libmpg123 alone: its library target, then archive, headers and pkg-config file copied by
  # hand, since make install would build the player, libout123 and libsyn123 as well. The
  # decoders are configure's default for the target, as in Debian's packages: for x86_64 the
  # generic, SSE and AVX ones, for aarch64 the generic and NEON64 ones, chosen at run time.
  local src=$work/mpg123/src
  # The output modules belong to libout123: none is looked for.
  configure_autotools mpg123 --with-audio=dummy --disable-modules
  run_logged "$work/mpg123.log" make -C "$src" -j"$JOBS" src/libmpg123/libmpg123.la
  cp "$src/src/libmpg123/.libs/libmpg123.a" "$prefix/lib/"
  cp "$src/src/libmpg123/mpg123.h" "$src/src/libmpg123/fmt123.h" "$prefix/include/"
  mkdir -p "$prefix/lib/pkgconfig"
  cp "$src/libmpg123.pc" "$prefix/lib/pkgconfig/"
}

build_lame() {
  # libmp3lame alone, which libsndfile writes MP3 with (its CMake file enables MPEG only when it
  # finds both this and libmpg123): no frontend, and no decoder (mpglib), since MP3 is read with
  # libmpg123. Debian's patches to lame's Makefile.am files, a lame.pc and -msse for the SSE
  # quantizer, would take effect only through autoreconf; neither is needed here: libsndfile
  # finds lame by its header and archive, sndfile.pc names -lmp3lame, and SSE is in x86_64's
  # baseline (the quantizer is x86 only).
  local src=$work/lame/src
  configure_autotools lame --disable-frontend --disable-decoder --disable-gtktest
  run_logged "$work/lame.log" make -C "$src/libmp3lame" -j"$JOBS"
  run_logged "$work/lame.log" make -C "$src/libmp3lame" install
  run_logged "$work/lame.log" make -C "$src/include" install
  rm -f "$prefix"/lib/*.la
}

build_libsndfile() {
  cmake_build libsndfile -DENABLE_EXTERNAL_LIBS=ON -DENABLE_MPEG=ON -DBUILD_PROGRAMS=OFF \
    -DBUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF -DENABLE_CPACK=OFF -DENABLE_PACKAGE_CONFIG=OFF
  # libsndfile turns a codec off without an error when it does not find its library (and takes
  # the FLAC, Vorbis and Opus codecs as one feature): each library must have been found, and
  # both features enabled.
  local log=$work/libsndfile.log lib feature enabled
  for lib in Ogg FLAC Vorbis Opus mp3lame Mpg123; do
    grep -q "^-- Found $lib: $prefix/" "$log" ||
      { echo "release-deps[$arch]: libsndfile's CMake file did not find $lib in $prefix" >&2; exit 1; }
  done
  enabled=$(sed -n '/^-- The following features have been enabled:/,/^-- The following/p' "$log")
  for feature in ENABLE_EXTERNAL_LIBS ENABLE_MPEG; do
    grep -q "^ \* $feature," <<<"$enabled" ||
      { echo "release-deps[$arch]: libsndfile was configured without $feature" >&2; exit 1; }
  done
  # Its documentation is installed in any case.
  rm -rf "${prefix:?}/share"
  # libsndfile and libmp3lame call libm; sndfile.pc names libmp3lame, but not libm after it.
  sed -i 's/^Libs.private: .*-lmp3lame.*/& -lm/' "$prefix/lib/pkgconfig/sndfile.pc"
}

# Writes a pkg-config file whose prefix is found from its own location.
write_pc() {
  local name=$1 description=$2 version=$3 libs=$4 cflags=$5 requires=$6
  mkdir -p "$prefix/lib/pkgconfig"
  cat >"$prefix/lib/pkgconfig/$name.pc" <<EOF
prefix=\${pcfiledir}/../..
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: $name
Description: $description (static)
Version: $version
Requires.private: $requires
Libs: -L\${libdir} $libs
Cflags: $cflags
EOF
}

# Makes the pkg-config files relocatable: the prefix is found from the file's own location. The
# CMake files of FreeType and libsndfile write libdir as prefix + libdir even when libdir is
# absolute; that is undone first.
relocate_pc_files() {
  local pc
  for pc in "$prefix"/lib/pkgconfig/*.pc; do
    sed -i -e "s|^prefix=.*|prefix=\${pcfiledir}/../..|" -e "s|\${prefix}/$prefix|\${prefix}|g" \
      -e "s|$prefix|\${prefix}|g" "$pc"
  done
}

# --- Link check -----------------------------------------------------------------------------------
# Two links for the same target, against glibc 2.28's symbol list as Zig provides it:
#  - every archive whole into one shared object with no undefined symbols allowed: any object that
#    is not position-independent, or that needs a symbol newer than glibc 2.28 or one that only
#    another compiler's runtime library would provide, fails here;
#  - a program that calls into every library, which also runs when the machine has the same arch;
#    it writes and reads back a FLAC, an Ogg Vorbis, an Opus and an MP3 recording in memory with
#    libsndfile, which therefore has every codec library linked in, and links libsndfile with the
#    flags that `pkg-config --static --libs sndfile` gives, as the module's CMake file does.
link_check() {
  local dir=$work/link-check lib=$prefix/lib
  mkdir -p "$dir"
  : >"$work/link-check.log"
  run_logged "$work/link-check.log" "$CC" -shared -o "$dir/all.so" -Wl,--no-undefined \
    -Wl,--whole-archive "$lib/libjpeg.a" "$lib/libspng.a" "$lib/libkissfft-float.a" \
    "$lib/libfreetype.a" "$lib/libcrypto.a" "$lib/libz.a" "$lib/libsndfile.a" "$lib/libFLAC.a" \
    "$lib/libvorbisfile.a" "$lib/libvorbisenc.a" "$lib/libvorbis.a" "$lib/libopus.a" \
    "$lib/libogg.a" "$lib/libmpg123.a" "$lib/libmp3lame.a" -Wl,--no-whole-archive -lm -pthread
  cat >"$dir/check.c" <<'EOF'
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <jpeglib.h>
#include <spng.h>
#include <kiss_fftr.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <zlib.h>
#include <sndfile.h>

/* A growing file in memory, for libsndfile's virtual I/O. */
typedef struct {
  unsigned char *data;
  sf_count_t size, capacity, pos;
} memory_file;

static sf_count_t memory_length(void *user) { return ((memory_file *)user)->size; }

static sf_count_t memory_seek(sf_count_t offset, int whence, void *user) {
  memory_file *f = user;
  sf_count_t pos = whence == SEEK_SET ? offset : whence == SEEK_CUR ? f->pos + offset : f->size + offset;
  if (pos < 0) return -1;
  f->pos = pos;
  return pos;
}

static sf_count_t memory_read(void *out, sf_count_t count, void *user) {
  memory_file *f = user;
  sf_count_t n = f->pos < f->size ? f->size - f->pos : 0;
  if (n > count) n = count;
  memcpy(out, f->data + f->pos, (size_t)n);
  f->pos += n;
  return n;
}

static sf_count_t memory_write(const void *in, sf_count_t count, void *user) {
  memory_file *f = user;
  if (f->pos + count > f->capacity) {
    sf_count_t capacity = f->capacity * 2 > f->pos + count ? f->capacity * 2 : f->pos + count;
    unsigned char *data = realloc(f->data, (size_t)capacity);
    if (!data) return 0;
    f->data = data;
    f->capacity = capacity;
  }
  if (f->pos > f->size) memset(f->data + f->size, 0, (size_t)(f->pos - f->size));
  memcpy(f->data + f->pos, in, (size_t)count);
  f->pos += count;
  if (f->pos > f->size) f->size = f->pos;
  return count;
}

static sf_count_t memory_tell(void *user) { return ((memory_file *)user)->pos; }

/* Writes just under a second of a 440 Hz tone at 48 kHz in the format given, reads it back, and
   checks the frame count and the largest difference from the samples written. The length is not
   a whole number of Opus's 20 ms frames: libsndfile's Opus writer does not encode the encoder's
   lookahead (312 samples) at the end, so a recording whose last frame holds fewer samples than
   that loses the end of its tone (Debian's libsndfile 1.2.0 as well). */
static int sound_round_trip(const char *name, int format, double tolerance) {
  enum { RATE = 48000, FRAMES = 47500 };
  static float written[FRAMES], read_back[FRAMES + 4096];
  SF_VIRTUAL_IO io = {memory_length, memory_seek, memory_read, memory_write, memory_tell};
  memory_file file = {NULL, 0, 0, 0};
  for (int i = 0; i < FRAMES; i++) written[i] = (float)(0.5 * sin(2 * M_PI * 440.0 * i / RATE));

  SF_INFO info = {.samplerate = RATE, .channels = 1, .format = format};
  SNDFILE *out = sf_open_virtual(&io, SFM_WRITE, &info, &file);
  if (!out) {
    fprintf(stderr, "%s: cannot write: %s\n", name, sf_strerror(NULL));
    return 0;
  }
  sf_count_t count = sf_writef_float(out, written, FRAMES);
  if (sf_close(out) != 0 || count != FRAMES) {
    fprintf(stderr, "%s: wrote %lld of %d frames\n", name, (long long)count, FRAMES);
    return 0;
  }

  file.pos = 0;
  memset(&info, 0, sizeof info);
  SNDFILE *in = sf_open_virtual(&io, SFM_READ, &info, &file);
  if (!in) {
    fprintf(stderr, "%s: cannot read back %lld bytes: %s\n", name, (long long)file.size, sf_strerror(NULL));
    return 0;
  }
  count = sf_readf_float(in, read_back, FRAMES + 4096);
  sf_close(in);
  free(file.data);
  if (info.frames != FRAMES || count != FRAMES || info.samplerate != RATE || info.channels != 1) {
    fprintf(stderr, "%s: read %lld frames (header: %lld) at %d Hz, %d channels\n", name,
            (long long)count, (long long)info.frames, info.samplerate, info.channels);
    return 0;
  }
  double largest = 0;
  for (int i = 0; i < FRAMES; i++) largest = fmax(largest, fabs((double)read_back[i] - written[i]));
  if (largest > tolerance) {
    fprintf(stderr, "%s: samples differ by up to %g (tolerance %g)\n", name, largest, tolerance);
    return 0;
  }
  printf("%s: %lld bytes, samples within %.2g\n", name, (long long)file.size, largest);
  return 1;
}

int main(void) {
  struct jpeg_decompress_struct jpeg;
  struct jpeg_error_mgr jerr;
  jpeg.err = jpeg_std_error(&jerr);
  jpeg_create_decompress(&jpeg);
  jpeg_destroy_decompress(&jpeg);

  spng_ctx *png = spng_ctx_new(0);
  if (!png) return 1;
  spng_ctx_free(png);

  kiss_fftr_cfg fft = kiss_fftr_alloc(256, 0, NULL, NULL);
  if (!fft) return 2;
  kiss_fftr_free(fft);

  FT_Library ft;
  if (FT_Init_FreeType(&ft) != 0) return 3;
  FT_Done_FreeType(ft);

  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256((const unsigned char *)"abc", 3, digest);
  if (digest[0] != 0xba || digest[31] != 0xad) return 4;
  unsigned int len = 0;
  EVP_MD_CTX *md = EVP_MD_CTX_new();
  if (!md || !EVP_DigestInit_ex(md, EVP_sha256(), NULL) || !EVP_DigestUpdate(md, "abc", 3) ||
      !EVP_DigestFinal_ex(md, digest, &len) || len != 32 || digest[0] != 0xba) return 5;
  EVP_MD_CTX_free(md);

  z_stream z;
  memset(&z, 0, sizeof z);
  if (inflateInit(&z) != Z_OK) return 6;
  inflateEnd(&z);

  /* FLAC within two steps of 16 bits; the lossy codecs within a loose bound that a shifted,
     silent or garbled tone of amplitude 0.5 would exceed (measured: below 0.07). */
  if (!sound_round_trip("FLAC", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2.0 / 32768)) return 7;
  if (!sound_round_trip("Ogg Vorbis", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 0.2)) return 8;
  if (!sound_round_trip("Opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 0.2)) return 9;
  if (!sound_round_trip("MP3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 0.2)) return 10;

  printf("zlib %s, libjpeg %d, FreeType ok, %s, %s\n", zlibVersion(), JPEG_LIB_VERSION,
         OpenSSL_version(OPENSSL_VERSION), sf_version_string());
  return 0;
}
EOF
  local sndfile_flags
  sndfile_flags=$(pkg-config --static --cflags --libs sndfile)
  log "link check: pkg-config --static --libs sndfile: $(pkg-config --static --libs sndfile)"
  # shellcheck disable=SC2086  # the flags are words
  run_logged "$work/link-check.log" "$CC" -o "$dir/check" "$dir/check.c" \
    -I"$prefix/include" -I"$prefix/include/kissfft" -I"$prefix/include/freetype2" -L"$lib" \
    -ljpeg -lspng -lkissfft-float -lfreetype -lcrypto -lz $sndfile_flags -lm -pthread
  local newest
  newest=$(readelf -V "$dir/all.so" "$dir/check" | grep -o 'GLIBC_[0-9.]*' | sort -uV | tail -n 1)
  log "link check: newest glibc symbol version referenced: $newest"
  if [ "$(printf '%s\n' "$newest" GLIBC_2.28 | sort -V | tail -n 1)" != GLIBC_2.28 ]; then
    echo "release-deps[$arch]: the archives need $newest, newer than glibc 2.28" >&2
    exit 1
  fi
  if [ "$(uname -m)" = "$arch" ]; then
    "$dir/check"
  fi
}

# --- Main -----------------------------------------------------------------------------------------
mkdir -p "$tools"
setup_zig
if [ "$compiler_only" = 1 ]; then exit 0; fi  # the compiler and its wrappers, for other builds
mkdir -p "$work" "$prefix/include" "$prefix/lib" "$stamps"
# pkg-config, which the CMake files, configure scripts and link check call, sees the prefix's
# .pc files alone, never the machine's (a development machine has Debian's -dev packages of the
# same libraries).
export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig PKG_CONFIG_PATH=
for pkg in "${LIBRARIES[@]}"; do
  recipe=$(declare -f "build_${pkg//-/_}" | sha256sum | cut -c1-8)
  stamp=$stamps/$pkg-${DEBIAN_VERSION[$pkg]//:/_}-zig$ZIGLANG_VERSION-$recipe
  if [ -f "$stamp" ]; then
    log "$pkg ${DEBIAN_VERSION[$pkg]} already built"
    continue
  fi
  fetch_source "$pkg"
  start=$SECONDS
  log "building $pkg ${DEBIAN_VERSION[$pkg]} (log: $work/$pkg.log)"
  : >"$work/$pkg.log"
  unpack_source "$pkg"
  "build_${pkg//-/_}"
  rm -rf "${work:?}/$pkg"
  echo "$pkg ${DEBIAN_VERSION[$pkg]} zig $ZIGLANG_VERSION $zig_target $((SECONDS - start))s" >"$stamp"
  log "$pkg built in $((SECONDS - start))s"
done
relocate_pc_files
link_check
log "done: $prefix"
