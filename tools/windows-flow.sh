#!/usr/bin/env bash
# Runs the same short flow with the Linux build and, under Wine, with the Windows build, on
# the generated sample image, and compares every exit code, every standard output (CR LF
# read as LF) and every file, byte for byte.
#   tools/windows-flow.sh LINUX_BUILD WINDOWS_BUILD
set -euo pipefail
linux=$(cd "$1" && pwd)
windows=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work="$windows/flow"
rm -rf "$work" && mkdir -p "$work/linux" "$work/windows"

for side in linux windows; do
  "$linux/tools/make_sample_image" "$work/$side" >/dev/null
  # A module whose bytes include 0x1A (end of text on Windows) and CR LF pairs, under a
  # name with a space and non-ASCII letters.
  printf 'OPT\x1a\r\n\x1a\x00\r\r\n\n%.0s' $(seq 1 400) >"$work/$side/Ämage data.bin"
done

steps=(
  "sample.bin /D"
  "sample.bin /vga VGA.BIN"
  "sample.bin /other 6000:0 Ämage\ data.bin"
  "sample.bin /D"
  "sample.bin /vga extract VGA.OUT"
  "sample.bin /other 6000:0 extract 镜像.out"
  "sample.bin /vga release"
  "sample.bin /D"
  "sample.bin /other 6000:0 extract 镜像.out"
  "missing.bin /D"
)

run_side() {  # side step
  local side=$1 step=$2 status=0
  eval "set -- $step"
  if [ "$side" = linux ]; then
    (cd "$work/linux" && "$linux/optmix" "$@" >"../linux.out" 2>"../linux.err") || status=$?
  else
    (cd "$work/windows" && wine "$windows/optmix.exe" "$@" >"../windows.out" 2>"../windows.err") || status=$?
    sed -i 's/\r$//' "$work/windows.out" "$work/windows.err"
  fi
  echo "$status"
}

export -f run_side
failed=0
compare() {
  for step in "${steps[@]}"; do
    a=$(run_side linux "$step")
    b=$(run_side windows "$step")
    if [ "$a" != "$b" ] || ! cmp -s "$work/linux.out" "$work/windows.out" \
       || ! cmp -s "$work/linux.err" "$work/windows.err"; then
      echo "optmix $step: Linux exit $a, Windows exit $b"
      diff "$work/linux.out" "$work/windows.out" | head -20 || true
      failed=1
    else
      echo "optmix $step: exit $a on both"
    fi
  done
  if diff -r "$work/linux" "$work/windows" >/dev/null; then
    echo "The files of both runs are the same, byte for byte: $(ls "$work/linux" | tr '\n' ' ')"
  else
    diff -r "$work/linux" "$work/windows" || true
    failed=1
  fi
}
compare
[ "$failed" = 0 ] || { echo "The Windows build differs from the Linux build." >&2; exit 1; }
