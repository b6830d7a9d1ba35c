#!/usr/bin/env bash
# make package: the Debian package, the Windows zip and the source tarball of the commit
# checked out, in OUT (default build-package/), built so that two runs from the same
# commit give the same bytes: times from the commit (SOURCE_DATE_EPOCH), no build paths
# in the binaries, files in a fixed order with fixed owners.
#   tools/package.sh [OUT]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "${1:-$top/build-package}" && cd "${1:-$top/build-package}" && pwd)
cd "$top"
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct) ||
    { echo "tools/package.sh: needs git and a git checkout (the time of the commit)" >&2; exit 1; }
fi
export SOURCE_DATE_EPOCH
export TZ=UTC LC_ALL=C
version=$(sed -n 's/^project(optmix VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
arch=$(dpkg --print-architecture 2>/dev/null || echo amd64)
rm -rf "$out/stage" "$out/zip" "$out/dist"
mkdir -p "$out/dist"

# Build paths never reach a binary: sources and the build folder are mapped to fixed names.
map_paths="-ffile-prefix-map=$top=/usr/src/optmix-$version -ffile-prefix-map=$out=/usr/src/optmix-$version/build"

# --- Linux: a Release build of the tool and the library, installed stripped under /usr.
cmake -S . -B "$out/linux" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOPTMIX_BUILD_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_CXX_FLAGS="$map_paths" >/dev/null
cmake --build "$out/linux" --target optmix optmix_core >/dev/null
DESTDIR="$out/stage" cmake --install "$out/linux" --prefix /usr --strip >/dev/null
stage="$out/stage"
doc="$stage/usr/share/doc/optmix"
mkdir -p "$doc"
gzip -9n "$stage/usr/share/man/man1/optmix.1"
# The Debian changelog of a native package: one entry pointing to the project's own.
{
  echo "optmix ($version) unstable; urgency=medium"
  echo
  echo "  * Version $version: see /usr/share/doc/optmix/CHANGELOG.md.gz."
  echo
  echo " -- $(sed -n 's/^Maintainer: //p' tools/debian/control.in)  $(date -u -R -d "@$SOURCE_DATE_EPOCH")"
} | gzip -9n >"$doc/changelog.gz"
gzip -9nc CHANGELOG.md >"$doc/CHANGELOG.md.gz"
cp tools/debian/copyright "$doc/copyright"
mkdir -p "$stage/usr/share/lintian/overrides"
cp tools/debian/lintian-overrides "$stage/usr/share/lintian/overrides/optmix"
mkdir -p "$stage/DEBIAN"
size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@SIZE@/$size/" tools/debian/control.in >"$stage/DEBIAN/control"
# Fixed modes and times for everything in the package.
find "$stage" -type d -exec chmod 0755 {} +
find "$stage" -type f -exec chmod 0644 {} +
chmod 0755 "$stage/usr/bin/optmix"
find "$stage" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
dpkg-deb --root-owner-group -Zxz --build "$stage" "$out/dist/optmix_${version}_${arch}.deb" >/dev/null

# --- Windows: optmix.exe (MinGW-w64, static, stripped), the README and the manual page
# as text with CR LF line ends, the manual also as HTML, in one zip.
cmake -S . -B "$out/windows" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DOPTMIX_BUILD_TESTS=OFF -DCMAKE_CXX_FLAGS="$map_paths" \
  -DCMAKE_EXE_LINKER_FLAGS="-static -s -Wl,--no-insert-timestamp" >/dev/null
cmake --build "$out/windows" --target optmix >/dev/null
zip_dir="$out/zip/optmix-$version-windows"
mkdir -p "$zip_dir"
cp "$out/windows/optmix.exe" "$zip_dir/optmix.exe"
sed 's/$/\r/' README.md >"$zip_dir/README.txt"
sed 's/$/\r/' CHANGELOG.md >"$zip_dir/CHANGELOG.txt"
groff -man -Tascii -P-cbou doc/optmix.1 2>/dev/null | sed 's/$/\r/' >"$zip_dir/optmix.txt"
groff -man -Thtml doc/optmix.1 2>/dev/null | sed '/^<!-- CreationDate/d' >"$zip_dir/optmix.html"
python3 tools/make_zip.py "$out/dist/optmix-$version-windows.zip" "$out/zip" "optmix-$version-windows"

# --- The sources of the commit, as git holds them.
git archive --format=tar --prefix="optmix-$version/" HEAD | gzip -9n >"$out/dist/optmix-$version.tar.gz"

(cd "$out/dist" && sha256sum ./* >SHA256SUMS)
echo "package: $(cd "$out/dist" && ls | tr '\n' ' ')in $out/dist"
