#!/usr/bin/env bash
# Runs one Windows program under Wine for CTest and the build (the cross-build's emulator).
# Now and then, with many programs starting at once, Wine ends one at once without having
# run it: nothing on standard output, a failing exit code. Such a start is tried again, up
# to five times; a program that ran (it wrote something) keeps its result, failed or not.
#   tools/wine-run.sh WINE PROGRAM [ARG...]
set -uo pipefail
wine=$1; shift
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
for try in 1 2 3 4 5; do
  "$wine" "$@" >"$out" 2>"$err"
  rc=$?
  if [ "$rc" -eq 0 ] || [ -s "$out" ]; then break; fi
  if [ "$try" -lt 5 ]; then
    echo "wine-run: $1 ended with $rc before writing anything; starting it again" >&2
  fi
done
cat "$out"
cat "$err" >&2
exit "$rc"
