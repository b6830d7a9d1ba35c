#!/usr/bin/env bash
# make test-package: builds the packages twice, from two build folders, and checks that
# they are the same bytes; that lintian finds no error in the Debian package; that it
# installs with dpkg into a scratch root, gives a working optmix and its manual page, and
# removes cleanly; and that the Windows zip holds optmix.exe with its version resource,
# the texts with CR LF line ends, and runs under Wine on an image whose path is longer
# than 260 characters.
#   tools/check-package.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
version=$(sed -n 's/^project(optmix VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
arch=$(dpkg --print-architecture)
one="$top/build-package"
two="$top/build-package-again"
tools/package.sh "$one" >/dev/null
rm -rf "$two"
tools/package.sh "$two" >/dev/null
if ! cmp -s "$one/dist/SHA256SUMS" "$two/dist/SHA256SUMS"; then
  echo "check-package: two builds of the same commit differ:" >&2
  diff "$one/dist/SHA256SUMS" "$two/dist/SHA256SUMS" >&2 || true
  exit 1
fi
echo "check-package: two builds give the same bytes: $(cut -c1-16 "$one/dist/SHA256SUMS" | tr '\n' ' ')"

deb="$one/dist/optmix_${version}_${arch}.deb"
lintian --fail-on error --suppress-tags pkg-config-unavailable-for-cross-compilation "$deb" 2>/dev/null
echo "check-package: lintian finds no error"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
dpkg --root="$root" --force-script-chrootless -i "$deb" >/dev/null
mkdir "$work/run"
build/tools/make_sample_image "$work/run" >/dev/null
(cd "$work/run" && "$root/usr/bin/optmix" sample.bin /vga VGA.BIN >/dev/null 2>&1)
(cd "$work/run" && "$root/usr/bin/optmix" sample.bin /D | grep -q "VGA")
MANPATH="$root/usr/share/man" man -w optmix >/dev/null
dpkg --root="$root" -r optmix >/dev/null
left=$(find "$root" -type f -not -path "$root/var/lib/dpkg/*" | head -n 5)
[ -z "$left" ] || { echo "check-package: dpkg -r left $left" >&2; exit 1; }
echo "check-package: dpkg installs a working optmix and its manual page, and removes them cleanly"

zip="$one/dist/optmix-$version-windows.zip"
unzip -q "$zip" -d "$work/zip"
folder="$work/zip/optmix-$version-windows"
for f in optmix.exe README.txt optmix.txt optmix.html CHANGELOG.txt; do
  [ -f "$folder/$f" ] || { echo "check-package: the zip lacks $f" >&2; exit 1; }
done
for f in README.txt optmix.txt CHANGELOG.txt; do
  if grep -q $'[^\r]$' "$folder/$f"; then echo "check-package: $f has lines without CR LF" >&2; exit 1; fi
done
# The version resource: its strings, in UTF-16, in the executable.
python3 - "$folder/optmix.exe" "$version" <<'PY' || exit 1
import sys
data = open(sys.argv[1], "rb").read()
for key, value in (("ProductName", "OPTMIX"), ("ProductVersion", sys.argv[2]), ("FileVersion", sys.argv[2])):
    at = data.find(key.encode("utf-16-le"))
    if at < 0 or data.find(value.encode("utf-16-le"), at, at + 200) < 0:
        sys.exit(f"check-package: the version resource lacks {key} {value}")
PY
if x86_64-w64-mingw32-objdump -h "$folder/optmix.exe" | grep -q debug; then
  echo "check-package: optmix.exe holds debug sections" >&2; exit 1
fi
if x86_64-w64-mingw32-objdump -p "$folder/optmix.exe" | grep 'DLL Name' |
  grep -viE ' (kernel32|msvcrt|shell32|user32|advapi32|ws2_32)\.dll$'; then
  echo "check-package: optmix.exe needs a DLL that Windows does not ship" >&2; exit 1
fi
long="$work/$(printf 'a%.0s' $(seq 1 150))/$(printf 'b%.0s' $(seq 1 150))"
mkdir -p "$long"
build/tools/make_sample_image "$long" >/dev/null
cp "$long/VGA.BIN" "$work/VGA.BIN"
(cd "$work" && tools_wine="$top/tools/wine-env.sh" && "$tools_wine" "$top/build-package" \
  wine "$folder/optmix.exe" "Z:$long/sample.bin" /vga VGA.BIN >/dev/null 2>&1 &&
  "$tools_wine" "$top/build-package" wine "$folder/optmix.exe" "Z:$long/sample.bin" /vga extract "Z:$long/V.OUT" \
  >/dev/null 2>&1)
cmp -s "$long/V.OUT" "$work/VGA.BIN" || { echo "check-package: optmix.exe failed on a ${#long}-character path" >&2; exit 1; }
# --version says the version the resource holds.
first=$("$top/tools/wine-env.sh" "$top/build-package" wine "$folder/optmix.exe" --version 2>/dev/null | head -n 1 | tr -d '\r')
[ "$first" = "optmix $version" ] || { echo "check-package: optmix.exe --version says '$first'" >&2; exit 1; }
echo "check-package: the zip's optmix.exe has its version resource, says it with --version, and works on a ${#long}-character path under Wine"
