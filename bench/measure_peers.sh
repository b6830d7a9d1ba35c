#!/usr/bin/env bash
# The same figures for the tools people would otherwise use, on the same input (1 MiB of
# x86 machine code from codec_run), counted by callgrind as measure_optmix.sh counts
# optmix: a run on 1 MiB less the same run on 1 byte, per byte.
#   gzip -6            compressing it (gzip -6 -c)
#   bsdtar -xOf        expanding optmix's packed module file of it (an -lh5- archive of
#                      one file; the 1-byte module is stored)
# With bsdtar, the wall time of extracting the module from the (then unchanged) image,
# best of 15 runs, against bsdtar -xOf of the module file.
# A tool that is not installed is reported as such.
# Usage: bench/measure_peers.sh BUILD_DIR   (built with -DOPTMIX_BUILD_BENCHMARKS=ON)
set -euo pipefail
build=$(cd "${1:?usage: measure_peers.sh BUILD_DIR}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
size=1048576

count() {  # instructions of one run, its output discarded: count NAME COMMAND ARGS...
  local name=$1
  shift
  valgrind --tool=callgrind --callgrind-out-file="$work/$name.cg" "$@" >/dev/null 2>"$name.log" ||
    { echo "$* failed:" >&2; cat "$name.log" >&2; exit 1; }
  awk '/^(summary|totals):/ {print $2; exit}' "$work/$name.cg"
}
per_byte() { awk -v b="$1" -v o="$2" -v n=$size 'BEGIN { printf "%.1f", (b - o) / n }'; }

"$build/bench/codec_run" make x86 $size BIG.BIN
"$build/bench/codec_run" make x86 1 ONE.BIN

if command -v gzip >/dev/null 2>&1; then
  echo "gzip -6 (encode): $(per_byte "$(count gzip_big gzip -6 -c BIG.BIN)" \
    "$(count gzip_one gzip -6 -c ONE.BIN)") instructions per input byte"
else
  echo "gzip -6: not installed"
fi

if command -v bsdtar >/dev/null 2>&1; then
  for name in BIG ONE; do
    "$build/bench/bench_image" "$name.img"
    "$build/optmix" "$name.img" /vga "$name.BIN" >/dev/null 2>&1
    mv bios.rom "$name.rom"
  done
  bsdtar -xOf BIG.rom | cmp -s - BIG.BIN || { echo "bsdtar: extracted bytes differ" >&2; exit 1; }
  echo "bsdtar -xOf (-lh5- decode): $(per_byte "$(count tar_big bsdtar -xOf BIG.rom)" \
    "$(count tar_one bsdtar -xOf ONE.rom)") instructions per output byte"
  best_ms() {  # the shortest wall time of 15 runs, in ms: best_ms COMMAND ARGS...
    local best=""
    for _ in $(seq 15); do
      local start end
      start=$(date +%s%N)
      "$@" >/dev/null 2>&1
      end=$(date +%s%N)
      [ -z "$best" ] || [ $((end - start)) -lt "$best" ] && best=$((end - start))
    done
    awk -v ns="$best" 'BEGIN { printf "%.1f", ns / 1e6 }'
  }
  echo "wall time, extracting the module: optmix $(best_ms "$build/optmix" BIG.img /vga extract \
    OUT.BIN) ms, bsdtar -xOf $(best_ms bsdtar -xOf BIG.rom) ms (best of 15)"
else
  echo "bsdtar -xOf: not installed (apt-get install libarchive-tools)"
fi
