#!/usr/bin/env bash
# Prepares this machine for the Windows build, once:
# - installs Debian's mingw-w64 cross compiler, wine, zip and NSIS when they are missing;
# - builds the libraries korvane.exe links statically and Debian ships for Linux only (OpenSSL, c-ares,
#   pugixml) from Debian's source packages, every downloaded file checked against the SHA-256 sums of
#   apt's signed source index, and GoogleTest (Debian's googletest sources) for the Windows test build.
#
# Everything lands in a cache folder outside the clone, shared by every checkout on the machine:
#   ${KORVANE_WINDOWS_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/korvane/windows-deps}
# (cmake/toolchain-windows.cmake looks in the same place). Idempotent: a library is built again only when
# Debian's source version or this script's recipe for it changes; otherwise the script says so and returns.
#
#   scripts/windows-deps.sh            prepare what is missing
#   scripts/windows-deps.sh --prefix   print the cache folder and exit
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache=${KORVANE_WINDOWS_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/korvane/windows-deps}
if [ "${1:-}" = "--prefix" ]; then
  echo "$cache"
  exit 0
fi

# Raised when a library's build flags change, so that caches built the old way are rebuilt.
recipe=1
triple=x86_64-w64-mingw32
# Two cores are shared with other work; more jobs only thrash.
jobs=${JOBS:-2}
[ "$jobs" -gt 2 ] && jobs=2

say() { echo "windows-deps: $*"; }
die() { echo "windows-deps: $*" >&2; exit 1; }

source "$(dirname "$0")/apt.sh"

install_packages() {
  find_missing g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools binutils-mingw-w64-x86-64 \
    libz-mingw-w64-dev wine64 wine zip unzip nsis dpkg-dev googletest cmake ninja-build ccache pkg-config
  [ ${#missing[@]} -eq 0 ] && return
  say "installing ${missing[*]}"
  apt_install "${missing[@]}"
}

has_source_index() { [ -n "$(apt-cache showsrc openssl 2>/dev/null | sed -n 's/^Package: //p')" ]; }

# apt's source index (deb-src) for the suites the machine already uses, named as they are named there.
enable_source_index() {
  has_source_index && return
  local out=/etc/apt/sources.list.d/korvane-deb-src.sources
  say "enabling Debian's source index ($out)"
  local tmp
  tmp=$(mktemp)
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources > "$tmp"
    as_root install -m 644 "$tmp" "$out"
  elif [ -f /etc/apt/sources.list ]; then
    grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' > "$tmp"
    as_root install -m 644 "$tmp" "${out%.sources}.list"
  else
    rm -f "$tmp"
    die "no apt source list to derive a deb-src entry from"
  fi
  rm -f "$tmp"
  as_root apt-get update -qq
  has_source_index || die "apt still lists no source packages"
}

# The newest version of a source package that the index lists.
newest_version() {
  local best=""
  for v in $(apt-cache showsrc "$1" | sed -n 's/^Version: //p'); do
    if [ -z "$best" ] || dpkg --compare-versions "$v" gt "$best"; then best=$v; fi
  done
  [ -n "$best" ] || die "apt lists no source package $1"
  echo "$best"
}

# "sha256 size name" for every file of one version of a source package, from the signed index.
source_checksums() {
  apt-cache showsrc "$1" | awk -v want="$2" '
    /^Package:/ { version = ""; inblock = 0 }
    /^Version:/ { version = $2 }
    /^[^ ]/ && !/^Checksums-Sha256:/ { inblock = 0 }
    /^Checksums-Sha256:/ { inblock = (version == want); next }
    inblock && /^ / { print $1, $2, $3 }'
}

# Downloads the files of pkg=version into $2 and prints the names whose SHA-256 matches the index. A
# download that fails for some files (a mirror that serves only the upstream tarball) is not fatal here:
# what counts is which files arrived intact, not apt-get's exit status.
fetch_verified() {
  local pkg=$1 version=$2 dir=$3
  mkdir -p "$dir"
  local sums
  sums=$(source_checksums "$pkg" "$version")
  [ -n "$sums" ] || die "no checksums for $pkg $version in apt's index"
  local need=0
  while read -r sha size name; do
    [ -f "$dir/$name" ] && echo "$sha  $dir/$name" | sha256sum --quiet -c - 2>/dev/null || need=1
  done <<< "$sums"
  if [ "$need" -eq 1 ]; then
    say "downloading the source package $pkg $version" >&2
    (cd "$dir" && apt-get source --download-only -qq "$pkg=$version" >&2 2>/dev/null) || true
  fi
  while read -r sha size name; do
    [ -f "$dir/$name" ] || continue
    if echo "$sha  $dir/$name" | sha256sum --quiet -c - >/dev/null 2>&1; then
      echo "$name"
    else
      say "$name does not match the SHA-256 in apt's index; deleted" >&2
      rm -f "$dir/$name"
    fi
  done <<< "$sums"
}

# Unpacks a verified source package into $3: Debian's patches applied when its .dsc and tarball arrived,
# else the upstream tarball as released.
unpack_source() {
  local pkg=$1 dir=$2 dest=$3
  shift 3
  local files=("$@") dsc="" orig=""
  for f in "${files[@]}"; do
    case "$f" in
      *.dsc) dsc=$f ;;
      *.orig.tar.*) [[ "$f" == *.asc ]] || orig=$f ;;
    esac
  done
  [ -n "$orig" ] || die "the upstream tarball of $pkg could not be downloaded intact"
  rm -rf "$dest"
  local debian_tarball=0
  for f in "${files[@]}"; do [[ "$f" == *.debian.tar.* ]] && debian_tarball=1; done
  if [ -n "$dsc" ] && [ "$debian_tarball" -eq 1 ]; then
    # Every file's SHA-256 has been checked against apt's signed index already; the .dsc's own
    # signature would need the maintainers' keys, which a build machine does not have.
    dpkg-source --no-check --no-copy -x "$dir/$dsc" "$dest" > /dev/null
  else
    say "Debian's packaging of $pkg could not be downloaded; building the verified upstream tarball $orig"
    mkdir -p "$dest"
    tar -xf "$dir/$orig" -C "$dest" --strip-components=1
  fi
}

