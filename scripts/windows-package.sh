#!/usr/bin/env bash
# Packs the Windows release: build/korvane-<version>-windows-x64.zip with the production program
# (build/windows-production/korvane.exe, made by `make windows`), a README for Windows users and the
# licence texts of every library built into the program, and the same files as an installer,
# build/korvane-<version>-windows-x64-setup.exe (NSIS). `make windows-package` runs it.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
exe=$repo/build/windows-production/korvane.exe
deps=$("$repo/scripts/windows-deps.sh" --prefix)
node_modules=$repo/build/windows-production/web/page/node_modules
version=$(sed -n 's/^project(korvane VERSION \([0-9.]*\).*/\1/p' "$repo/CMakeLists.txt")
name=korvane-$version-windows-x64
zip=$repo/build/$name.zip

[ -f "$exe" ] || { echo "windows-package: $exe is missing; run make windows" >&2; exit 1; }

# A static program imports system DLLs only; anything else would have to be shipped beside it.
"$repo/scripts/windows-imports.sh" "$exe"

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
root=$stage/$name
mkdir -p "$root/licenses"
cp "$exe" "$root/korvane.exe"
# Notepad of older Windows versions shows a file with bare line feeds as one line.
sed 's/$/\r/' "$repo/packaging/windows/README.txt" > "$root/README.txt"

licence() {  # name, source file
  [ -s "$2" ] || { echo "windows-package: licence of $1 not found at $2" >&2; exit 1; }
  sed 's/$/\r/' "$2" > "$root/licenses/$1.txt"
}
licence OpenSSL "$deps/licenses/openssl/LICENSE.txt"
licence c-ares "$deps/licenses/c-ares/LICENSE.md"
licence pugixml "$deps/licenses/pugixml/LICENSE.md"
# Debian's copyright file for Boost covers every Boost library; the one licence of the parts built in is BSL-1.0.
# Its stand-alone paragraph "License: BSL-1.0" holds the text, one space in, "." for an empty line.
awk 'BEGIN { RS = ""; FS = "\n" } $1 == "License: BSL-1.0" && NF > 1 {
       for (i = 2; i <= NF; i++) { line = substr($i, 2); print (line == "." ? "" : line) }
       exit }' /usr/share/doc/libboost1.81-dev/copyright > "$stage/boost.txt"
licence Boost "$stage/boost.txt"
# The MinGW-w64 runtime (winpthreads among it) and GCC's runtime libraries are linked in statically.
licence mingw-w64-runtime /usr/share/doc/mingw-w64-common/copyright
licence gcc-runtime-libraries /usr/share/doc/gcc-mingw-w64-base/copyright
# The management page bundles these packages (and the Vue packages that vue pulls in).
for pkg in vue @vue/runtime-dom @vue/runtime-core @vue/reactivity @vue/shared vue-router pinia vue-demi axios bootstrap \
           @popperjs/core; do
  file=$(find "$node_modules/$pkg" -maxdepth 1 -iname 'LICENSE*' | head -n 1)
  licence "page-${pkg//\//-}" "$file"
done

rm -f "$zip"
(cd "$stage" && zip -q -r -9 "$zip" "$name")
echo "windows-package: $zip ($(du -k "$zip" | cut -f1) KiB)"

setup=$repo/build/$name-setup.exe
makensis -V2 -DVERSION="$version" -DSOURCE="$root" -DOUTFILE="$setup" "$repo/packaging/windows/installer.nsi"
echo "windows-package: $setup ($(du -k "$setup" | cut -f1) KiB)"
