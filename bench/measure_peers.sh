#!/usr/bin/env bash
# The same figures for the tools people would otherwise use, on the same input (1 MiB of
# x86 machine code from codec_run), counted by callgrind as measure_optmix.sh counts
# optmix: a run on 1 MiB less the same run on 1 byte, per byte.
#   gzip -6            compressing it (gzip -6 -c)
#   bsdtar -xOf        expanding optmix's packed module file of it (an -lh5- archive of
#                      one file; the 1-byte module is stored)
# With bsdtar, the wall time of extracting the module from the (then unchanged) image,
# best of 15 runs, against bsdtar -xOf of the module file.
# Then CPU time (user + system), the two commands of a pair run one after the other,
# PAIRS pairs (default 15), medians and their ratio:
#   optmix add (the whole run that packs BIG.BIN into the image) against gzip -6 -c BIG.BIN,
#   and codec_run pack (reading the file and encoding it, no more) against the same;
#   optmix extract (the whole run that unpacks it from the image) against bsdtar -xOf of
#   its module file, and codec_run unpack (reading the packed bytes and decoding them)
#   against the same.
# A sample runs its command 2 times (packing) or 15 times (unpacking), some 100 ms of
# CPU, so that the millisecond resolution of the shell's clock does not matter.  Outputs
# go to /dev/null except optmix's own files.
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

read_children_ms() {  # CHILDREN_MS = CPU time (user + system, ms) of this shell's finished
  times >"$work/times.txt"  # children (in this shell: a command substitution has its own)
  CHILDREN_MS=$(awk 'NR == 2 {
    split($1, u, /[ms]/); split($2, s, /[ms]/)
    printf "%d", (u[1] * 60 + u[2] + s[1] * 60 + s[2]) * 1000 + 0.5 }' "$work/times.txt")
}
sample_ms() {  # SAMPLE_MS = CPU ms of one run of a command, from REPEAT runs: sample_ms REPEAT CMD...
  local repeat=$1 before
  shift
  read_children_ms
  before=$CHILDREN_MS
  for ((r = 0; r < repeat; r++)); do "$@" >/dev/null 2>&1; done
  read_children_ms
  SAMPLE_MS=$(awk -v t=$((CHILDREN_MS - before)) -v r="$repeat" 'BEGIN { printf "%.3f", t / r }')
}
median() { sort -g | awk '{ v[NR] = $1 } END { printf "%.2f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
cpu_pairs() {  # alternates two commands: cpu_pairs LABEL_A LABEL_B REPEAT -- CMD_A... -- CMD_B...
  local label_a=$1 label_b=$2 repeat=$3
  shift 4
  local a=() b=()
  while [ "$1" != -- ]; do a+=("$1"); shift; done
  shift
  b=("$@")
  local times_a=() times_b=()
  for ((p = 0; p < ${PAIRS:-15}; p++)); do
    sample_ms "$repeat" "${a[@]}"
    times_a+=("$SAMPLE_MS")
    sample_ms "$repeat" "${b[@]}"
    times_b+=("$SAMPLE_MS")
  done
  local ma mb
  ma=$(printf '%s\n' "${times_a[@]}" | median)
  mb=$(printf '%s\n' "${times_b[@]}" | median)
  awk -v a="$ma" -v b="$mb" -v la="$label_a" -v lb="$label_b" -v n="${PAIRS:-15}" 'BEGIN {
    printf "CPU time, median of %d pairs: %s %.2f ms, %s %.2f ms: %.2fx\n", n, la, a, lb, b, a / b }'
}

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

if command -v gzip >/dev/null 2>&1; then
  "$build/bench/bench_image" ADD.img
  cpu_pairs "optmix add" "gzip -6 -c" 2 -- "$build/optmix" ADD.img /vga BIG.BIN -- gzip -6 -c BIG.BIN
  cpu_pairs "codec_run pack" "gzip -6 -c" 2 -- "$build/bench/codec_run" pack BIG.BIN /dev/null -- gzip -6 -c BIG.BIN
fi
if command -v bsdtar >/dev/null 2>&1; then
  "$build/bench/codec_run" pack BIG.BIN BIG.lzh >/dev/null
  cpu_pairs "optmix extract" "bsdtar -xOf" 15 -- "$build/optmix" BIG.img /vga extract OUT.BIN -- \
    bsdtar -xOf BIG.rom
  cpu_pairs "codec_run unpack" "bsdtar -xOf" 15 -- "$build/bench/codec_run" unpack BIG.lzh /dev/null $size -- \
    bsdtar -xOf BIG.rom
fi