copy_licences() {
  local name=$1 src=$2
  local dest=$cache/licenses/$name
  rm -rf "$dest"
  mkdir -p "$dest"
  find "$src" -maxdepth 1 -type f \( -iname 'LICENSE*' -o -iname 'COPYING*' \) -exec cp {} "$dest/" \;
  [ -f "$src/debian/copyright" ] && cp "$src/debian/copyright" "$dest/debian-copyright"
  [ -n "$(ls -A "$dest")" ] || die "no licence text found in $src"
}

cmake_build() {
  local src=$1 build=$2
  shift 2
  cmake -S "$src" -B "$build" -G Ninja -Wno-dev \
    -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/toolchain-windows.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$cache" -DCMAKE_INSTALL_LIBDIR=lib "$@" > "$build.log"
  cmake --build "$build" -j "$jobs" >> "$build.log"
  cmake --install "$build" >> "$build.log"
}

build_openssl() {
  local src=$1
  (
    cd "$src"
    ./Configure mingw64 --cross-compile-prefix=$triple- no-shared no-tests \
      --prefix="$cache" --libdir=lib
    make -j "$jobs" build_libs
    make install_dev
  ) > "$src.log" 2>&1 || die "building OpenSSL failed; see $src.log"
}

build_c_ares() {
  # A Debian security patch uses glibc's INADDRSZ; c-ares's own headers call it NS_INADDRSZ.
  CFLAGS=-DINADDRSZ=NS_INADDRSZ cmake_build "$1" "$1-build" -DCARES_STATIC=ON -DCARES_SHARED=OFF \
    -DCARES_BUILD_TOOLS=OFF -DCARES_BUILD_TESTS=OFF || die "building c-ares failed; see $1-build.log"
}

build_pugixml() {
  cmake_build "$1" "$1-build" -DBUILD_SHARED_LIBS=OFF -DPUGIXML_BUILD_TESTS=OFF \
    || die "building pugixml failed; see $1-build.log"
}

# One library from Debian's source package: skipped when this version and recipe are already built.
build_from_source_package() {
  local pkg=$1 version
  version=$(newest_version "$pkg")
  local stamp=$cache/stamps/$pkg-$version-recipe$recipe
  if [ -f "$stamp" ]; then
    say "$pkg $version: already built"
    return
  fi
  local start=$SECONDS
  local downloads=$cache/downloads/$pkg-$version
  mapfile -t files < <(fetch_verified "$pkg" "$version" "$downloads")
  say "$pkg $version: verified ${files[*]}"
  local work=$cache/work/$pkg
  rm -rf "$cache/work"
  mkdir -p "$cache/work"
  unpack_source "$pkg" "$downloads" "$work" "${files[@]}"
  say "$pkg $version: building"
  "build_${pkg//-/_}" "$work"
  copy_licences "$pkg" "$work"
  rm -rf "$cache/work"
  rm -f "$cache"/stamps/"$pkg"-*
  mkdir -p "$cache/stamps"
  touch "$stamp"
  say "$pkg $version: installed in $cache ($((SECONDS - start)) s)"
}

build_googletest() {
  local version
  version=$(dpkg-query -W -f='${Version}' googletest)
  local stamp=$cache/stamps/googletest-$version-recipe$recipe
  if [ -f "$stamp" ]; then
    say "googletest $version: already built"
    return
  fi
  local start=$SECONDS
  say "googletest $version: building from /usr/src/googletest"
  local build=$cache/work/googletest-build
  rm -rf "$cache/work"
  mkdir -p "$cache/work"
  cmake_build /usr/src/googletest "$build" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON \
    || die "building googletest failed; see $build.log"
  rm -rf "$cache/work"
  rm -f "$cache"/stamps/googletest-*
  mkdir -p "$cache/stamps"
  touch "$stamp"
  say "googletest $version: installed in $cache ($((SECONDS - start)) s)"
}

install_packages
enable_source_index
mkdir -p "$cache"
say "cache folder: $cache"
build_from_source_package openssl
build_from_source_package c-ares
build_from_source_package pugixml
build_googletest
