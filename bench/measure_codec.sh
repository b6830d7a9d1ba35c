#!/usr/bin/env bash
# Instructions per byte of the codec, counted by callgrind: the instructions of one
# codec_run over 1 MiB of a generated input, less those of the same run over 1 byte,
# divided by 1 MiB.  The CRC is included, as in packing and unpacking.
# Usage: bench/measure_codec.sh BUILD_DIR [KIND ...]   (default: x86 text picture zeros)
set -euo pipefail
build=${1:?usage: measure_codec.sh BUILD_DIR [KIND ...]}
shift
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(x86 text picture zeros)
run="$build/bench/codec_run"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
size=1048576

count() {  # instructions of one run: count NAME ARGS...
  local name=$1
  shift
  valgrind --tool=callgrind --callgrind-out-file="$work/$name.out" "$@" >/dev/null 2>&1
  awk '/^(summary|totals):/ {print $2; exit}' "$work/$name.out"
}

# A 1-byte input is stored, not packed: decode a 1-byte stream made by hand instead
# (a single-form block of one literal).
printf '\x00\x01\x00\x00\x00\x00\x00\x00' >"$work/one.lzh"
"$run" make x86 1 "$work/one.bin"
pack_one=$(count pack_one "$run" pack "$work/one.bin" "$work/one.packed")
unpack_one=$(count unpack_one "$run" unpack "$work/one.lzh" "$work/one.out" 1)

printf '%-8s %14s %12s %12s\n' input "packed to" encode decode
for kind in "${kinds[@]}"; do
  "$run" make "$kind" $size "$work/big.bin"
  if "$run" pack "$work/big.bin" "$work/big.lzh" | grep -q incompressible; then
    printf '%-8s %14s\n' "$kind" incompressible
    continue
  fi
  pack_big=$(count pack_big "$run" pack "$work/big.bin" "$work/big.lzh")
  unpack_big=$(count unpack_big "$run" unpack "$work/big.lzh" "$work/big.out" $size)
  cmp -s "$work/big.bin" "$work/big.out" || { echo "$kind: round trip differs" >&2; exit 1; }
  packed=$(stat -c %s "$work/big.lzh")
  awk -v pb="$pack_big" -v po="$pack_one" -v ub="$unpack_big" -v uo="$unpack_one" \
      -v n=$size -v p="$packed" -v k="$kind" 'BEGIN {
    printf "%-8s %7d %5.1f%% %12.1f %12.1f\n", k, p, 100 * p / n, (pb - po) / n, (ub - uo) / n
  }'
done
echo "(instructions per input byte to encode, per output byte to decode; callgrind, 1 MiB)"
