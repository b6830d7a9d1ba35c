#!/usr/bin/env bash
# The figures of whole optmix runs on 1 MiB of x86 machine code (as the VGA module of
# an image with room for it), counted by callgrind:
#   add (encode)       instructions of the add, less those of adding a 1-byte module,
#                      per input byte
#   extract (decode)   the same for extracting it again, per output byte
#   fixed cost         all instructions of the run that adds the 1-byte module
#   peak RSS           the largest resident set of the four runs (outside valgrind)
# Callgrind counts are deterministic: two runs agree to far better than 0.1 %.
# Usage: bench/measure_optmix.sh BUILD_DIR   (built with -DOPTMIX_BUILD_BENCHMARKS=ON)
set -euo pipefail
build=$(cd "${1:?usage: measure_optmix.sh BUILD_DIR}" && pwd)
optmix="$build/optmix"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
size=1048576

count() {  # instructions of one optmix run: count NAME ARGS...
  local name=$1
  shift
  # A fixed, small environment: the start of a process walks it, so a larger one (under
  # make, say) would add to the fixed cost.
  env -i PATH=/usr/bin:/bin valgrind --tool=callgrind --callgrind-out-file="$work/$name.cg" \
    "$optmix" "$@" >"$name.log" 2>&1 ||
    { echo "optmix $* failed:" >&2; cat "$name.log" >&2; exit 1; }
  awk '/^(summary|totals):/ {print $2; exit}' "$work/$name.cg"
}

rss() {  # peak resident set in KiB of one optmix run on a fresh copy: rss IMAGE ARGS...
  local image=$1
  shift
  cp "$image" rss.img
  /usr/bin/time -f %M -o rss.kib "$optmix" rss.img "$@" >/dev/null 2>&1
  cat rss.kib
}

"$build/bench/codec_run" make x86 $size BIG.BIN
"$build/bench/codec_run" make x86 1 ONE.BIN
"$build/bench/bench_image" empty.img
cp empty.img big.img
cp empty.img one.img

add_big=$(count add_big big.img /vga BIG.BIN)
add_one=$(count add_one one.img /vga ONE.BIN)
extract_big=$(count extract_big big.img /vga extract BIG.OUT)
extract_one=$(count extract_one one.img /vga extract ONE.OUT)
cmp -s BIG.BIN BIG.OUT || { echo "extracted bytes differ" >&2; exit 1; }
cmp -s ONE.BIN ONE.OUT || { echo "extracted byte differs" >&2; exit 1; }
grep -ho "Adding.*" add_big.log || true

peak=0
if [ -x /usr/bin/time ]; then
  for kib in $(rss empty.img /vga BIG.BIN) $(rss empty.img /vga ONE.BIN) \
             $(rss big.img /vga extract R.OUT) $(rss one.img /vga extract R.OUT); do
    [ "$kib" -gt "$peak" ] && peak=$kib
  done
fi

awk -v ab="$add_big" -v ao="$add_one" -v eb="$extract_big" -v eo="$extract_one" -v n=$size \
    -v peak="$peak" 'BEGIN {
  printf "add (encode): %.1f instructions per input byte\n", (ab - ao) / n
  printf "extract (decode): %.1f instructions per output byte\n", (eb - eo) / n
  printf "fixed cost: %d instructions (a 1-byte add into a 1 MiB image)\n", ao
  if (peak > 0) printf "peak RSS: %.1f MiB\n", peak / 1024
  else print "peak RSS: not measured (needs /usr/bin/time)"
}'
