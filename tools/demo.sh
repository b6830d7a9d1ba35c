#!/usr/bin/env bash
# The newcomer's task on a generated sample image, in BUILD/demo/: list the modules, add
# an option ROM, take it out again and compare it with the original, release it, and see
# the image back at its first bytes.  Then two more extractions.
# Usage: tools/demo.sh BUILD   (optmix and make_sample_image built in BUILD)
set -euo pipefail
build=${1:-build}
bin="$(cd "$build" && pwd)"
demo="$bin/demo"
rm -rf "$demo" && mkdir -p "$demo" && cd "$demo"
"$bin/tools/make_sample_image" .
cp sample.bin sample.orig

say() { echo; echo "# $*"; }
show() { echo "\$ $*"; "$@"; }
optmix() {
  echo "\$ optmix $*"
  local status=0
  "$bin/optmix" "$@" || status=$?
  echo "(exit code $status)"
  [ "$status" = 0 ] || exit 1
}

echo "In $demo: sample.bin (a 1 MiB image), VGA.BIN (a 24 KiB option ROM) and LOGO.BMP."

say "1. What does the image hold?"
optmix sample.bin /D

say "2. Add VGA.BIN as the VGA module."
optmix sample.bin /vga VGA.BIN

say "3. Take it out again and compare it with the original."
optmix sample.bin /vga extract VGA.OUT
show cmp VGA.BIN VGA.OUT && echo "VGA.OUT is byte for byte VGA.BIN"

say "4. Release it: the image is back at its first bytes."
optmix sample.bin /vga release
show cmp sample.orig sample.bin && echo "sample.bin is byte for byte as it was"

say "5. Extract the module under load address 6000:0, then the microcode of the boot block."
optmix sample.bin /other 6000:0 extract ext.rom
optmix sample.bin /BOOT /cpucode extract cpu.bin

echo
echo "Files left in $demo:"
ls
